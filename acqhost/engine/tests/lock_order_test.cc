#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"

namespace {

// The I/O side steps under the data lock and needs the method twice per
// step (the run time of the method, the end of a host run, which restores
// the tune kept for it);
// the application side holds the method lock and changes values. With the
// method work deferred past the data lock, neither waits for the other
// forever. Exit code 0 when every deferred action ran and no thread asked
// for the locks out of order.
ZX_CHILD_MAIN(two_lock_users) {
    SetHostProcessRoleOverride(kRoleServer);
    CMSStrings logs;  // the system logs in the install folder
    if (!InstlinkInit()) return 3;
    int code = 0;
    {
        CMSIO msio;
        if (!msio.Initialise()) return 4;
        {
            HeldMethod method(msio);
            method->SaveCurrentTune();  // a default method to restore
        }
        constexpr int kSteps = 150;
        std::atomic<int> restores{0}, runTimes{0};
        std::thread io([&] {
            for (int i = 0; i < kSteps; ++i) {
                CLightWeightCS data(msio.DataLock());
                msio.SetValue(0, CBLCNeedle, 1 + (i % 3));
                msio.SetRunMode(MSIO_ACQU_ACQUISITION);
                msio.DeferRunEnd();
                msio.DeferUntilDataUnlocked([&] { ++restores; });
                msio.DeferWithMethodRunTime([&](double) { ++runTimes; });
                std::this_thread::yield();
            }
        });
        std::thread app([&] {
            for (int i = 0; i < kSteps; ++i) {
                HeldMethod method(msio);
                method->CopyFromMSIO();
                msio.SetValue(0, CBLCNeedle, 2);
                std::this_thread::yield();
            }
        });
        io.join();
        app.join();
        if (restores != kSteps || runTimes != kSteps) code = 1;
        if (msio.GetLockOrderViolations() != 0) code = 2;
    }
    InstlinkTerm();
    return code;
}

}  // namespace

// Sound behaviour: the method lock is never waited for under the data lock;
// the two state-step needs of the method run after the data lock is
// released. Run in a child process so that a deadlock ends as a time-out.
TEST_F(EngineTest, MethodWorkOfTheIoSideWaitsForTheDataLockToBeReleased) {
    EXPECT_EQ(zx::test::runChild("two_lock_users", {}, 60000), 0);
}

// Asking for the method lock while holding the data lock is the order that
// can deadlock; it is counted (and logged) so that tests catch any path
// that does it. (Each order on an engine of its own: taken both ways by one
// engine, the thread sanitizer rightly reports the cycle.)
TEST_F(EngineTest, MethodLockUnderTheDataLockIsCounted) {
    {
        CLightWeightCS data(msio->DataLock());
        HeldMethod method(*msio);
    }
    EXPECT_EQ(msio->GetLockOrderViolations(), 1u);
}

TEST_F(EngineTest, MethodLockTakenAgainUnderTheDataLockByItsOwnerIsNotCounted) {
    {
        HeldMethod method(*msio);
        CLightWeightCS data(msio->DataLock());
        HeldMethod again(*msio);  // already the owner: fine
    }
    EXPECT_EQ(msio->GetLockOrderViolations(), 0u);
}

// Deferred work has data lock sections of its own (a default method's
// restore sets every value of the method): work queued meanwhile waits for
// the work in hand to end instead of running in its middle, where a second
// restore would replace the method the first one is reading.
TEST_F(EngineTest, WorkQueuedByDeferredWorkRunsAfterIt) {
    std::vector<std::string> order;
    {
        CLightWeightCS data(msio->DataLock());
        msio->DeferUntilDataUnlocked([&] {
            order.push_back("first begins");
            {
                CLightWeightCS inner(msio->DataLock());
                msio->DeferUntilDataUnlocked([&] { order.push_back("second"); });
            }
            order.push_back("first ends");
        });
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first begins", "first ends", "second"}));
}

// The thread that queued work runs it at its own release. Another thread
// still busy with deferred work of its own when the work is queued leaves
// it alone: taken there, it would run while its thread still holds the data
// lock.
TEST_F(EngineTest, DeferredWorkRunsOnTheThreadThatQueuedIt) {
    std::atomic<bool> otherBusy{false}, queued{false}, stillHeld{false}, ran{false},
        ranUnderTheLock{false};
    std::thread::id ranOn;
    std::thread other([&] {
        CLightWeightCS data(msio->DataLock());
        msio->DeferUntilDataUnlocked([&] {
            otherBusy = true;
            zx::test::waitUntil([&] { return queued.load(); }, 10000);
        });
    });
    ASSERT_TRUE(zx::test::waitUntil([&] { return otherBusy.load(); }, 10000));
    std::thread holder([&] {
        CLightWeightCS data(msio->DataLock());
        stillHeld = true;
        msio->DeferUntilDataUnlocked([&] {
            ranOn = std::this_thread::get_id();
            ranUnderTheLock = stillHeld.load();
            ran = true;
        });
        queued = true;
        zx::test::waitUntil([&] { return ran.load(); }, 300);
        stillHeld = false;
    });
    const std::thread::id holderId = holder.get_id();
    holder.join();
    other.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, holderId);
    EXPECT_FALSE(ranUnderTheLock);
}

TEST_F(EngineTest, DeferredWorkRunsAtTheOutermostRelease) {
    std::vector<int> order;
    {
        CLightWeightCS outer(msio->DataLock());
        {
            CLightWeightCS inner(msio->DataLock());
            msio->DeferUntilDataUnlocked([&] {
                EXPECT_FALSE(msio->DataLock().HeldByCurrentThread());
                order.push_back(2);
            });
        }
        order.push_back(1);
    }
    msio->DeferUntilDataUnlocked([&] { order.push_back(3); });  // no lock held: at once
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Sound behaviour: work deferred under the data lock runs on the thread that
// deferred it, at that thread's own outermost release, never earlier and on
// no other thread. Here another thread is still in its release hook (its own
// deferred work) while this thread takes the data lock and defers; that hook
// must leave this thread's work alone, which then runs at this release.
TEST_F(EngineTest, DeferredWorkRunsOnTheDeferringThreadAtItsOwnRelease) {
    std::promise<void> otherInItsWork, mineQueued;
    std::shared_future<void> queued = mineQueued.get_future().share();
    std::promise<void> otherDone;
    std::future<void> otherFinished = otherDone.get_future();
    std::thread other([&] {
        {
            CLightWeightCS data(msio->DataLock());
            msio->DeferUntilDataUnlocked([&] {
                otherInItsWork.set_value();
                queued.wait_for(std::chrono::seconds(10));
            });
        }
        otherDone.set_value();
    });
    ASSERT_EQ(otherInItsWork.get_future().wait_for(std::chrono::seconds(10)),
              std::future_status::ready);

    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<bool> ranHere{false}, ranUnlocked{false};
    bool finishedInTime = false;
    {
        CLightWeightCS data(msio->DataLock());
        msio->DeferUntilDataUnlocked([&] {
            ++runs;
            ranHere = std::this_thread::get_id() == me;
            ranUnlocked = !msio->DataLock().HeldByCurrentThread();
        });
        mineQueued.set_value();
        // The other thread finishes its release hook while this one still
        // holds the data lock.
        finishedInTime = otherFinished.wait_for(std::chrono::seconds(10)) ==
                         std::future_status::ready;
        EXPECT_EQ(runs.load(), 0) << "deferred work ran while its thread held the data lock";
    }
    other.join();
    EXPECT_TRUE(finishedInTime);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(ranHere.load());
    EXPECT_TRUE(ranUnlocked.load());
}
