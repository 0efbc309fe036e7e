// The debugger-output sink: every text goes, as one line, to <root>/run/debug.log
// and, when ZORVEX_DEBUG is set, to stderr, through the process's log writer
// (platform/base/logwriter.h): the caller never waits for the disk.
#pragma once
#include <string_view>

namespace zx {

// The stamp (a time, say) goes before the text and is not compared when
// the writer looks for a repeated line.
void debugOutput(std::string_view text, std::string_view stamp = {});
// The same for a line said for a client (a client's call), bounded with the
// client's other lines of its kind (platform/base/logwriter.h).
void debugOutput(std::string_view text, std::string_view stamp, std::string_view client, std::string_view kind);

// Appends data to a file in one write with O_APPEND, so that lines from
// several threads or processes never interleave. Creates the file (0644)
// when missing. Returns false (errno: why) when the file cannot be opened
// or written; no folder is made for it.
// Waits for the disk: the log writer's own.
bool appendWhole(const char* path, std::string_view data);

}  // namespace zx
