// The axis control's configuration panel (display raw file, tune file and
// end-of-run option), its file dialogs, the raw file chosen by the
// alternative host data system, and the scan tip's placing.
#include <QCheckBox>
#include <QLineEdit>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/gui/prompts.h"
#include "widgetry/axisctrl/AxisCtrl.h"
#include "widgetry/axisctrl/TipDlg.h"
#include "widgetry/module/Strings.h"
#include "widgetry/ui/CellEditors.h"

namespace widgetry {

using namespace zx::gui;

namespace {

// Builds the panel's edits, check boxes and tip windows and keeps them in step with the control's
// members, which hold the real state: the widgets are filled from the members, and their signals
// write user input back. Fills made through fillEdit raise a flag, so that a refill is stored but
// not reported to the host as a change. A newly chosen raw file replaces the loaded scans and is
// read through DisplayRawFile before the change is fired.
constexpr size_t kMaxPath = 240;

// The last tune file chosen in a dialog during this process's life.
std::string& lastTunePath() {
    // Built on the first call and shared by all axis controls in the process; it starts out empty.
    static std::string path;
    return path;
}

// Keeps the trailing separator so that a pattern can be appended directly: "D:/t/a.tune" gives
// "D:/t/", and a bare "a.tune" gives an empty string.
std::string dirOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

// The raw-file edit spans x 180 to 430, so this 16 by 16 square starts 5 pixels to its right, at
// the same top of 28. OnDraw paints the image here and the mouse handlers test the same rectangle.
Rect CAxisCtrlCtrl::RawBrowseRect() {
    return Rect{435, 28, 451, 44};
}

Rect CAxisCtrlCtrl::TuneBrowseRect() {
    return Rect{435, 101, 451, 117};
}

// The window must be a CWnd, since the cast is unchecked. The edits and check boxes are its
// children and go with it; they start hidden until ShowConfigControls shows them.
void CAxisCtrlCtrl::createPanel(QWidget* wnd) {
    auto* parent = static_cast<CWnd*>(wnd);
    QFont font("Verdana");
    font.setPixelSize(12);
    auto edit = [&](int id, const QRect& r) {
        auto* e = new CCustomEdit(parent);
        setControlId(e, id);
        e->setGeometry(r);
        e->setMaxLength(int(kMaxPath));
        e->setFrame(true);
        e->setFont(font);
        e->hide();
        return e;
    };
    rawEdit_ = edit(IDC_RAWFILE, QRect(180, 28, 250, 17));
    tuneEdit_ = edit(IDC_TUNEFILE, QRect(180, 101, 250, 17));
    auto check = [&](int id, const QString& caption, const QRect& r) {
        auto* c = new QCheckBox(caption, wnd);
        setControlId(c, id);
        c->setGeometry(r);
        c->hide();
        return c;
    };
    // At 13 by 13 pixels there is room for the box alone, not for its caption; the wording the
    // user sees is painted by OnDraw at x 45.
    defaultTuneCheck_ = check(IDC_DEFAULTTUNE, "Default tune file", QRect(180, 83, 13, 13));
    // OnDraw chooses between strings 20 and 19 by the same test, so both places must change
    // together.
    const std::string_view label = LoadString(CMSStrings::GetInstrumentId() == 1 ? 20 : 19);
    stopAfterCheck_ = check(IDC_STOPAFTER, QString::fromUtf8(label.data(), qsizetype(label.size())),
                            QRect(180, 156, 13, 13));

    // Filled before the signals are connected, so this first text runs no handler.
    fillEdit(rawEdit_, displayFile_);
    QObject::connect(rawEdit_, &QLineEdit::textChanged, wnd, [this] { OnRawFileEditChanged(); });
    QObject::connect(tuneEdit_, &QLineEdit::textChanged, wnd, [this] { OnTuneFileEditChanged(); });
    // QCheckBox emits clicked for user action but not for setChecked, so ShowConfigControls can
    // set the boxes without coming back here. The edits' textChanged does fire on setText, which
    // is why they need the filling flag.
    QObject::connect(defaultTuneCheck_, &QCheckBox::clicked, wnd, [this] { OnDefaultTuneClicked(); });
    QObject::connect(stopAfterCheck_, &QCheckBox::clicked, wnd, [this] { OnStopAfterClicked(); });

    // In the alternative-host mode that host supplies the raw file.
    alternativeHost_ = CMSStrings::GetGraphion();
    if (alternativeHost_) rawEdit_->setEnabled(false);

    scanTip_ = new CScanTipDlg;
    scanTip_->Create(CScanTipDlg::IDD, wnd);
    scanTip_->setObjectName("ScanTip");
    scanTip_->MoveTo(5, kStripHeight + 5);
    spectrumTip_ = new CSpectrumTipDlg;
    spectrumTip_->Create(CSpectrumTipDlg::IDD, wnd);
    spectrumTip_->setObjectName("SpectrumTip");
    spectrumTip_->MoveTo(5, kStripHeight + 5);
}

// setText emits textChanged before it returns, so the flag is up exactly while the handler runs.
// Does nothing before the edits exist.
void CAxisCtrlCtrl::fillEdit(QLineEdit* edit, const std::string& text) {
    if (!edit) return;
    filling_ = true;
    edit->setText(QString::fromStdString(text));
    filling_ = false;
}

// Which of the panel's controls take input: none in context-help mode;
// the raw-file edit not while the alternative host supplies the file; the
// tune-file edit only while a selected tune file is used.
void CAxisCtrlCtrl::enablePanel() {
    // The four controls are created together, so this one pointer stands for them all.
    if (!rawEdit_) return;
    rawEdit_->setEnabled(!contextHelp_ && !alternativeHost_);
    tuneEdit_->setEnabled(!contextHelp_ && !useDefaultTuneFile_);
    defaultTuneCheck_->setEnabled(!contextHelp_);
    stopAfterCheck_->setEnabled(!contextHelp_);
    // The browse images are painted from these same flags, not drawn by widgets, so they need a
    // repaint.
    InvalidateControl();
}

// Switches between the panel and the plot. It answers S_OK whether or not the raw file could be
// read.
HRESULT CAxisCtrlCtrl::ShowConfigControls(LONG show) {
    fillEdit(tuneEdit_, tuneFile_);
    configShown_ = show != 0;
    if (rawEdit_) {
        for (QWidget* w : {static_cast<QWidget*>(rawEdit_), static_cast<QWidget*>(tuneEdit_),
                           static_cast<QWidget*>(defaultTuneCheck_), static_cast<QWidget*>(stopAfterCheck_)})
            w->setVisible(configShown_);
        defaultTuneCheck_->setChecked(useDefaultTuneFile_);
        stopAfterCheck_->setChecked(stopAfterInstr_);
        enablePanel();
    }
    // Leaving the panel is when an edited raw file name takes effect: typing only drops the old
    // scans, and the file is read here, with an empty range for the whole mass range.
    if (!configShown_) {
        LONG r = 0;
        zx::com::Bstr f{std::string_view(displayFile_)}, empty{std::string_view()};
        DisplayRawFile(f.get(), empty.get(), &r);
    }
    InvalidateControl();
    if (configShown_ && rawEdit_) rawEdit_->setFocus();
    return S_OK;
}

// The comparison stops the echo from browseRawFile, which stores the path before it sets the edit;
// otherwise the scans just read would be dropped again.
void CAxisCtrlCtrl::OnRawFileEditChanged() {
    const std::string text = rawEdit_->text().toStdString();
    if (text == displayFile_) return;
    displayFile_ = text;
    dropLoadedScans();
    if (!filling_) fireConfigChanged();
}

void CAxisCtrlCtrl::OnTuneFileEditChanged() {
    tuneFile_ = tuneEdit_->text().toStdString();
    if (!filling_) fireConfigChanged();
}

// The selected path is kept while the default is in use and returns to the edit when the box is
// cleared. fillEdit is silent, so one click fires one event.
void CAxisCtrlCtrl::OnDefaultTuneClicked() {
    useDefaultTuneFile_ = defaultTuneCheck_->isChecked();
    if (!useDefaultTuneFile_) fillEdit(tuneEdit_, tuneFile_);
    enablePanel();
    fireConfigChanged();
}

void CAxisCtrlCtrl::OnStopAfterClicked() {
    stopAfterInstr_ = stopAfterCheck_->isChecked();
    fireConfigChanged();
}

// A cancelled dialog or the same path chosen again ends without an event, whereas a successful
// call to the host data system counts as a change even if it names the same file.
void CAxisCtrlCtrl::browseRawFile() {
    bool changed = false;
    if (alternativeHost_) {
        changed = rawFileFromHost();
    } else {
        std::string path = "*.raw";
        if (!fileOpenDialog(Window(), "Vantoram Rawfile (*.raw)|*.raw||", path)) return;
        path = path.substr(0, kMaxPath);
        if (path != displayFile_) {
            displayFile_ = path;
            dropLoadedScans();
            changed = true;
        }
    }
    if (!changed) return;
    // Must come before the range is copied below, because DisplayRawFile is what sets rtFirst_ and
    // rtLast_ from the scans.
    LONG r = 0;
    zx::com::Bstr f{std::string_view(displayFile_)}, empty{std::string_view()};
    DisplayRawFile(f.get(), empty.get(), &r);
    // The host reads the new time range; the plot keeps its scale.
    xStart_ = rtFirst_;
    xEnd_ = rtLast_;
    if (rawEdit_) rawEdit_->setText(QString::fromStdString(displayFile_));
    fireConfigChanged();
}

void CAxisCtrlCtrl::browseTuneFile() {
    std::string path = dirOf(lastTunePath()) + "*.tune";
    if (!fileOpenDialog(Window(), "Tunefile (*.tune)|*.tune||", path)) return;
    tuneFile_ = path.substr(0, kMaxPath);
    lastTunePath() = tuneFile_;
    // Shown in the edit, whose change reports the new configuration.
    if (tuneEdit_) tuneEdit_->setText(QString::fromStdString(tuneFile_));
    SetModifiedFlag();
}

// The alternative host data system answers the raw file: its automation
// object (ProgID in "GraphionProgID") is asked by DISPID 1. Answers true
// when the host's method was called.
bool CAxisCtrlCtrl::rawFileFromHost() {
    std::string key, progId;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey reg;
    // A missing key or value leaves progId empty, which is then treated like a class that is not
    // registered and ends in the same message.
    if (reg.Open(HKEY_LOCAL_MACHINE, key, false) == ERROR_SUCCESS) reg.Read("GraphionProgID", progId);
    zx::com::ComPtr<IDispatch> host;
    const HRESULT created =
        progId.empty() ? REGDB_E_CLASSNOTREG
                       : zx::com::createInstance(progId, nullptr, CLSCTX_ALL, IDispatch::iid, host.putVoid());
    if (FAILED(created) || !host) {
        messageBox(Window(), "Unable to create the object \"" + progId + "\".", "", MB_OK | MB_ICONERROR);
        return false;
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    zx::com::Variant result;
    EXCEPINFO excep{};
    const HRESULT hr = host->Invoke(1, IUnknown::iid, 0, DISPATCH_METHOD, &none, &result, &excep, nullptr);
    if (hr == DISP_E_EXCEPTION) {
        // Both strings are copied before ClearExcepInfo frees them. Source "Host" and description
        // "Busy" show as "Host - Busy".
        const std::string source = zx::com::bstrToUtf8(excep.bstrSource);
        std::string text = zx::com::bstrToUtf8(excep.bstrDescription);
        if (text.empty()) text = "unknown error";
        if (!source.empty()) text = source + " - " + text;
        ClearExcepInfo(&excep);
        messageBox(Window(), text, "", MB_OK);
        return false;
    }
    ClearExcepInfo(&excep);
    if (FAILED(hr)) {
        messageBox(Window(), "The host data system could not supply a raw file.", "", MB_OK | MB_ICONERROR);
        return false;
    }
    std::string path;
    // An answer that is not a string leaves the path empty, and the empty path then becomes the
    // display file.
    if (result.vt == VT_BSTR) path = zx::com::bstrToUtf8(result.bstrVal);
    if (path != displayFile_) {
        displayFile_ = path;
        dropLoadedScans();
    }
    return true;
}

// Moves both tips together; before the window exists it does nothing and still answers S_OK.
HRESULT CAxisCtrlCtrl::PositionPreviewToolTip(int16_t x, int16_t y) {
    if (!scanTip_) return S_OK;
    scanTip_->MoveTo(x, y);
    if (spectrumTip_) spectrumTip_->MoveTo(x, y);
    return S_OK;
}

// The texts are set before the tip is shown, so it does not appear with the values of the previous
// item.
void CAxisCtrlCtrl::showScanTip(const std::string& title, const std::string& name, double start, double end) {
    if (!scanTip_) return;
    scanTip_->SetTitle(title);
    scanTip_->SetScanName(name);
    scanTip_->SetStartTime(start, 2);
    scanTip_->SetEndTime(end, 2);
    scanTip_->show();
    scanTip_->raise();
}

}  // namespace widgetry
