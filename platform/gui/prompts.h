// Questions to the user: message boxes, file dialogs, the print dialog and
// popup menus (menu.h).
// Each goes through the answer hook first, so a test (or a program run
// without a person) answers it; without a hook, or when the hook passes,
// the real dialog is shown.
#pragma once
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/gui/qtdc.h"

class QPrinter;

namespace zx::gui {

class Menu;

// Message box types (buttons | icon) and results (IDOK ... in window.h).
constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3,
               MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40;

// Extended errors of the print dialog.
constexpr DWORD PDERR_NODEFAULTPRN = 0x1008;
constexpr DWORD PDERR_PRINTERNOTFOUND = 0x100B;
constexpr DWORD CDERR_GENERALCODES = 0xFFFF;

// File dialog flags (the system's).
constexpr UINT OFN_HIDEREADONLY = 0x4, OFN_FILEMUSTEXIST = 0x1000;

struct Prompt {
    enum class Kind { MessageBox, FileOpen, FileSave, Print, Help, PopupMenu };
    Kind kind = Kind::MessageBox;
    std::string text;     // message box text
    std::string caption;  // message box or dialog caption
    UINT type = 0;        // message box type; file dialogs: their flags; help: the help context
    std::string filter;   // file dialogs: "Reports (*.zorvexreport)|*.zorvexreport||"
    std::string path;     // file dialogs: the initial path; help: the help file
    const Menu* menu = nullptr;  // popup menu: the menu as it is shown
    Point point;                 // popup menu: where (screen coordinates)
};

struct Answer {
    int result = 1;            // IDOK, IDCANCEL, IDYES ...; popup menu: the chosen command, 0 none
    std::string path;          // file dialogs: the chosen path; print: a PDF file to print to
    std::string printer;       // print: the printer by name (when path is empty)
    DWORD extendedError = 0;   // print: the dialog's extended error after a cancel

    static Answer with(int result, std::string path = {}, DWORD extendedError = 0) {
        Answer a;
        a.result = result;
        a.path = std::move(path);
        a.extendedError = extendedError;
        return a;
    }
};

// The hook answers a prompt, or passes (nullopt) to show the real dialog.
using AnswerHook = std::function<std::optional<Answer>(const Prompt&)>;
void setAnswerHook(AnswerHook hook);  // an empty hook removes it
// The hook's answer alone, for questions whose real dialog lives in another
// part of this layer (popup menus); nothing without a hook or when it passes.
std::optional<Answer> answerFromHook(const Prompt& p);

// Every box and dialog below that is shown runs as windowboxes.h says
// (runDialog).
int messageBox(QWidget* parent, std::string_view text, std::string_view caption, UINT type = MB_OK);
// A box whose text holds only while stands() does: asked every
// kStandsLookMs while the box is up, it closes itself once stands() is
// false, answered as dismissed (Cancel; No for a Yes/No question).
constexpr int kStandsLookMs = 250;
int messageBox(QWidget* parent, std::string_view text, std::string_view caption, UINT type,
               const std::function<bool()>& stands);

// File dialogs: true with path set when the user chose a file. The filter
// is the system's "Name (*.ext)|*.ext|...||" form.
bool fileOpenDialog(QWidget* parent, std::string_view filter, std::string& path, std::string_view caption = {});
bool fileSaveDialog(QWidget* parent, std::string_view filter, std::string& path, std::string_view caption = {});
// Either dialog with the system's flags: an open dialog without
// OFN_FILEMUSTEXIST accepts a name that does not exist yet; a chosen name
// without an extension gets defaultExt (when given). The open and save
// dialogs above are this with OFN_FILEMUSTEXIST (open) and no flags (save).
bool fileDialog(bool open, QWidget* parent, std::string_view filter, std::string& path, std::string_view caption,
                UINT flags, std::string_view defaultExt = {});

// Opens a help file at a help context (the desktop's viewer for the file);
// false when it cannot be shown.
bool openHelp(QWidget* parent, const std::string& file, UINT context);

class PrinterDC;

struct PrintDialogOptions {
    bool allowSelection = false;
    bool allowPageRange = false;
    bool allowPrintToFile = false;
    std::string caption;
};

struct PrintDialogResult {
    int result = 2;           // IDOK or IDCANCEL
    DWORD extendedError = 0;  // why it was cancelled; 0: the user cancelled
    std::unique_ptr<PrinterDC> dc;
};

PrintDialogResult printDialog(QWidget* parent, const PrintDialogOptions& options);

// A printer as a drawing context, with the print job's steps. Results are
// positive on success and at most 0 on failure.
class PrinterDC : public QtDC {
public:
    ~PrinterDC() override;
    QPrinter* printer() const { return printer_.get(); }
    int startDoc(std::string_view jobName);
    int startPage();
    int endPage();
    int endDoc();
    int abortDoc();

    // A context that prints to a PDF file, or to the printer of that name.
    static std::unique_ptr<PrinterDC> forPdf(const std::string& path, int dpi = 300);
    static std::unique_ptr<PrinterDC> forPrinter(const std::string& name);

private:
    friend PrintDialogResult printDialog(QWidget*, const PrintDialogOptions&);
    explicit PrinterDC(std::unique_ptr<QPrinter> p);
    std::unique_ptr<QPrinter> printer_;
    std::unique_ptr<QPainter> jobPainter_;
    int pages_ = 0;
    bool inDoc_ = false;
};



}  // namespace zx::gui
