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

// A disk the test holds: work that waits on it ends once the test lets go.
struct HeldDisk {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void hold() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return released; });
    }
    void release() {
        {
            std::lock_guard l(m);
            released = true;
        }
        cv.notify_all();
    }
};

// What the pieces told, in order, on the thread that started them.
struct Told {
    std::vector<std::pair<int, bool>> outcomes;  // (piece, in time)
    DWORD thread = 0;
    bool wait(size_t n, int ms = 30000) {
        return zx::msg::waitKeepingCalls([&] { return outcomes.size() >= n; }, ms);
    }
    std::function<void(bool)> piece(int n) {
        return [this, n](bool inTime) {
            outcomes.emplace_back(n, inTime);
            thread = GetCurrentThreadId();
        };
    }
};

}  // namespace

// Each piece of file work is told once, on the thread that started it:
// done in time, or late once its bound has passed while the disk still
// holds it (its end then tells nothing). A piece the disk holds holds up no
// other piece.
TEST(CallFiles, EachPieceIsToldOnceOnItsThreadInTimeOrLateAndNoneWaitsForAnother) {
    zx::msg::ensureQueue();
    CCallFiles files(300);
    HeldDisk disk;
    Told told;
    std::atomic<bool> heldEnded{false};
    ASSERT_TRUE(files.Start(
        [&] {
            disk.hold();
            heldEnded = true;
        },
        told.piece(1)));
    ASSERT_TRUE(files.Start([] {}, told.piece(2)));
    // The free piece is told while the held one still waits for its disk.
    ASSERT_TRUE(told.wait(1));
    EXPECT_EQ(told.outcomes[0], std::make_pair(2, true));
    EXPECT_EQ(told.thread, GetCurrentThreadId());
    // Past its bound the held piece is told late, though the disk holds it.
    ASSERT_TRUE(told.wait(2));
    EXPECT_EQ(told.outcomes[1], std::make_pair(1, false));
    EXPECT_FALSE(heldEnded.load());
    EXPECT_EQ(files.InHand(), 1u);
    disk.release();
    EXPECT_TRUE(zx::test::waitUntil([&] { return files.InHand() == 0; }));
    zx::msg::processCalls();
    EXPECT_EQ(told.outcomes.size(), 2u) << "a late piece's end tells nothing";
}

// The pieces a stalled disk holds count against kMostAtOnce: past it a
// start is refused (its caller answers so at once) until they end. A stop
// waits for them a while, tells nothing more, and the object starts anew.
TEST(CallFiles, AStalledDiskHoldsAtMostSoManyPiecesAndAStopTellsNothingMore) {
    zx::msg::ensureQueue();
    CCallFiles files(60000);
    // Shared with the pieces, which a stop leaves to end by themselves.
    auto disk = std::make_shared<HeldDisk>();
    Told told;
    for (size_t i = 0; i < CCallFiles::kMostAtOnce; ++i)
        ASSERT_TRUE(files.Start([disk] { disk->hold(); }, told.piece(int(i)))) << i;
    EXPECT_FALSE(files.Start([] {}, told.piece(-1)));
    EXPECT_EQ(files.InHand(), CCallFiles::kMostAtOnce);
    EXPECT_FALSE(files.Stop(100)) << "the disk still holds them";
    disk->release();
    ASSERT_TRUE(files.Start([] {}, told.piece(100)));
    ASSERT_TRUE(told.wait(1));
    EXPECT_EQ(told.outcomes[0], std::make_pair(100, true));
    EXPECT_TRUE(files.Stop(30000));
    zx::msg::processCalls();
    EXPECT_EQ(told.outcomes.size(), 1u) << "the stopped pieces told nothing";
}
