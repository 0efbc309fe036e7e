// The tune program's icon in the desktop's notification area: its tip
// carries the instrument name and the latest state text, its balloons
// report failures, and its menu (136) opens the manual tune page, the tune
// and calibration wizard and the instrument commands. Where the desktop has
// no notification area (offscreen) the icon records what it would show
// (CTrayIcon::Requests).
//
// The tune view owns it, makes it at its set-up (Create), feeds it every
// uploaded scan event (OnScanEventData) and passes it the icon's mouse
// messages (WM_TUNETRAY_NOTIFICATION to OnNotify); the main frame sets its
// icon (WM_MSIO_SETTRAYICON to SetIcon) and shows the server's balloons
// (ShowBalloon). The menu's commands go to the view window.
#pragma once
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/msg/msg.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CTrayIcon;
class CVelorinDoc;
namespace zx::gui {
class Menu;
}

class CTuneTray {
public:
    static constexpr UINT kIconId = 136;  // the same number as its menu
    static constexpr UINT kBalloonMs = 15000;

    CTuneTray();
    virtual ~CTuneTray();
    CTuneTray(const CTuneTray&) = delete;
    CTuneTray& operator=(const CTuneTray&) = delete;

    // Adds the icon for the view's window (removing one made before), with
    // icon 503 and the tip "Establishing instrument comms...". Always true.
    bool Create(QWidget* view, CVelorinDoc* doc);
    // Icon and tip: instrument name, " (Client)" or " (Device)" by the link
    // type, ": " and the text (the icon cuts the tip at 127 characters).
    void SetIcon(UINT iconId, const std::string& text);
    // A balloon titled with the instrument name: type 1 information, 2
    // warning, 3 error, others none.
    void ShowBalloon(const std::string& text, int iconType);
    // The error balloon when the read-back control state turns to "Error"
    // (8) or "Server Failed" (13): once for each change into such a state,
    // not for every scan in it.
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);
    // The icon's mouse messages: the menu on a right-button release, its
    // first command on a double click. 1 when handled, else 0.
    LRESULT OnNotify(WPARAM iconId, LPARAM mouseMessage);
    void Remove();

    // Whether the instrument's source runs in a mode the tune and
    // calibration wizard was not made for: an LC instrument in APCI, a GC
    // instrument in CI (control block 0). False when the mode cannot be
    // read: the wizard's item then stays as it is.
    static bool SourceBarsWizard();

    // Acts on the first item of the menu whose text equals text without
    // regard to case; false when none does.
    static bool DeleteMenuItem(zx::gui::Menu& menu, std::string_view text);
    static bool GrayMenuItem(zx::gui::Menu& menu, std::string_view text);

    UINT GetIconId() const { return m_nIconId; }
    const std::string& GetToolTip() const { return m_strToolTip; }

private:
    std::string TitleWithLink() const;
    void SetIconAndTip(UINT iconId, const std::string& tip);

    QPointer<QWidget> m_pView;
    CVelorinDoc* m_pDoc = nullptr;
    std::unique_ptr<CTrayIcon> m_pIcon;
    UINT m_nIconId = 0;
    std::string m_strToolTip;
    int m_nLastState = -1;  // read-back control state of the last scan
};
