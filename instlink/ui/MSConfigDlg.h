// The instrument configuration dialog (3004): the instrument's serial
// number and one user-defined label and value, kept in the product's
// settings.
#pragma once
#include <string>

#include "corekit/ui/DialogPlus.h"

class QComboBox;
class QLineEdit;
class QPushButton;

class CMSConfigDlg : public CDialogPlus {
public:
    enum { IDD = 3004 };
    enum { IDC_SERIAL_NUMBER = 3010, IDC_USER_LABEL = 3012, IDC_USER_VALUE = 3013, IDC_HELP_BUTTON = 3015 };
    static constexpr int kMaxChars = 20;
    static constexpr const char* kPlaceholder = "<User Label>";
    static constexpr UINT kHelpContext = 300;

    explicit CMSConfigDlg(QWidget* parent = nullptr);
    ~CMSConfigDlg() override;

    // Shows the dialog modally with the stored values and stores them on OK;
    // answers the dialog's result (1 for OK). The window argument is not
    // used: the dialog has no explicit parent.
    static int InvokeConfigDlg(QWidget* parent = nullptr);

    // The help file named in the host data system's device key ("HlpFName").
    static bool GetHelpFileName(std::string& file);
    // Opens that help file at a help context (0 its default topic), owned by
    // owner; the name, written the host's way, is handed to the desktop's
    // viewer as a path of this machine. False when there is no help file name
    // or the file cannot be shown.
    static bool OpenHelpFile(QWidget* owner, UINT context);

    std::string m_strSerialNumber;
    std::string m_strUserLabel;
    std::string m_strUserValue;

protected:
    bool OnInitDialog() override;
    bool DoDataExchange(bool save) override;
    void OnCommand(int id) override;
    void OnOK() override;
    void UpdateValueState();

private:
    QLineEdit* m_pSerial;
    QComboBox* m_pLabel;
    QLineEdit* m_pValue;
};
