// One icon in the desktop's notification area for an owner window: its
// picture, its tip, information balloons, and mouse events on it sent to
// the owner as the callback message (wParam the icon id, lParam the mouse
// message). The icon is Qt's system tray icon, shown while it has a picture
// and the desktop has a notification area; every request is recorded as
// well, so that what would be shown can be read back where the desktop has
// none (offscreen).
//
// Icon handles: CreateIconHandle makes one from a picture; SetIcon destroys
// the handle it was given when icon clean-up is on (the default).
#pragma once
#include <QIcon>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/gui/dc.h"

using HICON = uintptr_t;
HICON CreateIconHandle(const zx::gui::Bitmap& picture);
bool IsIconHandle(HICON icon);
bool DestroyIcon(HICON icon);

class CTrayIcon {
public:
    enum eBalloonIcon { BalloonNone = 0, BalloonInfo = 1, BalloonWarning = 2, BalloonError = 3 };
    static constexpr DWORD NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
    static constexpr DWORD NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_INFO = 0x10;
    static constexpr DWORD kFullRecordSize = 952, kBalloonRecordSize = 936;

    // One request to the notification area, as it was made.
    struct NotifyRecord {
        DWORD op = 0;
        DWORD cbSize = 0;
        DWORD flags = 0;
        QWidget* owner = nullptr;
        UINT id = 0;
        DWORD callbackMessage = 0;
        HICON icon = 0;
        std::string tip;        // at most 127 characters
        std::string info;       // at most 255 characters
        std::string infoTitle;  // at most 63 characters
        DWORD infoFlags = 0;
        UINT timeout = 0;
    };
    // What was asked of the notification area (offscreen: everything).
    static const std::vector<NotifyRecord>& Requests();
    static void ClearRequests();

    CTrayIcon() = default;
    CTrayIcon(const CTrayIcon&) = default;
    CTrayIcon& operator=(const CTrayIcon&) = default;
    virtual ~CTrayIcon() = default;

    bool Create(QWidget* owner, DWORD callbackMessage, UINT iconId);
    void SetIcon(HICON icon, const char* tip);
    void Delete();
    void ShowInfoBalloon(const char* title, const char* text, UINT timeoutMs, eBalloonIcon icon);
    void SetIconCleanup(bool on) { m_bDestroyIcons = on; }
    bool IsCreated() const { return m_bCreated; }

protected:
    bool TrayMessage(DWORD op, HICON icon, const char* tip);

private:
    bool m_bCreated = false;
    QPointer<QWidget> m_hOwner;
    DWORD m_dwCallback = 0;
    UINT m_nIconId = 0;
    bool m_bDestroyIcons = true;
};
