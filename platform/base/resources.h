// Custom resources: blocks of bytes that a module carries under a type name
// and a numeric id (grid definitions of type "UILIST", ...). Each module
// registers its blocks once when it is loaded; a lookup names the module,
// the type and the id. Module and type names compare without case.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zx {

// Registers (or replaces) one block. The bytes must outlive the process
// (static data of the module).
void registerResource(std::string_view module, std::string_view type, uint32_t id,
                      std::span<const uint8_t> bytes);

// The block, or nothing when the module, type or id is unknown.
std::optional<std::span<const uint8_t>> findResource(std::string_view module, std::string_view type,
                                                     uint32_t id);

}  // namespace zx
