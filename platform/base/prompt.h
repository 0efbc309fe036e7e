// Questions to the user from libraries that do not link the GUI layer: a
// message box and "open this document with the desktop's viewer".
//
// Each request goes, in order, to the answer hook (a test or an unattended
// run answers it), then to the backend that a GUI layer installs when it is
// loaded (real dialogs while an application object exists), and otherwise
// to the console: the text goes to standard error and the box answers its
// default button (OK, or No for a Yes/No question); a document is opened
// with the desktop's opener (xdg-open) when a display is there.
// A hook or backend that returns nullopt passes the request on.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

namespace zx::prompt {

// Message box types (buttons | icon | placement) and results.
constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_YESNO = 0x4, MB_ICONERROR = 0x10,
               MB_ICONQUESTION = 0x20, MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40,
               MB_SETFOREGROUND = 0x10000, MB_TOPMOST = 0x40000;
constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

struct Request {
    // CloseMessageBox: the message boxes open with that text and caption
    // are closed as if answered OK (answered: how many were open).
    enum class Kind { MessageBox, OpenDocument, CloseMessageBox };
    Kind kind = Kind::MessageBox;
    std::string text;     // message box text
    std::string caption;  // message box title
    UINT type = MB_OK;    // message box type
    std::string path;     // the document to open
};

// Answers a request: the box's result, or for a document 1 when it was
// opened and 0 when not; nullopt passes the request on.
using Handler = std::function<std::optional<int>(const Request&)>;

void setAnswerHook(Handler hook);  // an empty hook removes it
void setBackend(Handler backend);  // an empty backend removes it

// A message box without owner window; the result is IDOK, IDYES ...
int messageBox(std::string_view text, std::string_view caption, UINT type = MB_OK);
// Closes the message boxes still open with that text and caption (a box
// whose question no longer stands), on the thread that shows boxes; answers
// how many it closed (none without a backend that shows boxes).
int closeMessageBox(std::string_view text, std::string_view caption);
// Opens a document with the desktop's viewer; false when it could not.
bool openDocument(const std::string& path);

}  // namespace zx::prompt
