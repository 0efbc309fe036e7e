#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/targets.h"

namespace {

using zx::msg::MessageTarget;

struct Recorder : MessageTarget {
    std::vector<std::pair<UINT, std::string>> seen;
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override {
        std::string text;
        if (w == 1) text = *zx::msg::takePayload<std::string>(l);  // owned text
        seen.emplace_back(msg, text);
        return static_cast<LRESULT>(msg) + 1;
    }
};

// Counts the payloads alive, so a leak or a double free shows.
struct Counted {
    static inline std::atomic<int> alive{0};
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

struct Taker : MessageTarget {
    int handled = 0;
    LRESULT handleMessage(UINT, WPARAM, LPARAM l) override {
        zx::msg::takePayload<Counted>(l);  // the handler owns it and frees it
        ++handled;
        return 0;
    }
};

}  // namespace

TEST(MessageTargets, NamesAreRegisteredOnceWithoutCase) {
    const UINT a = zx::msg::registerWindowMessage("WM_MSIO_LOCKDISPLAY");
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(zx::msg::registerWindowMessage("wm_msio_lockdisplay"), a);
    EXPECT_NE(zx::msg::registerWindowMessage("WM_MSIO_MSGBOX"), a);
    EXPECT_EQ(zx::msg::registerWindowMessage(""), 0u);
}

TEST(MessageTargets, PostsArriveInOrderWithTheirOwnTextsAndSendsAnswerAcrossThreads) {
    Recorder r;
    std::thread other([&] {
        zx::msg::postMessage(&r, 0xC100, 1, std::make_unique<std::string>("first"));
        zx::msg::postMessage(&r, 0xC101, 1, std::make_unique<std::string>("second"));
        // A send from another thread blocks until the owner handled it.
        EXPECT_EQ(zx::msg::sendMessage(&r, 0xC102), 0xC103);
    });
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return r.seen.size() == 3; }, 5000));
    other.join();
    EXPECT_EQ(r.seen[0], (std::pair<UINT, std::string>{0xC100, "first"}));
    EXPECT_EQ(r.seen[1], (std::pair<UINT, std::string>{0xC101, "second"}));
    EXPECT_EQ(r.seen[2].first, 0xC102u);
}

// A payload is freed exactly once whatever becomes of its message: taken by
// the handler, dropped because the target went, or dropped with the queue
// of a thread that ended.
TEST(MessageTargets, AnOwnedPayloadIsFreedOnceWhetherHandledOrDropped) {
    Counted::alive = 0;
    {
        Taker t;
        EXPECT_TRUE(zx::msg::postMessage(&t, 0xC200, 0, std::make_unique<Counted>()));
        EXPECT_EQ(Counted::alive, 1);
        zx::msg::pumpMessages();
        EXPECT_EQ(t.handled, 1);
        EXPECT_EQ(Counted::alive, 0);
    }
    {
        auto t = std::make_unique<Taker>();
        // Kept as a number: the address is only compared after the target went.
        const volatile uintptr_t raw = reinterpret_cast<uintptr_t>(t.get());
        EXPECT_TRUE(zx::msg::postMessage(t.get(), 0xC200, 0, std::make_unique<Counted>()));
        t.reset();  // gone before the message is reached
        zx::msg::pumpMessages();
        EXPECT_EQ(Counted::alive, 0);
        // A post to a target that is gone fails and frees at once.
        EXPECT_FALSE(zx::msg::postMessage(reinterpret_cast<Taker*>(raw), 0xC200, 0, std::make_unique<Counted>()));
        EXPECT_EQ(Counted::alive, 0);
    }
    {
        std::unique_ptr<Taker> t;
        std::atomic<bool> made{false}, posted{false};
        std::thread owner([&] {
            t = std::make_unique<Taker>();
            made = true;
            while (!posted) std::this_thread::yield();
            // Ends without ever handling its queue.
        });
        while (!made) std::this_thread::yield();
        EXPECT_TRUE(zx::msg::postMessage(t.get(), 0xC200, 0, std::make_unique<Counted>()));
        posted = true;
        owner.join();
        EXPECT_EQ(Counted::alive, 0);
        EXPECT_EQ(t->handled, 0);
    }
}

// Mended: a thread never stays blocked on a thread that waits for it. A
// worker's blocking request (a send, a call on the thread) whose handler
// itself waits for the worker to end (a box the worker asked for, under
// which the program closes) is released when that wait starts: the worker
// goes on and ends, the wait returns. A request the worker makes during the
// wait (its last report) is still handled.
TEST(MessageTargets, AWaitForAThreadReleasesItsRequestThatRunsBelowTheWait) {
    for (const bool send : {true, false}) {
        SCOPED_TRACE(send ? "send" : "call on the thread");
        struct Waiter : MessageTarget {
            std::function<void()> onFirst;
            int handled = 0;
            LRESULT handleMessage(UINT, WPARAM, LPARAM) override {
                if (++handled == 1 && onFirst) onFirst();
                return 7;
            }
        } page;
        const DWORD ui = GetCurrentThreadId();
        std::atomic<DWORD> workerId{0};
        std::atomic<bool> workerDone{false};
        std::atomic<int> answer{-1};
        LRESULT lastReport = -1;
        bool waited = false;
        // The handler of the worker's first request: it waits for the worker.
        auto waitForWorker = [&] {
            zx::msg::awaitingThread(workerId);
            waited = zx::msg::waitKeepingMessages([&] { return workerDone.load(); }, 5000);
        };
        if (send) page.onFirst = waitForWorker;
        std::thread worker([&] {
            workerId = GetCurrentThreadId();
            if (send)
                answer = int(zx::msg::sendMessage(&page, 0xC300));
            else
                answer = zx::msg::callOnThread(ui, [&] { waitForWorker(); }) ? 1 : 0;
            lastReport = zx::msg::sendMessage(&page, 0xC301);
            workerDone = true;
        });
        ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return workerDone.load(); }, 10000));
        worker.join();
        EXPECT_TRUE(waited);
        EXPECT_EQ(answer, 0);  // released: 0 for a send, false for a call
        EXPECT_EQ(lastReport, 7);
    }
}
