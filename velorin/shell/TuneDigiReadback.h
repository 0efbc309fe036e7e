// The read-back LED of the toolbar: one lamp for the vacuum and readiness
// state of the instrument, which also chooses the tray icon.
//
// States 0 to 7 are the vacuum status read-back (MCBVacStatusRdbk); 8
// "Ready" is a pumped instrument (3) with operate, vacuum-OK and the door
// switch all above 0; 9 is the state before the first read-back. Every
// change of the lamp (and every flash of a flashing one, each 500 ms) sends
// the main window (IMSIOHelper::GetMainWindow) WM_MSIO_SETTRAYICON with the
// icon of the state and its text.
//
// Feeding: the main frame's share of the fan-out calls OnScanEventData for
// every uploaded scan event; the view's poll calls OnInstrumentLost when the
// instrument no longer answers.
#pragma once
#include <cstdint>

#include "widgetry/ui/LEDArray.h"

class CMSIOControlBlock;
class CMSIOScanEvent;

class CTuneDigiReadback : public CLEDArray {
public:
    static constexpr DWORD kReady = 8;
    static constexpr DWORD kNoReadback = 9;

    explicit CTuneDigiReadback(QWidget* parent = nullptr);
    ~CTuneDigiReadback() override;

    // Sets the lamp up from the program's description (string 61455).
    bool Initialise();
    using CLEDArray::Initialise;

    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    // No instrument answers (or no server): the lamp goes back to the state
    // before the first read-back instead of keeping the last one.
    void OnInstrumentLost() { SetState(0, kNoReadback); }

    // The tray icon of the lamp as it shows now: the icon of its state's
    // colour while it is lit (mode 1, or mode 2 in the lit half of a flash),
    // else 504.
    UINT TrayIconOf(DWORD led) const;
    // The icon of a lamp colour (0 to 7); 504 for any other.
    static UINT IconOfColour(DWORD colour);

protected:
    void OnImageChange(DWORD led) override;
};
