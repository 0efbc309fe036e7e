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
//    order they were handed over.
//  - The queue is bounded (kQueueLines lines, kQueueBytes bytes). A line
//    that finds it full is not kept but counted, and once there is room the
//    file it was for says how many of its lines were left out.
//  - A line whose text is the same as the line before it for the same file
//    and comes within kRepeatWindowMs of that one is not written again but
//    counted: the file gets "Repeated N more times: <text>" once the
//    repeats stop (no repeat for the window), when another line comes for
//    that file, at most every kRepeatReportMs while they go on, on a flush
//    and at the process's end. So one caller that says the same thing
//    without end costs the file a line a minute at most.
//  - flush waits until every line handed over before it (and every repeat
//    count) is written, at most the time given. At the process's end
//    (exit) what is queued is written within kExitBoundMs; a disk that
//    holds the log longer does not hold the end: the rest is lost.
//  - A forked child starts with an empty queue (its parent writes what it
//    queued); its first line starts a writer of its own.
#pragma once
#include <string>
#include <string_view>

namespace zx::logs {

inline constexpr size_t kQueueLines = 10000;
inline constexpr size_t kQueueBytes = 8u << 20;
inline constexpr int kRepeatWindowMs = 5000;
inline constexpr int kRepeatReportMs = 60000;
inline constexpr int kExitBoundMs = 5000;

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
};

// Hands the line to the writer and returns at once.
void append(Line line);

// Starts the writer now rather than with the first line. A layer that says
// lines from an exit handler of its own calls it before it registers that
// handler: handlers run in the reverse order of their registration, so the
// writer's end then comes after that handler and writes its lines.
void start();

// Waits until every line handed over before the call is written (repeat
// counts included), at most timeoutMs. Answers whether it was.
bool flush(int timeoutMs = 30000);

}  // namespace zx::logs
