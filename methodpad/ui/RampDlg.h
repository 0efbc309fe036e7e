// The probe ramp dialog: up to five steps of a probe control ramp (a value
// held for a time, then a rate towards the next step), for a temperature or
// a current probe, edited in a table beside a plot of the ramp. It is opened
// with the ramp's XML and, when OK changed the ramp, hands the new XML back.
#pragma once
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <string>

#include "methodpad/ui/PR_Edit.h"
#include "methodpad/ui/RampDisplay.h"
#include "platform/gui/window.h"

class CRampDlg : public zx::gui::Dialog {
public:
    static constexpr int kSteps = 5;
    // Control ids.
    enum : int {
        IDC_OK = 15197,
        IDC_GROUP = 15198,
        IDC_STEP2 = 15199,  // check boxes of steps 2 to 5: 15199 to 15202
        IDC_VALUE1 = 15203,  // value edits 15203 to 15207
        IDC_TIME1 = 15208,   // time edits 15208 to 15212
        IDC_RATE1 = 15213,   // rate edits 15213 to 15216 (step 5 has none)
        IDC_VALUE_HEADING = 15217,
        IDC_TIME_HEADING = 15218,
        IDC_RATE_HEADING = 15219,
        IDC_STEP1 = 15220,
        IDC_PLOT = 15221,
    };

    explicit CRampDlg(QWidget* parent = nullptr);

    // Non-zero: temperature ramp; 0: current ramp.
    void SetProbeType(int16_t type);
    void ParseRampXML(const std::string& xml);
    const std::string& GetRampXML() const { return m_rampXml; }

    bool StepOn(int step) const { return m_stepOn[size_t(step)] != 0; }
    const CRampDisplay& Display() const { return m_plot->Display(); }

protected:
    bool OnInitDialog() override;
    bool DoDataExchange(bool save) override;
    void OnOK() override {}  // Enter alone does not end the dialog
    void OnCommand(int id) override;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildRampXML();
    void OnStepCheck(int id);
    void UpdateStepControls();
    void ValidateControl() { UpdateData(true); }
    bool ReadField(CPR_Edit* edit, double low, double high, double& out);

    CStaticRamp* m_plot;
    QLabel* m_valueHeading;
    QLabel* m_rateHeading;
    std::array<CPR_Edit*, kSteps> m_valueEdit{};
    std::array<CPR_Edit*, kSteps> m_timeEdit{};
    std::array<CPR_Edit*, kSteps - 1> m_rateEdit{};
    std::array<QCheckBox*, kSteps - 1> m_stepCheck{};  // steps 2 to 5
    QPushButton* m_ok;
    std::array<double, kSteps> m_values{}, m_times{}, m_rates{};
    std::array<int, kSteps> m_stepOn{1, 0, 0, 0, 0};
    int m_validationFailed = 0;
    int16_t m_probeType = 1;
    std::string m_rampXml;
    std::string m_openingXml;
};
