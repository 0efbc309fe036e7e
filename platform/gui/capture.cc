/*
 * Steers the application's mouse events to one widget through a single event filter on the
 * application object, made on first use. The capture calls only read or change the filter's
 * holder; RunModalLoop polls that holder while it waits, so losing the capture ends the wait.
 */
#include "platform/gui/capture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointer>

#include "platform/gui/messages.h"

namespace zx::gui {

namespace {

// Sends the application's mouse events to the capturing window.
class CaptureFilter : public QObject {
public:
    QPointer<QWidget> holder;
    bool redirecting = false;

    bool eventFilter(QObject* obj, QEvent* e) override {
        switch (e->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            break;
        default:
            return false;
        }
        QWidget* target = holder.data();
        // An event the target ignores is passed on to its parents and comes through this filter
        // again; redirecting keeps it from being sent back to the target without end.
        if (!target || redirecting || obj == target || !obj->isWidgetType()) return false;
        auto* me = static_cast<QMouseEvent*>(e);
        const QPointF global = me->globalPosition();
        const QPointF local = target->mapFromGlobal(global);
        QMouseEvent copy(me->type(), local, local, global, me->button(), me->buttons(), me->modifiers(),
                         me->pointingDevice());
        redirecting = true;
        QApplication::sendEvent(target, &copy);
        redirecting = false;
        return true;  // the window under the pointer does not see it
    }
};

CaptureFilter* filter() {
    static CaptureFilter* f = [] {
        auto* made = new CaptureFilter;
        // Runs once, so the first capture call must come after the application object exists, or
        // the filter is not installed.
        if (qApp) qApp->installEventFilter(made);
        return made;
    }();
    return f;
}

}  // namespace

QWidget* SetCapture(QWidget* w) {
    CaptureFilter* f = filter();
    QWidget* previous = f->holder.data();
    f->holder = w;
    return previous;
}

bool ReleaseCapture() {
    CaptureFilter* f = filter();
    const bool held = !f->holder.isNull();
    f->holder = nullptr;
    return held;
}

QWidget* GetCapture() { return filter()->holder.data(); }

bool RunModalLoop(const std::function<bool()>& done, int timeoutMs) {
    const bool captured = GetCapture() != nullptr;
    bool lost = false;
    const bool ok = waitKeepingMessages(
        [&] {
            if (done()) return true;
            if (captured && GetCapture() == nullptr) lost = true;
            return lost;
        },
        timeoutMs);
    // A lost capture also ends the wait with true, so lost is checked separately to answer false.
    return ok && !lost && done();
}

}  // namespace zx::gui
