// String tables: the texts that a module loads by numeric id (message-box
// texts, log lines, captions). Each module keeps its table as constexpr data
// and registers it under its module name; lookups of a missing id answer
// an empty text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zx {

struct StringEntry {
    uint32_t id;
    const char* text;
};

// Registers (or replaces) the table of a module. The entries must outlive
// the process (constexpr arrays do).
void registerStrings(std::string_view module, std::span<const StringEntry> table);

// The text of an id in a module's table; empty when either is unknown.
std::string loadString(std::string_view module, uint32_t id);

// The module whose table is "current" for the calling program: a program
// names its own module once at start.
void setCurrentStringModule(std::string_view module);
std::string loadString(uint32_t id);

}  // namespace zx
