// The grid definitions that the deliverables carry as "UILIST" resources:
// Widgetry's 223 to 229 and the tune program's 133, 134 and 180. Each is
// kept once, as a readable table (GridDefinitions.cc); its bytes are made
// from the table with WriteList.
//
// Widgetry registers its own definitions under the module name "Widgetry"
// when the library is loaded; the tune program registers 133, 134 and 180
// under its own name with RegisterGridDefinitions("Velorin").
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "widgetry/core/UiList.h"

namespace zx::widgetry {

inline constexpr const char* kWidgetryModule = "Widgetry";
inline constexpr const char* kVelorinModule = "Velorin";
inline constexpr const char* kUiListType = "UILIST";

// The ids of one module's definitions (empty for another module).
std::vector<uint32_t> GridDefinitionIds(std::string_view module);
// A definition as a list, or nothing for an unknown module or id.
std::optional<UiList> GridDefinition(std::string_view module, uint32_t id);
// Its bytes (made once, kept for the life of the process); empty when unknown.
std::span<const uint8_t> GridDefinitionBytes(std::string_view module, uint32_t id);
// Registers a module's definitions as its "UILIST" resources.
void RegisterGridDefinitions(std::string_view module);

}  // namespace zx::widgetry
