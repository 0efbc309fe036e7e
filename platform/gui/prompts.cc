/*
 * Asks the user things through message boxes, file dialogs, help and the print dialog, and
 * provides the printer surface a job is drawn on. Each of these questions is packed into a Prompt
 * and offered to the answer hook first; only when that gives no answer does Qt or the desktop take
 * over. Both routes end in the same result codes, so callers need not know which one answered. A
 * print job runs in order: startDoc, then startPage and endPage for each page, then endDoc or
 * abortDoc.
 */
#include "platform/gui/prompts.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QUrl>
#include <QFileDialog>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTimer>
#include <mutex>

#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/gui/windowboxes.h"

namespace zx::gui {

namespace {
std::mutex gHookMutex;
AnswerHook gHook;

// Empty when no hook is set or the hook declines; callers then show the real dialog. The hook is
// called on a copy, outside the lock, so it can raise another prompt or replace itself without
// deadlock.
std::optional<Answer> ask(const Prompt& p) {
    AnswerHook h;
    {
        std::lock_guard lk(gHookMutex);
        h = gHook;
    }
    if (!h) return std::nullopt;
    return h(p);
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The message boxes open with that text and caption, closed as if answered
// OK: how many.
int closeMessageBoxes(const std::string& text, const std::string& caption) {
    int closed = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // Text and caption must both match exactly, and hidden boxes are passed over.
        if (!box || !box->isVisible() || box->text() != qs(text) || box->windowTitle() != qs(caption)) continue;
        box->done(QMessageBox::Ok);
        ++closed;
    }
    return closed;
}

// Libraries without the GUI layer ask through zx::prompt; while an
// application object exists, their questions become the dialogs below.
const bool gPromptBackend = [] {
    // Runs during static initialization; the bool exists only to trigger it. The application
    // object is therefore looked up at each request, not here.
    zx::prompt::setBackend([](const zx::prompt::Request& r) -> std::optional<int> {
        // Widgets need a full QApplication; with a plain QCoreApplication or none, the request is
        // left unanswered.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return std::nullopt;
        switch (r.kind) {
        case zx::prompt::Request::Kind::MessageBox: return messageBox(nullptr, r.text, r.caption, r.type);
        case zx::prompt::Request::Kind::CloseMessageBox: return closeMessageBoxes(r.text, r.caption);
        case zx::prompt::Request::Kind::OpenDocument: break;
        }
        return QDesktopServices::openUrl(QUrl::fromLocalFile(qs(r.path))) ? 1 : 0;
    });
    return true;
}();

// "Reports (*.rep)|*.rep|All (*.*)|*.*||" -> "Reports (*.rep);;All (*.*)"
QString qtFilter(std::string_view filter) {
    QStringList parts = qs(filter).split('|');
    QStringList out;
    // Takes name and pattern in pairs. The closing "||" yields an empty name, which ends the list,
    // and a last name without a pattern is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) break;
        QString name = parts[i];
        // Qt reads the patterns from the parentheses, separated by spaces: "Logs|*.log;*.txt"
        // becomes "Logs (*.log *.txt)". A name that already has parentheses is kept and its
        // pattern half is not used.
        if (!name.contains('(')) name += " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
        out << name;
    }
    return out.join(";;");
}
}  // namespace

std::optional<Answer> answerFromHook(const Prompt& p) { return ask(p); }

void setAnswerHook(AnswerHook hook) {
    std::lock_guard lk(gHookMutex);
    gHook = std::move(hook);
}

int messageBox(QWidget* parent, std::string_view text, std::string_view caption, UINT type) {
    return messageBox(parent, text, caption, type, {});
}

// The hook's result is returned as it is, without checking that it fits the buttons in type.
// stands may be empty; otherwise it is called repeatedly while the box is open.
int messageBox(QWidget* parent, std::string_view text, std::string_view caption, UINT type,
               const std::function<bool()>& stands) {
    Prompt p;
    p.kind = Prompt::Kind::MessageBox;
    p.text = std::string(text);
    p.caption = std::string(caption);
    p.type = type;
    if (auto a = ask(p)) return a->result;

    QMessageBox box(parent);
    box.setText(qs(text));
    box.setWindowTitle(qs(caption));
    if (type & zx::prompt::MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // type packs several choices: the second hex digit picks the icon, the lowest the button set,
    // so each is masked out before comparing.
    switch (type & 0xF0) {
    case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
    default: break;
    }
    // Pairs each Qt button with the id callers expect, so Qt's own button values stay inside this
    // function.
    struct B { QMessageBox::StandardButton b; int id; };
    std::vector<B> buttons;
    switch (type & 0xF) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, 1}, {QMessageBox::Cancel, 2}}; break;
    case MB_ABORTRETRYIGNORE: buttons = {{QMessageBox::Abort, 3}, {QMessageBox::Retry, 4}, {QMessageBox::Ignore, 5}}; break;
    case MB_YESNOCANCEL: buttons = {{QMessageBox::Yes, 6}, {QMessageBox::No, 7}, {QMessageBox::Cancel, 2}}; break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, 6}, {QMessageBox::No, 7}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, 4}, {QMessageBox::Cancel, 2}}; break;
    default: buttons = {{QMessageBox::Ok, 1}}; break;
    }
    QMessageBox::StandardButtons set;
    for (auto& b : buttons) set |= b.b;
    box.setStandardButtons(set);
    // A box whose text holds only for a while closes itself once it no
    // longer does, as if dismissed.
    QTimer look;
    if (stands) {
        QObject::connect(&look, &QTimer::timeout, &box, [&] {
            if (stands()) return;
            // Stopped before closing, so no further timeout calls stands or done. The 0 matches no
            // button and ends in the fallback answer below.
            look.stop();
            box.done(0);
        });
        look.start(kStandsLookMs);
    }
    const int r = runDialog(box);
    for (auto& b : buttons)
        if (r == b.b) return b.id;
    // No listed button was chosen. A yes/no box has no Cancel to report, so it answers No (7); the
    // others answer Cancel (2).
    return (type & 0xF) == MB_YESNO ? 7 : 2;
}

// path is both the starting place and the result; it is changed only when true is returned.
bool fileDialog(bool open, QWidget* parent, std::string_view filter, std::string& path, std::string_view caption,
                UINT flags, std::string_view defaultExt) {
    Prompt p;
    p.kind = open ? Prompt::Kind::FileOpen : Prompt::Kind::FileSave;
    p.caption = std::string(caption);
    p.type = flags;
    p.filter = std::string(filter);
    p.path = path;
    if (auto a = ask(p)) {
        if (a->result != 1) return false;
        path = a->path;
        return true;
    }
    // An empty path skips the mapping and names no starting file.
    QFileDialog dialog(parent, qs(caption), qs(path.empty() ? path : zx::mapPath(path)), qtFilter(filter));
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // Without OFN_FILEMUSTEXIST an open dialog also accepts a name that does not exist yet, as
    // saving does.
    dialog.setFileMode(open && (flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!defaultExt.empty()) dialog.setDefaultSuffix(qs(defaultExt));
    // A dialog of the window that keeps its close is one of this program's
    // windows (runDialog), never the desktop's.
    if (windowKeepingItsClose()) dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (runDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    path = dialog.selectedFiles().front().toStdString();
    return true;
}

bool fileOpenDialog(QWidget* parent, std::string_view filter, std::string& path, std::string_view caption) {
    return fileDialog(true, parent, filter, path, caption, OFN_FILEMUSTEXIST);
}

bool fileSaveDialog(QWidget* parent, std::string_view filter, std::string& path, std::string_view caption) {
    return fileDialog(false, parent, filter, path, caption, 0);
}

// context reaches only the hook; the desktop is just given the file to open. An empty or missing
// file answers false without trying.
bool openHelp(QWidget* parent, const std::string& file, UINT context) {
    (void)parent;
    Prompt p;
    p.kind = Prompt::Kind::Help;
    p.path = file;
    p.type = context;
    if (auto a = ask(p)) return a->result == 1;
    if (file.empty() || !QFile::exists(QString::fromStdString(file))) return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file)));
}

// ---- printing ------------------------------------------------------------------------

PrinterDC::PrinterDC(std::unique_ptr<QPrinter> p) : QtDC(p.get(), true), printer_(std::move(p)) {}

// A job left open counts as failed: it is aborted, which also removes a partly written PDF.
PrinterDC::~PrinterDC() {
    if (inDoc_) abortDoc();
}

// Page size, orientation and resolution are fixed here, so the layout does not follow the
// desktop's printer defaults.
std::unique_ptr<PrinterDC> PrinterDC::forPdf(const std::string& path, int dpi) {
    auto p = std::make_unique<QPrinter>(QPrinter::HighResolution);
    p->setOutputFormat(QPrinter::PdfFormat);
    p->setOutputFileName(QString::fromStdString(path));
    p->setResolution(dpi);
    p->setPageSize(QPageSize(QPageSize::A4));
    p->setPageOrientation(QPageLayout::Portrait);
    return std::unique_ptr<PrinterDC>(new PrinterDC(std::move(p)));
}

// Null when no printer has that name; the callers here report it as PDERR_PRINTERNOTFOUND.
std::unique_ptr<PrinterDC> PrinterDC::forPrinter(const std::string& name) {
    QPrinterInfo info = QPrinterInfo::printerInfo(QString::fromStdString(name));
    if (info.isNull()) return nullptr;
    auto p = std::make_unique<QPrinter>(info, QPrinter::HighResolution);
    return std::unique_ptr<PrinterDC>(new PrinterDC(std::move(p)));
}

// Answers -1 when a job is already open, leaving that job untouched, or when the painter cannot
// begin on the printer.
int PrinterDC::startDoc(std::string_view jobName) {
    if (inDoc_) return -1;
    printer_->setDocName(qs(jobName));
    if (printer_->outputFormat() == QPrinter::PdfFormat) printer_->setCreator(qs(jobName));
    jobPainter_ = std::make_unique<QPainter>();
    if (!jobPainter_->begin(printer_.get())) {
        jobPainter_.reset();
        return -1;
    }
    attachPainter(jobPainter_.get());
    inDoc_ = true;
    pages_ = 0;
    return 1;
}

int PrinterDC::startPage() {
    if (!inDoc_) return -1;
    // Beginning the painter already opened the first page, so a three-page job calls newPage
    // twice.
    if (pages_ > 0 && !printer_->newPage()) return -1;
    ++pages_;
    // One painter serves the whole job, so a clip set on the previous page would otherwise carry
    // over.
    resetClip();
    return 1;
}

// Nothing to finish here: the page is closed by the next newPage or by the end of the job.
int PrinterDC::endPage() { return inDoc_ ? 1 : -1; }

int PrinterDC::endDoc() {
    if (!inDoc_) return -1;
    // Detached first, so the base class does not hold on to a painter that is about to be
    // destroyed.
    detachPainter();
    const bool ok = jobPainter_->end();
    jobPainter_.reset();
    inDoc_ = false;
    return ok ? 1 : -1;
}

int PrinterDC::abortDoc() {
    if (!inDoc_) return -1;
    printer_->abort();
    detachPainter();
    jobPainter_->end();
    jobPainter_.reset();
    inDoc_ = false;
    // Deleted last, once the painter has ended and let go of the file.
    if (printer_->outputFormat() == QPrinter::PdfFormat) QFile::remove(printer_->outputFileName());
    return 1;
}

PrintDialogResult printDialog(QWidget* parent, const PrintDialogOptions& options) {
    PrintDialogResult res;
    Prompt p;
    p.kind = Prompt::Kind::Print;
    p.caption = options.caption;
    if (auto a = ask(p)) {
        res.result = a->result;
        res.extendedError = a->extendedError;
        if (a->result != 1) return res;
        // A path in the answer wins over a printer name and prints to PDF.
        res.dc = !a->path.empty() ? PrinterDC::forPdf(a->path) : PrinterDC::forPrinter(a->printer);
        if (!res.dc) {
            // An accepted answer whose printer cannot be found is turned into a cancel with an
            // error, so result 1 always comes with a dc.
            res.result = 2;
            res.extendedError = PDERR_PRINTERNOTFOUND;
        }
        return res;
    }
    // Checked before opening the dialog, so a missing printer is reported as an error and not as a
    // user's cancel.
    if (QPrinterInfo::availablePrinterNames().isEmpty() || QPrinterInfo::defaultPrinter().isNull()) {
        res.result = 2;
        res.extendedError = PDERR_NODEFAULTPRN;
        return res;
    }
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    QPrintDialog dlg(printer.get(), parent);
    dlg.setOption(QAbstractPrintDialog::PrintSelection, options.allowSelection);
    dlg.setOption(QAbstractPrintDialog::PrintPageRange, options.allowPageRange);
    dlg.setOption(QAbstractPrintDialog::PrintToFile, options.allowPrintToFile);
    dlg.setOption(QAbstractPrintDialog::PrintCollateCopies, true);
    if (!options.caption.empty()) dlg.setWindowTitle(QString::fromStdString(options.caption));
    if (runDialog(dlg) != QDialog::Accepted) {
        res.result = 2;
        return res;
    }
    res.result = 1;
    // The dialog wrote the user's choices into this QPrinter, which now passes to the PrinterDC
    // with them.
    res.dc = std::unique_ptr<PrinterDC>(new PrinterDC(std::move(printer)));
    return res;
}

}  // namespace zx::gui
