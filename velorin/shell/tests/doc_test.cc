// The tune document: the display list and its sorted list, the title by
// link type, the connection, and the refresh of its views from the server.
#include "shell_fixture.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;

namespace {

// Drives a CVelorinDoc directly and checks what it returns, what its lists hold and what its views
// are told. The display list cases are tables of steps run on a document alone, while the other
// two tests use the fixture's link, whose state and call counts carry over from one document to
// the next, so the order of setup matters there. kNone serves both as the expected answer for "no
// index" and as the mark that ends a list's used part.
constexpr uint32_t kNone = CVelorinDoc::kNone;

// One call and its expected return: for Add the index evicted to make room, for Position the
// index's place in the sorted list, and kNone where there is neither.
struct Step {
    enum Op { Add, Remove, Position } op;
    uint32_t index;
    uint32_t want;       // the answer
    uint32_t limit = 0;  // Position: the display limit passed
};

// The used entries of a list (those before the first 512).
std::vector<uint32_t> used(const std::array<uint32_t, CVelorinDoc::kSlots>& list) {
    std::vector<uint32_t> out;
    for (uint32_t e : list) {
        // Stops at the first empty slot, so an entry left behind a gap would be missing from the
        // result and fail the comparison.
        if (e == kNone) break;
        out.push_back(e);
    }
    return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    for (uint32_t i = from; i <= to; ++i) out.push_back(i);
    return out;
}

struct RecordingView : CVelorinDoc::View {
    struct Seen {
        uint32_t index;
        std::string event, block;
    };
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& e, const CMSIOControlBlock& b) override {
        // The names are copied into strings, so the checks made after the update do not depend on
        // how long the references live.
        seen.push_back({index, e.GetName(), b.GetName()});
    }
    std::vector<Seen> seen;
};

}  // namespace

TEST(TuneDocument, DisplayListEdgeCases) {
    std::vector<Step> fill;
    // Indices 0 to 510 fill 511 places without an eviction; adding 511 then returns 0 and leaves 1
    // to 511, again 511 entries.
    for (uint32_t i = 0; i < 511; ++i) fill.push_back({Step::Add, i, kNone});
    std::vector<Step> full = fill;
    full.push_back({Step::Add, 511, 0});  // a 512th scan event evicts the first added

    struct Case {
        const char* name;
        std::vector<Step> steps;
        // The sorted list is expected as the last Position step left it. Adding and removing alone
        // do not fill it, so cases without a Position step expect it empty with a count of 0, even
        // where the display list still holds 7.
        std::vector<uint32_t> display, sorted;
        uint32_t count;
    } cases[] = {
        {"5, 2, 9 with limit 8",
         {{Step::Position, 0, kNone, 8},
          {Step::Add, 5, kNone},
          {Step::Add, 2, kNone},
          {Step::Add, 9, kNone},
          {Step::Add, 2, kNone},  // listed already: nothing changes
          {Step::Position, 5, 1, 8},
          {Step::Position, 9, kNone, 8}},
         {5, 2, 9},
         {2, 5},
         2},
        {"the limit raised to 10",
         {{Step::Position, 0, kNone, 8},
          {Step::Add, 5, kNone},
          {Step::Add, 2, kNone},
          {Step::Add, 9, kNone},
          {Step::Position, 9, 2, 10}},
         {5, 2, 9},
         {2, 5, 9},
         3},
        {"a 512th index evicts the first", full, range(1, 511), {}, 0},
        {"removing an absent index",
         {{Step::Add, 5, kNone}, {Step::Add, 7, kNone}, {Step::Remove, 6, kNone}, {Step::Remove, 5, kNone}},
         {7},
         {},
         0},
        // A limit past the largest method: only the listed scan events
        // count, never the empty slots.
        {"600 gives 512",
         {{Step::Position, 0, kNone, 700},
          {Step::Add, 600, kNone},
          {Step::Add, 3, kNone},
          {Step::Remove, 600, kNone},
          {Step::Position, 600, kNone, 700}},
         {3},
         {3},
         1},
    };
    for (const auto& c : cases) {
        CVelorinDoc doc;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            uint32_t count = 0;
            const uint32_t got = s.op == Step::Add      ? doc.SetDisplayed(s.index, true)
                                 : s.op == Step::Remove ? doc.SetDisplayed(s.index, false)
                                                        : doc.GetDisplayPosition(s.index, s.limit, count);
            // A wrong answer ends the whole test, since later steps build on the state this one
            // leaves.
            ASSERT_EQ(got, s.want) << c.name << ", step " << i;
        }
        EXPECT_EQ(used(doc.GetDisplayList()), c.display) << c.name;
        EXPECT_EQ(used(doc.GetSortedDisplayList()), c.sorted) << c.name;
        EXPECT_EQ(doc.GetSortedCount(), c.count) << c.name;
    }
}

TEST_F(ShellTest, NewDocumentConnectsAndIsTitledByTheLinkType) {
    struct Case {
        int linkType;
        const char* title;
    } cases[] = {{0, CVelorinDoc::kDefaultTitle}, {1, "Client"}, {2, "Device"}, {7, CVelorinDoc::kDefaultTitle}};
    for (const auto& c : cases) {
        withSettingsBlock(c.linkType);
        // The previous round left the link connected; without this, OnNewDocument would make no
        // Connect call and the count of 1 would fail from the second round on.
        link.Disconnect();
        link.ClearCalls();
        CVelorinDoc doc;
        // Set before OnNewDocument, to show that it does not reset the lists.
        doc.SetDisplayed(4, true);
        ASSERT_TRUE(doc.OnNewDocument());
        EXPECT_EQ(doc.GetTitle(), c.title) << c.linkType;
        EXPECT_EQ(link.CountOf("Connect"), 1u);
        EXPECT_EQ(used(doc.GetDisplayList()), std::vector<uint32_t>{4}) << "the lists keep their entries";
    }
    link.ClearCalls();
    // Relies on the last round of the loop having left the link connected.
    CVelorinDoc connected;
    connected.OnNewDocument();
    EXPECT_EQ(link.CountOf("Connect"), 0u) << "a connected link is left as it is";

    link.Disconnect();
    link.connectResult = false;
    CVelorinDoc offline;
    EXPECT_TRUE(offline.OnNewDocument()) << "a failed connection leaves the program running";
}

TEST_F(ShellTest, UpdateScanEventRefreshesEveryViewFromTheServer) {
    setMethod(3);
    {
        // The lock covers only the setup and is released at the end of this block, before the
        // document asks the link for anything.
        std::lock_guard lk(link.lock());
        link.controlBlocks.resize(2);
        link.controlBlocks[1].SetName("second block");
        // Scan event 2 now names control block 1, which is how the update below arrives at "second
        // block".
        link.scanEvents[2].SetValue(SEControl, 1);
    }
    CVelorinDoc doc;
    RecordingView a, b;
    doc.AddView(&a);
    doc.AddView(&b);
    doc.AddView(&a);  // once only
    doc.UpdateScanEvent(2);
    EXPECT_EQ(doc.GetCurrentScanEvent(), 2u);
    EXPECT_EQ(doc.GetCurrentControlBlock(), 1u);
    ASSERT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(a.seen[0].index, 2u);
    EXPECT_EQ(a.seen[0].event, "Scan 2");
    EXPECT_EQ(a.seen[0].block, "second block");
    EXPECT_EQ(b.seen.size(), 1u);

    doc.RemoveView(&b);
    // Only the control block's fetch fails. Scan event 0 is still read, so the current control
    // block moves from 1 to 0, yet no view is called.
    link.FailNext("GetControlBlock", E_FAIL);
    doc.UpdateScanEvent(0);
    EXPECT_EQ(doc.GetCurrentControlBlock(), 0u);
    EXPECT_EQ(a.seen.size(), 1u) << "a failed fetch refreshes nothing";
    EXPECT_EQ(b.seen.size(), 1u);

    // The server has gone: the scan event is current, nothing else changes,
    // and the error stays inside the document.
    link.FailAll(RPC_E_DISCONNECTED);
    EXPECT_NO_THROW(doc.UpdateScanEvent(2));
    EXPECT_EQ(doc.GetCurrentScanEvent(), 2u);
    // Scan event 2 names block 1, but it could not be read this time, so the 0 from the previous
    // update stays.
    EXPECT_EQ(doc.GetCurrentControlBlock(), 0u);
    EXPECT_EQ(a.seen.size(), 1u);
}
