// A window's close as the window system delivers it (its close box, the
// window manager's close), for tests on the offscreen platform, which has
// no window manager of its own.
#pragma once
#include <dlfcn.h>

#include <QWindow>

namespace shelltest {

// Hands the close to Qt as a platform does for its windows (the xcb and
// wayland platforms when the window manager asks a window to close), so it
// meets what such a close meets (a window blocked by a modal one drops it),
// unlike QWindow::close or a close event sent to the window, which always
// reach it. False when this Qt has no such entry (nothing was handed).
inline bool closeAsTheWindowSystemDoes(QWindow* window) {
    // QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(QWindow*),
    // the entry of Qt's platform interface the platforms call.
    using HandleClose = bool (*)(QWindow*);
    static const auto handleClose = reinterpret_cast<HandleClose>(
        ::dlsym(RTLD_DEFAULT, "_ZN22QWindowSystemInterface16handleCloseEventINS_19SynchronousDeliveryEEEbP7QWindow"));
    if (!handleClose || !window) return false;
    handleClose(window);  // whether the window took it: the program's close decides later
    return true;
}

}  // namespace shelltest
