#include <QApplication>
#include <QLabel>
#include <QRadioButton>
#include <QTest>

#include <set>

#include "corekit/MSStrings.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/shell/tests/WizardFixture.h"

using namespace wiztest;
using namespace zx::gui;

namespace {

std::set<int> visibleChoices(CDiagnosticsSheet* s) {
    std::set<int> ids;
    for (int id : {CDiagPageMain::IDC_FULL, CDiagPageMain::IDC_CALIBRATION, CDiagPageMain::IDC_MANUAL,
                   CDiagPageMain::IDC_DETECTOR})
        if (QWidget* w = findControl(&s->m_Main, id); w && w->isVisible()) ids.insert(id);
    return ids;
}

std::string description(CDiagnosticsSheet* s) {
    return qobject_cast<QLabel*>(findControl(&s->m_Main, CDiagPageMain::IDC_DESCRIPTION))->text().toStdString();
}

const char* const kFullDescription =
    "A complete system tune and calibration using the in-built calibration system. Requires an LC system to be "
    "connected to the detector.";

TEST_F(WizardTest, TheMainPageOffersTheChoicesOfTheViewMode) {
    struct Case {
        int mode;
        std::set<int> ids;
    } cases[] = {
        {3, {900, 901}},
        {2, {900, 901, 903}},
        {1, {900, 901, 903}},
        {0, {900, 901, 902, 903}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SetMasterUserTuneViewMode(c.mode);
        frame->ShowDiagnostics(true);
        EXPECT_EQ(visibleChoices(sheet()), c.ids);
        frame->ShowDiagnostics(false);
    }
}

TEST_F(WizardTest, ReopeningAlwaysShowsTheMainPageWithFullSystemAutotune) {
    frame->ShowDiagnostics(true);
    CDiagnosticsSheet* first = sheet();
    // Choose the manual calibration and go there.
    QTest::mouseClick(findControl(&first->m_Main, CDiagPageMain::IDC_MANUAL), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(first->m_Main.m_nChoice, 3);
    EXPECT_NE(description(first), kFullDescription);
    first->PressNext();
    EXPECT_EQ(first->GetActiveIndex(), 4);
    // The close box hides the wizard at its first page.
    frame->close();
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(first->GetActiveIndex(), 0);

    frame->ShowDiagnostics(true);
    EXPECT_TRUE(frame->isVisible());
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(sheet()->GetActiveIndex(), 0);
    EXPECT_EQ(sheet()->m_Main.m_nChoice, 0);
    EXPECT_TRUE(qobject_cast<QRadioButton*>(findControl(&sheet()->m_Main, CDiagPageMain::IDC_FULL))->isChecked());
    EXPECT_EQ(description(sheet()), kFullDescription);
    EXPECT_FALSE(sheet()->m_ManCali.HasWindow());  // the pages are new
    EXPECT_EQ(sheet()->GetWizardButtons(), PSWIZB_NEXT);
    capture(frame.get(), "page0_main");
}

// Mended: nothing of the frame shows beside the sheet. On every page, and
// when the window system asks the frame for another size, the frame is the
// sheet's size and the sheet fills it: under the buttons lies only the
// button row's own margin, drawn in the sheet's colour across the width.
TEST_F(WizardTest, NoStripOfTheFrameShowsUnderTheButtons) {
    frame->ShowDiagnostics(true);
    const QSize size = frame->size();
    auto expectNoStrip = [&](const std::string& what) {
        SCOPED_TRACE(what);
        QApplication::processEvents();
        EXPECT_EQ(frame->size(), size);
        EXPECT_EQ(sheet()->geometry(), QRect(QPoint(0, 0), frame->size()));
        const QImage shot = frame->grab().toImage();
        const QRect cancel(button(IDCANCEL)->mapTo(frame.get(), QPoint(0, 0)), button(IDCANCEL)->size());
        const int below = shot.height() - (cancel.bottom() + 1);
        EXPECT_EQ(below, 8);  // the row's margin
        const QRgb background = sheet()->palette().color(QPalette::Window).rgb();
        int others = 0;
        for (int y = cancel.bottom() + 1; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) others += shot.pixel(x, y) != background;
        EXPECT_EQ(others, 0);
    };
    expectNoStrip("shown");
    for (int page : {1, 3, 4, 6}) {
        sheet()->ShowPage(page);
        expectNoStrip("page " + std::to_string(page));
    }
    frame->resize(size + QSize(40, 60));  // as a window manager might
    expectNoStrip("resized");
    frame->ShowDiagnostics(false);
    frame->ShowDiagnostics(true);
    expectNoStrip("shown again");
}

TEST_F(WizardTest, ASevenBitScreenShowsNoPictures) {
    SetScreenBitsPerPixelForTesting(7);
    frame->ShowDiagnostics(true);
    EXPECT_FALSE(sheet()->HasWatermark());
    EXPECT_FALSE(sheet()->HasHeaderBitmap());
    frame->ShowDiagnostics(false);
    SetScreenBitsPerPixelForTesting(24);
    frame->ShowDiagnostics(true);
    EXPECT_TRUE(sheet()->HasWatermark());
    EXPECT_TRUE(sheet()->HasHeaderBitmap());
}

TEST_F(WizardTest, OnlyPagesOneAndTwoReceiveScans) {
    frame->ShowDiagnostics(true);
    CMSIOScanEvent se;
    CMSIOControlBlock cb;
    for (int page = 7; page >= 0; --page) {
        SCOPED_TRACE(page);
        sheet()->ShowPage(page);
        const int before = engines->scans;
        frame->OnScanEventData(0, se, cb);
        EXPECT_EQ(engines->scans - before, page == 1 || page == 2 ? 1 : 0);
    }
    // The run pages 5 and 7 have engines too: they just never see scans.
    EXPECT_EQ(engines->made, 4);
}

// ---- the run page ---------------------------------------------------------------------------

struct RunCase {
    int mode;
    std::vector<int> codes;
    bool finish;      // Finish offered at the end
    bool print;       // Print Report enabled at the end
    const char* last;  // the last line of the log
};

TEST_F(WizardTest, TheRunPageReactsToTheStageCodesOfItsMode) {
    const RunCase cases[] = {
        {1, {1, 34, 17, 18, 20}, true, true, "Select 'Finish' to exit and accept these results."},
        {1, {1, 34, 17, 19}, false, true, "Scroll up to check error message(s)"},
        // In a full autotune the calibration's codes are only logged.
        {0, {1, 34, 19}, false, false, "Calibration Failed!"},
        {0, {1, 34, 20}, false, false, "Calibration Successful"},
        {0, {1, 34, 20, 27}, true, true, "Select 'Finish' to exit and accept these results."},
        {0, {3}, false, true, "Scroll up to check error message(s)"},
        {3, {36}, false, false, "Scroll up to check error message(s)"},
        {3, {37}, true, false, "Select 'Finish' to exit and accept these results."},
        {2, {31}, true, true, "Select 'Finish' to exit and accept these results."},
        {2, {11}, false, true, "Scroll up to check error message(s)"},
    };
    const int pageOfMode[] = {1, 2, 5, 7};
    for (const RunCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " last code " << c.codes.back());
        nextSteps.clear();
        for (int code : c.codes) nextSteps.push_back(status(code));
        frame->ShowDiagnostics(true);
        sheet()->ShowPage(pageOfMode[c.mode]);
        auto* page = static_cast<CDiagPageFullAutotune*>(sheet()->GetActivePage());
        ASSERT_EQ(page->GetMode(), c.mode);
        ASSERT_TRUE(pumpUntil([&] { return lines(page->LogText()).back() == c.last; })) << page->LogText();
        EXPECT_EQ(finishOffered(), c.finish);
        EXPECT_TRUE(button(ID_WIZFINISH)->isVisible());
        EXPECT_FALSE(button(ID_WIZNEXT)->isVisible());
        EXPECT_FALSE(button(ID_WIZBACK)->isEnabled());
        EXPECT_EQ(findControl(page, CDiagPageFullAutotune::IDC_PRINT_REPORT)->isEnabled(), c.print);
        // The timer codes are never shown.
        for (const std::string& l : lines(page->LogText())) {
            EXPECT_NE(l, "Start Timer");
            EXPECT_NE(l, "Stop Timer");
        }
        sheet()->PressCancel();
        EXPECT_FALSE(frame->isVisible());
    }
}

TEST_F(WizardTest, MassScaleCalibrationFinishAcceptsAndSavesOnlyThisRunsLog) {
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string logPath = zx::mapPath(install + "/Cali/report/Zorvex_status.log");
    {
        std::ofstream older(logPath);
        older << std::string(5000, 'x') << "\n";
    }
    nextSteps = {status(1), status(34), output("Calibration run time is approximately 10 minutes."), status(17),
                 status(18)};
    frame->ShowDiagnostics(true);
    sheet()->ShowPage(2);
    auto* page = &sheet()->m_Calibration;
    ASSERT_TRUE(pumpUntil([&] { return lines(page->LogText()).back() == "Calibration ... In Progress"; }));
    EXPECT_EQ(lines(page->LogText()), (std::vector<std::string>{"Setup ... Initializing",
                                                               "Calibration run time is approximately 10 minutes.",
                                                               "Calibration ... Initializing",
                                                               "Calibration ... In Progress"}));
    // The run-time clock: 90 ticks are a minute and a half.
    auto* runTime = qobject_cast<QLabel*>(findControl(page, CDiagPageFullAutotune::IDC_RUN_TIME));
    EXPECT_TRUE(runTime->isEnabled());
    for (int i = 0; i < 90; ++i) page->OnTimer(CDiagPageFullAutotune::kRunTimer);
    EXPECT_EQ(runTime->text().toStdString(), "Run Time(mins): 1.50");
    EXPECT_FALSE(finishOffered());
    capture(frame.get(), "page2_calibration_running");

    page->OnStatusChanged(20, 0);
    EXPECT_TRUE(finishOffered());
    EXPECT_FALSE(runTime->isEnabled());
    capture(frame.get(), "page2_calibration_done");
    const std::string shown = page->LogText();

    QTest::mouseClick(button(ID_WIZFINISH), Qt::LeftButton);
    EXPECT_EQ(engines->accepted, 1);
    EXPECT_GE(engines->stops, 1);
    EXPECT_EQ(engines->deleted, 1);
    EXPECT_FALSE(page->HasWorker());
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(sheet()->GetActiveIndex(), 0);
    EXPECT_TRUE(page->LogText().empty());
    // Sound behaviour: the file holds exactly this run's text (the older,
    // longer content is gone), including what the job said while stopping,
    // its last line ended as every other.
    EXPECT_EQ(zx::test::readFile(logPath), shown + "\r\nengine ended\r\n");
}

// Sound behaviour: while the values of a job that ended during a host run
// wait to be put back, the wizard starts no job that changes the instrument
// (it would keep the run's method as the operator's tune): Next says why in
// a box and the main page stays; the manual calibration, which works on a
// raw file, goes on. Once the run has left and the values are back, the job
// starts.
TEST_F(WizardTest, AJobThatChangesTheInstrumentWaitsUntilTheLastJobsValuesAreBack) {
    auto hostRun = [&](bool holds) {
        std::lock_guard lk(fake.lock());
        fake.controlBlocks[0].SetValue(MCBAcquMode, holds ? MSIO_ACQU_ACQUISITION : MSIO_ACQU_TUNE);
    };
    auto choose = [&](int id) {
        QTest::mouseClick(findControl(&sheet()->m_Main, id), Qt::LeftButton, {}, QPoint(4, 4));
        prompts.clear();
        sheet()->PressNext();
    };
    hostRun(true);
    std::atomic<int> putBack{0};
    autotune::PendingPutBack::Keep([&](const autotune::Guard&) { ++putBack; });
    frame->ShowDiagnostics(true);
    for (int id : {CDiagPageMain::IDC_FULL, CDiagPageMain::IDC_CALIBRATION, CDiagPageMain::IDC_DETECTOR}) {
        SCOPED_TRACE(id);
        choose(id);
        EXPECT_EQ(sheet()->GetActiveIndex(), 0);
        EXPECT_EQ(prompts, (std::vector<std::string>{CDiagPageMain::kPutBackPendingText}));
    }
    choose(CDiagPageMain::IDC_MANUAL);
    EXPECT_EQ(sheet()->GetActiveIndex(), 4);
    EXPECT_TRUE(prompts.empty());
    frame->ShowDiagnostics(false);

    hostRun(false);
    uint64_t now = 1000;
    ASSERT_TRUE(pumpUntil([&] {
        autotune::PendingPutBack::Look(now += autotune::PendingPutBack::kEveryMs);
        return !autotune::PendingPutBack::Pending();
    }));
    EXPECT_EQ(putBack, 1);
    nextSteps = {status(1)};
    frame->ShowDiagnostics(true);
    choose(CDiagPageMain::IDC_FULL);
    EXPECT_EQ(sheet()->GetActiveIndex(), 1);
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(pumpUntil([&] { return lines(sheet()->m_FullAutotune.LogText()).back() == "Setup ... Initializing"; }));
    QTest::mouseClick(button(IDCANCEL), Qt::LeftButton);
    EXPECT_EQ(engines->deleted, 1);
}

TEST_F(WizardTest, CancelDuringARunLogsTheTerminationAndNeverOffersFinish) {
    nextSteps = {status(1), status(34), status(5)};
    frame->ShowDiagnostics(true);
    sheet()->ShowPage(1);
    auto* page = &sheet()->m_FullAutotune;
    ASSERT_TRUE(pumpUntil([&] { return lines(page->LogText()).back() == "Deep Tune ... Initializing"; }));
    QTest::mouseClick(button(IDCANCEL), Qt::LeftButton);
    EXPECT_EQ(engines->accepted, 0);
    EXPECT_EQ(engines->deleted, 1);
    EXPECT_FALSE(frame->isVisible());
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string text = zx::test::readFile(zx::mapPath(install + "/Cali/report/Zorvex_status.log"));
    ASSERT_TRUE(text.ends_with("\r\n")) << text;
    const auto saved = lines(text.substr(0, text.size() - 2));
    ASSERT_GE(saved.size(), 3u);
    EXPECT_EQ(saved[saved.size() - 3], "Process terminated by user.");
    EXPECT_EQ(saved[saved.size() - 2], "Waiting for current process to terminate...");
    EXPECT_EQ(saved.back(), "engine ended");
}

// Mended: Cancel after the job has reached its end (failed, or passed and
// Finish not chosen) terminates nothing: the job only waited for the
// decision. The status log says no termination by the user; it holds the
// run's text, every line ended, the last one too.
TEST_F(WizardTest, CancelAfterTheJobEndedClaimsNoTerminationAndTheLogEndsWithANewline) {
    struct Case {
        const char* name;
        int page;
        std::vector<Step> steps;
        std::string last;  // the job's last status text
    } cases[] = {
        {"setup failed", 2, {status(1), status(3)}, "Setup Failed!"},
        {"calibration failed", 2, {status(1), status(34), status(19)}, "Calibration Failed!"},
        {"autotune passed, Cancel chosen", 1, {status(1), status(34), status(27)}, "Autotune has finished Successfully"},
    };
    std::string install;
    CMSStrings::GetInstallPath(install);
    const std::string logPath = zx::mapPath(install + "/Cali/report/Zorvex_status.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDiagPageFullAutotune* page = showRunPage(c.page, c.steps);
        ASSERT_TRUE(pumpUntil([&] { return page->LogText().find(c.last) != std::string::npos; }));
        QTest::mouseClick(button(IDCANCEL), Qt::LeftButton);
        EXPECT_FALSE(page->HasWorker());
        const std::string text = zx::test::readFile(logPath);
        EXPECT_EQ(text.find("Process terminated by user."), std::string::npos) << text;
        EXPECT_EQ(text.find("Waiting for current process to terminate..."), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("engine ended\r\n")) << text;
        EXPECT_NE(text.find(c.last + "\r\n"), std::string::npos) << text;
    }
}

// Mended: once a failed job's put-back had been made by itself (a host run
// took the instrument), its page still told the operator to select Cancel
// "to restore previous instrument settings", though nothing was left to
// restore. Sound behaviour: the page says the put-back, and then only that
// Cancel exits; in both jobs that change the instrument, whether the
// put-back was whole or not.
TEST_F(WizardTest, AfterThePutBackMadeByItselfThePageNoLongerSaysCancelRestoresTheSettings) {
    struct Case {
        const char* name;
        int page;
        std::vector<Step> steps;
        const char* note;  // what the put-back made says on the page
    } cases[] = {
        {"full autotune, all back", 1, {status(1), status(3)},
         "Your tune and the settings the job changed are back on the instrument: the host run has ended."},
        {"calibration, not all back", 2, {status(1), status(34), status(19)},
         "The host run has ended, but not every setting the job changed is back on the instrument: Operate could "
         "not be put back (a box says more)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDiagPageFullAutotune* page = showRunPage(c.page, c.steps);
        ASSERT_TRUE(pumpUntil([&] { return lines(page->LogText()).back() == "Scroll up to check error message(s)"; }));
        EXPECT_NE(page->LogText().find("restore previous instrument settings"), std::string::npos);
        frame->SayOnJobPage(c.note);
        const std::vector<std::string> shown = lines(page->LogText());
        EXPECT_EQ(page->LogText().find("restore previous instrument settings"), std::string::npos) << page->LogText();
        ASSERT_GE(shown.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(shown.end() - 4, shown.end()),
                  (std::vector<std::string>{c.note, "", "Select 'Cancel' to exit.", "Scroll up to check error message(s)"}));
        sheet()->PressCancel();
    }
}

TEST_F(WizardTest, FinishOnTheIonAbundanceCheckDoesNotAccept) {
    nextSteps = {status(37)};
    frame->ShowDiagnostics(true);
    sheet()->ShowPage(7);
    ASSERT_TRUE(pumpUntil([&] { return finishOffered(); }));
    sheet()->PressFinish();
    EXPECT_EQ(engines->accepted, 0);
    EXPECT_EQ(engines->deleted, 1);
}

// Sound behaviour: while Finish (and again Cancel) waits for a worker that
// is slow to stop, the tray's command and another Cancel do nothing to the
// waiting page: no rebuild, the engine and the thread object released once.
TEST_F(WizardTest, WhileAPageWaitsForItsWorkerTheWizardIsNeitherRebuiltNorCancelledAgain) {
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "Finish" : "Cancel");
        engines = std::make_shared<EngineLog>();
        nextSteps = {status(20)};
        CDiagnosticsSheet* during = nullptr;
        whileStopping = [&] {
            CDiagnosticsSheet* s = sheet();
            frame->ShowDiagnostics(true);  // the tray's "Instrument Tune and Calibration..."
            s->PressCancel();
            s->m_Calibration.OnReset();
            EXPECT_FALSE(s->m_Calibration.OnWizardFinish());
            during = sheet();
            EXPECT_EQ(during, s);
        };
        frame->ShowDiagnostics(true);
        CDiagnosticsSheet* s = sheet();
        s->ShowPage(2);
        ASSERT_TRUE(pumpUntil([&] { return finishOffered(); }));
        if (finish) s->PressFinish();
        else s->PressCancel();
        EXPECT_EQ(during, s);
        EXPECT_EQ(sheet(), s);
        EXPECT_EQ(engines->made, 1);
        EXPECT_EQ(engines->deleted, 1);
        EXPECT_EQ(engines->accepted, finish ? 1 : 0);
        EXPECT_FALSE(s->m_Calibration.HasWorker());
        whileStopping = nullptr;
        frame->ShowDiagnostics(false);
    }
}

}  // namespace
