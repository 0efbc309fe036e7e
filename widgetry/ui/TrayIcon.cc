/*
 * Turns the tray requests of CTrayIcon objects into calls on Qt tray icons. Each request is built
 * as a NotifyRecord and handed to shell, which records it and then adds, changes or removes the
 * icon kept under its owner and id. Handles, records and icons sit in process-wide containers
 * without a lock, so calls belong on the GUI thread. Create has to succeed before SetIcon, Delete
 * or ShowInfoBalloon sends a request.
 */
#include "widgetry/ui/TrayIcon.h"

#include <QPixmap>
#include <QSystemTrayIcon>
#include <map>

#include "platform/base/text.h"
#include "platform/gui/messages.h"
#include "widgetry/ui/Keys.h"

namespace {

std::map<HICON, QIcon>& icons() {
    static std::map<HICON, QIcon> m;
    return m;
}
// Counting starts at 1 because 0 stands for no icon in TrayMessage.
HICON g_nextIcon = 1;

std::vector<CTrayIcon::NotifyRecord>& requests() {
    static std::vector<CTrayIcon::NotifyRecord> r;
    return r;
}

// The desktop's tray icons, one per owner and id (the owner's children: they
// go with it).
std::map<std::pair<QWidget*, UINT>, QPointer<QSystemTrayIcon>>& trays() {
    static std::map<std::pair<QWidget*, UINT>, QPointer<QSystemTrayIcon>> t;
    return t;
}

std::string cut(const char* s, size_t units) {
    std::u16string u = zx::toUtf16(s ? s : "");
    // The limit counts UTF-16 units, not bytes of the UTF-8 text.
    if (u.size() > units) u.resize(units);
    return zx::toUtf8(u);
}

bool shell(const CTrayIcon::NotifyRecord& r) {
    // Recorded before any check, so refused requests are listed too; the list grows until
    // ClearRequests.
    requests().push_back(r);
    const auto key = std::make_pair(r.owner, r.id);
    auto& t = trays();
    auto it = t.find(key);
    if (it != t.end() && !it->second) {  // gone with its owner
        t.erase(it);
        it = t.end();
    }
    QSystemTrayIcon* icon = nullptr;
    if (r.op == CTrayIcon::NIM_ADD) {
        // A second add for the same owner and id is refused and leaves the existing icon as it
        // was.
        if (it != t.end()) return false;
        icon = new QSystemTrayIcon(r.owner);
        // The handler holds a guarded pointer, which reads null once the owner is destroyed; the
        // event is then dropped.
        const QPointer<QWidget> owner = r.owner;
        const UINT id = r.id;
        const DWORD cb = r.callbackMessage;
        QObject::connect(icon, &QSystemTrayIcon::activated, icon, [owner, id, cb](QSystemTrayIcon::ActivationReason why) {
            auto* target = dynamic_cast<zx::gui::MessageTarget*>(owner.data());
            if (!target || cb == 0) return;
            const UINT mouse = why == QSystemTrayIcon::Context       ? zx::widgetry::WM_RBUTTONUP
                               : why == QSystemTrayIcon::DoubleClick ? zx::widgetry::WM_LBUTTONDBLCLK
                                                                     : zx::widgetry::WM_LBUTTONUP;
            zx::gui::postMessage(target, cb, id, zx::gui::LPARAM(mouse));
        });
        t[key] = icon;
    } else {
        if (it == t.end()) return false;
        icon = it->second;
    }
    if (r.op == CTrayIcon::NIM_DELETE) {
        icon->hide();
        delete icon;
        t.erase(it);
        return true;
    }
    // A balloon request returns inside this branch, so the picture and tip stay untouched.
    if (r.flags & CTrayIcon::NIF_INFO) {
        if (r.info.empty()) return true;  // an empty balloon takes a showing one away
        const auto kind = r.infoFlags == 1   ? QSystemTrayIcon::Information
                          : r.infoFlags == 2 ? QSystemTrayIcon::Warning
                          : r.infoFlags == 3 ? QSystemTrayIcon::Critical
                                             : QSystemTrayIcon::NoIcon;
        icon->showMessage(QString::fromStdString(r.infoTitle), QString::fromStdString(r.info), kind, int(r.timeout));
        return true;
    }
    auto ic = icons().find(r.icon);
    // An unknown handle, 0 included, gives an empty picture, so an icon just added by Create stays
    // hidden until SetIcon supplies one.
    icon->setIcon(ic == icons().end() ? QIcon() : ic->second);
    icon->setToolTip(QString::fromStdString(r.tip));
    // On the desktop only while it has a picture (it gets one before it is
    // shown) and the desktop has a notification area.
    icon->setVisible(!icon->icon().isNull() && QSystemTrayIcon::isSystemTrayAvailable());
    return true;
}

}  // namespace

HICON CreateIconHandle(const zx::gui::Bitmap& picture) {
    const HICON h = g_nextIcon++;
    icons()[h] = picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(*picture.image()));
    return h;
}

bool IsIconHandle(HICON icon) { return icons().count(icon) != 0; }
bool DestroyIcon(HICON icon) { return icons().erase(icon) != 0; }

const std::vector<CTrayIcon::NotifyRecord>& CTrayIcon::Requests() { return requests(); }
void CTrayIcon::ClearRequests() { requests().clear(); }

bool CTrayIcon::TrayMessage(DWORD op, HICON icon, const char* tip) {
    NotifyRecord r;
    r.op = op;
    r.cbSize = kFullRecordSize;
    r.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    r.owner = m_hOwner.data();
    r.id = m_nIconId;
    r.callbackMessage = m_dwCallback;
    r.icon = icon;
    if (tip) r.tip = cut(tip, 127);
    const bool ok = shell(r);
    // This has to follow shell, which looks the handle up; the tray icon keeps its own QIcon. The
    // handle goes even when the request was refused.
    if (icon && m_bDestroyIcons) DestroyIcon(icon);
    return ok;
}

bool CTrayIcon::Create(QWidget* owner, DWORD callbackMessage, UINT iconId) {
    // A repeated call reports success but ignores its arguments: the first owner, message and id
    // stay until Delete.
    if (m_bCreated) return true;
    m_hOwner = owner;
    m_dwCallback = callbackMessage;
    m_nIconId = iconId;
    m_bCreated = TrayMessage(NIM_ADD, 0, nullptr);
    return m_bCreated;
}

void CTrayIcon::SetIcon(HICON icon, const char* tip) {
    // Before Create the handle is not destroyed and stays with the caller. A null tip becomes an
    // empty one, which clears the old tip.
    if (m_bCreated) TrayMessage(NIM_MODIFY, icon, tip ? tip : "");
}

void CTrayIcon::Delete() {
    if (!m_bCreated) return;
    TrayMessage(NIM_DELETE, 0, nullptr);
    // Cleared whatever the request's result, so Create can be called again.
    m_bCreated = false;
}

void CTrayIcon::ShowInfoBalloon(const char* title, const char* text, UINT timeoutMs, eBalloonIcon icon) {
    if (!m_bCreated) return;
    NotifyRecord r;
    r.op = NIM_MODIFY;
    r.cbSize = kBalloonRecordSize;
    r.flags = NIF_INFO;
    r.owner = m_hOwner.data();
    r.id = m_nIconId;
    if (text) {
        r.info = cut(text, 255);
        r.infoTitle = cut(title, 63);
        r.infoFlags = (icon >= BalloonInfo && icon <= BalloonError) ? DWORD(icon) : 0;
        r.timeout = timeoutMs;
    }
    shell(r);
}
