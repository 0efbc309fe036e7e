// For GUI tests: every test program that includes this runs offscreen with
// one QApplication, made on the main thread before the first test.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QWindow>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gui/app.h"

namespace zx::gui::test {

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt's runtime folder: the session's when it names one; else one of
        // this program's own (its windows and the programs it starts use
        // it), removed at its end, in place of the one Qt would make and
        // leave in the temporary folder.
        if (const char* set = std::getenv("XDG_RUNTIME_DIR"); !set || !*set) {
            std::error_code ec;
            std::string t = (std::filesystem::temp_directory_path(ec) / "zx-qt-runtime-XXXXXX").string();
            if (!ec && ::mkdtemp(t.data())) {
                runtime_ = t;
                setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            }
        }
        ensureApplication("zxtest");
    }
    void TearDown() override {
        if (runtime_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }

private:
    std::string runtime_;
};

inline const bool kGuiEnvironment = (::testing::AddGlobalTestEnvironment(new GuiEnvironment), true);

// A window's close as the window system delivers it (its close box, the
// window manager's close), on the offscreen platform, which has no window
// manager of its own: handed to Qt as a platform does for its windows (the
// xcb and wayland platforms when the window manager asks a window to
// close), so it meets what such a close meets (a window blocked by a modal
// one drops it), unlike QWindow::close or a close event sent to the
// window, which always reach it. False when this Qt has no such entry
// (nothing was handed).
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

#ifdef ZX_BIN_DIR
// Keeps a capture a test probed as a PNG file under the build folder
// (captures/NAME.png), so a reader can look at what was checked; answers
// the file's path.
inline std::string saveCapture(const QImage& image, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ZX_BIN_DIR).parent_path() / "captures";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string path = (dir / (name + ".png")).string();
    EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;
    return path;
}
#endif

}  // namespace zx::gui::test

// Leak checks of sanitizer builds: fontconfig keeps its font cache for the
// life of the process (Qt does not tear it down); that is not ours to free.
extern "C" __attribute__((used, visibility("default"))) inline const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
