// The process's log writer: every line of the system's own logs (the error,
// status and trace logs, the debug log) is appended by one thread of the
// process's own, so that no caller ever waits for a log's disk: a thread
// that serves calls, the instrument's link or a run's watch hands its line
// over and goes on, however long the disk holds the log's open or its
// write.
//
// What holds:
//  - Each line is appended whole with O_APPEND (one write for the lines of
//    one file taken together), so lines of several threads or processes
//    never interleave; the lines of one process reach each file in the
//    order they were handed over. The writer writes whatever is queued at
//    once, all of it in one write for each file, so it keeps up with any
//    burst of lines while the disk takes the writes.
//  - A line whose text is the same as the line before it for the same file
//    and comes within kRepeatWindowMs of that one is counted as it is
//    handed over and takes no room: the file gets "Repeated N more times:
//    <text>" once the repeats stop (no repeat for the window), when another
//    line comes for that file, at most every kRepeatReportMs while they go
//    on, on a flush, at the process's end and at its crash. So one caller
//    that says the same thing without end costs the file a line a minute at
//    most.
//  - Lines said for a client (Line::client, a client whose call the thread
//    serves: ClientScope) are bounded by their kind: of one client's lines
//    of one kind at most kClientLines in kClientWindowMs are written, the
//    others counted, and the file then says how many of that kind were left
//    out and the last of them. So one client's calls cost a log a bounded
//    number of lines, the same or varied.
//  - The queue is bounded by its bytes (kQueueBytes, the lines handed over
//    and not yet written): only a disk that holds a log up fills it. A line
//    that finds it full is not kept but counted, and once there is room the
//    file it was for says how many of its lines were left out and why (the
//    log the disk held up, for how long), as standard error does.
//  - A file that cannot be opened or written (a folder in its place, a full
//    disk, a folder that has gone) loses its lines, and says so: standard
//    error says it with the reason at once, so does the other log the lines
//    name (Line::failuresTo: the debug log for the error log's lines), and
//    the file itself says how many of its lines were lost, and why, once it
//    can be written again. No folder is made for a log: a line for a folder
//    that has gone makes nothing there.
//  - flush waits until every line handed over before it (and every count)
//    is written, at most the time given. At the process's end (exit) what
//    is queued is written within kExitBoundMs; a disk that holds the log
//    longer does not hold the end: the rest is lost.
//  - A crash writes what is queued before the process goes: abort() (a
//    failed assertion, std::terminate) and the fatal signals (SIGSEGV,
//    SIGBUS, SIGFPE, SIGILL, SIGABRT) wake the writer, which writes every
//    line and count queued, and the crashing thread waits for it at most
//    kCrashBoundMs; then the signal takes its course (the handler that was
//    there before, else the default: the exit status and the core are the
//    crash's). The handler takes no lock and allocates nothing: it wakes
//    the writer through an event and polls for its answer (the writer
//    thread blocks those signals, so that one sent to the process is taken
//    by another thread). A crash of the writer's own thread, a crash that
//    holds the queue (in the middle of handing a line over), a disk that
//    holds the log past the bound and SIGKILL lose what is queued.
//  - The writer thread is named "zx-logs".
//  - A forked child starts with an empty queue (its parent writes what it
//    queued); its first line starts a writer of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zx::logs {

inline constexpr size_t kQueueBytes = size_t(32) << 20;
inline constexpr int kRepeatWindowMs = 5000;
inline constexpr int kRepeatReportMs = 60000;
inline constexpr size_t kClientLines = 10;
inline constexpr int kClientWindowMs = 60000;
inline constexpr int kExitBoundMs = 5000;
inline constexpr int kCrashBoundMs = 5000;

struct Line {
    // The file (created 0644 when missing). With mapped set it is a path
    // built the Windows way, mapped (mapPath) by the writer, since mapping
    // looks at the disk. An empty path means standard error.
    std::string path;
    bool mapped = false;
    // Written before the text and not compared for repeats (the time).
    std::string stamp;
    std::string text;
    // The line's end ("\n", or "\r\n" for the logs kept the Windows way).
    std::string_view end = "\n";
    // Another log (a plain path) that says it when this line's file cannot
    // be written; empty: standard error alone says it.
    std::string failuresTo;
    // The client the line is said for, in words (empty: none), and the
    // kind of line (its form, as the caller's format): a client's lines of
    // one kind are bounded.
    std::string client;
    std::string kind;
};

// Hands the line to the writer and returns at once.
void append(Line line);

// Starts the writer now rather than with the first line. A layer that says
// lines from an exit handler of its own calls it before it registers that
// handler: handlers run in the reverse order of their registration, so the
// writer's end then comes after that handler and writes its lines.
void start();

// Waits until every line handed over before the call is written (counts
// included), at most timeoutMs. Answers whether it was.
bool flush(int timeoutMs = 30000);

// The client whose call the calling thread serves while the object lives,
// by its process (a server's dispatch of a client's call makes one; scopes
// nest). A layer that bounds its lines by client (CMSStrings::WriteLog)
// asks for it with currentClient: 0 outside any.
class ClientScope {
  public:
    explicit ClientScope(uint32_t pid);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

  private:
    uint32_t previous_;
};
uint32_t currentClient();

}  // namespace zx::logs
