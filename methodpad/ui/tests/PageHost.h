// Playing the host of the editor with the real browser engine, offscreen:
// a machine root with the method templates, the control module registered,
// bounded waits for the pages, and script run in a page with its answer.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "methodpad/ui/CorekitCtrl.h"
#include "methodpad/ui/PageScheme.h"
#include "platform/base/paths.h"
#include "platform/com/server.h"
#include "platform/gui/guitest.h"
#include "platform/testkit/testkit.h"

// Sanitizer builds: the browser engine's own library (not built with the
// sanitizers) frees some of its objects through a base of another size and
// keeps others for the life of the process; neither is ours to mend.
extern "C" __attribute__((used, visibility("default"))) inline const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" __attribute__((used, visibility("default"))) inline const char* __lsan_default_options() {
    return "suppressions=" ZX_SOURCE_DIR "/methodpad/ui/tests/engine.lsan";
}

namespace pagetest {

// The engine's sandbox cannot run as root in a container; it is switched
// off for the tests, before the engine starts.
inline const bool kNoSandbox = [] {
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    return true;
}();

// The engine shuts down with the application object: it is ended after
// the last test rather than left to the process's exit, where the engine's
// threads would still run.
class EngineEnvironment : public ::testing::Environment {
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};
inline const bool kEngineEnvironment = (::testing::AddGlobalTestEnvironment(new EngineEnvironment), true);

// Processes events until done() or timeoutMs; answers done().
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs script in the page and waits (bounded) for its value; a script
// that answers a promise gives the promise's value.
inline QVariant eval(QWebEnginePage* page, const QString& script, int timeoutMs = 30000) {
    static int next = 0;
    const QString key = QString("__t%1").arg(++next);
    page->runJavaScript(QString("window.%1 = undefined; Promise.resolve((function () { return %2; })())"
                                ".then(function (v) { window.%1 = {v: v}; }, function (e) { window.%1 = {e: String(e)}; });")
                            .arg(key, script));
    // Answers may come after this call returned: they go to a shared slot.
    struct Slot {
        bool got = false;
        QVariant out;
    };
    auto slot = std::make_shared<Slot>();
    waitUntil(
        [&] {
            page->runJavaScript("window." + key, [slot](const QVariant& v) {
                if (v.isValid() && !v.isNull() && !slot->got) {
                    slot->got = true;
                    slot->out = v;
                }
            });
            return slot->got;
        },
        timeoutMs);
    const bool got = slot->got;
    const QVariant out = slot->out;
    EXPECT_TRUE(got) << "no answer to: " << script.toStdString();
    const QVariantMap m = out.toMap();
    EXPECT_FALSE(m.contains("e")) << m.value("e").toString().toStdString() << " in: " << script.toStdString();
    return m.value("v");
}

// A machine with an install folder, the method templates given and the
// control module registered.
struct Machine {
    zx::test::TempRoot root;
    std::string templates;
    std::vector<std::string> alerts;  // the pages' message boxes, recorded instead of shown
    Machine() {
        methodpad::setAlertHandler([this](const QString& text) { alerts.push_back(text.toStdString()); });
        CoInitialize(nullptr);
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
        EXPECT_EQ(settings.Write("InstallPath", zx::installDir()), 0);
        templates = zx::mapPath(CCorekitCtrl::GetTemplateDir());
        std::filesystem::create_directories(templates);
        void* lib = dlopen((std::string(ZX_BIN_DIR) + "/libwidgetryctl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto reg = lib ? reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer")) : nullptr;
        EXPECT_TRUE(reg && reg() == S_OK);
    }
    ~Machine() { methodpad::setAlertHandler({}); }
    void addTemplate(const std::string& name, const std::string& xml) const {
        std::ofstream(templates + "/" + name + ".xml") << xml;
    }
    // A help file in the install folder, named in the host's device key the
    // host's way (backslashes, another case); answers its path on this machine.
    std::string installHelpFile() const {
        const std::string dir = zx::installDir() + "/system/programs";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/zorvex.chm") << "help";
        std::string hostName = zx::installDir() + "/System/Programs/Zorvex.CHM";
        std::replace(hostName.begin(), hostName.end(), '/', '\\');
        CRegistryKey device(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Vantoram\\Devices\\Pathmere Zorvex");
        EXPECT_EQ(device.Write("HlpFName", hostName), 0);
        return dir + "/zorvex.chm";
    }
};

}  // namespace pagetest
