/*
 * Checks who answers a prompt: the hook first, the backend for what the hook passes on, and with
 * neither installed a fixed answer chosen by the box's buttons.
 */
#include "platform/base/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zx::prompt;

TEST(Prompt, HookThenBackendThenConsole) {
    int backendCalls = 0;
    // Holds backendCalls by reference, so this backend must be replaced before the test returns.
    setBackend([&](const Request& r) -> std::optional<int> {
        ++backendCalls;
        if (r.kind == Request::Kind::OpenDocument) return r.path == "/doc.pdf" ? 1 : 0;
        return IDYES;
    });
    setAnswerHook([](const Request& r) -> std::optional<int> {
        if (r.caption == "hooked") return IDOK;
        return std::nullopt;  // passes on
    });
    EXPECT_EQ(messageBox("text", "hooked", MB_YESNO), IDOK);
    EXPECT_EQ(backendCalls, 0);
    EXPECT_EQ(messageBox("text", "other", MB_YESNO), IDYES);
    EXPECT_TRUE(openDocument("/doc.pdf"));
    EXPECT_FALSE(openDocument("/other.pdf"));
    // The "other" box and both openDocument calls make three; the hooked box never got here.
    EXPECT_EQ(backendCalls, 3);

    // Nobody to ask: the box answers its default button, so no question
    // is taken as a yes.
    setBackend({});
    setAnswerHook({});
    EXPECT_EQ(messageBox("Delete?", "t", MB_YESNO), IDNO);
    EXPECT_EQ(messageBox("Go on?", "t", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(messageBox("Done", "t", MB_OK | MB_TOPMOST), IDOK);
    const char* display = std::getenv("DISPLAY");
    // Copied because unsetenv may invalidate the pointer getenv returned.
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(openDocument("/doc.pdf")) << "no desktop to open it on";
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}
