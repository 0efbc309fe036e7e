/*
 * Builds the options dialog in code from dialog-unit coordinates and moves its values between
 * controls and members. The constructor creates the controls under the ids by which the other
 * methods find them. OnInitDialog fits the visible controls to m_nMasterViewMode and then fills
 * them with UpdateData(false), so the caller has to set the members before the dialog initialises.
 * The file choosers and the close box first read the controls with UpdateData(true) and stop when
 * a value is refused.
 */
#include "velorin/shell/OptionsDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "corekit/MSStrings.h"
#include "platform/gui/ddx.h"
#include "platform/gui/prompts.h"
#include "tunecal/FilePath.h"
#include "velorin/shell/FileDialog.h"
#include "velorin/shell/Resource.h"

using namespace zx::gui;

namespace {

// Dialog units of the template's font to pixels.
int dlux(int x) { return x * 3 / 2; }
// Multiplies before dividing, because 13 / 8 alone would be 1 in integers. The fraction is
// dropped: 13 units give 169 / 8 = 21 pixels.
int dluy(int y) { return y * 13 / 8; }

// Hands the widget back with its own type, so that the constructor can chain calls such as
// setAutoDefault. An id of 0 sets no control id, as for labels and group boxes.
template <class W>
W* place(W* w, int id, int x, int y, int cx, int cy) {
    w->setGeometry(dlux(x), dluy(y), dlux(cx), dluy(cy));
    if (id != 0) setControlId(w, id);
    return w;
}

// The buddy receives the focus when the label's & shortcut is pressed, so the edit field must
// exist before its label is made.
QLabel* label(QWidget* parent, const char* text, QWidget* buddy, int x, int y, int cx) {
    auto* l = place(new QLabel(text, parent), 0, x, y, cx, 10);
    l->setBuddy(buddy);
    return l;
}

}  // namespace

COptionsDlg::COptionsDlg(QWidget* parent) : CDialogPlus(IDD_OPTIONS, parent) {
    RegisterVelorinResources();
    setWindowTitle("Tune Options");
    resize(dlux(280), dluy(182));

    place(new QGroupBox("Tune", this), 0, 7, 4, 266, 104);
    // Qt's default tab order follows the order of creation, so moving these lines changes how the
    // Tab key walks the dialog.
    auto* count = place(new QLineEdit(this), IDC_NUM_TUNE_MASSES, 118, 16, 40, 13);
    label(this, "&Number of tune masses:", count, 14, 18, 102);
    auto* acq = place(new QLineEdit(this), IDC_ACQ_FILENAME, 118, 34, 126, 13);
    label(this, "&Acquisition filename:", acq, 14, 36, 96);
    place(new QPushButton("...", this), IDC_BROWSE_ACQ, 248, 34, 18, 13);
    auto* tune = place(new QLineEdit(this), IDC_TUNE_FILENAME, 118, 52, 126, 13);
    label(this, "&Tune filename:", tune, 14, 54, 96);
    place(new QPushButton("...", this), IDC_BROWSE_TUNE, 248, 52, 18, 13);
    place(new QRadioButton("Engineer", this), IDC_VIEW_ENGINEER, 14, 72, 60, 10);
    place(new QRadioButton("Advanced", this), IDC_VIEW_ADVANCED, 80, 72, 60, 10);
    place(new QRadioButton("Standard", this), IDC_VIEW_STANDARD, 146, 72, 60, 10);
    place(new QCheckBox("&Show advanced parameters", this), IDC_ADVANCED, 14, 90, 200, 10);

    place(new QGroupBox("Display", this), 0, 7, 112, 266, 44);
    place(new QCheckBox("&Automatic intensity ranging", this), IDC_AUTO_RANGING, 14, 124, 200, 10);
    place(new QCheckBox("F&illed traces", this), IDC_FILLED_TRACES, 14, 138, 200, 10);

    auto* ok = place(new QPushButton("OK", this), IDOK, 7, 162, 50, 14);
    ok->setDefault(true);
    // With autoDefault off, Cancel and Help do not take over as default button when they have the
    // focus.
    place(new QPushButton("Cancel", this), IDCANCEL, 62, 162, 50, 14)->setAutoDefault(false);
    place(new QPushButton("&Help", this), IDC_HELP_BUTTON, 223, 162, 50, 14)->setAutoDefault(false);
}

COptionsDlg::~COptionsDlg() = default;

CDialogPlus::tagDPEXTRA COptionsDlg::Decoration() {
    tagDPEXTRA extra;
    extra.flags = DPEXTRA_BANNER;
    extra.bannerFillId = IDB_OPTIONS_BANNER_FILL;
    extra.bannerId = IDB_OPTIONS_BANNER;
    return extra;
}

bool COptionsDlg::OnInitDialog() {
    CDialogPlus::OnInitDialog();
    QWidget* advanced = GetDlgItem(IDC_ADVANCED);
    const bool levels = m_nMasterViewMode <= 1;
    if (m_nMasterViewMode == 0) {
        // The cast is unchecked and holds only because the constructor creates IDC_ADVANCED as a
        // QCheckBox.
        static_cast<QCheckBox*>(advanced)->setText("Disable Calibration");
        advanced->show();
    } else if (m_nMasterViewMode == 1) {
        advanced->hide();
    } else {
        advanced->setEnabled(true);
        advanced->show();
    }
    for (int id : {IDC_VIEW_ENGINEER, IDC_VIEW_ADVANCED, IDC_VIEW_STANDARD}) GetDlgItem(id)->setVisible(levels);
    UpdateData(false);
    RepositionControls();
    return true;
}

bool COptionsDlg::DoDataExchange(bool save) {
    DataExchange dx(this, save);
    dx.integer(IDC_NUM_TUNE_MASSES, m_nNumTuneMasses, 1, kMaxTuneMasses);
    dx.text(IDC_ACQ_FILENAME, m_strAcquisitionFilename, kMaxPathChars);
    // The path check can create a folder, so it runs only when the controls are being read and the
    // fields before it were accepted, not when they are filled.
    if (dx.saving() && dx.ok()) {
        std::string messages;
        if (!CheckFilePath(m_strAcquisitionFilename, messages)) dx.fail(IDC_ACQ_FILENAME, messages);
    }
    dx.text(IDC_TUNE_FILENAME, m_strTuneFilename, kMaxPathChars);
    // The position in the list is the stored value, so the order must match m_nViewChoice: 2
    // selects Standard.
    dx.radio({IDC_VIEW_ENGINEER, IDC_VIEW_ADVANCED, IDC_VIEW_STANDARD}, m_nViewChoice);
    // In mode 0 this flag carries "Disable Calibration", so a caller has to interpret it together
    // with m_nMasterViewMode.
    dx.check(IDC_ADVANCED, m_bAdvanced);
    dx.check(IDC_AUTO_RANGING, m_bAutoRanging);
    dx.check(IDC_FILLED_TRACES, m_bFilledTraces);
    return dx.ok();
}

void COptionsDlg::OnPaint(DC& dc) {
    std::string name;
    CMSStrings::GetInstrumentName(name);
    Font font;
    font.height = 14;
    font.weight = FW_BOLD;
    // Keeps the font that was selected before, to be put back at the end; the second selectFont
    // returns only the bold font from here, so its result is dropped.
    const Font old = dc.selectFont(font);
    const BkMode bk = dc.setBkMode(BkMode::Transparent);
    dc.textOut(10, 10, name + " Tune Options");
    font.weight = FW_NORMAL;
    dc.selectFont(font);
    dc.textOut(30, 30, "Configure the tune and display parameters.");
    dc.setBkMode(bk);
    dc.selectFont(old);
}

void COptionsDlg::OnCommand(int id) {
    switch (id) {
    case IDC_BROWSE_ACQ:
        // Takes in what the user has typed, since UpdateData(false) below rewrites the controls
        // from the members. A refused value in another field, such as 0 tune masses, therefore
        // also keeps the chooser from opening. The members change here even if the dialog is
        // cancelled later.
        if (!UpdateData(true)) return;
        if (ShowFileDialog(m_strAcquisitionFilename, true, "raw", "", OFN_HIDEREADONLY, "Raw Files (*.raw)|*.raw||",
                           this, m_strAcquisitionFilename, "Select Tune Raw File Name"))
            UpdateData(false);
        break;
    case IDC_BROWSE_TUNE:
        if (!UpdateData(true)) return;
        // OFN_FILEMUSTEXIST limits this choice to existing files, while the acquisition chooser
        // also accepts a new name.
        if (ShowFileDialog(m_strTuneFilename, true, "tune", "", OFN_FILEMUSTEXIST | OFN_HIDEREADONLY,
                           "Tune Files (*.tune)|*.tune||", this, m_strTuneFilename, "Select Tune Parameter File Name"))
            UpdateData(false);
        break;
    case IDC_HELP_BUTTON:
        ShowTuneHelp(this, 1, kHelpContext);
        break;
    default:
        break;
    }
}

void COptionsDlg::OnClose() {
    if (!UpdateData(true)) return;
    CDialogPlus::OnClose();
}
