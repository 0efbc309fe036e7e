/*
 * Checks events, threads and per-thread message queues with real threads and short real-time
 * waits. In the event and thread tests one side waits on a handle that the other sets or resumes,
 * and the wait's result code shows what was signalled or consumed. In the queue tests messages and
 * calls go to a thread id, and that thread's own message loop or wait handles them. Several queue
 * tests use the test thread's own queue, so each has to leave it empty for the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"

namespace {

// Closes the handle at the end of the scope, also when a failed ASSERT returns early from the
// test; a null handle is skipped.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() {
        if (h) CloseHandle(h);
    }
};

}  // namespace

TEST(Events, ManualAndAutoResetWake) {
    struct Case {
        bool manual;
        DWORD secondWait;  // result of a second zero-time wait after one success
    };
    // One successful wait leaves a manual-reset event set, so the second wait succeeds too; it
    // consumes an auto-reset event, so the second wait times out.
    for (const Case c : {Case{true, WAIT_OBJECT_0}, Case{false, WAIT_TIMEOUT}}) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        Handle e(CreateEvent(nullptr, c.manual, FALSE, nullptr));
        EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e.h));
        EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e.h, 0), c.secondWait);
        // Needed for the manual case, which is still set here; the auto case was already cleared
        // by the first wait.
        ResetEvent(e.h);
        EXPECT_EQ(WaitForSingleObject(e.h, 20), WAIT_TIMEOUT);
    }
}

TEST(Events, WaitForSeveralAnswersTheLowestSignalledOrAll) {
    Handle a(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    Handle b(CreateEvent(nullptr, FALSE, TRUE, nullptr));
    Handle c(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    HANDLE hs[] = {a.h, b.h, c.h};
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);  // b, reset by the wait
    // With b consumed and a never set, c at index 2 is the lowest one left; being manual-reset, it
    // stays set for the waits below.
    EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 10), WAIT_TIMEOUT);
    SetEvent(a.h);
    SetEvent(b.h);
    EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, 0), WAIT_OBJECT_0);
    // The auto-reset member was taken by the "all" wait; the others stay set.
    EXPECT_EQ(WaitForSingleObject(b.h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(a.h, 0), WAIT_OBJECT_0);
}

TEST(Events, BadHandlesFailTheWait) {
    Handle a(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x1234});
    HANDLE hs[] = {a.h, bogus};
    // One bad handle fails the whole wait at once, although the other one is valid and merely
    // unset.
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(0, hs, FALSE, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(bogus));
}

TEST(Events, ASetFromAnotherThreadWakesAWaiter) {
    Handle e(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    std::thread t([&] {
        // Gives the main thread time to block first. If the set came earlier, the event would stay
        // signalled and the wait would still succeed.
        Sleep(20);
        SetEvent(e.h);
    });
    EXPECT_EQ(WaitForSingleObject(e.h, 5000), WAIT_OBJECT_0);
    t.join();
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndJoinsWithATimeout) {
    std::atomic<bool> ran{false};
    Handle stop(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    DWORD tid = 0;
    Handle t(zx::msg::createThread(
        [&]() -> DWORD {
            ran = true;
            WaitForSingleObject(stop.h, INFINITE);
            return 7;
        },
        true, &tid));
    ASSERT_TRUE(t.h);
    EXPECT_NE(tid, 0u);
    EXPECT_EQ(GetThreadId(t.h), tid);
    // Time in which a thread that wrongly started would set ran.
    Sleep(20);
    EXPECT_FALSE(ran.load());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t.h, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The answer is the suspend count before the call: 1 means that this resume lets the thread
    // run.
    EXPECT_EQ(ResumeThread(t.h), 1u);
    EXPECT_TRUE(zx::test::waitUntil([&] { return ran.load(); }));
    EXPECT_EQ(WaitForSingleObject(t.h, 20), WAIT_TIMEOUT);  // the join times out while it runs
    SetEvent(stop.h);
    EXPECT_EQ(WaitForSingleObject(t.h, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t.h, &code));
    EXPECT_EQ(code, 7u);
}

TEST(ThreadQueues, PostedMessagesReachTheThreadLoopUntilQuit) {
    std::vector<UINT> seen;
    DWORD tid = 0;
    Handle t(zx::msg::createThread(
        [&]() -> DWORD {
            MSG m;
            while (GetMessage(&m, nullptr, 0, 0)) seen.push_back(m.message);
            // The quit message ends the loop and carries the code given to PostQuitMessage in
            // wParam, so 5 becomes the thread's exit code.
            return static_cast<DWORD>(m.wParam);
        },
        false, &tid));
    // The thread has its queue from its start: posting at once works.
    for (UINT i = 1; i <= 3; ++i) EXPECT_TRUE(PostThreadMessage(tid, WM_USER + i, 0, 0));
    // PostQuitMessage acts on the calling thread, so it has to run over there as a call. Even if
    // that call overtakes the posted messages, the loop must still see all three before it quits.
    EXPECT_TRUE(zx::msg::postCall(tid, [] { PostQuitMessage(5); }));
    ASSERT_EQ(WaitForSingleObject(t.h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3}));
    DWORD code = 0;
    GetExitCodeThread(t.h, &code);
    EXPECT_EQ(code, 5u);
    // The thread has ended: its queue is closed.
    EXPECT_TRUE(zx::test::waitUntil([&] { return !zx::msg::hasQueue(tid); }));
    EXPECT_FALSE(PostThreadMessage(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    bool destroyed = false;
    struct Flag {
        bool* f;
        ~Flag() { *f = true; }
    };
    auto flag = std::make_shared<Flag>(Flag{&destroyed});
    EXPECT_FALSE(zx::msg::postCall(tid, [flag] {}));
    flag.reset();
    EXPECT_TRUE(destroyed);  // a refused call is dropped, not kept
}

TEST(ThreadQueues, CallsRunBeforePostedMessagesAndOnTheOwningThread) {
    const DWORD me = GetCurrentThreadId();
    std::vector<int> order;
    std::atomic<DWORD> callThread{0};
    zx::msg::ensureQueue();  // before the other thread posts: a thread without a queue takes no posts
    std::thread other([&] {
        PostThreadMessage(me, WM_USER, 1, 0);
        zx::msg::postCall(me, [&] {
            order.push_back(0);
            callThread = GetCurrentThreadId();
        });
    });
    // Once joined, both the message and the call are queued, so the order seen below does not
    // depend on timing.
    other.join();
    MSG m{};
    // The peek first runs the queued call, which records 0, and then hands out the message, whose
    // wParam 1 is recorded next.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    order.push_back(static_cast<int>(m.wParam));
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(callThread.load(), me);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(ThreadQueues, ThreadTimersTickUntilKilled) {
    const UINT_PTR id = SetThreadTimer(0, 10);
    ASSERT_NE(id, 0u);
    int ticks = 0;
    MSG m{};
    while (ticks < 3 && GetMessage(&m, nullptr, 0, 0)) {
        EXPECT_EQ(m.message, WM_TIMER);
        EXPECT_EQ(m.wParam, id);
        ++ticks;
    }
    EXPECT_TRUE(KillThreadTimer(id));
    EXPECT_FALSE(KillThreadTimer(id));
    // Three periods of the timer: one that survived the kill would have queued a tick by now.
    Sleep(30);
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(ThreadQueues, MessageWaitWakesForAHandleOrTheQueue) {
    Handle e(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e.h, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
    const DWORD me = GetCurrentThreadId();
    std::thread t([&] {
        Sleep(10);
        PostThreadMessage(me, WM_APP, 0, 0);
    });
    // The queue counts as the index after the last handle, so with one handle it answers
    // WAIT_OBJECT_0 + 1.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e.h, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    t.join();
    MSG m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
    SetEvent(e.h);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e.h, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
}

TEST(ThreadQueues, AWaitKeepingCallsRunsThemAndSeesAWake) {
    const DWORD me = GetCurrentThreadId();
    zx::msg::ensureQueue();
    std::atomic<bool> flag{false};
    int ran = 0;
    std::thread t([&] {
        // ran needs no atomic: the call and the condition that reads it both run on the waiting
        // thread.
        zx::msg::postCall(me, [&] { ++ran; });
        flag = true;
        zx::msg::wakeThread(me);
    });
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return flag.load() && ran == 1; }, 5000));
    t.join();
    EXPECT_FALSE(zx::msg::waitKeepingCalls([] { return false; }, 10));
}
