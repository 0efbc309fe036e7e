// The engine's fixed texts: run titles, injection step names, failure
// advice and the stage-status texts whose index is the status code sent to
// the Full Autotune page.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace autotune {

// Indexed by the run mode (0 full autotune, 1 mass-scale calibration,
// 2 and 3 manual calibration).
inline constexpr std::array<std::string_view, 4> kRunTitles = {
    "TuneMessage: Full System Autotune",
    "TuneMessage: Mass Scale Calibration",
    "TuneMessage2: Manual Calibration",
    "TuneMessage3: Manual Calibration",
};

// Indexed by the calibration type.
inline constexpr std::array<std::string_view, 7> kInjectionStepNames = {
    "Injecting prior to Slow Calibration",
    "Injecting prior to Fast Calibration",
    "Injecting prior to Slow Low Mass Shift",
    "Injecting prior to Slow Mass Shift",
    "Injecting prior to Fast Low Mass Shift",
    "Injecting prior to Fast Mass Shift",
    "Injecting prior to Manual Mass Calibration",
};

// The checks the advice lists, in order; each failure shows the first few.
inline constexpr std::array<std::string_view, 5> kAdviceItems = {
    "1) That the LC pump flow rate is still set to 200 \u00b5L/min.\r\n",
    "2) That the LC pump flow is \"ON\".\r\n",
    "3) That the LC pump flow rate is stable and free from air bubbles.\r\n",
    "4) That there is sufficient calibrant in the calibration resevoir.\r\n",
    "5) That the calibrant is the correct auto-calibrant for the instrument.\r\n",
};
inline constexpr std::string_view kAdviceHeading = "\r\nPlease check your instrument for the following:\r\n";

enum class Advice { DeepTune, ResolutionTune, Calibration };

// Deep tune: all five items; resolution tune: items 1 to 4; calibration:
// items 1 to 3.
inline std::string AdviceText(Advice which) {
    const size_t items = which == Advice::DeepTune ? 5 : which == Advice::ResolutionTune ? 4 : 3;
    std::string text(kAdviceHeading);
    for (size_t i = 0; i < items; ++i) text += kAdviceItems[i];
    return text;
}

// Stage-status codes 0 to 38.
inline constexpr std::array<std::string_view, 39> kStageStatus = {
    "",
    "Setup ... Initializing",
    "Setup ... In Progress",
    "Setup Failed!",
    "Setup Successful",
    "Deep Tune ... Initializing",
    "Deep Tune ... In progress",
    "Deep Tune Failed!",
    "Deep Tune Successful",
    "Detector Tune ... Initializing",
    "Detector Tune ... In progress",
    "Detector Tune Failed!",
    "Detector Tune Successful",
    "Resolution Tune ... Initializing",
    "Resolution Tune ... In Progress",
    "Resolution Tune Failed!",
    "Resolution Tune Successful",
    "Calibration ... Initializing",
    "Calibration ... In Progress",
    "Calibration Failed!",
    "Calibration Successful",
    "Detector Voltage Setup ... Initializing",
    "Detector Voltage Setup ... In Progress",
    "Detector Voltage Setup Failed!",
    "Detector Voltage Setup Successful",
    "Autotune Generating Report Output",
    "Autotune has failed!",
    "Autotune has finished Successfully",
    "Autotune Terminating",
    "Manual mass scale generating report output",
    "Manual mass scale calibration failed!",
    "Manual mass scale calibration completed successfully",
    "Manual mass scale terminating",
    "Stop Timer",
    "Start Timer",
    "Kill Thread",
    "Ion abundance check failed!",
    "Ion abundance check completed successfully",
    "",
};

// Codes the engine sends by name.
enum StageStatus : int {
    STAGE_SETUP_INITIALIZING = 1,
    STAGE_SETUP_IN_PROGRESS = 2,
    STAGE_SETUP_FAILED = 3,
    STAGE_SETUP_SUCCESSFUL = 4,
    STAGE_DEEP_TUNE_INITIALIZING = 5,
    STAGE_DEEP_TUNE_IN_PROGRESS = 6,
    STAGE_DEEP_TUNE_FAILED = 7,
    STAGE_DEEP_TUNE_SUCCESSFUL = 8,
    STAGE_RESOLUTION_TUNE_INITIALIZING = 13,
    STAGE_RESOLUTION_TUNE_IN_PROGRESS = 14,
    STAGE_RESOLUTION_TUNE_FAILED = 15,
    STAGE_RESOLUTION_TUNE_SUCCESSFUL = 16,
    STAGE_CALIBRATION_INITIALIZING = 17,
    STAGE_CALIBRATION_IN_PROGRESS = 18,
    STAGE_CALIBRATION_FAILED = 19,
    STAGE_CALIBRATION_SUCCESSFUL = 20,
    STAGE_AUTOTUNE_FAILED = 26,
    STAGE_AUTOTUNE_SUCCESSFUL = 27,
    STAGE_MANUAL_FAILED = 30,
    STAGE_MANUAL_SUCCESSFUL = 31,
    STAGE_STOP_TIMER = 33,
    STAGE_START_TIMER = 34,
    STAGE_ION_CHECK_FAILED = 36,
    STAGE_ION_CHECK_SUCCESSFUL = 37,
};

// The text of a code; empty outside 0 to 38.
inline std::string_view StageStatusText(int code) {
    return code >= 0 && code < static_cast<int>(kStageStatus.size()) ? kStageStatus[static_cast<size_t>(code)]
                                                                      : std::string_view();
}

}  // namespace autotune
