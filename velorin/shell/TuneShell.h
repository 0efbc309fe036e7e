// What the tune program's panes share: the registered messages between
// them and the main frame, the instrument id they build for, and the
// bounded reading of instrument values that size or index their displays.
#pragma once
#include <cstdint>

#include "platform/base/wintypes.h"

class CMSIOControlBlock;

// "WM_MSIO_SETTRAYICON": sent by the read-back LED to the main frame;
// wParam the icon id, lParam the state text (const char*, UTF-8, the
// sender's). The frame passes both to CTuneTray::SetIcon.
UINT WM_MSIO_SETTRAYICON();
// "WM_TUNETRAY_NOTIFICATION": the tray icon's callback to the view; wParam
// the icon id, lParam the mouse message. The view passes both to
// CTuneTray::OnNotify.
UINT WM_TUNETRAY_NOTIFICATION();

// The instrument id the panes build for (grid definitions, tray menu):
// CMSStrings::GetInstrumentId unless a test has put another in its place.
int TuneInstrumentId();
class ScopedTuneInstrumentId {
public:
    explicit ScopedTuneInstrumentId(int id);
    ~ScopedTuneInstrumentId();
    ScopedTuneInstrumentId(const ScopedTuneInstrumentId&) = delete;
    ScopedTuneInstrumentId& operator=(const ScopedTuneInstrumentId&) = delete;

private:
    int m_nPrevious;
};

// The highest scan event of the method as the control block reports it
// (MCBLastScanEvent), held to 0 .. 510 (a method has at most 511 scan
// events), so that no instrument value decides how many rows or plots are
// made.
uint32_t LastScanEventOf(const CMSIOControlBlock& block);

// Switches the cells' error beep off for its life (while the program
// itself fills a grid), then puts the previous setting back.
class QuietCells {
public:
    QuietCells();
    ~QuietCells();
    QuietCells(const QuietCells&) = delete;
    QuietCells& operator=(const QuietCells&) = delete;

private:
    bool m_bPrevious;
};

// An instrument value as an index or count: truncated toward zero; NaN and
// values below 0 give 0, values beyond 2^32 - 1 give 2^32 - 1.
uint32_t ToIndex(double value);
