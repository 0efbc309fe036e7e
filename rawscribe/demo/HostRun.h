// How long the host program waits for the instrument. Every state it waits
// for comes within the time-out, but the run itself: RUNNING lasts the
// method's analysis time, so the wait for its end (POSTRUN) is bounded by
// the analysis time plus the time-out.
#pragma once
#include <optional>
#include <string>

namespace demo {

// The analysis time, in minutes, of the instrument method file at path:
// none when the method names no usable one (missing, not finite or not
// above 0). False with the reason when the file or its document cannot be
// read.
bool ReadAnalysisTime(const std::string& path, std::optional<double>& minutes, std::string& error);

// The seconds to wait for a started run to end: the analysis time (rounded
// up to a whole second) plus timeoutSeconds; timeoutSeconds alone without
// an analysis time.
int RunningWaitSeconds(std::optional<double> analysisMinutes, int timeoutSeconds);

}  // namespace demo
