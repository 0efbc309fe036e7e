// The tune parameter grid and the scan status grid: what they show, how an
// edit reaches the server and comes back, the detector lock, and captures.
#include "instlink/SharedSettings.h"
#include "shell_fixture.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

// Restores the process's tune view modes and super-user flag.
class ModesTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        m_nMaster = GetMasterUserTuneViewMode();
        m_nCurrent = GetCurrentUserTuneViewMode();
        m_bSuperUser = GetSuperUserMode();
    }
    void TearDown() override {
        SetMasterUserTuneViewMode(m_nMaster);
        SetCurrentUserTuneViewMode(m_nCurrent);
        SetSuperUserMode(m_bSuperUser);
        ShellTest::TearDown();
    }

private:
    int m_nMaster = 0, m_nCurrent = 0;
    bool m_bSuperUser = false;
};

// The first editable cell that carries a member id, and the index of that
// value in its record.
struct Found {
    CCell* cell = nullptr;
    int value = -1;
};
Found editableCell(const CListDisplay& g, DWORD id, DWORD type = CCell::CellNone) {
    for (int r = 1; r < g.GetRows(); ++r)
        for (int c = 0; c < g.GetCols(); ++c) {
            CCell* cell = g.GetCell(c, r);
            if (!cell || !cell->IsUsingID(id) || !cell->HasAttribute(CCell::Edit)) continue;
            if (type != CCell::CellNone && cell->Type() != type) continue;
            CCellDX dx;
            cell->GetData(dx);
            for (int j = 0; j < dx.GetDataValueCount(); ++j) {
                DWORD v;
                if (dx.GetID(j, v) && v == id) return {cell, j};
            }
        }
    return {};
}

double valueOf(const Found& f) {
    CCellDX dx;
    f.cell->GetData(dx);
    double v = 0;
    dx.GetValue(f.value, v);
    return v;
}

// The operator types a value: the cell takes it and reports the change.
void type(const Found& f, double v) {
    CCellDX dx;
    f.cell->GetData(dx);
    dx.SetValue(f.value, v);
    f.cell->SetData(dx);
    f.cell->OnCellDataChange();
}

std::string textOf(const CCell* cell) {
    CCellDX dx;
    cell->GetData(dx);
    std::string s;
    dx.GetString(s);
    return s;
}

// The value cell of the scan status grid's row that shows a member.
double statusValue(const CListDisplay& g, DWORD member) {
    for (int r = 1; r < g.GetRows(); ++r) {
        const CCell* cell = g.GetCell(1, r);
        if (!cell || !cell->IsUsingID(member)) continue;
        CCellDX dx;
        cell->GetData(dx);
        double v = 0;
        dx.GetValue(1, v);
        return v;
    }
    ADD_FAILURE() << "no row for member " << member;
    return -1;
}

}  // namespace

// The detector voltage stays locked in the advanced and standard views when
// input is enabled again after a lock, unless super-user mode is on.
TEST_F(ModesTest, DetectorCellStaysLockedAfterInputIsEnabledAgain) {
    struct Case {
        int master;
        bool superUser;
        bool lockedAfter;
    } cases[] = {{2, false, true}, {3, false, true}, {2, true, false}, {3, true, false}};
    for (const auto& c : cases) {
        SetMasterUserTuneViewMode(c.master);
        SetCurrentUserTuneViewMode(1);  // every row, so that the detector's is there
        SetSuperUserMode(c.superUser);
        CVelorinDoc doc;
        CTuneExtraParameterList list;
        ASSERT_TRUE(list.Initialise(&doc, 6));
        const Found detector = editableCell(list, CBDetector);
        ASSERT_NE(detector.cell, nullptr) << c.master;
        const Found other = editableCell(list, CBLCSourceTemp);
        ASSERT_NE(other.cell, nullptr);
        EXPECT_TRUE(detector.cell->InputDisabled()) << "locked by the view mode " << c.master;

        list.DisableInput(true);
        EXPECT_TRUE(other.cell->InputDisabled());
        list.DisableInput(false);
        EXPECT_EQ(detector.cell->InputDisabled(), c.lockedAfter) << c.master << " super-user " << c.superUser;
        EXPECT_FALSE(other.cell->InputDisabled());

        // A lock holds across a new initialisation (a method change).
        list.DisableInput(true);
        ASSERT_TRUE(list.Initialise(&doc, 6));
        EXPECT_TRUE(editableCell(list, CBLCSourceTemp).cell->InputDisabled());
    }
}

// An edit goes to the document's current control block and the cell shows
// what the server holds afterwards: a value it clamped, a name it changed.
TEST_F(ModesTest, EditsShowWhatTheServerStored) {
    SetMasterUserTuneViewMode(1);
    SetCurrentUserTuneViewMode(1);
    setMethod(2);
    {
        std::lock_guard lk(link.lock());
        link.controlBlocks.resize(2);
        link.scanEvents[1].SetValue(SEControl, 1);
    }
    CVelorinDoc doc;
    doc.UpdateScanEvent(1);
    ASSERT_EQ(doc.GetCurrentControlBlock(), 1u);
    // Every source: the name row is among the rows then.
    CTuneExtraParameterList list;
    ASSERT_TRUE(list.Initialise(&doc, 7));
    list.OnScanEventData(1, link.scanEvents[1], link.controlBlocks[1]);

    // The server holds the source at 100 degrees at most.
    link.onCall = [this](const CFakeMSIOHelper::Call& c) {
        if (c.op == "GetControlBlockValue" && c.args[1] == double(CBLCSourceTemp)) {
            std::lock_guard lk(link.lock());
            auto& b = link.controlBlocks[size_t(c.args[0])];
            if (b.GetValue(CBLCSourceTemp) > 100) b.SetValue(CBLCSourceTemp, 100);
        }
        if (c.op == "GetControlBlockName") {
            std::lock_guard lk(link.lock());
            auto& b = link.controlBlocks[size_t(c.args[0])];
            std::string n = b.GetName();
            for (char& ch : n) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            b.SetName(n);
        }
    };
    const Found cone = editableCell(list, CBLCSourceTemp);
    ASSERT_NE(cone.cell, nullptr);
    type(cone, 130);
    const auto sets = link.CallsOf("SetControlBlockValue");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<double>{1, double(CBLCSourceTemp), 130})) << "to the current control block";
    EXPECT_EQ(valueOf(cone), 100) << "the value the server clamped";
    EXPECT_EQ(link.controlBlocks[0].GetValue(CBLCSourceTemp), CMSIOControlBlock().GetValue(CBLCSourceTemp)) << "block 0 untouched";

    // A name cell: a text cell whose value carries id 0 (the definition
    // has none; the cell of the first description takes the part).
    const Found name{list.GetCell(0, 2), 0};
    ASSERT_EQ(name.cell->Type(), DWORD(CCell::CellText));
    CCellDX dx;
    name.cell->GetData(dx);
    dx.SetID(0, 0);
    dx.SetString("tuned block");
    name.cell->SetData(dx);
    name.cell->OnCellDataChange();
    EXPECT_EQ(link.controlBlocks[1].GetName(), "TUNED BLOCK");
    EXPECT_EQ(textOf(name.cell), "TUNED BLOCK") << "the name as the server stored it";

    // A failed call keeps what was typed and stays inside the grid.
    link.onCall = nullptr;
    link.FailNext("SetControlBlockValue", E_FAIL);
    EXPECT_NO_THROW(type(cone, 30));
    EXPECT_EQ(valueOf(cone), 30);
}

TEST_F(ModesTest, ParameterGridShowsEveryScanEventsBlockUnlessBuiltForOneBlock) {
    SetMasterUserTuneViewMode(1);
    SetCurrentUserTuneViewMode(1);
    CVelorinDoc doc;
    CMSIOControlBlock other;
    other.SetValue(CBLCSourceTemp, 33);
    other.SetName("other");
    const CMSIOScanEvent onOther = scanEvent(4, 3, 100, 110);
    for (DWORD mask : {DWORD(6), DWORD(1)}) {
        CTuneExtraParameterList list;
        list.Initialise(&doc, mask);
        const Found cone = editableCell(list, CBLCSourceTemp);
        if (!cone.cell) continue;  // mask 1 may show other members only
        list.OnScanEventData(4, onOther, other);
        EXPECT_EQ(valueOf(cone) == 33, mask == 6) << "mask " << mask;
    }
}

// Sound behaviour: the grid shows the instrument's values and sends back
// only the operator's edits. The operate switch changing with an uploaded
// scan event's block (one uploaded before a host run loaded its method, say)
// reports a change like a click; sent back, it switched the run's source off.
TEST_F(ModesTest, ASwitchTheInstrumentChangedIsShownNotSentBack) {
    SetMasterUserTuneViewMode(1);
    SetCurrentUserTuneViewMode(1);
    CVelorinDoc doc;
    CTuneExtraParameterList list;
    ASSERT_TRUE(list.Initialise(&doc, 6));
    const Found operate = editableCell(list, CBOperate, CCell::CellBoolWithText);
    ASSERT_NE(operate.cell, nullptr);
    auto* box = dynamic_cast<CCellBool*>(operate.cell);
    ASSERT_NE(box, nullptr);
    for (double shown : {1.0, 0.0, 1.0}) {
        CMSIOControlBlock block;
        block.SetValue(CBOperate, shown);
        link.ClearCalls();
        list.OnScanEventData(0, scanEvent(0, 0, 100, 110), block);
        EXPECT_EQ(box->GetState(), shown > 0);
        EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u) << "operate shown as " << shown;
    }
    // The operator's click still goes to the server.
    link.ClearCalls();
    box->HandleLButtonDown(zx::gui::Rect{0, 0, 40, 16}, zx::gui::Point{1, 1}, nullptr);
    const auto sets = link.CallsOf("SetControlBlockValue");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<double>{0, double(CBOperate), 0}));
}

TEST_F(ShellTest, StatusGridFollowsOnlyTheDocumentsScanEvent) {
    setMethod(2);
    CVelorinDoc doc;
    doc.UpdateScanEvent(1);
    CTuneInstStatusList list;
    ASSERT_TRUE(list.Initialise(&doc));
    ASSERT_EQ(list.GetRows(), 12);
    ASSERT_EQ(list.GetCols(), 2);

    CMSIOScanEvent other = scanEvent(0, 0, 100, 110);
    other.SetValue(SIScanNumber, 5);
    list.OnScanEventData(0, other, CMSIOControlBlock());
    EXPECT_EQ(statusValue(list, SIScanNumber), 0) << "another scan event changes nothing";

    CMSIOScanEvent followed = scanEvent(1, 0, 200, 210, {{205, 5e6}});
    followed.SetValue(SIScanNumber, 7);
    followed.SetValue(SIStartTime, 1.25);
    list.OnScanEventData(1, followed, CMSIOControlBlock());
    EXPECT_EQ(statusValue(list, SIScanNumber), 7);
    EXPECT_EQ(statusValue(list, SIStartTime), 1.25);
    EXPECT_GT(statusValue(list, SIBasePeakIntensity), 4e6);
    EXPECT_NEAR(statusValue(list, SIBasePeakMass), 205, 0.1);
}

TEST_F(ModesTest, CapturesOfTheGrids) {
    SetMasterUserTuneViewMode(1);
    SetCurrentUserTuneViewMode(1);
    setMethod(1);
    CVelorinDoc doc;
    CMSIOScanEvent se = scanEvent(0, 0, 190, 200, {{195.1, 2e7}});
    se.SetValue(SIScanNumber, 42);
    se.SetValue(SIStartTime, 3.5);
    CMSIOControlBlock block = block0();
    block.SetValue(CBLCSourceTemp, 95);
    block.SetName("Tune block");

    Wnd host;
    host.resize(420, 560);
    CTuneInstStatusList status;
    status.Initialise(&doc);
    status.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER, Rect{0, 0, 260, 220},
                  &host, 61452);
    status.OnScanEventData(0, se, block);
    CTuneExtraParameterList params;
    params.Initialise(&doc, 6);
    params.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER |
                      CListDisplay::WS_VSCROLL,
                  Rect{0, 230, 420, 560}, &host, 157);
    params.OnScanEventData(0, se, block);
    host.show();
    pump();
    const QImage s = status.grab().toImage();
    const QImage p = params.grab().toImage();
    saveCapture(s, "scan_status_list");
    saveCapture(p, "tune_parameter_list");
    // Something is drawn in the value column of the scan number's row.
    const int rh = status.GetRowHeight();
    bool dark = false;
    for (int x = s.width() * 7 / 10; x < s.width() - 2; ++x)
        for (int y = rh + 1; y < 2 * rh; ++y) dark |= qGray(s.pixel(x, y)) < 100;
    EXPECT_TRUE(dark) << "the scan number is drawn";
}
