// What the wizard's tests share: a machine root with the install path, the
// scripted server link in place, a scripted autotune engine, the wizard's
// frame, answers to message boxes, and page captures under the build folder.
#pragma once
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instlink/SharedSettings.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/msg/msg.h"
#include "platform/msg/targets.h"
#include "velorin/autotune/DetectorGain.h"
#include "tunecal/tests/EngineFixture.h"
#include "velorin/link/fake/FakeMSIOHelper.h"
#include "velorin/shell/DiagnosticsSheet.h"

namespace wiztest {

// One step of a scripted job: a stage status code, or an output line.
struct Step {
    int status = -1;
    std::string output;
};
inline Step status(int code) { return Step{code, {}}; }
inline Step output(std::string text) { return Step{-1, std::move(text)}; }

// A scripted engine: sends its steps to the page, then waits, as the real
// engine does, until the operator's Finish or Cancel asks it to stop; a
// test may make it slow to stop and act meanwhile on the page's thread.
struct EngineLog {
    std::mutex lock;
    int made = 0, deleted = 0, accepted = 0, stops = 0, restored = 0, printed = 0, scans = 0;
    int mode = -1;
};

class ScriptedEngine : public IAutotuneEngine {
public:
    ScriptedEngine(std::shared_ptr<EngineLog> log, std::vector<Step> steps, DWORD uiThread,
                   std::function<void()> whileStopping)
        : m_Log(std::move(log)), m_Steps(std::move(steps)), m_UiThread(uiThread), m_WhileStopping(std::move(whileStopping)) {
        std::lock_guard lk(m_Log->lock);
        ++m_Log->made;
    }
    ~ScriptedEngine() override {
        CloseHandle(m_hStop);
        std::lock_guard lk(m_Log->lock);
        ++m_Log->deleted;
    }
    bool Run(int mode, std::string* out, zx::msg::MessageTarget* page) override {
        {
            std::lock_guard lk(m_Log->lock);
            m_Log->mode = mode;
        }
        for (const Step& s : m_Steps) {
            if (s.status >= 0) {
                zx::msg::sendMessage(page, detgain::WmStatusChanged(), WPARAM(s.status), 0);
            } else {
                *out = s.output;
                zx::msg::sendMessage(page, detgain::WmOutputMessage(), 0, 0);
            }
        }
        // Waits for the operator's decision (bounded).
        WaitForSingleObject(m_hStop, 20000);
        if (m_WhileStopping) {
            // Slow to stop: what arrives on the page's thread meanwhile runs
            // inside its wait; the job ends only after that.
            HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
            zx::msg::postCall(m_UiThread, [this, done] {
                m_WhileStopping();
                SetEvent(done);
            });
            WaitForSingleObject(done, 20000);
            CloseHandle(done);
        }
        *out = "engine ended";
        zx::msg::sendMessage(page, detgain::WmOutputMessage(), 0, 0);
        return true;
    }
    void RequestStop() override {
        SetEvent(m_hStop);
        std::lock_guard lk(m_Log->lock);
        ++m_Log->stops;
    }
    void AcceptResults() override {
        std::lock_guard lk(m_Log->lock);
        ++m_Log->accepted;
    }
    void RestoreSettings() override {
        std::lock_guard lk(m_Log->lock);
        ++m_Log->restored;
    }
    bool PrintReport() override {
        std::lock_guard lk(m_Log->lock);
        ++m_Log->printed;
        return true;
    }
    bool OnScanEventUploaded(uint32_t, const CMSIOScanEvent&, const CMSIOControlBlock&) override {
        std::lock_guard lk(m_Log->lock);
        ++m_Log->scans;
        return true;
    }

private:
    std::shared_ptr<EngineLog> m_Log;
    std::vector<Step> m_Steps;
    DWORD m_UiThread;
    std::function<void()> m_WhileStopping;
    HANDLE m_hStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
};

// The lines of a text joined by "\r\n" (the run log's).
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 2;
    }
}

// Saves what a widget shows as a PNG under the build folder.
inline std::string capture(QWidget* w, const std::string& name) {
    const QString dir = QString(ZX_BIN_DIR) + "/../captures/wizard";
    QDir().mkpath(dir);
    const QString path = dir + "/" + QString::fromStdString(name) + ".png";
    w->grab().toImage().save(path);
    return path.toStdString();
}

class WizardTest : public ::testing::Test {
protected:
    WizardTest() : use(fake) {
        zx::msg::ensureQueue();
        SetMasterUserTuneViewMode(0);
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            prompts.push_back(p.text);
            return zx::gui::Answer::with(zx::gui::IDOK);
        });
        SetAutotuneEngineFactory([this](QWidget*) {
            std::vector<Step> steps;
            std::function<void()> slow;
            {
                std::lock_guard lk(engines->lock);
                steps = nextSteps;
                slow = whileStopping;
            }
            return std::make_unique<ScriptedEngine>(engines, steps, GetCurrentThreadId(), slow);
        });
        frame = std::make_unique<CDiagnosticsSheetFrame>(nullptr);
    }
    ~WizardTest() override {
        frame.reset();
        SetAutotuneEngineFactory(nullptr);
        zx::gui::setAnswerHook(nullptr);
        zx::gui::SetScreenBitsPerPixelForTesting(0);
        SetMasterUserTuneViewMode(0);
    }

    CDiagnosticsSheet* sheet() const { return frame->GetSheet(); }
    QPushButton* button(int id) const {
        return qobject_cast<QPushButton*>(zx::gui::findControl(sheet(), id));
    }
    bool finishOffered() const {
        return button(zx::gui::ID_WIZFINISH)->isVisible() && button(zx::gui::ID_WIZFINISH)->isEnabled();
    }
    // The run page of that index shown, its job the steps given.
    CDiagPageFullAutotune* showRunPage(int index, std::vector<Step> steps) {
        nextSteps = std::move(steps);
        frame->ShowDiagnostics(true);
        sheet()->ShowPage(index);
        return static_cast<CDiagPageFullAutotune*>(sheet()->GetActivePage());
    }
    // Handles messages until cond holds (bounded).
    bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
        return zx::msg::waitKeepingMessages(cond, timeoutMs);
    }

    EngineRoot root;
    CFakeMSIOHelper fake;
    ScopedServerLink use;
    std::shared_ptr<EngineLog> engines = std::make_shared<EngineLog>();
    std::vector<Step> nextSteps;
    std::function<void()> whileStopping;
    std::vector<std::string> prompts;
    std::unique_ptr<CDiagnosticsSheetFrame> frame;
};

}  // namespace wiztest
