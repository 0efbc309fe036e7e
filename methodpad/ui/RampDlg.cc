/*
 * Lets the user edit a probe ramp of up to five steps and turns it from XML into fields and back.
 * SetProbeType puts in defaults, ParseRampXML writes the stored steps over them and OnInitDialog
 * shows the result, so they have to run in that order. While the dialog is open, DoDataExchange
 * moves the fields into members, checks them and refreshes the plot, and its verdict enables or
 * disables OK. Pressing OK checks once more, writes the XML and closes the dialog.
 */
#include "methodpad/ui/RampDlg.h"

#include <QKeyEvent>

#include "platform/base/cnum.h"
#include "platform/gui/prompts.h"
#include "platform/xml/xml.h"

using zx::cformat;

namespace {

struct Limits {
    double firstValueLow, firstValueHigh, valueLow, valueHigh, rateLow, rateHigh;
};
constexpr Limits kTemperature{0, 20, 20, 750, 5, 800};
constexpr Limits kCurrent{0, 1500, 0, 1500, 10, 150000};
constexpr double kTimeLow = 0, kTimeHigh = 200;

// The number a text starts with (0 when it starts with none).
double leadingNumber(const std::string& text) { return zx::cstrtod(text.c_str()); }

// The whole text as a number (blanks around it allowed).
bool parseNumber(const std::string& text, double& out) {
    const char* begin = text.c_str();
    while (*begin == ' ') ++begin;
    if (!*begin) return false;
    char* end = nullptr;
    const double v = zx::cstrtod(begin, &end);
    if (end == begin) return false;
    while (*end == ' ') ++end;
    // Anything but blanks after the number fails the text, so "12 " is taken and "12x" is not; out
    // is then left as it was.
    if (*end) return false;
    out = v;
    return true;
}

}  // namespace

CRampDlg::CRampDlg(QWidget* parent) : zx::gui::Dialog(parent) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setFixedSize(656, 231);
    auto place = [this](QWidget* w, int id, int x, int y, int width, int height) {
        zx::gui::setControlId(w, id);
        w->setGeometry(x, y, width, height);
        return w;
    };
    auto* group = new QLabel("Set Probe Control Ramp:", this);
    place(group, IDC_GROUP, 8, 6, 300, 18);
    m_valueHeading = new QLabel("Temp (°C)", this);
    place(m_valueHeading, IDC_VALUE_HEADING, 40, 28, 90, 18);
    place(new QLabel("Time (Mins)", this), IDC_TIME_HEADING, 136, 28, 90, 18);
    m_rateHeading = new QLabel("Rate (°C/Min)", this);
    place(m_rateHeading, IDC_RATE_HEADING, 232, 28, 110, 18);
    auto* step1 = new QLabel("&1", this);
    place(step1, IDC_STEP1, 10, 50, 26, 22);
    // Each array has its own offset: value and time [i] belong to step i + 1, as does check box [i
    // - 1], since step 1 has none. Rate [i] leads from step i + 1 to the next, so the last step
    // has no rate field. The check box ids run on one after the other, which OnCommand and
    // OnStepCheck rely on.
    for (int i = 0; i < kSteps; ++i) {
        const int y = 50 + i * 30;
        if (i > 0) {
            m_stepCheck[size_t(i - 1)] = new QCheckBox(cformat("&%d", i + 1).c_str(), this);
            place(m_stepCheck[size_t(i - 1)], IDC_STEP2 + i - 1, 6, y, 32, 22);
        }
        m_valueEdit[size_t(i)] = new CPR_Edit(this);
        place(m_valueEdit[size_t(i)], IDC_VALUE1 + i, 40, y, 90, 22);
        m_timeEdit[size_t(i)] = new CPR_Edit(this);
        place(m_timeEdit[size_t(i)], IDC_TIME1 + i, 136, y, 90, 22);
        if (i < kSteps - 1) {
            m_rateEdit[size_t(i)] = new CPR_Edit(this);
            place(m_rateEdit[size_t(i)], IDC_RATE1 + i, 232, y, 90, 22);
        }
    }
    // Step 1's label is the mnemonic of its value, as the check boxes are of
    // their steps: it shows "1" and Alt+1 goes to the value.
    step1->setBuddy(m_valueEdit[0]);
    m_plot = new CStaticRamp(this);
    place(m_plot, IDC_PLOT, 352, 10, 296, 180);
    m_plot->Display().SetSize(kSteps);
    m_ok = new QPushButton("OK", this);
    m_ok->setAutoDefault(false);
    m_ok->setDefault(false);
    place(m_ok, IDC_OK, 560, 198, 88, 26);

    for (int id = IDC_STEP2; id <= IDC_RATE1 + kSteps - 2; ++id)
        if (QWidget* w = GetDlgItem(id)) w->installEventFilter(this);
    SetProbeType(1);
}

void CRampDlg::SetProbeType(int16_t type) {
    m_probeType = type;
    const bool temperature = type != 0;
    m_valueHeading->setText(temperature ? "Temp (°C)" : "Current (mA)");
    m_rateHeading->setText(temperature ? "Rate (°C/Min)" : "Current (mA/Min)");
    m_plot->Display().SetYUnit(temperature ? "°C" : "mA");
    for (int i = 0; i < kSteps; ++i) {
        const size_t s = size_t(i);
        // The defaults are the low ends of the ranges, so a step that is switched on with its
        // defaults passes the check.
        m_values[s] = temperature ? (i == 0 ? 0.0 : 20.0) : 0.0;
        m_times[s] = 0;
        m_rates[s] = temperature ? 5.0 : 10.0;
        // The tips spell out the same bounds as kTemperature, kCurrent and the time limits; a
        // change to one has to be made in both.
        std::string valueTip = temperature ? (i == 0 ? cformat("%4.1f-%4.1f", 0.0, 20.0)
                                                     : cformat("%5.1f-%5.1f", 20.0, 750.0))
                                           : cformat("%6.1f-%6.1f", 0.0, 1500.0);
        m_valueEdit[s]->setToolTip(QString::fromStdString(valueTip));
        m_timeEdit[s]->setToolTip(QString::fromStdString(cformat("%5.1f-%5.1f", 0.0, 200.0)));
        if (i < kSteps - 1)
            m_rateEdit[s]->setToolTip(QString::fromStdString(
                temperature ? cformat("%5.1f-%5.1f", 5.0, 800.0) : cformat("%8.1f-%8.1f", 10.0, 150000.0)));
    }
}

// Text that does not load leaves steps and values as they were, but is still what BuildRampXML
// compares with.
void CRampDlg::ParseRampXML(const std::string& xml) {
    m_rampXml = m_openingXml = xml;
    zx::xml::Document doc;
    if (!doc.loadXML(xml)) return;
    std::vector<zx::xml::Node> states = doc.documentElement().childElements("STATE");
    // The dialog holds five steps; further states are not read.
    for (size_t i = 0; i < states.size() && i < size_t(kSteps); ++i) {
        auto value = states[i].childElements("VALUE"), time = states[i].childElements("TIME"),
             rate = states[i].childElements("RATE");
        // Stops at the first incomplete state instead of skipping it, so the steps switched on
        // here have no gap.
        if (value.empty() || time.empty() || rate.empty()) break;
        m_values[i] = leadingNumber(value.front().text());
        m_times[i] = leadingNumber(time.front().text());
        m_rates[i] = leadingNumber(rate.front().text());
        m_stepOn[i] = 1;
    }
}

bool CRampDlg::OnInitDialog() {
    UpdateData(false);
    UpdateStepControls();
    return true;
}

bool CRampDlg::ReadField(CPR_Edit* edit, double low, double high, double& out) {
    double v = 0;
    const std::string text = edit->text().toStdString();
    std::string problem;
    if (!parseNumber(text, v)) problem = "Please enter a number.";
    else if (v < low || v > high) problem = cformat("Please enter a number between %g and %g.", low, high);
    if (problem.empty()) {
        out = v;
        return true;
    }
    zx::gui::messageBox(this, problem, windowTitle().toStdString(), zx::gui::MB_OK | zx::gui::MB_ICONWARNING);
    // Set before the focus moves: WindowProc does not check the fields on a lost focus while the
    // flag is set, so moving the focus here starts no second check.
    m_validationFailed = 1;
    edit->setFocus();
    edit->selectAll();
    return false;
}

bool CRampDlg::DoDataExchange(bool save) {
    m_validationFailed = 0;
    const Limits& lim = m_probeType != 0 ? kTemperature : kCurrent;
    if (!save) {
        for (int i = 0; i < kSteps; ++i) {
            const size_t s = size_t(i);
            m_valueEdit[s]->setText(QString::fromStdString(cformat("%g", m_values[s])));
            m_timeEdit[s]->setText(QString::fromStdString(cformat("%g", m_times[s])));
            if (i < kSteps - 1) m_rateEdit[s]->setText(QString::fromStdString(cformat("%g", m_rates[s])));
            if (i > 0) m_stepCheck[s - 1]->setChecked(m_stepOn[s] != 0);
        }
    } else {
        // The boxes are read first because the ranges below depend on them. A 900 in the value of
        // step 2 is taken while the step is off, though it must be a number; with the step on and
        // temperatures in use, the limits 20 and 750 apply and it is refused.
        for (int i = 1; i < kSteps; ++i) m_stepOn[size_t(i)] = m_stepCheck[size_t(i - 1)]->isChecked() ? 1 : 0;
        // Every field is read; the ranges hold for the steps that are on (a
        // rate: when the step it leads to is on).
        constexpr double kAny = 1e300;
        // Stops at the first bad field, so the user sees one message at a time; fields before it
        // are already stored, those after it keep their old members.
        for (int i = 0; i < kSteps; ++i) {
            const size_t s = size_t(i);
            const bool on = m_stepOn[s] != 0;
            if (!ReadField(m_valueEdit[s], on ? (i == 0 ? lim.firstValueLow : lim.valueLow) : -kAny,
                           on ? (i == 0 ? lim.firstValueHigh : lim.valueHigh) : kAny, m_values[s]))
                break;
            if (!ReadField(m_timeEdit[s], on ? kTimeLow : -kAny, on ? kTimeHigh : kAny, m_times[s])) break;
            if (i > 0 && !ReadField(m_rateEdit[s - 1], on ? lim.rateLow : -kAny, on ? lim.rateHigh : kAny,
                                    m_rates[s - 1]))
                break;
        }
    }
    if (!m_validationFailed) {
        CRampDisplay& display = m_plot->Display();
        for (int i = 0; i < kSteps; ++i) {
            const size_t s = size_t(i);
            display.SetStep(i, m_stepOn[s] != 0, m_values[s], m_times[s], i < kSteps - 1 ? m_rates[s] : 0.0);
        }
        m_plot->update();
    }
    m_ok->setEnabled(!m_validationFailed);
    return !m_validationFailed;
}

void CRampDlg::UpdateStepControls() {
    // m_stepCheck[k - 1] is the box of step k + 1, so such a box is enabled only when the step
    // before it is on: step 3 needs step 2. The box of step 2 is not touched.
    for (int k = 2; k <= 4; ++k) m_stepCheck[size_t(k - 1)]->setEnabled(m_stepOn[size_t(k - 1)] != 0);
    for (int k = 2; k <= kSteps; ++k) {
        const bool on = m_stepOn[size_t(k - 1)] != 0;
        m_valueEdit[size_t(k - 1)]->setEnabled(on);
        m_timeEdit[size_t(k - 1)]->setEnabled(on);
        m_rateEdit[size_t(k - 2)]->setEnabled(on);
    }
}

void CRampDlg::OnCommand(int id) {
    if (id == IDC_OK) BuildRampXML();
    else if (id >= IDC_STEP2 && id < IDC_STEP2 + kSteps - 1) OnStepCheck(id);
}

void CRampDlg::OnStepCheck(int id) {
    const int step = id - IDC_STEP2 + 1;  // 0-based step index of the box
    // m_stepOn still holds the state from before the click, so a 1 means the box was just
    // unchecked. With steps 2 to 4 on and step 3 unchecked, step is 2 and the loop clears the
    // boxes of steps 4 and 5, which keeps the run of steps unbroken.
    if (id != IDC_STEP2 + kSteps - 2 && m_stepOn[size_t(step)]) {
        for (int i = step + 1; i < kSteps; ++i) m_stepCheck[size_t(i - 1)]->setChecked(false);
    }
    ValidateControl();
    UpdateStepControls();
}

void CRampDlg::BuildRampXML() {
    if (!UpdateData(true)) return;
    std::string xml = "<GC_PROBE_RAMP>";
    for (int i = 0; i < kSteps - 1; ++i) {
        const size_t s = size_t(i);
        if (i > 0 && !m_stepOn[s]) continue;
        xml += cformat("<STATE><VALUE>%f</VALUE><TIME>%f</TIME><RATE>%f</RATE></STATE>", m_values[s], m_times[s],
                       m_rates[s]);
    }
    if (m_stepOn[kSteps - 1])
        xml += cformat("<STATE><VALUE>%f</VALUE><TIME>%f</TIME><RATE>0</RATE></STATE>", m_values[kSteps - 1],
                       m_times[kSteps - 1]);
    xml += "</GC_PROBE_RAMP>";
    m_rampXml = xml;
    // Compares text, not numbers: %f writes six decimals, so a ramp opened with the value 20 comes
    // back as 20.000000 and ends with IDOK.
    EndDialog(xml != m_openingXml ? zx::gui::IDOK : zx::gui::IDCANCEL);
}

LRESULT CRampDlg::WindowProc(UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_PR_EDIT_KILL_FOCUS()) {
        if (!m_validationFailed) ValidateControl();
        return 0;
    }
    return zx::gui::Dialog::WindowProc(msg, w, l);
}

bool CRampDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The key still goes on to the base class after the check.
        if (key == Qt::Key_Tab || key == Qt::Key_Return || key == Qt::Key_Enter) ValidateControl();
    }
    return zx::gui::Dialog::eventFilter(watched, event);
}
