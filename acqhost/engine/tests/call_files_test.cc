#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "acqhost/engine/CallFiles.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"

namespace {

using Refusal = CCallFiles::Refusal;
constexpr CCallFiles::Holding kNoHolding = CCallFiles::kNoHolding;

// A disk the test holds: work that waits on it ends once the test lets go.
// It counts the pieces that wait on it now.
struct HeldDisk {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    int waiting = 0;
    void hold() {
        std::unique_lock l(m);
        ++waiting;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
        --waiting;
    }
    bool waitFor(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting >= n; });
    }
    void release() {
        {
            std::lock_guard l(m);
            released = true;
        }
        cv.notify_all();
    }
};

// What the pieces told, in order, on the thread that started them, and
// what each piece's thread did at its end.
struct Told {
    std::vector<std::pair<int, bool>> outcomes;  // (piece, in time)
    DWORD thread = 0;
    std::atomic<int> takenBack{0}, lasts{0};
    bool wait(size_t n, int ms = 30000) {
        return zx::msg::waitKeepingCalls([&] { return outcomes.size() >= n; }, ms);
    }
    // What piece n tells; then says what next does with the piece (nothing
    // by default: the piece then takes back what it made).
    CCallFiles::Done piece(int n, std::function<void(CCallFiles::Next&)> then = {}) {
        return [this, n, then](bool inTime, CCallFiles::Next& next) {
            outcomes.emplace_back(n, inTime);
            thread = GetCurrentThreadId();
            if (then) then(next);
        };
    }
    std::function<void()> takeBack() {
        return [this] { ++takenBack; };
    }
    std::function<void()> last() {
        return [this] { ++lasts; };
    }
};

}  // namespace

// Each piece of file work is told once, on the thread that started it, and
// a piece the disk holds holds up no other piece. Mended: the held piece's
// outcome was reached by a bound of 300 ms, which the free piece itself
// could pass on a loaded machine; both moments are now events (the free
// piece is told while the disk still holds the other, which is told once
// the test lets it go), and the bound is a minute.
TEST(CallFiles, EachPieceIsToldOnceOnItsThreadAndAHeldOneHoldsUpNoOther) {
    zx::msg::ensureQueue();
    CCallFiles files(60000);
    HeldDisk disk;
    Told told;
    std::atomic<bool> heldEnded{false};
    ASSERT_EQ(files.Start(
                  1, kNoHolding,
                  [&] {
                      disk.hold();
                      heldEnded = true;
                  },
                  told.takeBack(), told.piece(1)),
              Refusal::kNone);
    ASSERT_TRUE(disk.waitFor(1));
    ASSERT_EQ(files.Start(1, kNoHolding, [] {}, told.takeBack(), told.piece(2)), Refusal::kNone);
    ASSERT_TRUE(told.wait(1));
    EXPECT_EQ(told.outcomes[0], std::make_pair(2, true)) << "told while the disk holds the other";
    EXPECT_EQ(told.thread, GetCurrentThreadId());
    EXPECT_FALSE(heldEnded.load());
    disk.release();
    ASSERT_TRUE(told.wait(2));
    EXPECT_EQ(told.outcomes[1], std::make_pair(1, true));
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    zx::msg::processCalls();
    EXPECT_EQ(told.outcomes.size(), 2u);
    EXPECT_EQ(told.takenBack.load(), 2) << "neither caller said the call was done";
}

// Past its bound a piece the disk holds is told late, once, though the
// disk still holds it; it then counts against its client's share no more,
// but keeps its thread until the disk lets go, and takes back what it made
// then (its end tells nothing).
TEST(CallFiles, APieceHeldPastItsBoundIsToldLateOnceAndTakesBackWhatItMadeOnceTheDiskLetsGo) {
    zx::msg::ensureQueue();
    CCallFiles files(50);
    HeldDisk disk;
    Told told;
    ASSERT_EQ(files.Start(7, kNoHolding, [&] { disk.hold(); }, told.takeBack(), told.piece(1)), Refusal::kNone);
    ASSERT_TRUE(told.wait(1));
    EXPECT_EQ(told.outcomes[0], std::make_pair(1, false));
    EXPECT_EQ(files.InHand(7), 0u) << "answered: no call of its client in hand";
    EXPECT_EQ(files.InHand(), 1u) << "the disk keeps its thread";
    EXPECT_EQ(told.takenBack.load(), 0);
    disk.release();
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    EXPECT_EQ(told.takenBack.load(), 1);
    zx::msg::processCalls();
    EXPECT_EQ(told.outcomes.size(), 1u) << "a late piece's end tells nothing";
}

// Sound behaviour: a client's calls held by the disk refuse only that
// client's further calls, at its share; every other client's (and the
// server's own, client 0) start and are told in time meanwhile. Mended:
// the pieces of all clients shared one pool, so that one client's held
// files refused every other client's calls.
TEST(CallFiles, AClientsHeldCallsRefuseOnlyThatClientsCallsPastItsShare) {
    zx::msg::ensureQueue();
    CCallFiles files(60000, 3, 100);
    auto disk = std::make_shared<HeldDisk>();
    Told told;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(files.Start(1, kNoHolding, [disk] { disk->hold(); }, {}, told.piece(10 + i)), Refusal::kNone) << i;
    EXPECT_EQ(files.Start(1, kNoHolding, [] {}, {}, told.piece(-1)), Refusal::kShare);
    EXPECT_EQ(files.InHand(1), 3u);
    for (CCallFiles::Client other : {CCallFiles::Client(2), CCallFiles::Client(0)})
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(files.Start(other, kNoHolding, [] {}, {}, told.piece(int(other) * 100 + i)), Refusal::kNone);
    ASSERT_TRUE(told.wait(6));
    for (const auto& [piece, inTime] : told.outcomes) {
        EXPECT_TRUE((piece >= 0 && piece < 10) || piece >= 200) << piece;
        EXPECT_TRUE(inTime) << piece;
    }
    EXPECT_EQ(files.InHand(1), 3u);
    disk->release();
    ASSERT_TRUE(told.wait(9));
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    EXPECT_EQ(files.Start(1, kNoHolding, [] {}, {}, told.piece(20)), Refusal::kNone) << "its share is free again";
    ASSERT_TRUE(told.wait(10));
}

// Sound behaviour: a call answered past its bound counts against no
// client's share (its client may call again while the disk still holds
// it), and the threads the disk keeps of the clients that do not hold the
// instrument are bounded: past that bound another such client's start is
// refused with that reason until the disk lets go, but no start of the
// holder's (a holding's) nor of the server's own work (client 0), which
// have room of their own. Mended: past the bound every client's start was
// refused, so that other clients together refused the holder's validation
// and the project's host.
TEST(CallFiles, ACallAnsweredLateCountsAgainstNoShareAndTheOthersThreadsTheDiskKeepsRefuseOnlyTheOthers) {
    zx::msg::ensureQueue();
    CCallFiles files(50, 2, 3, 2);
    auto disk = std::make_shared<HeldDisk>();
    Told told;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(files.Start(1, kNoHolding, [disk] { disk->hold(); }, told.takeBack(), told.piece(i)), Refusal::kNone);
    ASSERT_TRUE(told.wait(2));
    EXPECT_EQ(told.outcomes, (std::vector<std::pair<int, bool>>{{0, false}, {1, false}}));
    EXPECT_EQ(files.InHand(1), 0u);
    ASSERT_EQ(files.Start(1, kNoHolding, [disk] { disk->hold(); }, told.takeBack(), told.piece(2)), Refusal::kNone)
        << "its late calls count against its share no more";
    ASSERT_TRUE(told.wait(3));
    EXPECT_EQ(files.InHand(), 3u) << "the disk keeps the others' 3 threads";
    const struct {
        const char* who;
        CCallFiles::Client client;
        CCallFiles::Holding holding;
        Refusal refusal;
    } cases[] = {
        {"another client", 2, kNoHolding, Refusal::kOthers},
        {"the client whose calls the disk keeps", 1, kNoHolding, Refusal::kOthers},
        {"the holder", 3, 7, Refusal::kNone},
        {"the holder's client, not as the holder (another object's call)", 3, kNoHolding, Refusal::kOthers},
        {"the server's own work", 0, kNoHolding, Refusal::kNone},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        const size_t before = told.outcomes.size();
        EXPECT_EQ(files.Start(c.client, c.holding, [] {}, {}, told.piece(n)), c.refusal);
        if (c.refusal == Refusal::kNone) {
            ASSERT_TRUE(told.wait(before + 1));
            EXPECT_EQ(told.outcomes.back().first, n) << "started";
            EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 3; })) << "and ended";
        }
        ++n;
    }
    disk->release();
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    EXPECT_EQ(told.takenBack.load(), 3);
    const size_t before = told.outcomes.size();
    ASSERT_EQ(files.Start(2, kNoHolding, [] {}, {}, told.piece(5)), Refusal::kNone);
    ASSERT_TRUE(told.wait(before + 1));
    EXPECT_EQ(told.outcomes.back().first, 5);
}

// Sound behaviour: each room is refused only by its own pieces the disk
// keeps: the holder's (its holding's) by the holding's, past which its
// next start is refused with that reason though its share is free, the
// server's own by the server's, and neither counts among the others'. A
// holding that comes after another starts with a room of its own: what the
// disk keeps of the one before counts among the others' from then on. And
// whatever comes, the process keeps no more threads than the others' bound
// and the two rooms: past that every start is refused.
TEST(CallFiles, EachRoomIsRefusedOnlyByItsOwnPiecesAndTheProcessKeepsABoundedNumberOfThreads) {
    zx::msg::ensureQueue();
    CCallFiles files(50, 2, 2, 2);
    ASSERT_EQ(files.MostThreads(), 6u);
    auto disk = std::make_shared<HeldDisk>();
    Told told;
    const struct {
        const char* what;
        CCallFiles::Client client;
        CCallFiles::Holding holding;
        bool held;  // the disk keeps it (told late, before the next step)
        Refusal refusal;
    } steps[] = {
        {"the holder's call the disk keeps", 3, 7, true, Refusal::kNone},
        {"the holder's second call the disk keeps", 3, 7, true, Refusal::kNone},
        {"the holder's room full, its share free", 3, 7, false, Refusal::kRoom},
        {"another client: the holder's are no others'", 1, kNoHolding, false, Refusal::kNone},
        {"the server's own call the disk keeps", 0, kNoHolding, true, Refusal::kNone},
        {"a holding that comes after: the one before's are not in its room", 4, 8, true, Refusal::kNone},
        {"the next holding's second call the disk keeps", 4, 8, true, Refusal::kNone},
        {"another client: the holding before's count among the others' now", 1, kNoHolding, false, Refusal::kOthers},
        {"the server's second call the disk keeps", 0, kNoHolding, true, Refusal::kNone},
        {"the server's room full", 0, kNoHolding, false, Refusal::kRoom},
        {"the next holding's room full", 4, 8, false, Refusal::kRoom},
        {"a third holding, its room empty: the process keeps its bound", 5, 9, false, Refusal::kThreads},
    };
    size_t kept = 0;
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const size_t before = told.outcomes.size();
        std::function<void()> work = [] {};
        if (s.held) work = [disk] { disk->hold(); };
        ASSERT_EQ(files.Start(s.client, s.holding, work, told.takeBack(), told.piece(n)), s.refusal);
        if (s.refusal == Refusal::kNone) {
            ASSERT_TRUE(told.wait(before + 1));
            EXPECT_EQ(told.outcomes.back().first, n);
            if (s.held) {
                EXPECT_FALSE(told.outcomes.back().second) << "told late";
                ++kept;
            }
            EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == kept; })) << files.InHand();
        }
        ++n;
    }
    EXPECT_EQ(kept, 6u);
    disk->release();
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    const std::pair<CCallFiles::Client, CCallFiles::Holding> everyone[] = {{5, 9}, {1, kNoHolding}, {0, kNoHolding}};
    for (const auto& [client, holding] : everyone) {
        SCOPED_TRACE(client);
        const size_t before = told.outcomes.size();
        ASSERT_EQ(files.Start(client, holding, [] {}, {}, told.piece(100)), Refusal::kNone) << "the disk let go";
        ASSERT_TRUE(told.wait(before + 1));
    }
}

// What the starting thread makes of a piece told in time: more work on
// the piece's thread, told again within the piece's bound, then its end
// with the last work (nothing taken back); a piece its caller says nothing
// of takes back what it made; one whose further work the disk holds past
// the bound is told late and takes back once the disk lets go.
TEST(CallFiles, APieceGoesOnOrEndsAsItsCallerSaysAndTakesBackWhatAnUnfinishedCallMade) {
    zx::msg::ensureQueue();
    struct Case {
        const char* what;
        bool holdSecond;  // the disk holds the further work past the bound
        bool end;         // the caller ends the call after the further work
        std::vector<std::pair<int, bool>> outcomes;
        int lasts, takenBack;
    };
    const Case cases[] = {
        {"done: the further work, then the end", false, true, {{1, true}, {2, true}}, 1, 0},
        {"not done: nothing said after the further work", false, false, {{1, true}, {2, true}}, 0, 1},
        {"the further work held past the bound", true, true, {{1, true}, {2, false}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A bound the first work passes only on a machine stalled for
        // seconds, and that the further work the disk holds passes.
        CCallFiles files(c.holdSecond ? 5000 : 60000);
        auto disk = std::make_shared<HeldDisk>();
        Told told;
        std::atomic<int> steps{0};
        ASSERT_EQ(files.Start(
                      4, kNoHolding, [&] { ++steps; }, told.takeBack(),
                      told.piece(1,
                                 [&](CCallFiles::Next& next) {
                                     next.Then(
                                         [&, disk] {
                                             if (c.holdSecond) disk->hold();
                                             ++steps;
                                         },
                                         told.piece(2, [&](CCallFiles::Next& again) {
                                             if (c.end) again.End(told.last());
                                         }));
                                 })),
                  Refusal::kNone);
        ASSERT_TRUE(told.wait(2));
        EXPECT_EQ(told.outcomes, c.outcomes);
        disk->release();
        EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
        EXPECT_EQ(steps.load(), 2);
        EXPECT_EQ(told.lasts.load(), c.lasts);
        EXPECT_EQ(told.takenBack.load(), c.takenBack);
        zx::msg::processCalls();
        EXPECT_EQ(told.outcomes.size(), 2u);
    }
}

// A stop tells nothing more: the pieces it finds end by themselves, each
// taking back what it made (one the disk holds once it lets go, one that
// waits for its caller's word at once), and the object starts anew.
TEST(CallFiles, AStopTellsNothingMoreAndItsPiecesTakeBackWhatTheyMade) {
    zx::msg::ensureQueue();
    CCallFiles files(60000);
    // Shared with the pieces, which a stop leaves to end by themselves.
    auto disk = std::make_shared<HeldDisk>();
    auto told = std::make_shared<Told>();
    ASSERT_EQ(files.Start(1, kNoHolding, [disk] { disk->hold(); }, told->takeBack(), told->piece(1)), Refusal::kNone);
    std::atomic<bool> workDone{false};
    ASSERT_EQ(files.Start(2, kNoHolding, [&] { workDone = true; }, told->takeBack(), told->piece(2)), Refusal::kNone);
    // The second is done and waits for the word this thread has not read.
    ASSERT_TRUE(zx::test::waitUntil([&] { return workDone.load(); }));
    ASSERT_TRUE(disk->waitFor(1));
    EXPECT_FALSE(files.Stop(100)) << "the disk still holds one";
    EXPECT_TRUE(zx::test::waitUntil([&] { return told->takenBack.load() == 1; })) << "the waiting one";
    disk->release();
    EXPECT_TRUE(zx::test::waitUntil([&] { return told->takenBack.load() == 2; })) << "the held one";
    ASSERT_EQ(files.Start(1, kNoHolding, [] {}, {}, told->piece(100)), Refusal::kNone);
    ASSERT_TRUE(told->wait(1));
    EXPECT_EQ(told->outcomes[0], std::make_pair(100, true)) << "the stopped pieces told nothing";
    EXPECT_TRUE(files.Stop(30000));
    zx::msg::processCalls();
    EXPECT_EQ(told->outcomes.size(), 1u);
}
