#include "platform/gui/messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <memory>
#include <mutex>

namespace zx::gui {

namespace {

class Pump;

// The Qt side of one thread: its pump, and whether a wake event is on its way.
struct QtWake {
    std::mutex m;
    Pump* pump = nullptr;
    bool posted = false;
};

// Wakes a thread's Qt event loop so it handles its queue.
class Pump : public QObject {
public:
    static constexpr QEvent::Type kType = QEvent::Type(QEvent::User + 0x5A1);
    explicit Pump(QtWake* wake) : wake_(wake) {}
    bool event(QEvent* e) override;

private:
    QtWake* wake_;
};

struct ThreadPump {
    std::shared_ptr<QtWake> wake;
    ~ThreadPump() {
        if (!wake) return;
        // The thread's queue (and the hook with it) is gone or going; a
        // hook still running elsewhere finds no pump.
        Pump* p;
        {
            std::lock_guard lk(wake->m);
            p = std::exchange(wake->pump, nullptr);
        }
        delete p;
    }
};

// On a thread with a Qt event dispatcher: a pump that the queue's wake hook
// nudges, so the thread's messages are handled by its Qt event loop.
void setUpQtThread() {
    if (!QCoreApplication::instance() || !QThread::currentThread()->eventDispatcher()) return;
    thread_local ThreadPump tp;
    if (tp.wake) return;
    auto wake = std::make_shared<QtWake>();
    wake->pump = new Pump(wake.get());
    tp.wake = wake;
    msg::setWakeHook([wake] {
        std::lock_guard lk(wake->m);
        if (!wake->pump || wake->posted) return;
        wake->posted = true;
        QCoreApplication::postEvent(wake->pump, new QEvent(Pump::kType));
    });
}

bool Pump::event(QEvent* e) {
    if (e->type() != kType) return QObject::event(e);
    // Cleared before the calls run, so anything queued meanwhile wakes again.
    {
        std::lock_guard lk(wake_->m);
        wake_->posted = false;
    }
    msg::processCalls();
    return true;
}

// On the application's thread a wait keeps Qt's events flowing.
bool pumpQtEvents() {
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread())
        return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

// Installed when the library is loaded, before any target exists.
const bool kHooked = [] {
    msg::setToolkitHooks({setUpQtThread, pumpQtEvents});
    return true;
}();

}  // namespace

}  // namespace zx::gui
