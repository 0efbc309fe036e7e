// The debugger-output sink: every text goes, as one line, to <root>/run/debug.log
// and, when ZORVEX_DEBUG is set, to stderr.
#pragma once
#include <string_view>

namespace zx {

void debugOutput(std::string_view text);

// Appends data to a file in one write with O_APPEND, so that lines from
// several threads or processes never interleave. Creates the file (0644)
// when missing. Returns false when the file cannot be opened or written.
bool appendWhole(const char* path, std::string_view data);

}  // namespace zx
