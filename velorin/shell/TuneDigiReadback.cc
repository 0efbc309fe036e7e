/*
 * Turns the read-back values of a scan event into a state of the lamp and passes the matching icon
 * and text to the main window. Initialise loads the table of states from a string resource and has
 * to run first, since OnImageChange and TrayIconOf look the current state up in it.
 */
#include "velorin/shell/TuneDigiReadback.h"

#include "instlink/MSIOControlBlock.h"
#include "platform/base/strtable.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneShell.h"

namespace {
// The tray icon of each lamp colour.
constexpr UINT kColourIcons[8] = {IDI_TRAY_GREEN, IDI_TRAY_YELLOW, IDI_TRAY_RED,    IDI_TRAY_BLUE,
                                  IDI_TRAY_RED,   IDI_TRAY_YELLOW, IDI_TRAY_BLUE, IDI_TRAY_GREEN};
}  // namespace

CTuneDigiReadback::CTuneDigiReadback(QWidget* parent) : CLEDArray(parent) {}
CTuneDigiReadback::~CTuneDigiReadback() = default;

bool CTuneDigiReadback::Initialise() {
    RegisterVelorinResources();
    const std::string description = zx::loadString(kVelorinResources, IDS_READBACK_LEDS);
    CLEDArray::Initialise(description.c_str());
    return true;
}

void CTuneDigiReadback::OnScanEventData(uint32_t, const CMSIOScanEvent&, const CMSIOControlBlock& block) {
    DWORD state = ToIndex(block.GetValue(MCBVacStatusRdbk));
    if (state == 3 && block.GetValue(CBOperate) > 0 && block.GetValue(MCBVacOKRdbk) > 0 &&
        block.GetValue(MCBDoorSwitchRdbk) > 0)
        state = kReady;
    SetState(0, state);
}

UINT CTuneDigiReadback::IconOfColour(DWORD colour) { return colour < 8 ? kColourIcons[colour] : IDI_TRAY_UNLIT; }

UINT CTuneDigiReadback::TrayIconOf(DWORD led) const {
    // The led is checked first because it indexes both arrays in the second test.
    if (led >= m_nLEDs || m_States[led] >= m_Tables[led].size()) return IDI_TRAY_UNLIT;
    const tagLEDSTATEINFO& s = m_Tables[led][m_States[led]];
    // Pumping has mode 2 and colour 5, so its icon alternates between IDI_TRAY_YELLOW and
    // IDI_TRAY_UNLIT.
    const bool lit = s.mode == 1 || (s.mode == 2 && m_bFlashOn);
    return lit ? IconOfColour(s.image) : IDI_TRAY_UNLIT;
}

void CTuneDigiReadback::OnImageChange(DWORD led) {
    zx::msg::MessageTarget* main = MSIOHelper().GetMainWindow();
    if (!main || led >= m_nLEDs || m_States[led] >= m_Tables[led].size()) return;
    const std::string& text = m_Tables[led][m_States[led]].text;
    // The text travels as a bare pointer into m_Tables, so the table must not change while the
    // message is handled.
    zx::gui::sendMessage(main, WM_MSIO_SETTRAYICON(), TrayIconOf(led), reinterpret_cast<LPARAM>(text.c_str()));
}
