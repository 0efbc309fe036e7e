// Windows published by class name, brought forward from other programs of
// the machine root: real processes, each with a window thread of its own.
#include "platform/msg/published.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "platform/msg/handle.h"
#include "platform/msg/targets.h"
#include "platform/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using zx::test::readFile;

void writeAtomically(const std::string& path, const std::string& text) {
    std::ofstream(path + ".part") << text;
    fs::rename(path + ".part", path);
}

// A program with a window of class args[0]: it says in args[1]/ready
// whether the window is published, notes each bringing forward in
// args[1]/brought with whether it ran on the window's thread, and ends once
// args[1]/stop exists. "deaf" (args[2]): its window's thread handles
// nothing meanwhile, as a program that hangs.
ZX_CHILD_MAIN(publisher) {
    const std::string dir = args.at(1);
    const bool deaf = args.size() > 2 && args[2] == "deaf";
    const DWORD thread = GetCurrentThreadId();
    zx::msg::PublishedWindow window(args.at(0), [&] {
        std::ofstream(dir + "/brought", std::ios::app)
            << (GetCurrentThreadId() == thread ? "on the window's thread" : "on another thread")
            << "\n";
    });
    writeAtomically(dir + "/ready",
                    window.published() ? "published" : "not published: " + window.error());
    const auto stopped = [&] { return fs::exists(dir + "/stop"); };
    zx::msg::pumpMessages();  // the thread's queue exists from here on
    if (deaf)
        while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    else
        zx::msg::waitKeepingMessages(stopped, 60000);
    return 0;
}

class PublishedWindows : public ::testing::Test {
  protected:
    // A publisher in a folder of its own; its ready text.
    std::string start(const std::string& className, pid_t* pid, const std::string& mode = "") {
        const std::string dir = folder();
        *pid = zx::test::spawnChild("publisher", {className, dir, mode});
        dirs_[*pid] = dir;
        EXPECT_TRUE(zx::test::waitUntil([&] { return fs::exists(dir + "/ready"); })) << className;
        return readFile(dir + "/ready");
    }
    std::string brought(pid_t pid) { return readFile(dirs_[pid] + "/brought"); }
    // Tells the publisher to end; its exit code.
    int stop(pid_t pid) {
        std::ofstream(dirs_[pid] + "/stop") << "stop";
        return zx::test::waitChild(pid, 20000);
    }
    std::string folder() {
        const std::string dir = tmp_.path() + "/" + std::to_string(next_++);
        fs::create_directories(dir);
        return dir;
    }

    zx::test::TempRoot root_;
    zx::test::TempDir tmp_;
    std::map<pid_t, std::string> dirs_;
    int next_ = 0;
};

// A window published in one program is brought forward from another, on
// its own thread, found by its class name without regard to case; one
// window of a class is published at a time; a window that went is not
// found. Also under a machine root whose path is too long for a socket's
// address.
TEST_F(PublishedWindows, AnotherProgramBringsTheWindowForwardOnTheWindowsThread) {
    const std::string longRoot = root_.path() + "/" + std::string(120, 'r');
    fs::create_directories(longRoot);
    for (const std::string& root : {root_.path(), longRoot}) {
        SCOPED_TRACE(root);
        ::setenv("ZORVEX_ROOT", root.c_str(), 1);
        pid_t first = -1, second = -1;
        ASSERT_EQ(start("Test_Window", &first), "published");
        EXPECT_TRUE(zx::msg::BringPublishedWindowForward("TEST_window"));
        EXPECT_TRUE(zx::msg::BringPublishedWindowForward("Test_Window"));
        EXPECT_EQ(brought(first), "on the window's thread\non the window's thread\n");
        EXPECT_FALSE(zx::msg::BringPublishedWindowForward("Other_Window"));

        EXPECT_EQ(
            start("test_window", &second),
            "not published: another program has a window of the class \"test_window\" published");
        EXPECT_EQ(stop(second), 0);
        EXPECT_TRUE(zx::msg::BringPublishedWindowForward("Test_Window"));
        EXPECT_EQ(brought(first),
                  "on the window's thread\non the window's thread\non the window's thread\n");

        EXPECT_EQ(stop(first), 0);
        EXPECT_FALSE(zx::msg::BringPublishedWindowForward("Test_Window"));
        EXPECT_EQ(start("Test_Window", &second), "published");
        EXPECT_TRUE(zx::msg::BringPublishedWindowForward("Test_Window"));
        EXPECT_EQ(stop(second), 0);
    }
    ::setenv("ZORVEX_ROOT", root_.path().c_str(), 1);
}

// A program that was killed leaves its socket: its window is not found, at
// once, and the next program of that class publishes its own.
TEST_F(PublishedWindows, AKilledProgramsWindowIsGoneAndItsClassPublishedAgain) {
    pid_t killed = -1, next = -1;
    ASSERT_EQ(start("Test_Window", &killed), "published");
    ::kill(killed, SIGKILL);
    zx::test::waitChild(killed);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(zx::msg::BringPublishedWindowForward("Test_Window"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    ASSERT_EQ(start("Test_Window", &next), "published");
    EXPECT_TRUE(zx::msg::BringPublishedWindowForward("Test_Window"));
    EXPECT_EQ(brought(next), "on the window's thread\n");
    EXPECT_EQ(stop(next), 0);
}

// A program whose window's thread handles nothing is given up after the
// time asked for; once it handles its messages again it ends cleanly,
// running nothing for the request it was given up on.
TEST_F(PublishedWindows, AProgramThatDoesNotAnswerIsGivenUpInTime) {
    pid_t deaf = -1;
    ASSERT_EQ(start("Test_Window", &deaf, "deaf"), "published");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(zx::msg::BringPublishedWindowForward("Test_Window", 300));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(stop(deaf), 0);
    EXPECT_EQ(brought(deaf), "");
}

// In one program: a request from the window's own thread runs at once, one
// from another thread runs on the window's thread, also when it comes
// before that thread has first waited for anything (it was dropped as if
// the thread had ended, and answered false); a second window of the class
// is not published; names that cannot be a class are refused.
TEST_F(PublishedWindows, WithinOneProgramAndNamesThatCannotBeAClass) {
    const DWORD me = GetCurrentThreadId();
    int onMine = 0, elsewhere = 0;
    zx::msg::PublishedWindow window("Own_Window",
                                    [&] { ++(GetCurrentThreadId() == me ? onMine : elsewhere); });
    ASSERT_TRUE(window.published()) << window.error();
    {
        zx::msg::PublishedWindow second("OWN_WINDOW", [] {});
        EXPECT_EQ(second.error(),
                  "this program has a window of the class \"OWN_WINDOW\" published");
    }
    EXPECT_TRUE(zx::msg::BringPublishedWindowForward("own_window"));
    std::atomic<int> answer{-1};
    std::thread other([&] { answer = zx::msg::BringPublishedWindowForward("Own_Window") ? 1 : 0; });
    // The request is made before this thread waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(zx::msg::waitKeepingMessages([&] { return answer >= 0; }, 10000));
    other.join();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(onMine, 2);
    EXPECT_EQ(elsewhere, 0);

    for (const char* bad : {"", "a/b", "..", "with blank"}) {
        zx::msg::PublishedWindow refused(bad, [] {});
        EXPECT_FALSE(refused.published()) << bad;
        EXPECT_EQ(refused.error(), "\"" + std::string(bad) + "\" cannot name a window class");
        EXPECT_FALSE(zx::msg::BringPublishedWindowForward(bad)) << bad;
    }
}

}  // namespace
