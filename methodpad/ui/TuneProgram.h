// Ending the tune program before the instrument configuration changes.
#pragma once
#include <string_view>

// Asks every running process of that executable name (as the platform
// compares them) to close, and ends those that have not closed within
// graceMs. This process is never ended.
void TerminateProcessesByName(std::string_view name, int graceMs = 5000);

class QWidget;
// Brings the running tune program forward, or starts it showing its tune
// window (install path + "\system\programs\Velorin.exe"); a failed start is
// not reported.
void ShowTuneProgram(QWidget* owner);
