// A tune file's work that waits for its disk: the server's import or
// export of the operator's tune file (File > Open, Save, Save As, the
// exit's save and its return to the saved tune) with this program's own
// look at the file before it. A share may hold a file's open for a minute
// and more (the server answers such a call within its bound on the files,
// acqhost::kCallFilesWaitMs), so the work runs on a thread of its own (its
// calls to the server are the window's: WindowWorkScope) while the window
// waits for it with the program's loop running: the window repaints, the
// server's events and the upkeep go on, the title and the status bar say
// that it waits for the disk and for which file, the pointer is the wait
// cursor, and it takes no input (a zx::gui::InputHold): no command but the
// exit runs meanwhile (the view and the main frame see to it), and boxes
// that come meanwhile (the server's) take their answers.
//
// The window's close meanwhile (its close box, the window manager's close,
// Exit, a SIGTERM) ends the program without waiting for the disk and
// without the exit's question about unsaved changes: the work under way
// is the operator's answer about them (their save, or the file that takes
// their place). The work is left to run; the server's answer decides the
// file, the error log says so, and the process ends without tearing down
// what the work uses (WorkLeft).
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace diskwait {

// Runs work on a thread of its own while the window waits, saying words
// ("saving <file>"). True once it has run (a failure it raised is raised
// again here); false when the program began to end before it had (it was
// left to run). One wait at a time; without a main window the work runs
// on the calling thread.
bool Run(const std::string& words, std::function<void()> work);

// What the window says while a work waits for the disk ("Waiting for the
// disk: <words>"), empty while none does.
std::string Saying();
// Whether a work waits for the disk now.
bool Waiting();
// Whether a work was left to run when the program began to end.
bool WorkLeft();

// The same for a work that answers a value: nothing when it was left.
template <class R>
std::optional<R> Run(const std::string& words, std::function<R()> work) {
    auto answer = std::make_shared<std::optional<R>>();
    if (!Run(words, std::function<void()>([answer, work = std::move(work)] { *answer = work(); }))) return std::nullopt;
    return std::move(*answer);
}

}  // namespace diskwait
