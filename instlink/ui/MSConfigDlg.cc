/*
 * Lets the user edit an instrument serial number plus one label and value, and writes them back to
 * the settings only when the dialog ends with OK. InvokeConfigDlg drives it: stored texts go into
 * the dialog's public strings, OnInitDialog copies those into the controls, and OnOK copies them
 * back after a length check. The strings are therefore the only exchange point between settings
 * and widgets, and must be filled before DoModal and read after it. The help button takes a
 * separate path, from a registry value to the help viewer.
 */
#include "instlink/ui/MSConfigDlg.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/prompts.h"

using namespace zx::gui;

namespace {

// The same name must reach registerStrings, Initialise and ResourceModuleScope, because the
// strings below are filed under it.
constexpr const char* kModule = "instlink_ui";

// Keyed by control id, so a control's tooltip text is found under the same number that
// setControlId gives it.
constexpr zx::StringEntry kStrings[] = {
    {CMSConfigDlg::IDC_SERIAL_NUMBER, "Instrument serial number"},
    {CMSConfigDlg::IDC_USER_LABEL, "User defined label"},
    {CMSConfigDlg::IDC_USER_VALUE, "User defined value"},
};

// The comma expression runs the registration during static initialisation and yields true, so the
// constant exists only for that side effect.
const bool kRegistered = (zx::registerStrings(kModule, kStrings), true);

// Dialog units of the template's font to pixels.
int dlux(int x) { return x * 3 / 2; }
// Multiplying before dividing keeps the fraction until the end, and the rest is cut off: dluy(129)
// is 1677 / 8 = 209, and dlux(257) is 771 / 2 = 385.
int dluy(int y) { return y * 13 / 8; }

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

CMSConfigDlg::CMSConfigDlg(QWidget* parent) : CDialogPlus(IDD, parent) {
    (void)kRegistered;
    setWindowTitle("Zorvexion Configuration");
    resize(dlux(257), dluy(129));

    auto* serialLabel = new QLabel("&Serial number:", this);
    serialLabel->setGeometry(dlux(7), dluy(9), dlux(60), dluy(10));
    m_pSerial = new QLineEdit(this);
    m_pSerial->setGeometry(dlux(70), dluy(7), dlux(120), dluy(13));
    setControlId(m_pSerial, IDC_SERIAL_NUMBER);
    // With a buddy set, the & in the label text becomes a shortcut that moves focus to the field.
    serialLabel->setBuddy(m_pSerial);

    auto* group = new QGroupBox("User defined information", this);
    group->setGeometry(dlux(7), dluy(28), dlux(185), dluy(62));
    auto* labelLabel = new QLabel("&Label", this);
    labelLabel->setGeometry(dlux(14), dluy(44), dlux(40), dluy(10));
    m_pLabel = new QComboBox(this);
    m_pLabel->setEditable(true);
    // Filling an empty combo box makes its first item current, so the box holds "Location Code"
    // until OnInitDialog overwrites the text.
    m_pLabel->addItems({"Location Code", "Company Asset ID"});
    m_pLabel->setGeometry(dlux(60), dluy(42), dlux(125), dluy(14));
    setControlId(m_pLabel, IDC_USER_LABEL);
    labelLabel->setBuddy(m_pLabel);
    auto* valueLabel = new QLabel("&Value", this);
    valueLabel->setGeometry(dlux(14), dluy(66), dlux(40), dluy(10));
    m_pValue = new QLineEdit(this);
    m_pValue->setGeometry(dlux(60), dluy(64), dlux(125), dluy(13));
    setControlId(m_pValue, IDC_USER_VALUE);
    valueLabel->setBuddy(m_pValue);

    auto* ok = new QPushButton("OK", this);
    ok->setGeometry(dlux(200), dluy(7), dlux(50), dluy(14));
    ok->setDefault(true);
    setControlId(ok, IDOK);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setGeometry(dlux(200), dluy(24), dlux(50), dluy(14));
    setControlId(cancel, IDCANCEL);
    auto* help = new QPushButton("&Help", this);
    help->setGeometry(dlux(200), dluy(41), dlux(50), dluy(14));
    setControlId(help, IDC_HELP_BUTTON);
    // Qt makes push buttons in a QDialog auto-default, which would let Cancel or Help take over
    // the default role on gaining focus. Switching that off for both leaves it with OK.
    ok->setAutoDefault(true);
    cancel->setAutoDefault(false);
    help->setAutoDefault(false);

    // Both typing and picking from the list can change the label, so each signal re-evaluates
    // whether the value field is usable.
    QObject::connect(m_pLabel, &QComboBox::editTextChanged, this, [this] { UpdateValueState(); });
    QObject::connect(m_pLabel, &QComboBox::activated, this, [this] { UpdateValueState(); });
}

CMSConfigDlg::~CMSConfigDlg() = default;

bool CMSConfigDlg::OnInitDialog() {
    CDialogPlus::OnInitDialog();
    EnableToolTips(true);
    // The stored texts must be in the controls first: the placeholder is set only if the label is
    // still empty afterwards, and the value's state depends on the final label.
    DoDataExchange(false);
    if (m_pLabel->currentText().isEmpty()) m_pLabel->setEditText(kPlaceholder);
    UpdateValueState();
    return true;
}

// The value is editable only with a real label, meaning neither empty nor exactly the placeholder.
// Disabling the field leaves its text in place.
void CMSConfigDlg::UpdateValueState() {
    const QString label = m_pLabel->currentText();
    m_pValue->setEnabled(!label.isEmpty() && label != kPlaceholder);
}

bool CMSConfigDlg::DoDataExchange(bool save) {
    if (!save) {
        m_pSerial->setText(qs(m_strSerialNumber));
        m_pLabel->setEditText(qs(m_strUserLabel));
        m_pValue->setText(qs(m_strUserValue));
        return true;
    }
    // All three texts are read and checked before any member is written, so a refused save leaves
    // every string as it was.
    const struct {
        QWidget* control;
        QString text;
    } fields[] = {{m_pSerial, m_pSerial->text()}, {m_pLabel, m_pLabel->currentText()}, {m_pValue, m_pValue->text()}};
    for (const auto& f : fields) {
        // Exactly 20 characters pass and 21 are refused. Only the first field that is too long is
        // reported, and it gets the focus.
        if (f.text.size() > kMaxChars) {
            messageBox(this, "Please enter no more than 20 characters.", windowTitle().toStdString(),
                       MB_OK | MB_ICONWARNING);
            f.control->setFocus();
            return false;
        }
    }
    m_strSerialNumber = fields[0].text.toStdString();
    m_strUserLabel = fields[1].text.toStdString();
    m_strUserValue = fields[2].text.toStdString();
    return true;
}

void CMSConfigDlg::OnOK() {
    if (!UpdateData(true)) return;
    // The placeholder is only a prompt, so it becomes an empty label here, before InvokeConfigDlg
    // reads the member. The next opening shows it again through OnInitDialog.
    if (m_strUserLabel == kPlaceholder) m_strUserLabel.clear();
    EndDialog(IDOK);
}

void CMSConfigDlg::OnCommand(int id) {
    if (id != IDC_HELP_BUTTON) return;
    OpenHelpFile(this, kHelpContext);
}

bool CMSConfigDlg::OpenHelpFile(QWidget* owner, UINT context) {
    std::string file;
    // An entry that exists but is empty counts as no help file, just like a missing key or value.
    if (!GetHelpFileName(file) || file.empty()) return false;
    return openHelp(owner, zx::mapPath(file), context);
}

bool CMSConfigDlg::GetHelpFileName(std::string& file) {
    HKEY key = nullptr;
    if (zx::reg::openKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Vantoram\\Devices\\Pathmere Zorvex", &key) !=
        ERROR_SUCCESS)
        return false;
    std::string value;
    const LONG rc = zx::reg::getString(key, "HlpFName", &value);
    // The key is closed before the result is looked at, so the failing path releases it too. The
    // caller's string changes only on success.
    zx::reg::closeKey(key);
    if (rc != ERROR_SUCCESS) return false;
    file = value;
    return true;
}

int CMSConfigDlg::InvokeConfigDlg(QWidget* parent) {
    (void)parent;  // the dialog gets no explicit parent
    // A local object outlives the modal loop, so its strings can still be read after DoModal
    // returns.
    CMSConfigDlg dlg(nullptr);
    dlg.Initialise(kModule, nullptr);
    dlg.m_strSerialNumber = CMSStrings::GetSerialNumber();
    dlg.m_strUserLabel = CMSStrings::GetUserFieldName();
    dlg.m_strUserValue = CMSStrings::GetUserFieldValue();
    int result;
    {
        // The inner block limits the module's resource scope to the modal run; it ends before the
        // settings are written.
        ResourceModuleScope resources(kModule);
        result = dlg.DoModal();
    }
    // Any result other than IDOK skips all three setters, so cancelling leaves the settings
    // untouched.
    if (result == IDOK) {
        CMSStrings::SetSerialNumber(dlg.m_strSerialNumber);
        CMSStrings::SetUserFieldName(dlg.m_strUserLabel);
        CMSStrings::SetUserFieldValue(dlg.m_strUserValue);
    }
    return result;
}
