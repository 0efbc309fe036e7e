// The wizard pages that collect the inputs of the manual runs and hand
// them to the engine through the registry (the product key's
// "\Calibration", written on Next, read by the calibration class):
//  - CDiagPageManCali (page 4): reference file, raw file and an optional
//    retention-time window of the manual mass-scale calibration; Next goes
//    to page 5.
//  - CDiagPageManCheck (page 6): raw file, reference ion and time window of
//    the manual ion abundance check; Next goes to page 7.
// Activation reads the values (a value missing from the registry leaves
// its field as it was); the data exchange refuses a name longer than 200
// characters and a time outside 0 to 9999 with a message and the focus on
// the field; the end time may lie below the start time.
#pragma once
#include <string>

#include "platform/gui/propsheet.h"

namespace zx::gui {
class DataExchange;
}
class QCheckBox;
class QLineEdit;
class QRadioButton;

// What both pages share: the raw file, the time window and its check box.
class CDiagPageManualBase : public zx::gui::PropertyPage {
public:
    static constexpr int IDC_REFERENCE = 1013, IDC_RAW = 1015, IDC_REFERENCE_BROWSE = 1017, IDC_RAW_BROWSE = 1019,
                         IDC_START = 1020, IDC_END = 1022, IDC_SPECIFY_RT = 1024;
    static constexpr int kMaxName = 200;
    static constexpr double kMaxTime = 9999;

    std::string m_strRawFile;
    double m_dRTEnd = 0, m_dRTStart = 0;
    bool m_bSpecifyRT = false;

    LRESULT OnWizardBack() override;
    void OnCancel() override;
    void OnSpecifyRT();

protected:
    explicit CDiagPageManualBase(int dialogId);
    // Adds the raw file row, the check box and the two time edits.
    void addRawAndTimes(class QGridLayout* grid, int row);
    QLineEdit* addFileRow(class QGridLayout* grid, int row, const char* label, int editId, int browseId);
    // The exchange of the shared fields.
    void exchangeShared(zx::gui::DataExchange& dx);
    void enableTimes();
    // The file dialog of the "..." buttons; true when a file was chosen.
    bool chooseFile(std::string& path, const char* ext, const char* filter, const char* title);
    void showPage(int index);
    std::string calibrationKey() const;

    QCheckBox* m_pSpecify = nullptr;
};

class CDiagPageManCali : public CDiagPageManualBase {
public:
    static constexpr int IDD = 513;
    CDiagPageManCali();

    void SetMode(short mode, const std::string& title, const std::string& subtitle);
    bool OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnCommand(int id) override;
    bool DoDataExchange(bool save) override;

    std::string m_strInstallPath;
    short m_nMode = 2;
    std::string m_strReferenceFile;
};

class CDiagPageManCheck : public CDiagPageManualBase {
public:
    static constexpr int IDD = 515;
    static constexpr int IDC_FC43 = 1025, IDC_FC70 = 1026, IDC_BFB = 1027, IDC_DFTPP = 1028;
    CDiagPageManCheck();

    bool OnSetActive() override;
    LRESULT OnWizardNext() override;
    void OnCommand(int id) override;
    bool DoDataExchange(bool save) override;

    // -1: none; 0 FC43, 1 FC70, 2 BFB, 3 DFTPP.
    int m_nIonCheck = -1;

private:
    QRadioButton* m_pIons[4] = {};
};
