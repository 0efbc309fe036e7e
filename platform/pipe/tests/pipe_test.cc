/*
 * Drives the pipe calls through real sockets: name mapping, the error of each connection state,
 * overlapped completion, cancelling, flushing and bulk transfer. Each test makes its own TempRoot
 * first, so pipes of one test don't meet those of another, and takes its handles from serverPipe
 * and clientPipe, held in H. Two tests also spawn pipe_client, where both processes run exchange
 * with mirrored names and seeds. These set ZORVEX_PIPE_DIR before creating a pipe or the child,
 * and clear it at the end.
 */
#include <gtest/gtest.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"
#include "platform/testkit/testkit.h"

namespace {

// Both names are seen from the server: it reads PIPE01 and writes PIPE00. The client therefore
// opens kPipeOut for reading and kPipeIn for writing.
constexpr const char* kPipeIn = "\\\\.\\PIPE\\PIPE01";
constexpr const char* kPipeOut = "\\\\.\\PIPE\\PIPE00";

// Owns one handle and closes it at the end of the scope. Copying is deleted because two owners
// would close the same handle twice; both null and INVALID_HANDLE_VALUE count as nothing to close.
struct H {
    HANDLE h = INVALID_HANDLE_VALUE;
    H() = default;
    explicit H(HANDLE x) : h(x) {}
    ~H() {
        if (h != INVALID_HANDLE_VALUE && h) CloseHandle(h);
    }
    H(const H&) = delete;
    H& operator=(const H&) = delete;
};

// FILE_FLAG_OVERLAPPED is added to every server handle. The same handle still serves plain
// blocking calls when the OVERLAPPED argument is null, which the tests use both ways.
HANDLE serverPipe(const char* name, DWORD access, DWORD instances = 2) {
    return CreateNamedPipe(name, access | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                           instances, 64000, 64000, 1000, nullptr);
}

HANDLE clientPipe(const char* name, DWORD access, DWORD flags = 0) {
    return CreateFile(name, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The byte at position i of a test stream.
uint8_t patternByte(uint64_t i, uint8_t seed) { return static_cast<uint8_t>((i * 2654435761u >> 13) + seed); }

// 10,485,760 bytes, which the 64,000-byte buffers don't divide evenly: 163 full writes, then a
// last one of 53,760.
constexpr uint64_t kTenMB = 10u * 1024 * 1024;

// Writes kTenMB of the pattern to out while reading kTenMB from in, both
// overlapped, and checks what arrives; answers 0 when all was right.
int exchange(HANDLE in, HANDLE out, uint8_t sendSeed, uint8_t expectSeed) {
    // Manual-reset events, so a wait that sees one set leaves it set; the next transfer that pends
    // resets it.
    H readEv(CreateEvent(nullptr, TRUE, FALSE, nullptr)), writeEv(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    std::vector<uint8_t> rbuf(64000), wbuf(64000);
    uint64_t sent = 0, received = 0;
    OVERLAPPED rov{}, wov{};
    rov.hEvent = readEv.h;
    wov.hEvent = writeEv.h;
    bool readPending = false, writePending = false;
    DWORD wlen = 0;
    // The pending flags keep the loop alive until no transfer still uses the local buffers and
    // OVERLAPPED structures, even when both totals are reached.
    while (sent < kTenMB || received < kTenMB || readPending || writePending) {
        // wbuf is refilled only when no write is pending, since a pending write may still be
        // taking bytes from it.
        if (!writePending && sent < kTenMB) {
            wlen = static_cast<DWORD>(std::min<uint64_t>(wbuf.size(), kTenMB - sent));
            for (DWORD i = 0; i < wlen; ++i) wbuf[i] = patternByte(sent + i, sendSeed);
            DWORD n = 0;
            if (WriteFile(out, wbuf.data(), wlen, &n, &wov)) sent += n;
            else if (GetLastError() == ERROR_IO_PENDING) writePending = true;
            else if (GetLastError() != ERROR_PIPE_LISTENING) return 1;
        }
        // No read is started once all bytes are in: the peer sends nothing more, so it would pend
        // and the loop would not end.
        if (!readPending && received < kTenMB) {
            DWORD n = 0;
            if (ReadFile(in, rbuf.data(), static_cast<DWORD>(rbuf.size()), &n, &rov)) {
                // A read may return any part of the stream, so bytes are checked by their position
                // in the whole stream, not in the block.
                for (DWORD i = 0; i < n; ++i)
                    if (rbuf[i] != patternByte(received + i, expectSeed)) return 2;
                received += n;
            } else if (GetLastError() == ERROR_IO_PENDING) {
                readPending = true;
            } else if (GetLastError() != ERROR_PIPE_LISTENING) {
                return 3;
            }
        }
        HANDLE evs[] = {readEv.h, writeEv.h};
        // The result is ignored because both transfers are polled below anyway. The 5 ms limit
        // also paces the retries while a server end still answers ERROR_PIPE_LISTENING.
        WaitForMultipleObjects(2, evs, FALSE, 5);
        DWORD n = 0;
        // Polls without waiting. Blocking on one direction would stop this side from serving the
        // other, and two peers that both wait for their writes to drain would hang.
        if (readPending && GetOverlappedResult(in, &rov, &n, FALSE)) {
            readPending = false;
            for (DWORD i = 0; i < n; ++i)
                if (rbuf[i] != patternByte(received + i, expectSeed)) return 2;
            received += n;
        } else if (readPending && GetLastError() != ERROR_IO_INCOMPLETE) {
            return 4;
        }
        if (writePending && GetOverlappedResult(out, &wov, &n, FALSE)) {
            writePending = false;
            // An overlapped write completes only with all its bytes sent, so a smaller count is an
            // error. wlen still holds the size because no new write starts while this one pends.
            if (n != wlen) return 5;
            sent += n;
        } else if (writePending && GetLastError() != ERROR_IO_INCOMPLETE) {
            return 6;
        }
    }
    return 0;
}

}  // namespace

// The client side of a pipe pair, in a machine root of its own: the
// shared pipe folder is what joins the two processes.
ZX_CHILD_MAIN(pipe_client) {
    // Only the root is set here. The pipe folder comes from ZORVEX_PIPE_DIR in the environment,
    // which the parent sets before spawning.
    setenv("ZORVEX_ROOT", args.at(0).c_str(), 1);
    H in(clientPipe(kPipeOut, GENERIC_READ, FILE_FLAG_OVERLAPPED));
    H out(clientPipe(kPipeIn, GENERIC_WRITE, FILE_FLAG_OVERLAPPED));
    if (in.h == INVALID_HANDLE_VALUE || out.h == INVALID_HANDLE_VALUE) return 10;
    // Seeds mirror the parent's 3 and 7. At any position the two patterns differ by 4, so a side
    // that got its own bytes back would fail the check.
    const int r = exchange(in.h, out.h, 7, 3);
    if (r) return r;
    // Holds the process until the parent has read the last bytes. Exit codes 1 to 6 come from
    // exchange, 10 means a pipe did not open and 11 that the flush failed.
    return FlushFileBuffers(out.h) ? 0 : 11;
}

TEST(PipeNames, MapToSocketsInThePipeFolder) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    setenv("ZORVEX_PIPE_DIR", dir.path().c_str(), 1);
    struct Case {
        const char* name;
        const char* file;  // empty: refused
    };
    for (const Case c : {Case{"\\\\.\\PIPE\\PIPE00", "pipe00"}, Case{"\\\\.\\pipe\\Pipe01", "pipe01"},
                         Case{"//./pipe/x", "x"}, Case{"\\\\.\\PIPE\\", ""}, Case{"\\\\.\\PIPE\\..", ""},
                         Case{"\\\\.\\PIPE\\a\\b", ""}, Case{"C:\\temp\\file", ""}}) {
        SCOPED_TRACE(c.name);
        const std::string p = zx::pipe::pipePath(c.name);
        EXPECT_EQ(p, *c.file ? dir.path() + "/" + c.file : std::string());
    }
    // The same process now gets the root's folder, so the variable has to be looked up on each
    // call and not remembered from the first.
    unsetenv("ZORVEX_PIPE_DIR");
    EXPECT_EQ(zx::pipe::pipePath("\\\\.\\PIPE\\PIPE00"), root.path() + "/run/pipe/pipe00");
}

TEST(Pipes, AnswerTheWindowsErrorsOfEachState) {
    zx::test::TempRoot root;
    // A limit of one instance makes the second CreateNamedPipe below fail with ERROR_PIPE_BUSY.
    H server(serverPipe(kPipeIn, PIPE_ACCESS_DUPLEX, 1));
    ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
    char buf[16];
    DWORD n = 0;
    // No client yet: the server does not wait for one.
    EXPECT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    EXPECT_FALSE(WriteFile(server.h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    // Only one instance was allowed; an unknown name has no listener.
    EXPECT_EQ(serverPipe(kPipeIn, PIPE_ACCESS_DUPLEX, 1), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    EXPECT_EQ(clientPipe("\\\\.\\PIPE\\NOBODY", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    {
        H client(clientPipe(kPipeIn, GENERIC_READ | GENERIC_WRITE));
        ASSERT_NE(client.h, INVALID_HANDLE_VALUE);
        // FALSE is the expected answer although the pipe is usable: the client connected before
        // this call, and the error code says so.
        EXPECT_FALSE(ConnectNamedPipe(server.h, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
        ASSERT_TRUE(WriteFile(client.h, "hello", 5, &n, nullptr));
        ASSERT_TRUE(ReadFile(server.h, buf, sizeof buf, &n, nullptr));
        EXPECT_EQ(std::string(buf, n), "hello");
    }
    // The client closed its end: a broken pipe both ways.
    EXPECT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(WriteFile(server.h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_TRUE(DisconnectNamedPipe(server.h));
    EXPECT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);

    // Listening again; the server drops this client in turn.
    H client(clientPipe(kPipeIn, GENERIC_READ | GENERIC_WRITE));
    // This client connected while the instance was still disconnected. Listening again finds it
    // already waiting.
    EXPECT_FALSE(ConnectNamedPipe(server.h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    EXPECT_TRUE(DisconnectNamedPipe(server.h));
    EXPECT_FALSE(ReadFile(client.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(WriteFile(client.h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    // A read-only end refuses writes.
    H reader(clientPipe("\\\\.\\PIPE\\PIPE01", GENERIC_READ));
    // The server has not taken this client, so the refusal comes from the access the handle was
    // opened with, not from the connection.
    EXPECT_FALSE(WriteFile(reader.h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST(Pipes, OverlappedReadPendsAndCompletesThroughItsEvent) {
    zx::test::TempRoot root;
    H server(serverPipe(kPipeIn, PIPE_ACCESS_INBOUND));
    H client(clientPipe(kPipeIn, GENERIC_WRITE));
    // Created already set, so the timeout below shows that the pending ReadFile itself reset it.
    H ev(CreateEvent(nullptr, TRUE, TRUE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    char buf[8];
    DWORD n = 0;
    ASSERT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_TIMEOUT);  // reset while it pends
    EXPECT_FALSE(GetOverlappedResult(server.h, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    ASSERT_TRUE(WriteFile(client.h, "abc", 3, &n, nullptr));
    EXPECT_EQ(WaitForSingleObject(ev.h, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(server.h, &ov, &n, TRUE));
    EXPECT_EQ(std::string(buf, n), "abc");
    // An immediate completion answers TRUE and sets the event too.
    ResetEvent(ev.h);
    ASSERT_TRUE(WriteFile(client.h, "de", 2, &n, nullptr));
    // A read that pends is cancelled before the next try, which reuses the same OVERLAPPED and
    // buffer. The event is reset on each try so that the final check sees only the signal of the
    // immediate completion.
    ASSERT_TRUE(zx::test::waitUntil([&] {
        ResetEvent(ev.h);
        if (ReadFile(server.h, buf, sizeof buf, &n, &ov)) return true;
        CancelIoEx(server.h, &ov);
        return false;
    }));
    EXPECT_EQ(std::string(buf, n), "de");
    EXPECT_EQ(WaitForSingleObject(ev.h, 0), WAIT_OBJECT_0);
}

TEST(Pipes, TenMegabytesEachWayBetweenTwoProcesses) {
    zx::test::TempRoot root;
    zx::test::TempRoot childRoot;  // a root of its own for the other process
    zx::test::TempDir dir;
    setenv("ZORVEX_PIPE_DIR", dir.path().c_str(), 1);
    // The server side, as the simulated device offers it.
    H in(serverPipe(kPipeIn, PIPE_ACCESS_INBOUND));
    H out(serverPipe(kPipeOut, PIPE_ACCESS_OUTBOUND));
    ASSERT_NE(in.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(out.h, INVALID_HANDLE_VALUE);
    // Both pipes must exist by now: the child opens them once, and a name without a listener would
    // end it with code 10.
    const pid_t child = zx::test::spawnChild("pipe_client", {childRoot.path()});
    EXPECT_EQ(exchange(in.h, out.h, 3, 7), 0);
    EXPECT_EQ(zx::test::waitChild(child, 60000), 0);
    unsetenv("ZORVEX_PIPE_DIR");
}

// A pipe folder too deep for a socket's address (a machine root in a long
// temporary folder) still joins two processes: the sockets are reached
// through the folder.
TEST(Pipes, AFolderTooDeepForASocketAddressStillJoinsTwoProcesses) {
    zx::test::TempRoot root;
    zx::test::TempRoot childRoot;
    zx::test::TempDir dir;
    const std::string deep = dir.path() + "/" + std::string(120, 'p');
    std::filesystem::create_directories(deep);
    setenv("ZORVEX_PIPE_DIR", deep.c_str(), 1);
    // Makes sure the case is really tested: the 120-character folder name alone exceeds the 108
    // bytes of sun_path on Linux.
    ASSERT_GE(zx::pipe::pipePath(kPipeIn).size(), sizeof(sockaddr_un{}.sun_path));
    H in(serverPipe(kPipeIn, PIPE_ACCESS_INBOUND));
    H out(serverPipe(kPipeOut, PIPE_ACCESS_OUTBOUND));
    ASSERT_NE(in.h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(out.h, INVALID_HANDLE_VALUE) << GetLastError();
    const pid_t child = zx::test::spawnChild("pipe_client", {childRoot.path()});
    EXPECT_EQ(exchange(in.h, out.h, 3, 7), 0);
    EXPECT_EQ(zx::test::waitChild(child, 60000), 0);
    unsetenv("ZORVEX_PIPE_DIR");
}

TEST(Pipes, AStopCancelsABlockedReaderAtOnce) {
    zx::test::TempRoot root;
    H server(serverPipe(kPipeIn, PIPE_ACCESS_INBOUND));
    H client(clientPipe(kPipeIn, GENERIC_WRITE));
    ConnectNamedPipe(server.h, nullptr);
    // A reader in a plain blocking read, stopped from another thread.
    std::atomic<DWORD> error{0};
    H reader(zx::msg::createThread(
        [&]() -> DWORD {
            char buf[4];
            DWORD n;
            if (!ReadFile(server.h, buf, sizeof buf, &n, nullptr)) error = GetLastError();
            return 0;
        },
        false));
    Sleep(20);
    EXPECT_EQ(WaitForSingleObject(reader.h, 0), WAIT_TIMEOUT);
    // A plain read has no OVERLAPPED to name, so null is passed to end every transfer of the
    // handle.
    ASSERT_TRUE(CancelIoEx(server.h, nullptr));
    EXPECT_EQ(WaitForSingleObject(reader.h, 100), WAIT_OBJECT_0);
    EXPECT_EQ(error.load(), ERROR_OPERATION_ABORTED);

    // An overlapped reader waits on its stop event beside the transfer.
    H stop(CreateEvent(nullptr, TRUE, FALSE, nullptr)), ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    char buf[4];
    DWORD n;
    ASSERT_FALSE(ReadFile(server.h, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    SetEvent(stop.h);
    // The stop event comes first because the wait reports the lowest set index, so WAIT_OBJECT_0
    // means stop.
    HANDLE waits[] = {stop.h, ev.h};
    EXPECT_EQ(WaitForMultipleObjects(2, waits, FALSE, 100), WAIT_OBJECT_0);
    EXPECT_TRUE(CancelIoEx(server.h, &ov));
    // Waits for the cancelled transfer to end, after which ov and buf are free again. The second
    // cancel then finds nothing to end.
    EXPECT_FALSE(GetOverlappedResult(server.h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_FALSE(CancelIoEx(server.h, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST(Pipes, FlushWaitsUntilThePeerHasReadEverything) {
    zx::test::TempRoot root;
    H server(serverPipe(kPipeOut, PIPE_ACCESS_OUTBOUND));
    H client(clientPipe(kPipeOut, GENERIC_READ));
    std::vector<uint8_t> data(100000, 0x5A);
    DWORD n = 0;
    std::atomic<bool> flushed{false};
    std::thread writer([&] {
        WriteFile(server.h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
        flushed = FlushFileBuffers(server.h) != FALSE;
    });
    Sleep(30);
    // Whether the writer is still in WriteFile or already in the flush, the flag can't be set
    // before the client reads.
    EXPECT_FALSE(flushed.load());
    std::vector<uint8_t> got(data.size());
    size_t total = 0;
    while (total < got.size()) {
        DWORD r = 0;
        ASSERT_TRUE(ReadFile(client.h, got.data() + total, static_cast<DWORD>(got.size() - total), &r, nullptr));
        total += r;
    }
    // The last read can return before the flush notices it, so the flag is checked only after the
    // thread has ended.
    writer.join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(got, data);
}
