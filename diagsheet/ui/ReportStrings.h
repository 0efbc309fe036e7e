// The report library's string table (module "diagsheet"): the labels and
// messages of the printed report, by their numbers.
#pragma once
#include <cstdint>
#include <string>

namespace diagsheet {

inline constexpr const char* kModule = "diagsheet";

// Registers the table (done once when the library loads; harmless again).
void RegisterReportStrings();

// A text of the report's table.
std::string ReportString(uint32_t id);

}  // namespace diagsheet
