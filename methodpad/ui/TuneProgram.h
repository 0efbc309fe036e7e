// Ending the tune program before the instrument configuration changes.
#pragma once
#include <string_view>

// Asks every running process of that executable name (as the platform
// compares them) in this machine root, as this user, to close, and ends
// those that have not closed within graceMs. This process, and the
// programs of other machine roots, are never ended.
void TerminateProcessesByName(std::string_view name, int graceMs = 5000);

class QWidget;
// Brings the running tune program (of this machine root) forward, shown and
// restored from the tray or the task bar (its main window, found by its
// class), or starts it showing its tune window (install path +
// "\system\programs\Velorin.exe"); a failed start is not reported. A tune
// program that runs without its window (still starting) is left to itself,
// with a line in the error log.
void ShowTuneProgram(QWidget* owner);
