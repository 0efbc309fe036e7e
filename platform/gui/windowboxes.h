// The boxes and dialogs of a program whose main window keeps its close.
//
// Every box and dialog of this layer (messageBox, the file and print
// dialogs, the print preview, Dialog::DoModal) waits for its answer in a
// loop of its own (runDialog), and meanwhile the program's other windows
// take no input. Qt's modality does that, but a window that a modal box
// blocks also drops its close (its close box, the window manager's close)
// and the keys and clicks of its menu bar. A program whose main window
// must stay closable under its boxes (the tune program while a host run
// waits for it to end) names that window (keepCloseOf); from then on every
// box and dialog runs as that window's own, without Qt's modality:
//  - the boxes stand in front of the window (a box without a parent of its
//    own has the window as its transient parent), in the order they came,
//    the last in front; but a box shown by showInFront (a box that asks
//    for the window's close) stays in front of every other box and dialog,
//    whenever it came, while it is up;
//  - the box in front alone takes input: the window's content, the
//    program's other windows and the boxes behind it take none (a key or a
//    click there reaches nothing, no shortcut fires), and a click there,
//    or the activation of such a window, brings the boxes back in front in
//    their order, the one in front active. Popup menus and lists take
//    input wherever they open (only what takes input opens one), and so
//    does the program's tray icon (its menu holds the program's exit);
//  - a box that Qt's own dialogs open for their own questions (a file
//    dialog's "... already exists. Do you want to replace it?", its "File
//    not found", a print dialog's properties), which Qt runs modal, is
//    made one of these boxes as it is shown: the last that came, without
//    Qt's modality;
//  - while the program's rule (closeOpen) says so, while a box shown in
//    front is up and while a hold stands (below), the window's close
//    reaches the window (which then does as its close does: the boxes'
//    loops end with the program's loops, each box answered as cancelled)
//    and its menu bar takes input, also from the box in front (or, under
//    a hold, from the window) by a menu's key (Alt and the menu's
//    underlined letter); otherwise the window's close is dropped and its
//    menu bar takes nothing, as under Qt's modality. (The program grays
//    what its menus must not run meanwhile.)
// An InputHold (a command that waits for its work while the program's
// loop runs, so that the windows repaint) stands in front as a box without
// a window: nothing takes input but the boxes that come after it (and the
// boxes those open for their own questions), the window's menu bar and
// the tray icon, and the close of the window that keeps its close reaches
// it. Without a window that keeps its close, a dialog runs modal in Qt's
// sense (exec) and a box shown in front is only shown.
//
// All of it on the application's thread.
#pragma once
#include <functional>

class QDialog;
class QMainWindow;
class QWidget;

namespace zx::gui {

// Names the window that keeps its close under the program's boxes (null:
// none), and the rule under which its close and its menu bar are the
// operator's while a box is up (asked as the operator acts; empty: never
// but while a box shown in front is up).
void keepCloseOf(QMainWindow* window, std::function<bool()> closeOpen);
QMainWindow* windowKeepingItsClose();

// Runs a dialog until it is done, as described above; answers its result
// (QDialog::result). One whose loop ended without its answer (the program
// ends) is answered rejected (QDialog::Rejected) and hidden.
int runDialog(QDialog& dialog);

// Shows a box that goes by itself (it is answered, or closes itself) in
// front of every box and dialog while it is up; returns at once.
void showInFront(QWidget* box);

// The box or dialog that takes input now, in front of the others; null
// when none is up or a hold stands in front.
QWidget* boxInFront();

// While it lives no window of the program takes input but the boxes
// shown after it began; the main window's close reaches it.
class InputHold {
public:
    InputHold();
    ~InputHold();
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

private:
    int id_;
};

}  // namespace zx::gui
