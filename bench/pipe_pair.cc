// Bytes per second through a named-pipe pair (server end writing 64000-byte
// chunks, client end reading, the writer's flush included) beside a raw
// socketpair moving the same bytes the same way. vs_socketpair: the pipe
// pair's bytes per second over the socketpair's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "platform/pipe/pipe.h"
#include "scratch.h"

namespace {

// Sends 16 MB per iteration from a writer thread to the benchmark's own thread, once through a
// named pipe and once through a socket pair. Both ends live in one process, so writing and reading
// must overlap: a single thread would block once the buffers filled. Creating the ends, starting
// the thread and closing everything are part of the measured time in both cases.
constexpr size_t kChunk = 64000;
// A whole multiple of kChunk, so the write loops, which count full chunks, end exactly here.
constexpr size_t kTotal = 250 * kChunk;  // 16 MB

std::vector<uint8_t> noise() {
    std::vector<uint8_t> b(kChunk);
    uint32_t s = 1;
    // Takes the top byte because the low bits of such a generator repeat quickly; from s = 1 the
    // first byte is 60.
    for (auto& x : b) x = static_cast<uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
    return b;
}

void BM_NamedPipePair(benchmark::State& state) {
    const zx::bench::Scratch pipes("zx-bench-pipe");
    setenv("ZORVEX_PIPE_DIR", pipes.path().c_str(), 1);
    const auto data = noise();
    std::vector<uint8_t> in(kChunk);
    for (auto _ : state) {
        // The server end comes first, since OPEN_EXISTING needs a pipe to open. Only one instance
        // is allowed, so both handles are closed before the next iteration reuses the name.
        HANDLE server = CreateNamedPipe("\\\\.\\PIPE\\BENCH", PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 64000, 64000,
                                        1000, nullptr);
        HANDLE client = CreateFile("\\\\.\\PIPE\\BENCH", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ConnectNamedPipe(server, nullptr);
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTotal; sent += kChunk) {
                DWORD n;
                WriteFile(server, data.data(), kChunk, &n, nullptr);
            }
            // Waits until the client has read everything, so the join below also covers delivery
            // of the last bytes.
            FlushFileBuffers(server);
        });
        size_t got = 0;
        while (got < kTotal) {
            DWORD n = 0;
            if (!ReadFile(client, in.data(), kChunk, &n, nullptr)) break;
            // A read may return less than a chunk, so progress is counted in bytes.
            got += n;
        }
        writer.join();
        CloseHandle(client);
        CloseHandle(server);
        if (got != kTotal) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

void BM_RawSocketPair(benchmark::State& state) {
    const auto data = noise();
    std::vector<uint8_t> in(kChunk);
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::thread writer([&] {
            for (size_t sent = 0; sent < kTotal; sent += kChunk) {
                // One write may take only part of the chunk: after 40000 bytes the next starts at
                // offset 40000 with 24000 left.
                size_t off = 0;
                while (off < kChunk) off += static_cast<size_t>(::write(sv[0], data.data() + off, kChunk - off));
            }
        });
        size_t got = 0;
        while (got < kTotal) {
            const ssize_t n = ::read(sv[1], in.data(), kChunk);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        // The writer still uses sv[0] until it is joined, so the sockets are closed only
        // afterwards.
        writer.join();
        ::close(sv[0]);
        ::close(sv[1]);
        if (got != kTotal) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

// Real time counts both threads' work and waiting; CPU time would by default cover only the
// reading thread.
BENCHMARK(BM_RawSocketPair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamedPipePair)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return zx::bench::runBenchmarks(argc, argv,
                                    {{"BM_NamedPipePair", "BM_RawSocketPair", "bytes_per_second", "vs_socketpair"}});
}
