/*
 * Turns each question into a Request and passes it to ask, which tries two process-wide handlers
 * in turn. The three public calls differ in what they do when neither answers: a box prints its
 * text and picks a button, a close reports 0, and a document goes to an external opener. The
 * handlers sit behind one mutex and may be replaced at any time.
 */
#include "platform/base/prompt.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/spawn.h"

extern char** environ;

namespace zx::prompt {

namespace {
std::mutex gMutex;
Handler gHook;
Handler gBackend;

std::optional<int> ask(const Request& r) {
    Handler hook, backend;
    {
        // Copied so that the handlers run unlocked: one that shows a dialog for long, or itself
        // calls setBackend, would otherwise block on gMutex.
        std::lock_guard lk(gMutex);
        hook = gHook;
        backend = gBackend;
    }
    if (hook)
        if (auto a = hook(r)) return a;
    if (backend)
        if (auto a = backend(r)) return a;
    return std::nullopt;
}

bool hasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}
}  // namespace

void setAnswerHook(Handler hook) {
    std::lock_guard lk(gMutex);
    gHook = std::move(hook);
}

void setBackend(Handler backend) {
    std::lock_guard lk(gMutex);
    gBackend = std::move(backend);
}

int messageBox(std::string_view text, std::string_view caption, UINT type) {
    Request r;
    r.kind = Request::Kind::MessageBox;
    r.text = std::string(text);
    r.caption = std::string(caption);
    r.type = type;
    if (auto a = ask(r)) return *a;
    std::fprintf(stderr, "%.*s: %.*s\n", int(caption.size()), caption.data(), int(text.size()),
                 text.data());
    // The low four bits hold the buttons: 0x40024 (topmost, question icon, Yes/No) masks to 0x4
    // and answers IDNO.
    return (type & 0xF) == MB_YESNO ? IDNO : (type & 0xF) == MB_OKCANCEL ? IDCANCEL : IDOK;
}

int closeMessageBox(std::string_view text, std::string_view caption) {
    Request r;
    r.kind = Request::Kind::CloseMessageBox;
    r.text = std::string(text);
    r.caption = std::string(caption);
    return ask(r).value_or(0);
}

bool openDocument(const std::string& path) {
    Request r;
    r.kind = Request::Kind::OpenDocument;
    r.path = path;
    // An answer of 0 is final too: the opener is not tried after it.
    if (auto a = ask(r)) return *a != 0;
    if (path.empty() || !hasDisplay()) return false;
    // The opener hands the file to the viewer and ends; its exit code tells.
    const char* argv[] = {"xdg-open", path.c_str(), nullptr};
    pid_t pid = 0;
    if (spawnProgram(&pid, "xdg-open", nullptr, 0, const_cast<char* const*>(argv), environ, true) != 0)
        return false;
    int status = 0;
    // Blocks until the opener ends; a wait interrupted by a signal is resumed.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zx::prompt
