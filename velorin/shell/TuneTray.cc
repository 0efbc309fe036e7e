/*
 * Keeps a tray icon in step with the instrument and turns clicks on it into commands. Create must
 * come first: until a document is stored, scan events are ignored. After that the read-back state
 * of a scan is compared with the previous one to decide on an alarm balloon, while icon and tip
 * are set separately through SetIcon. A click loads the menu, fits it to the current view mode,
 * instrument and source mode, then shows it or sends its first command to the view.
 */
#include "velorin/shell/TuneTray.h"

#include <QCursor>
#include <algorithm>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/SharedSettings.h"
#include "platform/base/strtable.h"
#include "platform/base/text.h"
#include "platform/com/comerror.h"
#include "platform/gui/app.h"
#include "platform/gui/menu.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneShell.h"
#include "widgetry/ui/Keys.h"
#include "widgetry/ui/TrayIcon.h"

using namespace zx::gui;

namespace {

constexpr size_t kMaxItemText = 1024;
constexpr const char* kHardwareReset = "&Hardware Reset";
constexpr const char* kInletConfiguration = "Inlet &Configuration";
constexpr const char* kTuneAndCalibration = "&Instrument Tune and Calibration...";

std::string instrumentName() {
    std::string name;
    CMSStrings::GetInstrumentName(name);
    return name;
}

// The first item whose text matches, by position; -1 when none does.
int findItem(const Menu& menu, std::string_view text) {
    for (int pos = 0; pos < menu.GetMenuItemCount(); ++pos) {
        std::string item = menu.GetMenuString(UINT(pos), MF_BYPOSITION);
        if (item.size() > kMaxItemText) item.resize(kMaxItemText);
        if (zx::equalsNoCase(item, text)) return pos;
    }
    return -1;
}

}  // namespace

CTuneTray::CTuneTray() : m_pIcon(std::make_unique<CTrayIcon>()) { RegisterVelorinResources(); }

CTuneTray::~CTuneTray() { Remove(); }

void CTuneTray::Remove() {
    if (m_pIcon) m_pIcon->Delete();
}

bool CTuneTray::Create(QWidget* view, CVelorinDoc* doc) {
    Remove();
    m_pView = view;
    m_pDoc = doc;
    // Forgets the state seen under an earlier icon, so an instrument already in error raises its
    // balloon again on the next scan.
    m_nLastState = -1;
    m_pIcon->Create(view, WM_TUNETRAY_NOTIFICATION(), kIconId);
    SetIconAndTip(IDI_TRAY_START, zx::loadString(kVelorinResources, IDS_ESTABLISHING_COMMS));
    return true;
}

void CTuneTray::SetIconAndTip(UINT iconId, const std::string& tip) {
    const Bitmap picture = loadIcon(kVelorinResources, iconId, 16, 16);
    m_pIcon->SetIcon(CreateIconHandle(picture), tip.c_str());
    m_nIconId = iconId;
    m_strToolTip = tip;
}

std::string CTuneTray::TitleWithLink() const {
    std::string title = instrumentName();
    const int type = GetMSIOType();
    if (type == 1) title += " (Client)";
    else if (type == 2) title += " (Device)";
    return title;
}

void CTuneTray::SetIcon(UINT iconId, const std::string& text) { SetIconAndTip(iconId, TitleWithLink() + ": " + text); }

void CTuneTray::ShowBalloon(const std::string& text, int iconType) {
    m_pIcon->ShowInfoBalloon(instrumentName().c_str(), text.c_str(), kBalloonMs,
                             static_cast<CTrayIcon::eBalloonIcon>(iconType));
}

void CTuneTray::OnScanEventData(uint32_t, const CMSIOScanEvent&, const CMSIOControlBlock& block) {
    if (!m_pDoc) return;
    // ToIndex can give 4294967295, which does not fit an int; the cap at 0x7FFFFFFF keeps the
    // result positive, so it cannot match the -1 of a fresh start.
    const int state = int(std::min<uint32_t>(ToIndex(block.GetValue(MCBAcquControlRdbk)), 0x7FFFFFFF));
    const bool alarm = state == MSIO_VI_ERROR || state == MSIO_VI_SERVERFAILED;
    // Readings 8, 8, 13, 0, 13 show a balloon at the first, third and last scan: the state is
    // stored below for harmless states too, which rearms the alarm.
    if (alarm && state != m_nLastState) {
        std::string text;
        CMSStrings::GetString(text, static_cast<eMSIO_Control>(state));
        m_pIcon->ShowInfoBalloon(TitleWithLink().c_str(), text.c_str(), kBalloonMs, CTrayIcon::BalloonError);
    }
    m_nLastState = state;
}

LRESULT CTuneTray::OnNotify(WPARAM iconId, LPARAM mouseMessage) {
    using zx::widgetry::WM_LBUTTONDBLCLK;
    using zx::widgetry::WM_RBUTTONUP;
    if (iconId != kIconId || (mouseMessage != WM_RBUTTONUP && mouseMessage != WM_LBUTTONDBLCLK)) return 0;
    Menu bar;
    if (!bar.LoadMenu(kVelorinResources, IDR_TRAYMENU) || !bar.GetSubMenu(0)) return 0;
    Menu& menu = *bar.GetSubMenu(0);

    // The start-up switches give mode 0 for developer, 1 for engineer, 2 for advanced and 3
    // otherwise, so the last two lose this item. Items are found by text because a deletion shifts
    // the positions after it.
    if (GetMasterUserTuneViewMode() > 1) DeleteMenuItem(menu, kHardwareReset);
    if (TuneInstrumentId() == 0) DeleteMenuItem(menu, kInletConfiguration);
    bool barred = false;
    {
        // The menu's read is the window's upkeep: never a long wait for a
        // server that hangs (its last answer serves then).
        WindowUpkeepScope upkeep;
        barred = SourceBarsWizard();
    }
    if (barred) GrayMenuItem(menu, kTuneAndCalibration);

    // Null when the view is gone or takes no messages; a double click then sends nothing but still
    // returns 1.
    auto* target = dynamic_cast<MessageTarget*>(m_pView.data());
    if (mouseMessage == WM_RBUTTONUP) {
        menu.SetDefaultItem(0, true);
        if (m_pView) m_pView->activateWindow();
        const QPoint at = QCursor::pos();
        menu.TrackPopupMenu(TPM_LEFTBUTTON, at.x(), at.y(), target);
    } else if (target) {
        // Read after the deletions, so this is the first item still present.
        sendMessage(target, WM_COMMAND, menu.GetMenuItemID(0), 0);
    }
    return 1;
}

bool CTuneTray::SourceBarsWizard() {
    const int instrument = TuneInstrumentId();
    if (instrument != 0 && instrument != 1) return false;
    double mode = 0;
    try {
        // For id 1 any non-zero mode bars the wizard, for id 0 only exactly 1: a mode of 2 bars
        // the former and not the latter.
        if (instrument == 1) return MSIOHelper().GetControlBlockValue(0, CBGCSourceMode, mode) && mode != 0;
        return MSIOHelper().GetControlBlockValue(0, CBLCSourceMode, mode) && mode == 1;
    } catch (const zx::com::ComError&) {
        return false;
    }
}

bool CTuneTray::DeleteMenuItem(Menu& menu, std::string_view text) {
    const int pos = findItem(menu, text);
    return pos >= 0 && menu.DeleteMenu(UINT(pos), MF_BYPOSITION);
}

bool CTuneTray::GrayMenuItem(Menu& menu, std::string_view text) {
    const int pos = findItem(menu, text);
    return pos >= 0 && menu.EnableMenuItem(UINT(pos), MF_BYPOSITION | MF_GRAYED | MF_DISABLED) != kNoMenuItem;
}
