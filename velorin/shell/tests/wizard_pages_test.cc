/*
 * Drives the wizard's detector gain page and its manual pages inside the test process, against the
 * fixture's fake instrument and registry. The detector gain tests start the page's worker on a
 * fast clock or on the system clock, and a CCalibrantInstrument answers it where a measurement is
 * needed. They follow a run by the page's log, the calls the fake has counted and the stand-down
 * calls the host received. The manual page tests fill the fields, press Next and read the written
 * values back from the registry key. An answer to a modal dialog has to be arranged before the
 * button that raises it is pressed.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <fstream>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/gui/windowboxes.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/autotune/testing/CalibrantInstrument.h"
#include "velorin/shell/tests/WizardFixture.h"

using namespace wiztest;
using namespace zx::gui;

namespace {

// ---- the detector gain page ------------------------------------------------------------------

class DetectorGainPage : public WizardTest {
protected:
    DetectorGainPage() {
        wizard::CWizardHost host;
        // The callback goes into the host before the frame is made with it. It notes each call in
        // order, so {true, false} means that the poll was stood down once and resumed once, and an
        // empty list that no run touched it.
        host.standDownPoll = [this](bool on) { pollStoodDown.push_back(on); };
        frame = std::make_unique<CDiagnosticsSheetFrame>(nullptr, host);
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(CBDetector, 1500);
        fake.scanEvents[0].SetValue(DMCentreMass, 500);
        // Read back instead of taking 1500 as given: the control block keeps the voltage in the
        // detector's steps, and the tests compare for exact equality with what it holds.
        savedDetector = fake.controlBlocks[0].GetValue(CBDetector);
    }
    CDiagPageAdvanced& page() { return sheet()->m_Advanced; }
    // Chooses the detector gain calibration on the main page and goes there.
    void open(CEngineClock* clock) {
        frame->ShowDiagnostics(true);
        // The clock has to be set before the page is reached: the page has its worker as soon as
        // it is shown, before its own Next is pressed. A null clock stands for the system clock.
        sheet()->m_Advanced.SetWorkerClock(clock);
        QTest::mouseClick(findControl(&sheet()->m_Main, CDiagPageMain::IDC_DETECTOR), Qt::LeftButton, {}, QPoint(4, 4));
        sheet()->PressNext();
        ASSERT_EQ(sheet()->GetActiveIndex(), 3);
    }
    double detector() {
        std::lock_guard lk(fake.lock());
        return fake.controlBlocks[0].GetValue(CBDetector);
    }
    // Answers the next modal dialog (the confirmation) with result.
    void answerConfirmation(int result) {
        // Call this just before PressFinish. The confirmation runs an event loop of its own inside
        // PressFinish, and the queued shot fires there; events pumped earlier would spend it with
        // no dialog in front. In that case nothing is counted, which is how a test can tell that
        // no confirmation came.
        QTimer::singleShot(0, [this, result] {
            auto* dlg = dynamic_cast<CWarningDialog*>(zx::gui::boxInFront());
            if (!dlg) return;
            confirmations++;
            capture(dlg, "dialog183_confirm_voltage");
            dlg->EndDialog(result);
        });
    }

    std::vector<bool> pollStoodDown;
    double savedDetector = 0;
    int confirmations = 0;
};

// Both answers run in one fixture, so each round has to leave the recorders and the fake's
// detector as it found them. The voltage reaches the instrument only through the confirmation: the
// worker restores the saved one at the end of its run, whatever it has found.
TEST_F(DetectorGainPage, TheVoltageFoundIsSetOnOkAndTheSavedOneKeptOnCancel) {
    for (const int answer : {IDOK, IDCANCEL}) {
        SCOPED_TRACE(answer == IDOK ? "OK" : "Cancel");
        CFastEngineClock clock;
        calibrant::IonWindow model;
        CCalibrantInstrument instrument(fake, clock, model);
        open(&clock);
        EXPECT_TRUE(button(ID_WIZNEXT)->isEnabled());
        EXPECT_TRUE(button(ID_WIZBACK)->isEnabled());
        EXPECT_EQ(page().LogText(),
                  "Make sure the center mass is located in a low intensity region\r\nPress the next button to start "
                  "detector gain calibration!");
        capture(frame.get(), "page3_detector_gain_ready");

        sheet()->PressNext();
        EXPECT_FALSE(finishOffered());
        // Finish is visible from the start of the run but can be pressed only once a voltage has
        // been found, so being visible and being offered are checked apart.
        EXPECT_TRUE(button(ID_WIZFINISH)->isVisible());
        ASSERT_TRUE(pumpUntil([&] { return finishOffered(); }, 120000)) << page().LogText();
        EXPECT_NE(page().LogText().find("Tune process completed"), std::string::npos);
        EXPECT_NEAR(page().Params().dResultVoltage, model.lawVoltage, 25);
        // The worker has put the instrument back already.
        EXPECT_EQ(detector(), savedDetector);
        capture(frame.get(), "page3_detector_gain_done");

        answerConfirmation(answer);
        sheet()->PressFinish();
        EXPECT_EQ(confirmations, 1);
        if (answer == IDOK) {
            // As the control block keeps it, in the detector's steps.
            CMSIOControlBlock expected;
            expected.SetValue(CBDetector, page().Params().dResultVoltage);
            EXPECT_EQ(detector(), expected.GetValue(CBDetector));
            // The check above sends both sides through the same rounding. This one bounds the
            // rounding itself, so a control block that changed both values alike by more than 5
            // would still be noticed.
            EXPECT_NEAR(detector(), page().Params().dResultVoltage, 5);
        } else {
            EXPECT_EQ(detector(), savedDetector);
        }
        EXPECT_FALSE(page().HasWorker());
        EXPECT_FALSE(frame->isVisible());
        EXPECT_EQ(pollStoodDown, (std::vector<bool>{true, false}));
        // Without the clearing, the second round would see {true, false, true, false} and two
        // confirmations.
        pollStoodDown.clear();
        confirmations = 0;
        std::lock_guard lk(fake.lock());
        // The OK round leaves the found voltage on the instrument. The Cancel round compares with
        // savedDetector, so it has to start from that value again.
        fake.controlBlocks[0].SetValue(CBDetector, savedDetector);
    }
}

// Sound behaviour: the close box during a run hides the wizard and the run
// goes on; showing the wizard again shows the same page with its log and
// its run, which ends with Finish as ever.
TEST_F(DetectorGainPage, HiddenDuringTheRunItIsShownAgainAsItWas) {
    CFastEngineClock clock;
    calibrant::IonWindow model;
    CCalibrantInstrument instrument(fake, clock, model);
    open(&clock);
    sheet()->PressNext();
    // Kept to show that reopening gives the same sheet object and not a new one that merely looks
    // alike.
    CDiagnosticsSheet* running = sheet();
    const std::string log = page().LogText();
    frame->close();
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(running->GetActiveIndex(), 3);
    EXPECT_TRUE(page().HasWorker());
    frame->ShowDiagnostics(true);
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(sheet(), running);
    EXPECT_EQ(sheet()->GetActiveIndex(), 3);
    EXPECT_TRUE(page().HasWorker());
    // Finding the old log at position 0 means that it is still there in full as the beginning of
    // the present one; the run may have added lines meanwhile.
    EXPECT_EQ(page().LogText().rfind(log, 0), 0u);
    // Hiding and showing the wizard tells the poll nothing: it stays stood down from Next until
    // the run ends.
    EXPECT_EQ(pollStoodDown, (std::vector<bool>{true}));
    ASSERT_TRUE(pumpUntil([&] { return finishOffered(); }, 120000)) << page().LogText();
    answerConfirmation(IDCANCEL);
    sheet()->PressFinish();
    EXPECT_FALSE(page().HasWorker());
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(sheet()->GetActiveIndex(), 0);
    EXPECT_EQ(pollStoodDown, (std::vector<bool>{true, false}));
}

TEST_F(DetectorGainPage, BackAfterNextStopsTheWorkerBeforeTheMainPageShows) {
    // Stays -1 if the restore is not called at all. The hook notes the active page at the moment
    // of ImportTuneCopy: 3 means that the detector gain page was still up when the tune was put
    // back, 0 that the main page had come first.
    int activeAtRestore = -1;
    fake.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op == "ImportTuneCopy") activeAtRestore = sheet()->GetActiveIndex();
    };
    open(nullptr);  // the system clock: the worker waits for a read-back that never comes
    sheet()->PressNext();
    ASSERT_TRUE(page().HasWorker());
    EXPECT_EQ(fake.CountOf("ImportTuneCopy"), 0u);
    // Back is not offered once the run started; the handler still stops it.
    EXPECT_EQ(page().OnWizardBack(), kStay);
    EXPECT_FALSE(page().HasWorker());
    EXPECT_EQ(activeAtRestore, 3);
    // The handler answered kStay and yet the main page is active: it changes the page itself,
    // after the worker has stopped, and does not leave the move to the sheet.
    EXPECT_EQ(sheet()->GetActiveIndex(), 0);
    EXPECT_EQ(fake.CountOf("ImportTuneCopy"), 1u);
    EXPECT_EQ(pollStoodDown, (std::vector<bool>{true, false}));
    // A stop ends the run without a word.
    EXPECT_EQ(page().LogText().find("timeout"), std::string::npos) << page().LogText();
}

// Mended: a worker that ends while the wizard was closed with its close box
// lets the tune program's poll resume at once; the displays do not wait for
// the wizard to be opened again.
TEST_F(DetectorGainPage, AWorkerEndingWhileTheWizardIsClosedResumesThePoll) {
    CFastEngineClock clock;
    CCalibrantInstrument instrument(fake, clock, calibrant::IonWindow{});
    open(&clock);
    sheet()->PressNext();
    EXPECT_EQ(pollStoodDown, (std::vector<bool>{true}));
    frame->close();  // the close box hides the wizard; the run goes on
    EXPECT_FALSE(frame->isVisible());
    // Both conditions are needed: the restored tune alone does not show that the host has been
    // told to resume the poll.
    ASSERT_TRUE(pumpUntil([&] { return fake.CountOf("ImportTuneCopy") == 1 && pollStoodDown.size() == 2; },
                          120000))
        << page().LogText();
    EXPECT_EQ(pollStoodDown, (std::vector<bool>{true, false}));
    EXPECT_TRUE(page().HasWorker());  // not stopped: it ended by itself
}

TEST_F(DetectorGainPage, NoVoltageFoundLeavesOnlyCancel) {
    CFastEngineClock clock;
    // With these values the search ends without a voltage, whereas the default IonWindow of the
    // other tests leads to one.
    calibrant::IonWindow negative;
    negative.ionWidth = 1;
    negative.ionBaselineShift = -4;
    negative.lawVoltage = 2100;
    CCalibrantInstrument instrument(fake, clock, negative);
    open(&clock);
    sheet()->PressNext();
    ASSERT_TRUE(pumpUntil([&] { return !page().HasWorker() || page().LogText().find("no voltage found") != std::string::npos; },
                          120000));
    // The restore is awaited before any button is pressed, so it is the run's own end that put the
    // tune back and not the Cancel further down.
    ASSERT_TRUE(pumpUntil([&] { return fake.CountOf("ImportTuneCopy") == 1; }));
    EXPECT_FALSE(finishOffered());
    EXPECT_EQ(page().Params().dResultVoltage, 0);
    sheet()->PressFinish();  // not offered: nothing happens
    EXPECT_EQ(confirmations, 0);
    // A real mouse click has no effect on a disabled button, so this also shows that Cancel is
    // offered.
    QTest::mouseClick(button(IDCANCEL), Qt::LeftButton);
    EXPECT_FALSE(page().HasWorker());
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(detector(), savedDetector);
}

TEST_F(DetectorGainPage, CancelBeforeNextRestoresTheMethod) {
    open(nullptr);
    // The worker exists before Next is pressed: it prepares the instrument while the page waits.
    // That is why Cancel has something to undo here.
    ASSERT_TRUE(page().HasWorker());
    sheet()->PressCancel();
    EXPECT_FALSE(page().HasWorker());
    EXPECT_EQ(fake.CountOf("DetectorTuningMethodReset"), 1u);
    EXPECT_EQ(fake.CountOf("ImportTuneCopy"), 1u);
    // It is Next that stands the poll down, not the opening of the page, so there is nothing to
    // resume either.
    EXPECT_TRUE(pollStoodDown.empty());
    std::string install;
    CMSStrings::GetInstallPath(install);
    EXPECT_FALSE(std::ifstream(zx::mapPath(install + "/cali/Autotune.csv")).good());
}

// Sound behaviour: a host run that takes the instrument while the page waits
// for Next (the worker has prepared the instrument) ends the worker within
// about a second, saying so in the jobs' words; Next then has nothing to
// start and is greyed (before, it stood the poll down and ran a clock for a
// worker that had gone), Back and Cancel stay.
TEST_F(DetectorGainPage, AHostRunThatTakesTheInstrumentBeforeNextEndsTheRunAndNextIsGreyed) {
    open(nullptr);
    // Wait until the worker has prepared the instrument; a host run set up earlier would test its
    // preparation and not its waiting for Next.
    ASSERT_TRUE(pumpUntil([&] { return fake.CountOf("DetectorTuningMethodReset") == 1; }));
    {
        // Both values change under one lock, so a reader that takes the lock cannot see the new
        // mode with the old control state.
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(MCBAcquMode, MSIO_ACQU_ACQUISITION);
        fake.controlBlocks[0].SetValue(MCBAcquControl, MSIO_VI_DOWNLOADING);
    }
    const std::string said = autotune::InstrumentTakenText() + " Tune aborted!";
    ASSERT_TRUE(pumpUntil([&] { return page().LogText().find(said) != std::string::npos; }, 10000))
        << page().LogText();
    ASSERT_TRUE(pumpUntil([&] { return !button(ID_WIZNEXT)->isEnabled(); })) << page().LogText();
    EXPECT_TRUE(button(ID_WIZBACK)->isEnabled());
    EXPECT_FALSE(finishOffered());
    sheet()->PressNext();  // not offered: nothing starts
    EXPECT_TRUE(pollStoodDown.empty());
    EXPECT_EQ(page().LogText().find("Calibration process started"), std::string::npos) << page().LogText();
    // The run leaves the instrument to the host run: nothing written back.
    EXPECT_EQ(fake.CountOf("ImportTuneCopy"), 0u);
    sheet()->PressCancel();
    EXPECT_FALSE(page().HasWorker());
    // The run ended without writing the tune back. What is still pending for it is dropped here,
    // so that it does not reach another test in this process.
    autotune::PendingPutBack::Abandon();
}

// Mended: the run time reads as minutes and seconds, both of two digits,
// as the text it starts from ("Run Time: 00:00").
TEST_F(DetectorGainPage, TheRunTimeCountsFromNextInMinutesAndSeconds) {
    // A start other than 0 shows that the time counts from the press of Next and not from tick 0.
    DWORD now = 5000;
    open(nullptr);
    // The source holds a reference to now, so assigning now moves the page's clock. It is set
    // before Next, where the count begins.
    page().SetTickSource([&] { return now; });
    sheet()->PressNext();
    auto* text = qobject_cast<QLabel*>(findControl(&page(), CDiagPageAdvanced::IDC_RUN_TIME));
    // Parts of a second are dropped and minutes run on past 59 without hours: 75400 ms is 75 whole
    // seconds, shown as 01:15, and 125 minutes are shown as 125:00.
    const struct {
        DWORD ms;
        const char* shown;
    } cases[] = {{400, "Run Time: 00:00"}, {75 * 1000 + 400, "Run Time: 01:15"}, {245 * 1000, "Run Time: 04:05"},
                 {(99 * 60 + 59) * 1000, "Run Time: 99:59"}, {125 * 60 * 1000, "Run Time: 125:00"}};
    const DWORD start = now;
    for (const auto& c : cases) {
        now = start + c.ms;
        // The text comes from the tick source and not from the number of timer events: a single
        // call takes it from 01:15 to 04:05.
        page().OnTimer(CDiagPageAdvanced::kRunTimer);
        EXPECT_EQ(text->text().toStdString(), c.shown) << c.ms;
    }
    sheet()->PressCancel();
}

// ---- the manual pages ---------------------------------------------------------------------------

class ManualPages : public WizardTest {
protected:
    ManualPages() {
        std::string product;
        CMSStrings::GetRegistryKey(product);
        // The pages store their values under this key, so the tests check what was written here
        // and not what the fields still show.
        key.Open(HKEY_LOCAL_MACHINE, product + "\\Calibration", true);
    }
    QLineEdit* edit(PropertyPage& p, int id) { return qobject_cast<QLineEdit*>(findControl(&p, id)); }
    QCheckBox* check(PropertyPage& p) {
        return qobject_cast<QCheckBox*>(findControl(&p, CDiagPageManualBase::IDC_SPECIFY_RT));
    }
    // Times can be filled in with specify false as well: setText also works on the edits that the
    // cleared box disables.
    void fill(PropertyPage& p, const std::string& raw, bool specify, const char* start, const char* end) {
        edit(p, CDiagPageManualBase::IDC_RAW)->setText(QString::fromStdString(raw));
        check(p)->setChecked(specify);
        edit(p, CDiagPageManualBase::IDC_START)->setText(start);
        edit(p, CDiagPageManualBase::IDC_END)->setText(end);
    }
    std::string text(const char* name) {
        // The start values of the three readers mark a value that is not there: Read leaves them
        // as they are then. They differ from what the tests expect to find stored; -1, for one,
        // lies outside the accepted times.
        std::string v = "<missing>";
        key.Read(name, v);
        return v;
    }
    double number(const char* name) {
        double v = -1;
        key.Read(name, v);
        return v;
    }
    int integer(const char* name) {
        int v = -100;
        key.Read(name, v);
        return v;
    }
    CRegistryKey key;
};

TEST_F(ManualPages, AnEmptyRegistryLeavesTheFieldsEmpty) {
    frame->ShowDiagnostics(true);
    for (int index : {4, 6}) {
        SCOPED_TRACE(index);
        sheet()->ShowPage(index);
        // The cast holds because pages 4 and 6, the manual calibration and the ion check, both
        // derive from CDiagPageManualBase.
        auto& p = *static_cast<CDiagPageManualBase*>(sheet()->GetActivePage());
        EXPECT_EQ(edit(p, CDiagPageManualBase::IDC_RAW)->text(), "");
        // Only the file name is blank without stored values. The times show 0, and their edits
        // stay disabled as long as the box is clear.
        EXPECT_EQ(edit(p, CDiagPageManualBase::IDC_START)->text(), "0");
        EXPECT_EQ(edit(p, CDiagPageManualBase::IDC_END)->text(), "0");
        EXPECT_FALSE(check(p)->isChecked());
        EXPECT_FALSE(edit(p, CDiagPageManualBase::IDC_START)->isEnabled());
        EXPECT_FALSE(edit(p, CDiagPageManualBase::IDC_END)->isEnabled());
        EXPECT_EQ(sheet()->GetWizardButtons(), PSWIZB_NEXT);
        capture(frame.get(), index == 4 ? "page4_manual_calibration" : "page6_manual_ion_check");
    }
    EXPECT_EQ(edit(sheet()->m_ManCali, CDiagPageManualBase::IDC_REFERENCE)->text(), "");
    for (int id : {CDiagPageManCheck::IDC_FC43, CDiagPageManCheck::IDC_FC70, CDiagPageManCheck::IDC_BFB,
                   CDiagPageManCheck::IDC_DFTPP})
        EXPECT_FALSE(qobject_cast<QRadioButton*>(findControl(&sheet()->m_ManCheck, id))->isChecked());
    EXPECT_FALSE(findControl(&sheet()->m_ManCheck, CDiagPageManCheck::IDC_FC43)->isEnabled());
    EXPECT_FALSE(findControl(&sheet()->m_ManCheck, CDiagPageManCheck::IDC_FC70)->isEnabled());
}

TEST_F(ManualPages, NextWritesTheValuesAndGoesToTheRun) {
    frame->ShowDiagnostics(true);
    // Manual calibration: the end time may lie below the start time.
    sheet()->ShowPage(4);
    auto& cali = sheet()->m_ManCali;
    fill(cali, "/data/run 7.raw", true, "2.5", "1.25");
    edit(cali, CDiagPageManualBase::IDC_REFERENCE)->setText("/ref/calib.ref");
    EXPECT_TRUE(edit(cali, CDiagPageManualBase::IDC_START)->isEnabled());
    sheet()->PressNext();
    EXPECT_EQ(sheet()->GetActiveIndex(), 5);
    EXPECT_EQ(text("ReferenceFileManual"), "/ref/calib.ref");
    EXPECT_EQ(text("RawFile"), "/data/run 7.raw");
    EXPECT_EQ(integer("SpecifyRT"), 1);
    EXPECT_EQ(number("RTStart"), 2.5);
    EXPECT_EQ(number("RTEnd"), 1.25);
    // The engine may not have taken its mode yet when PressNext returns, so it is awaited with the
    // event loop running and read under the lock.
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lk(engines->lock);
        return engines->mode == 2;
    }));

    // With the box cleared the times are stored as they stand.
    sheet()->ShowPage(4);
    EXPECT_EQ(edit(cali, CDiagPageManualBase::IDC_RAW)->text(), "/data/run 7.raw");
    fill(cali, "b.raw", false, "3", "4");
    EXPECT_FALSE(edit(cali, CDiagPageManualBase::IDC_START)->isEnabled());
    sheet()->PressNext();
    EXPECT_EQ(integer("SpecifyRT"), 0);
    EXPECT_EQ(number("RTStart"), 3);
    EXPECT_EQ(number("RTEnd"), 4);

    // Ion abundance check.
    sheet()->ShowPage(6);
    auto& ion = sheet()->m_ManCheck;
    // 0 and 9999 are the two ends of the accepted range, and both are taken.
    fill(ion, "ions.raw", true, "0", "9999");
    // A radio button reacts on its indicator and text alone. The click goes near the top left
    // corner, as the middle of a wide control can lie beyond a short label.
    QTest::mouseClick(findControl(&ion, CDiagPageManCheck::IDC_BFB), Qt::LeftButton, {}, QPoint(4, 4));
    sheet()->PressNext();
    EXPECT_EQ(sheet()->GetActiveIndex(), 7);
    // The chosen compound is stored as a number, 2 for BFB.
    EXPECT_EQ(integer("IonCheck"), 2);
    EXPECT_EQ(text("IonRawFile"), "ions.raw");
    EXPECT_EQ(integer("IonSpecifyRT"), 1);
    EXPECT_EQ(number("IonRTStart"), 0);
    EXPECT_EQ(number("IonRTEnd"), 9999);
    // Read back on the next activation.
    sheet()->ShowPage(6);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(findControl(&ion, CDiagPageManCheck::IDC_BFB))->isChecked());
    EXPECT_EQ(edit(ion, CDiagPageManualBase::IDC_END)->text(), "9999");
}

TEST_F(ManualPages, OutOfRangeTimesAndOverlongNamesAreRefused) {
    frame->ShowDiagnostics(true);
    frame->activateWindow();
    // QApplication::focusWidget() is null without an active window, so the focus checks below
    // depend on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(frame.get(), 5000));
    // One wrong entry for each case: the field that gets it, its value and the message it must
    // bring. The comma in "1,5" makes it no number at all, a different message from that for a
    // number out of range.
    struct Case {
        const char* what;
        int field;
        std::string value;
        const char* message;
    } cases[] = {
        {"a start time of 10000", CDiagPageManualBase::IDC_START, "10000", "Please enter a number between 0 and 9999."},
        {"a negative end time", CDiagPageManualBase::IDC_END, "-1", "Please enter a number between 0 and 9999."},
        {"an end time that is no number", CDiagPageManualBase::IDC_END, "1,5", "Please enter a number."},
        {"a raw file of 201 characters", CDiagPageManualBase::IDC_RAW, std::string(201, 'r'),
         "Please enter no more than 200 characters."},
        {"a reference file of 201 characters", CDiagPageManualBase::IDC_REFERENCE, std::string(201, 'f'),
         "Please enter no more than 200 characters."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sheet()->ShowPage(4);
        auto& cali = sheet()->m_ManCali;
        // Each case starts from valid entries, so the one replaced next is the only cause of a
        // refusal.
        fill(cali, "ok.raw", true, "1", "2");
        edit(cali, c.field)->setText(QString::fromStdString(c.value));
        prompts.clear();
        sheet()->PressNext();
        EXPECT_EQ(sheet()->GetActiveIndex(), 4);
        EXPECT_EQ(prompts, (std::vector<std::string>{c.message}));
        EXPECT_EQ(QApplication::focusWidget(), edit(cali, c.field));
        // Even where the raw file name was valid and a time was wrong, nothing was stored: all
        // fields are checked before the first value is written.
        EXPECT_EQ(text("RawFile"), "<missing>");
    }
    // 200 characters are taken.
    sheet()->ShowPage(4);
    // Must follow the refused cases, since it writes RawFile, which they expect to be missing.
    fill(sheet()->m_ManCali, std::string(200, 'r'), false, "0", "0");
    sheet()->PressNext();
    EXPECT_EQ(sheet()->GetActiveIndex(), 5);
    EXPECT_EQ(text("RawFile"), std::string(200, 'r'));
}

TEST_F(ManualPages, TheFileChoosersFillTheFields) {
    frame->ShowDiagnostics(true);
    sheet()->ShowPage(4);
    std::vector<std::string> asked;
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        asked.push_back(p.caption + "|" + p.filter);
        // The answer depends on the filter, so each field shows by its ending that it was filled
        // by its own chooser.
        return Answer::with(IDOK, p.filter.find("*.raw") != std::string::npos ? "/x/chosen.raw" : "/x/chosen.ref");
    });
    QTest::mouseClick(findControl(&sheet()->m_ManCali, CDiagPageManualBase::IDC_RAW_BROWSE), Qt::LeftButton);
    QTest::mouseClick(findControl(&sheet()->m_ManCali, CDiagPageManualBase::IDC_REFERENCE_BROWSE), Qt::LeftButton);
    EXPECT_EQ(asked, (std::vector<std::string>{"Select Raw File for Calibration|Raw Files (*.raw)|*.raw||",
                                               "Select Reference File for Calibration|Reference Files (*.ref)|*.ref||"}));
    EXPECT_EQ(edit(sheet()->m_ManCali, CDiagPageManualBase::IDC_RAW)->text(), "/x/chosen.raw");
    EXPECT_EQ(edit(sheet()->m_ManCali, CDiagPageManualBase::IDC_REFERENCE)->text(), "/x/chosen.ref");
}

TEST_F(WizardTest, CapturesOfTheRunPages) {
    // The scripted steps are in place before a run page is shown, because showing the page starts
    // its run.
    nextSteps = {status(1), status(34), output("Autotune run time is about 15 minutes."), status(5), status(6)};
    frame->ShowDiagnostics(true);
    const std::pair<int, const char*> pages[] = {
        {1, "page1_full_autotune"}, {5, "page5_manual_calibration_run"}, {7, "page7_ion_check_run"}};
    for (const auto& [index, name] : pages) {
        sheet()->ShowPage(index);
        auto* p = static_cast<CDiagPageFullAutotune*>(sheet()->GetActivePage());
        // The picture is taken only once a scripted status has reached the log, so that it shows a
        // page with its run under way.
        ASSERT_TRUE(pumpUntil([&] { return p->LogText().find("Deep Tune ... In progress") != std::string::npos; }));
        capture(frame.get(), name);
        // Cancel ends the run and closes the wizard, so it is shown again for the next page.
        sheet()->PressCancel();
        frame->ShowDiagnostics(true);
    }
}

}  // namespace
