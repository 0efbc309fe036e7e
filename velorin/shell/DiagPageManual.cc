/*
 * Collects the input for two manual jobs, a mass-scale calibration and an ion abundance check, and
 * keeps it in the registry. A shared base builds the raw file and time range rows and exchanges
 * their values, and each page adds its own choice. On activation values go from the registry to
 * the members and then to the controls; Next takes them the opposite way and only then moves the
 * sheet on. Pages are changed through the sheet's ShowPage, so the Next and Back handlers
 * themselves return kStay.
 */
#include "velorin/shell/DiagPageManual.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/cnum.h"
#include "platform/gui/ddx.h"
#include "platform/gui/prompts.h"
#include "velorin/shell/FileDialog.h"
#include "velorin/shell/DiagnosticsSheet.h"

using namespace zx::gui;

namespace {

const char* const kManualTitle = "Manual Mass Scale Calibration";
const char* const kManualSubTitle = "Manual Mass Scale calibration optimization.";

}  // namespace

// ---- shared ------------------------------------------------------------------------------

CDiagPageManualBase::CDiagPageManualBase(int dialogId) : PropertyPage(dialogId) {}

// Controls are found again by their ids, in the data exchange and in OnCommand, so the ids passed
// here must match the ones used there.
QLineEdit* CDiagPageManualBase::addFileRow(QGridLayout* grid, int row, const char* label, int editId,
                                           int browseId) {
    grid->addWidget(new QLabel(label, this), row, 0);
    auto* edit = new QLineEdit(this);
    edit->setMinimumWidth(300);
    setControlId(edit, editId);
    grid->addWidget(edit, row, 1);
    auto* browse = new QPushButton("...", this);
    browse->setMaximumWidth(32);
    setControlId(browse, browseId);
    grid->addWidget(browse, row, 2);
    return edit;
}

// Takes three grid rows starting at row. The calibration page passes 1 and fills rows 1 to 3 below
// its reference file; the ion check passes 0 and fills rows 0 to 2, which leaves row 3 for its
// buttons.
void CDiagPageManualBase::addRawAndTimes(QGridLayout* grid, int row) {
    addFileRow(grid, row, "Raw file:", IDC_RAW, IDC_RAW_BROWSE);
    m_pSpecify = new QCheckBox("&Choose scans within specified time range (Mins):", this);
    setControlId(m_pSpecify, IDC_SPECIFY_RT);
    grid->addWidget(m_pSpecify, row + 1, 0, 1, 3);
    QObject::connect(m_pSpecify, &QCheckBox::toggled, this, [this] { OnSpecifyRT(); });
    auto* times = new QHBoxLayout;
    auto time = [&](const char* label, int id) {
        times->addWidget(new QLabel(label, this));
        auto* e = new QLineEdit(this);
        e->setMaximumWidth(80);
        setControlId(e, id);
        times->addWidget(e);
    };
    time("Start:", IDC_START);
    time("End:", IDC_END);
    times->addStretch(1);
    grid->addLayout(times, row + 2, 0, 1, 3);
}

void CDiagPageManualBase::enableTimes() {
    // A page without the time rows has no check box; it counts as not ticked.
    const bool on = m_pSpecify && m_pSpecify->isChecked();
    if (QWidget* w = GetDlgItem(IDC_START)) w->setEnabled(on);
    if (QWidget* w = GetDlgItem(IDC_END)) w->setEnabled(on);
}

// Used in both directions: dx either reads the controls into the members or writes the members
// out. Each time is held to the range 0 to kMaxTime.
void CDiagPageManualBase::exchangeShared(DataExchange& dx) {
    dx.text(IDC_RAW, m_strRawFile, kMaxName);
    dx.real(IDC_END, m_dRTEnd, 0, kMaxTime);
    dx.real(IDC_START, m_dRTStart, 0, kMaxTime);
    // Writing the box would otherwise emit toggled and run OnSpecifyRT in the middle of the
    // exchange. The signal also stays away when the tick does not change, so the times are enabled
    // explicitly below.
    QSignalBlocker quiet(m_pSpecify);
    dx.check(IDC_SPECIFY_RT, m_bSpecifyRT);
    // Written to the controls: the times are open exactly when the box is
    // ticked.
    if (!dx.saving()) enableTimes();
}

void CDiagPageManualBase::OnSpecifyRT() { enableTimes(); }

bool CDiagPageManualBase::chooseFile(std::string& path, const char* ext, const char* filter, const char* title) {
    // The dialog runs a loop of its own: the sheet stays as it is meanwhile.
    PropertySheet::WaitScope busy(GetSheet());
    return ShowFileDialog(path, true, ext, "", OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, filter, this, path, title);
}

// Does nothing when the page is not in a CDiagnosticsSheet.
void CDiagPageManualBase::showPage(int index) {
    if (auto* s = dynamic_cast<CDiagnosticsSheet*>(GetSheet())) s->ShowPage(index);
}

// Goes to the sheet's first page, not to the one before. ShowPage has already moved the sheet, and
// kStay keeps it from taking a step of its own as well.
LRESULT CDiagPageManualBase::OnWizardBack() {
    showPage(0);
    return kStay;
}

// Hides the wizard without reading the controls or writing the registry, so text typed since the
// last Next is not saved.
void CDiagPageManualBase::OnCancel() {
    if (auto* s = dynamic_cast<CDiagnosticsSheet*>(GetSheet())) s->GetFrame()->ShowDiagnostics(false);
}

// Both pages store under this one key and stay apart by value name: the calibration uses RawFile
// where the ion check uses IonRawFile. A new value needs a name that neither page has taken.
std::string CDiagPageManualBase::calibrationKey() const {
    std::string key;
    CMSStrings::GetRegistryKey(key);
    return key + "\\Calibration";
}

// ---- manual mass-scale calibration ---------------------------------------------------------

CDiagPageManCali::CDiagPageManCali() : CDiagPageManualBase(IDD) {
    SetMode(2, kManualTitle, kManualSubTitle);
    auto* grid = new QGridLayout(this);
    addFileRow(grid, 0, "Reference file:", IDC_REFERENCE, IDC_REFERENCE_BROWSE);
    addRawAndTimes(grid, 1);
    grid->setRowStretch(4, 1);
}

void CDiagPageManCali::SetMode(short mode, const std::string& title, const std::string& subtitle) {
    m_nMode = mode;
    SetHeaderTitle(title);
    SetHeaderSubTitle(subtitle);
}

bool CDiagPageManCali::DoDataExchange(bool save) {
    DataExchange dx(this, save);
    exchangeShared(dx);
    dx.text(IDC_REFERENCE, m_strReferenceFile, kMaxName);
    // One exchange object covers the shared fields and the reference file, so a bad value in
    // either part makes the whole exchange fail.
    return dx.ok();
}

bool CDiagPageManCali::OnSetActive() {
    if (PropertySheet* s = GetSheet()) s->SetWizardButtons(PSWIZB_NEXT);
    CRegistryKey key;
    // When the key cannot be opened, the members keep what they held, either their first values or
    // those of the last visit.
    if (key.Open(HKEY_LOCAL_MACHINE, calibrationKey(), true) == ERROR_SUCCESS) {
        key.Read("ReferenceFileManual", m_strReferenceFile);
        key.Read("RawFile", m_strRawFile);
        key.Read("SpecifyRT", m_bSpecifyRT);
        key.Read("RTStart", m_dRTStart);
        key.Read("RTEnd", m_dRTEnd);
    }
    // Stands outside the test of the key, so the controls are filled from the members even without
    // stored values.
    UpdateData(false);
    return true;
}

void CDiagPageManCali::OnCommand(int id) {
    if (id == IDC_RAW_BROWSE) {
        // A file that was chosen goes into the member first, and the exchange then shows it. After
        // a cancelled dialog the controls are left untouched.
        if (chooseFile(m_strRawFile, "raw", "Raw Files (*.raw)|*.raw||", "Select Raw File for Calibration"))
            UpdateData(false);
    } else if (id == IDC_REFERENCE_BROWSE) {
        if (chooseFile(m_strReferenceFile, "ref", "Reference Files (*.ref)|*.ref||",
                       "Select Reference File for Calibration"))
            UpdateData(false);
    }
}

LRESULT CDiagPageManCali::OnWizardNext() {
    // A value that fails its check keeps the operator on this page, with nothing written to the
    // registry.
    if (!UpdateData(true)) return kStay;
    CMSStrings::GetInstallPath(m_strInstallPath);
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, calibrationKey(), true) == ERROR_SUCCESS) {
        key.Write("ReferenceFileManual", m_strReferenceFile);
        key.Write("RawFile", m_strRawFile);
        key.Write("SpecifyRT", m_bSpecifyRT);
        key.Write("RTStart", m_dRTStart);
        key.Write("RTEnd", m_dRTEnd);
        // The values are written and the key is closed before the sheet moves, so the page shown
        // next can already find them there.
        key.Close();
    }
    showPage(5);
    return kStay;
}

// ---- manual ion abundance check ----------------------------------------------------------------

CDiagPageManCheck::CDiagPageManCheck() : CDiagPageManualBase(IDD) {
    SetHeaderTitle("Manual Ion Abundance Check");
    SetHeaderSubTitle("Ion Abundance Check using a previously acquired data file and a manual\nreference file");
    auto* grid = new QGridLayout(this);
    addRawAndTimes(grid, 0);
    auto* ions = new QHBoxLayout;
    // The order matters: a button's place here is its index in m_pIons and its id in the group,
    // and it must match the id list in DoDataExchange. FC43 is 0, FC70 is 1, BFB is 2 and DFTPP is
    // 3, so a stored 2 ticks BFB.
    const std::pair<int, const char*> buttons[] = {
        {IDC_FC43, "FC&43"}, {IDC_FC70, "FC&70"}, {IDC_BFB, "B&FB"}, {IDC_DFTPP, "&DFTPP"}};
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < 4; ++i) {
        m_pIons[i] = new QRadioButton(buttons[i].second, this);
        setControlId(m_pIons[i], buttons[i].first);
        group->addButton(m_pIons[i], i);
        ions->addWidget(m_pIons[i]);
    }
    // FC43 and FC70 are not offered.
    m_pIons[0]->setEnabled(false);
    m_pIons[1]->setEnabled(false);
    ions->addStretch(1);
    grid->addLayout(ions, 3, 0, 1, 3);
    grid->setRowStretch(4, 1);
}

bool CDiagPageManCheck::DoDataExchange(bool save) {
    DataExchange dx(this, save);
    exchangeShared(dx);
    // No choice (-1): no button ticked.
    auto* group = m_pIons[0]->group();
    // Qt does not let the ticked button of an exclusive group be cleared, so exclusiveness is
    // lifted while the choice is written. It has to come back afterwards, or several buttons could
    // be ticked together.
    group->setExclusive(false);
    dx.radio({IDC_FC43, IDC_FC70, IDC_BFB, IDC_DFTPP}, m_nIonCheck);
    group->setExclusive(true);
    return dx.ok();
}

bool CDiagPageManCheck::OnSetActive() {
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, calibrationKey(), true) == ERROR_SUCCESS) {
        // The number stored is the button's place in the row, so reordering the buttons would
        // change the meaning of values saved earlier.
        key.Read("IonCheck", m_nIonCheck);
        key.Read("IonRawFile", m_strRawFile);
        key.Read("IonSpecifyRT", m_bSpecifyRT);
        key.Read("IonRTStart", m_dRTStart);
        key.Read("IonRTEnd", m_dRTEnd);
    }
    if (PropertySheet* s = GetSheet()) {
        s->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        s->SetWizardButtons(PSWIZB_NEXT);
    }
    // Runs after the registry values are in the members; any earlier, the controls would show the
    // previous visit's choices.
    UpdateData(false);
    return true;
}

void CDiagPageManCheck::OnCommand(int id) {
    if (id == IDC_RAW_BROWSE &&
        chooseFile(m_strRawFile, "raw", "Raw Files (*.raw)|*.raw||", "Select Raw File for Ion Abundance Check"))
        UpdateData(false);
}

LRESULT CDiagPageManCheck::OnWizardNext() {
    // Reading the controls comes first, since the writes below take their values from the members.
    if (!UpdateData(true)) return kStay;
    CRegistryKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, calibrationKey(), true) == ERROR_SUCCESS) {
        key.Write("IonCheck", m_nIonCheck);
        key.Write("IonRawFile", m_strRawFile);
        key.Write("IonSpecifyRT", m_bSpecifyRT);
        key.Write("IonRTStart", m_dRTStart);
        key.Write("IonRTEnd", m_dRTEnd);
        key.Close();
    }
    // The ion check continues on page 7, where the calibration goes to page 5. These are positions
    // in the sheet, so they must follow any change in its page order.
    showPage(7);
    return kStay;
}
