/*
 * Drives a view through its printing steps, onto a printer job or into a preview. Both commands
 * build one PrintInfo, let the view prepare it, and pass the same object to each later step, so
 * page range, current page and printer travel together. The chosen printer and the preview hook
 * are shared by the whole process and copied out under one mutex before use.
 */
#include "platform/gui/printing.h"

#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <algorithm>
#include <mutex>

#include "platform/gui/app.h"
#include "platform/gui/window.h"
#include "platform/gui/windowboxes.h"

namespace zx::gui {

namespace {
std::mutex gMutex;
std::string gPrinterName, gPrinterPdf;
PreviewHook gPreviewHook;

// The preview shows pages at screen resolution.
constexpr int kPreviewDpi = 96;

// A PDF path wins over a printer name, and the desktop's default is looked up only when both are
// empty. error is written only when null is returned.
std::unique_ptr<PrinterDC> programPrinter(DWORD& error) {
    std::string name, pdf;
    {
        std::lock_guard lk(gMutex);
        name = gPrinterName;
        pdf = gPrinterPdf;
    }
    if (!pdf.empty()) return PrinterDC::forPdf(pdf);
    if (name.empty()) {
        const QPrinterInfo def = QPrinterInfo::defaultPrinter();
        if (def.isNull()) {
            error = PDERR_NODEFAULTPRN;
            return nullptr;
        }
        name = def.printerName().toStdString();
    }
    auto dc = PrinterDC::forPrinter(name);
    if (!dc) error = PDERR_PRINTERNOTFOUND;
    return dc;
}

// The view prepared and got a printer; a view that prepared without one
// ends its printing here (there is nothing to print on).
bool Prepared(PrintableView& view, PrintInfo& info) {
    if (!view.OnPreparePrinting(info)) return false;
    if (info.dc) return true;
    // OnEndPrinting takes a DC by reference, so a one-pixel memory surface serves where there is
    // no printer.
    auto mem = QtDC::memory(1, 1);
    view.OnEndPrinting(*mem, info);
    return false;
}

// Both ends count: pages 2 to 5 give 4. A range with maxPage below minPage gives 0, so nothing is
// printed.
int pageCount(const PrintInfo& info) {
    return std::clamp(info.maxPage - info.minPage + 1, 0, 0xFFFF);
}
}  // namespace

// Replaces both settings, so a call with only a printer name also drops an earlier PDF path.
void setProgramPrinter(const std::string& printerName, const std::string& pdfPath) {
    std::lock_guard lk(gMutex);
    gPrinterName = printerName;
    gPrinterPdf = pdfPath;
}

void setPreviewHook(PreviewHook hook) {
    std::lock_guard lk(gMutex);
    gPreviewHook = std::move(hook);
}

bool DoPreparePrinting(QWidget* parent, PrintInfo& info) {
    info.dc.reset();
    info.extendedError = 0;
    if (info.direct || info.preview) {
        info.dc = programPrinter(info.extendedError);
        return info.dc != nullptr;
    }
    PrintDialogResult r = printDialog(parent, info.dialogOptions);
    if (r.result != IDOK || !r.dc) {
        info.extendedError = r.extendedError;
        return false;
    }
    info.dc = std::move(r.dc);
    return true;
}

void FilePrint(PrintableView& view, QWidget* parent, bool direct) {
    (void)parent;
    PrintInfo info;
    info.direct = direct;
    if (!Prepared(view, info)) return;
    PrinterDC& dc = *info.dc;
    if (dc.startDoc(applicationTitle()) > 0) {
        view.OnBeginPrinting(dc, info);
        // Worked out after OnBeginPrinting, so the view can still change the range there. Pages 3
        // to 5 give last = 5; an empty range gives minPage - 1 and the loop does not run.
        const int last = info.minPage + pageCount(info) - 1;
        for (int page = info.minPage; page <= last; ++page) {
            info.curPage = page;
            if (dc.startPage() <= 0) break;
            info.drawRect = Rect{0, 0, dc.deviceCaps(DeviceCap::HorzRes), dc.deviceCaps(DeviceCap::VertRes)};
            view.OnPrint(dc, info);
            if (dc.endPage() <= 0) break;
        }
        dc.endDoc();
    }
    view.OnEndPrinting(dc, info);
}

void FilePrintPreview(PrintableView& view, QWidget* parent) {
    PrintInfo info;
    info.preview = true;
    if (!Prepared(view, info)) return;
    PrinterDC& pdc = *info.dc;
    view.OnBeginPrinting(pdc, info);

    const int dpiX = std::max(1, pdc.deviceCaps(DeviceCap::LogPixelsX));
    const int dpiY = std::max(1, pdc.deviceCaps(DeviceCap::LogPixelsY));
    // Scales device pixels to preview pixels: 4800 across at 600 dpi become 4800 * 96 / 600 = 768.
    const int w = pdc.deviceCaps(DeviceCap::HorzRes) * kPreviewDpi / dpiX;
    const int h = pdc.deviceCaps(DeviceCap::VertRes) * kPreviewDpi / dpiY;

    PreviewSession session;
    session.pageCount = pageCount(info);
    // Page 2 of a range starting at 3 is drawn as curPage 4. The lambda refers to locals of this
    // function, so a hook must not keep it after the preview ends.
    session.render = [&](int page) -> QImage {
        if (page < 1 || page > session.pageCount) return QImage();
        auto mem = QtDC::memory(w, h, kPreviewDpi, kPreviewDpi);
        if (!mem) return QImage();
        info.curPage = info.minPage + page - 1;
        info.drawRect = Rect{0, 0, w, h};
        view.OnPrint(*mem, info);
        return mem->image()->copy();
    };

    PreviewHook hook;
    {
        // Copied so the hook runs without the lock and may itself call setPreviewHook.
        std::lock_guard lk(gMutex);
        hook = gPreviewHook;
    }
    if (!hook || !hook(session)) {
        QPrintPreviewDialog dlg(pdc.printer(), parent);
        // Qt can ask for painting again, for instance after a layout change, so OnPrint may see
        // the whole range more than once.
        QObject::connect(&dlg, &QPrintPreviewDialog::paintRequested, &dlg, [&](QPrinter* printer) {
            QPainter painter(printer);
            QtDC dc(&painter, nullptr, Rect{0, 0, printer->width(), printer->height()});
            for (int page = 1; page <= session.pageCount; ++page) {
                if (page > 1) printer->newPage();
                info.curPage = info.minPage + page - 1;
                info.drawRect = Rect{0, 0, printer->width(), printer->height()};
                view.OnPrint(dc, info);
            }
        });
        runDialog(dlg);
    }
    view.OnEndPrinting(pdc, info);
}

}  // namespace zx::gui
