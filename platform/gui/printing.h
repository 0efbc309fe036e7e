// Printing a view: the print command (through the print dialog), direct
// printing (the program's printer, no dialog) and the print preview, each
// driving the view's four printing steps.
//
// Rules:
//  - The view prepares (OnPreparePrinting), which sets the page range and
//    calls DoPreparePrinting for the printer; when that answers false the
//    job ends there (the view reports why). Then OnBeginPrinting, one
//    OnPrint per page with the page's drawing rectangle, and
//    OnEndPrinting, always, also when the job cannot start.
//  - The program's printer (direct printing and the preview) is the
//    desktop's default printer unless the program chose one (print setup,
//    setProgramPrinter); a PDF file can stand for it.
//  - The preview renders the pages on demand while it is open and ends the
//    job when it is closed. It goes through the preview hook first, so a
//    test (or a program without a person) looks at the pages and closes it.
#pragma once
#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "platform/gui/prompts.h"

namespace zx::gui {

struct PrintInfo {
    int minPage = 1;
    int maxPage = 0xFFFF;
    int curPage = 1;
    bool preview = false;
    bool direct = false;
    // Print dialog flags the view may set (the dialog shows no warnings and
    // no network button; kept for the view's record).
    UINT dialogFlags = 0;
    PrintDialogOptions dialogOptions;
    Rect drawRect;  // the page, device units, for OnPrint
    // Set by DoPreparePrinting.
    std::unique_ptr<PrinterDC> dc;
    DWORD extendedError = 0;  // why DoPreparePrinting failed; 0 when the user cancelled
};

constexpr UINT PD_NOWARNING = 0x80, PD_NONETWORKBUTTON = 0x200000;

class PrintableView {
public:
    virtual ~PrintableView() = default;
    virtual bool OnPreparePrinting(PrintInfo& info) = 0;
    virtual void OnBeginPrinting(DC& dc, PrintInfo& info) { (void)dc, (void)info; }
    virtual void OnPrint(DC& dc, PrintInfo& info) = 0;
    virtual void OnEndPrinting(DC& dc, PrintInfo& info) { (void)dc, (void)info; }
};

// Gets the printer: the print dialog, or the program's printer when
// direct or previewing. False, with info.extendedError, when there is none
// or the dialog was cancelled.
bool DoPreparePrinting(QWidget* parent, PrintInfo& info);

// The program's printer: a printer by name, or a PDF file ("" for both:
// the desktop's default).
void setProgramPrinter(const std::string& printerName, const std::string& pdfPath = {});

// The three print commands.
void FilePrint(PrintableView& view, QWidget* parent, bool direct);
void FilePrintPreview(PrintableView& view, QWidget* parent);

// What the preview hook sees: the page count and a renderer of one page
// (1-based) as an image.
struct PreviewSession {
    int pageCount = 0;
    std::function<QImage(int page)> render;
};
// Answers true when it took the preview (it is then closed); false shows
// the real preview window.
using PreviewHook = std::function<bool(PreviewSession&)>;
void setPreviewHook(PreviewHook hook);

}  // namespace zx::gui
