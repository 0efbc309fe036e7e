// The "Tune Options" dialog (507): the number of tune masses, the
// acquisition and tune file names, the user level of the tune view and the
// display and calibration flags. The caller fills the members, hands the
// decoration (Decoration()) with Initialise, runs it with DoModal and
// applies the members when it ends with OK; the dialog only presents,
// validates and offers file choosers and help.
//
// Validation when the controls are read (OK, the close box, a chooser): 1
// to 64 tune masses, names of at most 200 characters, and the acquisition
// name through the file-path check (CheckFilePath), which makes a missing
// last folder. A refused value keeps the dialog open with the focus on its
// field.
//
// Layout by the master view mode: 0 (Developer) shows the check box 1012
// as "Disable Calibration" and the level buttons; 1 (Engineer) hides the
// check box; 2 and 3 hide the level buttons.
#pragma once
#include <string>

#include "corekit/ui/DialogPlus.h"

class COptionsDlg : public CDialogPlus {
public:
    enum {
        IDC_NUM_TUNE_MASSES = 1009,
        IDC_TUNE_FILENAME = 1010,
        IDC_ACQ_FILENAME = 10011,
        IDC_ADVANCED = 1012,
        IDC_AUTO_RANGING = 1016,
        IDC_FILLED_TRACES = 1018,
        IDC_HELP_BUTTON = 1050,
        IDC_VIEW_ENGINEER = 1051,
        IDC_VIEW_ADVANCED = 1057,
        IDC_VIEW_STANDARD = 1058,
        IDC_BROWSE_ACQ = 1060,
        IDC_BROWSE_TUNE = 1061,
    };
    static constexpr int kMaxTuneMasses = 64;
    static constexpr int kMaxPathChars = 200;
    static constexpr UINT kHelpContext = 205;

    explicit COptionsDlg(QWidget* parent = nullptr);
    ~COptionsDlg() override;

    // The decoration the tune view hands the dialog: the banner 166 on 162.
    static tagDPEXTRA Decoration();

    int m_nNumTuneMasses = 0;
    std::string m_strAcquisitionFilename;
    std::string m_strTuneFilename;
    int m_nMasterViewMode = 0;
    int m_nViewChoice = 3;  // 0 Engineer, 1 Advanced, 2 Standard; 3 none
    bool m_bAdvanced = false;
    bool m_bAutoRanging = false;
    bool m_bFilledTraces = false;

protected:
    bool OnInitDialog() override;
    bool DoDataExchange(bool save) override;
    void OnPaint(zx::gui::DC& dc) override;
    void OnCommand(int id) override;
    void OnClose() override;
};
