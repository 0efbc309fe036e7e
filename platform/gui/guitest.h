// For GUI tests: every test program that includes this runs offscreen with
// one QApplication, made on the main thread before the first test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gui/app.h"

namespace zx::gui::test {

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ensureApplication("zxtest");
    }
};

inline const bool kGuiEnvironment = (::testing::AddGlobalTestEnvironment(new GuiEnvironment), true);

}  // namespace zx::gui::test

// Leak checks of sanitizer builds: fontconfig keeps its font cache for the
// life of the process (Qt does not tear it down); that is not ours to free.
extern "C" __attribute__((used, visibility("default"))) inline const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
