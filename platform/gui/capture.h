// Mouse capture and the nested loop of a window that tracks the mouse
// itself (a drag on a plot, a popup list under a cell).
//
// While a window holds the capture, every mouse move, press, release and
// double click of the application goes to that window, in its own
// coordinates, wherever the pointer is; other windows see none of them. One
// window holds it at a time: taking it moves it from the window that held it.
// A window that is destroyed loses it. The capture belongs to the
// application's thread.
//
// RunModalLoop handles events and messages until the caller's condition
// holds, the capture is lost (when the loop was entered holding it) or the
// time runs out; it answers whether the condition held.
#pragma once
#include <QWidget>
#include <functional>

namespace zx::gui {

// Gives the capture to w; answers the window that held it before (null when none).
QWidget* SetCapture(QWidget* w);
// Ends the capture; false when no window held it.
bool ReleaseCapture();
// The window that holds the capture, or null.
QWidget* GetCapture();

// A negative timeout waits without limit.
bool RunModalLoop(const std::function<bool()>& done, int timeoutMs = -1);

}  // namespace zx::gui
