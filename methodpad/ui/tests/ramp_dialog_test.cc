/*
 * Exercises the probe ramp controls: the edit field that notifies its parent, the dialog that
 * turns up to five steps into XML, and the display that draws steps as a curve. A dialog test
 * loads XML and passes run() a function that clicks and types while DoModal waits, then checks the
 * result, the XML or the step states. That function has to end the dialog, or a timer does. The
 * display needs no window: its lines are read from a recording context.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFocusEvent>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <vector>

#include "methodpad/ui/PR_Edit.h"
#include "methodpad/ui/RampDlg.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/recdc.h"

using zx::gui::IDCANCEL;
using zx::gui::IDOK;

namespace {

// A parent window that records the messages its fields post.
class Recorder : public zx::gui::Wnd {
public:
    std::vector<UINT> got;
    LRESULT WindowProc(UINT msg, WPARAM, LPARAM) override {
        got.push_back(msg);
        return 0;
    }
};

CPR_Edit* edit(CRampDlg& d, int id) { return static_cast<CPR_Edit*>(d.GetDlgItem(id)); }
// Steps count from 1 and the ids are consecutive: step 2 maps to IDC_STEP2, step 5 to IDC_STEP2 +
// 3. Step 1 has a label instead of a box, so step must be 2 to 5.
QCheckBox* check(CRampDlg& d, int step) { return static_cast<QCheckBox*>(d.GetDlgItem(CRampDlg::IDC_STEP2 + step - 2)); }
void setText(CRampDlg& d, int id, const char* text) { edit(d, id)->setText(text); }
void clickOk(CRampDlg& d) { static_cast<QPushButton*>(d.GetDlgItem(CRampDlg::IDC_OK))->click(); }

// Runs the dialog modally with act played inside it; answers the result.
// act must end the dialog; a timer ends it as cancelled otherwise.
int run(CRampDlg& d, const std::function<void()>& act) {
    // A zero timer fires only once an event loop runs, here the one inside DoModal, so act finds
    // the dialog open.
    QTimer::singleShot(0, &d, act);
    // Bound to d, so a timer still pending when the dialog object is destroyed never fires. The -1
    // differs from the results the tests expect.
    QTimer::singleShot(5000, &d, [&d] { d.EndDialog(-1); });
    return d.DoModal();
}

// Answers prompts with IDOK while it lives and keeps their texts. The hook captures this object,
// so the destructor has to remove it.
struct Prompts {
    std::vector<std::string> texts;
    Prompts() {
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) {
            texts.push_back(p.text);
            return zx::gui::Answer::with(IDOK);
        });
    }
    ~Prompts() { zx::gui::setAnswerHook({}); }
};

}  // namespace

TEST(ProbeRampEdit, PostsEnterAndFocusChangesToItsParent) {
    Recorder parent;
    auto* a = new CPR_Edit(&parent);
    a->setText("12");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(a, &enter);
    QApplication::sendEvent(a, &enter);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason), in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(a, &out);
    QApplication::sendEvent(a, &in);
    EXPECT_TRUE(parent.got.empty());  // posted, not sent
    zx::gui::pumpMessages();
    EXPECT_EQ(parent.got, (std::vector<UINT>{WM_PR_EDIT_ENTER, WM_PR_EDIT_ENTER, WM_PR_EDIT_KILL_FOCUS(),
                                             WM_PR_EDIT_GET_FOCUS()}));
    EXPECT_EQ(a->text(), "12");  // Enter inserts nothing
    // The trailing blank belongs to the registered name.
    EXPECT_NE(zx::gui::registerWindowMessage("WM_PR_EDIT_KILL_FOCUS"), WM_PR_EDIT_KILL_FOCUS());
}

TEST(ProbeRampDialog, OkWritesTheStepsThatAreOn) {
    struct Case {
        const char* what;
        int stepsOn;
        std::string expected;
    } cases[] = {
        {"step 1 only: its rate is written", 1,
         "<GC_PROBE_RAMP><STATE><VALUE>10.000000</VALUE><TIME>1.000000</TIME><RATE>50.000000</RATE></STATE>"
         "</GC_PROBE_RAMP>"},
        {"five steps: the last rate is 0", 5,
         "<GC_PROBE_RAMP><STATE><VALUE>10.000000</VALUE><TIME>1.000000</TIME><RATE>50.000000</RATE></STATE>"
         "<STATE><VALUE>100.000000</VALUE><TIME>2.000000</TIME><RATE>50.000000</RATE></STATE>"
         "<STATE><VALUE>200.000000</VALUE><TIME>3.000000</TIME><RATE>50.000000</RATE></STATE>"
         "<STATE><VALUE>300.000000</VALUE><TIME>4.000000</TIME><RATE>50.000000</RATE></STATE>"
         "<STATE><VALUE>400.000000</VALUE><TIME>5.000000</TIME><RATE>0</RATE></STATE></GC_PROBE_RAMP>"},
    };
    for (const Case& c : cases) {
        CRampDlg d;
        d.SetProbeType(1);
        d.ParseRampXML("");
        const int result = run(d, [&] {
            const char* values[] = {"10", "100", "200", "300", "400"};
            for (int i = 0; i < c.stepsOn; ++i) {
                // Boxes are clicked in rising order because step 3's box, for one, is disabled
                // while step 2 is off, and a click on a disabled box does nothing.
                if (i > 0) check(d, i + 1)->click();
                setText(d, CRampDlg::IDC_VALUE1 + i, values[i]);
                setText(d, CRampDlg::IDC_TIME1 + i, std::to_string(i + 1).c_str());
                // Only steps 1 to 4 are given a rate; the fifth is written as a bare 0, not as
                // 0.000000.
                if (i < 4) setText(d, CRampDlg::IDC_RATE1 + i, "50");
            }
            clickOk(d);
        });
        EXPECT_EQ(result, IDOK) << c.what;
        EXPECT_EQ(d.GetRampXML(), c.expected) << c.what;

        // Opened again with what it wrote, OK without edits is no change.
        CRampDlg again;
        again.SetProbeType(1);
        again.ParseRampXML(d.GetRampXML());
        // OK answers IDCANCEL when nothing was edited, so a caller must not take that result to
        // mean that the user pressed Cancel.
        EXPECT_EQ(run(again, [&] { clickOk(again); }), IDCANCEL) << c.what;
    }
}

TEST(ProbeRampDialog, OutOfRangeValuesKeepItOpenWithOkDisabled) {
    struct Case {
        int id;
        const char* text;
    } cases[] = {
        {CRampDlg::IDC_VALUE1, "25"},      // step 1 of a temperature ramp: 0 to 20
        {CRampDlg::IDC_VALUE1 + 1, "10"},  // later steps: 20 to 750
        {CRampDlg::IDC_TIME1, "abc"},
    };
    for (const Case& c : cases) {
        Prompts prompts;
        CRampDlg d;
        d.SetProbeType(1);
        d.ParseRampXML("");
        bool okEnabled = true;
        const int result = run(d, [&] {
            check(d, 2)->click();
            setText(d, c.id, c.text);
            clickOk(d);
            okEnabled = d.GetDlgItem(CRampDlg::IDC_OK)->isEnabled();
            setText(d, c.id, c.id == CRampDlg::IDC_VALUE1 ? "15" : c.id == CRampDlg::IDC_TIME1 ? "1" : "30");
            clickOk(d);  // disabled buttons do not click
            // Neither IDOK nor IDCANCEL, so this end can be told from one made by a button.
            d.EndDialog(42);
        });
        EXPECT_EQ(result, 42) << c.text;
        EXPECT_FALSE(okEnabled) << c.text;
        EXPECT_FALSE(prompts.texts.empty()) << c.text;
    }
}

TEST(ProbeRampDialog, ClearingAStepClearsTheLaterOnes) {
    CRampDlg d;
    d.SetProbeType(0);
    d.ParseRampXML(
        "<GC_PROBE_RAMP><STATE><VALUE>0</VALUE><TIME>1</TIME><RATE>10</RATE></STATE>"
        "<STATE><VALUE>100</VALUE><TIME>1</TIME><RATE>10</RATE></STATE>"
        "<STATE><VALUE>200</VALUE><TIME>1</TIME><RATE>10</RATE></STATE></GC_PROBE_RAMP>");
    // These start as the opposite of what is expected, so the test fails if the function never
    // runs.
    bool later = true, editsOn = true, boxOn = true;
    run(d, [&] {
        check(d, 2)->click();  // off
        later = check(d, 3)->isChecked();
        // The offsets count from 0: IDC_VALUE1 + 2 is step 3's value and IDC_RATE1 + 1 is step 2's
        // rate. One enabled field is enough to make this true.
        editsOn = edit(d, CRampDlg::IDC_VALUE1 + 2)->isEnabled() || edit(d, CRampDlg::IDC_RATE1 + 1)->isEnabled();
        boxOn = check(d, 3)->isEnabled();
        d.EndDialog(IDCANCEL);
    });
    EXPECT_FALSE(later);
    EXPECT_FALSE(editsOn);
    EXPECT_FALSE(boxOn);
    // StepOn counts from 0, so 1 and 2 are steps 2 and 3. The states can still be read after the
    // dialog has closed.
    EXPECT_FALSE(d.StepOn(1));
    EXPECT_FALSE(d.StepOn(2));
}

TEST(ProbeRampDialog, EscapeCancelsAndEnterDoesNot) {
    CRampDlg d;
    d.ParseRampXML("");
    bool openAfterEnter = false;
    const int result = run(d, [&] {
        // Enter goes to the dialog and to a field, since a plain QDialog would take the key as a
        // press of its default button.
        QTest::keyClick(&d, Qt::Key_Return);
        QTest::keyClick(edit(d, CRampDlg::IDC_TIME1), Qt::Key_Return);
        openAfterEnter = d.isVisible();
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(result, IDCANCEL);
}

// Step 1's row label "&1", like the check boxes "&2" to "&5", is a
// mnemonic: it shows the digit alone (never the text "&1") and Alt+1 takes
// the focus to the step's value.
TEST(ProbeRampDialog, StepOneLabelShowsItsDigitAndItsMnemonicFocusesTheValue) {
    CRampDlg d;
    d.ParseRampXML("");
    int inkWidth = -1, digitWidth = 0, ampersandWidth = 0;
    QWidget* focusAfter = nullptr;
    run(d, [&] {
        auto* label = static_cast<QLabel*>(d.GetDlgItem(CRampDlg::IDC_STEP1));
        const QImage shot = d.grab().toImage();
        zx::gui::test::saveCapture(shot, "probe_ramp_dialog");
        const QRect box = label->geometry();
        // Both limits start outside the box and crossed over, so the first dark pixel sets them
        // both. With no dark pixel the width is negative: a box from 10 to 29 gives 9 - 30 + 1 =
        // -20, which the check against 0 catches.
        int left = box.right() + 1, right = box.left() - 1;
        for (int y = box.top(); y <= box.bottom(); ++y)
            for (int x = box.left(); x <= box.right(); ++x)
                if (qGray(shot.pixel(x, y)) < 128) left = std::min(left, x), right = std::max(right, x);
        inkWidth = right - left + 1;
        digitWidth = label->fontMetrics().horizontalAdvance("1");
        ampersandWidth = label->fontMetrics().horizontalAdvance("&");

        d.activateWindow();
        // Focus and shortcuts need an active window. If it does not become active, focusAfter
        // stays null and the last check fails.
        if (!QTest::qWaitForWindowActive(&d)) return d.EndDialog(-1);
        // Starting in the time field ensures that focus found on the value field was moved there
        // by Alt+1.
        edit(d, CRampDlg::IDC_TIME1)->setFocus();
        QTest::keyClick(&d, Qt::Key_1, Qt::AltModifier);
        focusAfter = QApplication::focusWidget();
        d.EndDialog(IDCANCEL);
    });
    EXPECT_GT(inkWidth, 0);
    EXPECT_LE(inkWidth, digitWidth + 1) << "the digit alone";
    EXPECT_LT(inkWidth, ampersandWidth + digitWidth);
    EXPECT_EQ(focusAfter, edit(d, CRampDlg::IDC_VALUE1));
}

TEST(RampDisplay, CurveFollowsHoldsAndRamps) {
    CRampDisplay ramp;
    ramp.SetSize(3);
    // After the flag come value, hold time and rate. The end time is 2 + 100 / 10 + 8 + 0 = 20.
    ramp.SetStep(0, true, 0, 2, 10);    // hold 2, ramp 100 at 10: 10 minutes
    ramp.SetStep(1, true, 100, 8, 0);   // hold 8; rate 0: no ramp drawn
    ramp.SetStep(2, true, 50, 0, 0);
    EXPECT_EQ(ramp.GetExtents().endTime, 20.0);
    EXPECT_EQ(ramp.GetExtents().highest, 100.0);

    zx::gui::RecordingDC dc({0, 0, 400, 300});
    ramp.Draw(dc, {0, 0, 400, 300});
    std::vector<zx::gui::Point> red;
    for (const auto& c : dc.calls())
        if (c.op == "lineTo" && c.pen.color == zx::gui::rgb(255, 0, 0)) red.push_back(c.pts.back());
    ASSERT_EQ(red.size(), 4u);  // hold, ramp, hold, final hold of step 3
    // y grows downwards, so a smaller y is a higher value.
    EXPECT_LT(red[1].y, red[0].y);      // the ramp rises
    EXPECT_EQ(red[2].y, red[1].y);      // held at 100
    EXPECT_EQ(red[3].y, red[2].y);      // no ramp drawn: the old height is kept
    EXPECT_EQ(red[3].x, red[2].x);      // step 3 holds for 0
    EXPECT_GT(red[2].x, red[1].x);

    // A ramp that spans no time draws the whole curve at the left edge.
    CRampDisplay flat;
    flat.SetSize(1);
    // Hold and rate are both 0, so there is no time span to scale x by.
    flat.SetStep(0, true, 10, 0, 0);
    // The context keeps earlier calls; without this the first ramp's red lines would be counted
    // too.
    dc.clear();
    flat.Draw(dc, {0, 0, 400, 300});
    int lefts = 0, x = -1;
    for (const auto& c : dc.calls())
        if (c.op == "lineTo" && c.pen.color == zx::gui::rgb(255, 0, 0)) {
            x = c.pts.back().x;
            EXPECT_EQ(c.pts.front().x, x);
            ++lefts;
        }
    EXPECT_EQ(lefts, 1);
}
