/*
 * Runs work on a detached thread while the window's thread sits in a nested event loop until the
 * work or the program ends. Both sides share one Work through a shared_ptr, so it lasts as long as
 * either needs it. g_Saying is the text shown and also the mark that a wait is on.
 */
#include "velorin/shell/DiskWait.h"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QPointer>
#include <atomic>
#include <exception>
#include <thread>

#include "corekit/MSStrings.h"
#include "platform/gui/windowboxes.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/MainFrm.h"
#include "velorin/shell/VelorinApp.h"

namespace diskwait {

namespace {

// The work's end, shared with its thread (which may outlive the wait).
struct Work {
    // Stored with release after failure is set and read with acquire, so whoever sees true also
    // sees the failure.
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    QPointer<QEventLoop> loop;  // the window's wait; the application's thread only
};

std::string g_Saying;
bool g_bLeft = false;

}  // namespace

bool Run(const std::string& words, std::function<void()> work) {
    CVelorinApp* app = TheVelorinApp();
    CMainFrame* frame = app ? app->GetMainFrame() : nullptr;
    // A second wait is not nested: its work runs right here, and its exceptions pass straight to
    // the caller.
    if (!frame || !g_Saying.empty()) {
        work();
        return true;
    }
    auto shared = std::make_shared<Work>();
    std::thread([shared, work = std::move(work)] {
        {
            WindowWorkScope window;
            try {
                work();
            } catch (...) {
                shared->failure = std::current_exception();
            }
        }
        shared->done.store(true, std::memory_order_release);
        if (QCoreApplication* qapp = QCoreApplication::instance())
            QMetaObject::invokeMethod(qapp, [shared] {
                if (shared->loop) shared->loop->quit();
            }, Qt::QueuedConnection);
    }).detach();
    {
        zx::gui::InputHold hold;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        g_Saying = "Waiting for the disk: " + words;
        frame->SayDiskWait();
        QEventLoop loop;
        shared->loop = &loop;
        // The quit is queued to the application's thread, so work that ends between this test and
        // exec still ends the loop.
        if (!shared->done.load(std::memory_order_acquire) && !CVelorinApp::IsEnding()) loop.exec();
        shared->loop = nullptr;
        g_Saying.clear();
        QApplication::restoreOverrideCursor();
        // The frame may have gone while the loop ran, so it is looked up again.
        if (TheVelorinApp() && TheVelorinApp()->GetMainFrame() == frame) frame->SayDiskWait();
    }
    if (!shared->done.load(std::memory_order_acquire)) {
        // The program ends first (the window closed, a SIGTERM): the work
        // is left to run, and nothing here waits for it.
        CMSStrings::WriteLog(0, "Velorin: the program ended while it waited for the disk (%s): the file is as the "
                                "instrument server leaves it.",
                             words.c_str());
        g_bLeft = true;
        return false;
    }
    if (shared->failure) std::rethrow_exception(shared->failure);
    return true;
}

std::string Saying() { return g_Saying; }

bool Waiting() { return !g_Saying.empty(); }

bool WorkLeft() { return g_bLeft; }

}  // namespace diskwait
