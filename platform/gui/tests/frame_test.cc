/*
 * Drives frame windows, their bars, animations and print jobs, and checks what reaches the command
 * targets and views. Commands and idle updates travel from the view's target through the frame to
 * the program's target; print jobs call back into a view that records its steps. The program
 * target, the program printer and the answer and preview hooks are shared by the whole process, so
 * a test that sets one clears it again before it ends. The resources entered by registerAll stay
 * registered, and each test that needs them calls it for itself.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QPrinterInfo>
#include <QToolButton>
#include <fstream>
#include <functional>
#include <utility>
#include <set>

#include "platform/base/strtable.h"
#include "platform/gui/app.h"
#include "platform/gui/frame.h"
#include "platform/gui/guitest.h"
#include "platform/gui/printing.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

constexpr const char* kModule = "frametest";

// Two 2 x 2 buttons side by side: red, then blue.
constexpr const char* kStrip = ":/platform/gui/tests/toolbar-strip.png";
// The separator takes a place among the items but no picture in the strip: 101 is item 2, yet
// shows the second picture, the blue one.
constexpr UINT kItems[] = {100, ID_SEPARATOR, 101};

// Green, then black, 2 x 2 each.
constexpr const char* kFrames[] = {":/platform/gui/tests/frame-green.png", ":/platform/gui/tests/frame-black.png"};

// In the texts for 100 and 101 the part before the line break becomes the status tip and the part
// after it the tooltip.
constexpr zx::StringEntry kStrings[] = {
    {100, "Does the first thing\nFirst"},
    {101, "Does the second thing\nSecond"},
    {200, "000000 bytes/sec"},
    {AFX_IDS_IDLEMESSAGE, "Ready"},
};

// Runs once for each test that needs it, so the same ids are registered repeatedly in one process.
// Setting the resource module lets calls that name only an id, such as SetMessageText, find the
// strings above.
void registerAll() {
    zx::registerStrings(kModule, kStrings);
    registerToolBar(kModule, 1, ToolBarResource{2, 2, kStrip, kItems});
    registerAnimation(kModule, 7, AnimationResource{kFrames, 10});
    setResourceModule(kModule);
}

// A target that records what it ran; its handlers and updates are given.
class Target : public CommandTarget {
public:
    std::vector<std::string> ran;
    void Handle(UINT id, std::string name) {
        // The name is copied into the handler because it runs long after Handle has returned. The
        // handler also keeps this target's address, so the target has to stay where it is.
        OnCommand(id, [this, name] { ran.push_back(name); });
    }
    void UpdateWith(UINT id, std::function<void(CmdUI&)> f) { OnUpdate(id, std::move(f)); }
    void Update(UINT id, bool enable, int check, std::string text = {}) {
        // Captures by value, since the arguments are gone by the time an update is asked for.
        OnUpdate(id, [=](CmdUI& ui) {
            ui.Enable(enable);
            ui.SetCheck(check);
            // An empty text leaves the text of the CmdUI as the caller set it.
            if (!text.empty()) ui.SetText(text);
        });
    }
};

}  // namespace

TEST(FrameRouting, ViewFrameAndProgramInThatOrderAndUpdatesFollowTheSameRoute) {
    FrameWnd frame;
    QWidget view;
    Target viewTarget, programTarget;
    frame.SetActiveView(&view, &viewTarget);
    setProgramTarget(&programTarget);

    // Command 1 has a handler in both targets and the view's must win; command 2 is known only to
    // the program and has to pass the view and the frame first.
    viewTarget.Handle(1, "view");
    programTarget.Handle(1, "program");
    programTarget.Handle(2, "program");
    EXPECT_TRUE(frame.RouteCommand(1));
    EXPECT_TRUE(frame.RouteCommand(2));
    EXPECT_FALSE(frame.RouteCommand(3));
    EXPECT_EQ(viewTarget.ran, std::vector<std::string>{"view"});
    // A single entry, from command 2: command 1 ended at the view and did not run a second time
    // here.
    EXPECT_EQ(programTarget.ran, std::vector<std::string>{"program"});

    // WM_COMMAND sent to the frame takes the same route.
    frame.SendMessage(WM_COMMAND, 2, 0);
    // Checked without running an event loop, because a sent message is handled before SendMessage
    // returns.
    EXPECT_EQ(programTarget.ran.size(), 2u);

    // Updates: a handler without an update is enabled; neither: disabled;
    // an update decides enable, check and text.
    viewTarget.Update(4, false, 1, "Pump");
    // Command 4 has both a handler and an update. The handler alone would enable it, but the
    // update's false decides.
    viewTarget.Handle(4, "vent");
    const struct {
        UINT id;
        bool known, enabled;
        int check;
        std::string text;
    } cases[] = {{1, true, true, 0, ""}, {2, true, true, 0, ""}, {3, false, false, 0, ""}, {4, true, false, 1, "Pump"}};
    for (const auto& c : cases) {
        CmdUI ui;
        ui.id = c.id;
        // Starts enabled, so the false expected for ids 3 and 4 must have been written by the
        // routing.
        ui.enabled = true;
        EXPECT_EQ(frame.RouteUpdate(ui), c.known) << c.id;
        EXPECT_EQ(ui.enabled, c.enabled) << c.id;
        EXPECT_EQ(ui.check, c.check) << c.id;
        EXPECT_EQ(ui.text, c.text) << c.id;
    }
    // The target is a local of this test, so the global pointer is cleared before it goes out of
    // scope.
    setProgramTarget(nullptr);
}

TEST(FrameBars, ToolBarButtonsSendTheirCommandsAndFollowTheUpdates) {
    registerAll();
    FrameWnd frame;
    Target viewTarget;
    QWidget view;
    frame.SetActiveView(&view, &viewTarget);
    viewTarget.Handle(100, "first");
    viewTarget.Update(101, false, 0);

    auto* bar = new ToolBar(&frame);
    // An id without a registered toolbar is refused, and the bar can still load a valid one
    // afterwards.
    EXPECT_FALSE(bar->LoadToolBar(kModule, 99));
    ASSERT_TRUE(bar->LoadToolBar(kModule, 1));
    bar->SetCommandTarget(&frame);
    bar->EnableToolTips(true);
    frame.SetToolBar(bar);
    ASSERT_EQ(bar->GetCount(), 3);
    EXPECT_EQ(bar->GetItemID(0), 100u);
    EXPECT_EQ(bar->GetItemID(1), ID_SEPARATOR);
    EXPECT_EQ(bar->GetItemID(2), 101u);
    EXPECT_EQ(bar->ActionOf(101)->toolTip().toStdString(), "Second");
    EXPECT_EQ(bar->ActionOf(100)->statusTip().toStdString(), "Does the first thing");
    // Each button shows its part of the strip.
    EXPECT_EQ(bar->ActionOf(100)->icon().pixmap(2, 2).toImage().pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(bar->ActionOf(101)->icon().pixmap(2, 2).toImage().pixel(1, 1), qRgb(0, 0, 255));

    // Takes the whole way of a click: from the action to the bar's command target, the frame, and
    // on to the view's target.
    bar->ActionOf(100)->trigger();
    EXPECT_EQ(viewTarget.ran, std::vector<std::string>{"first"});

    // The buttons take their state when the frame updates at idle. 100 has only a handler and is
    // enabled; 101 is disabled by its update.
    frame.IdleUpdate();
    EXPECT_TRUE(bar->ActionOf(100)->isEnabled());
    EXPECT_FALSE(bar->ActionOf(101)->isEnabled());

    // The later items move up, so the separator becomes item 0. Two items are left, which puts
    // index 5 out of range.
    EXPECT_TRUE(bar->DeleteButton(0));
    EXPECT_EQ(bar->GetItemID(0), ID_SEPARATOR);
    EXPECT_FALSE(bar->DeleteButton(5));
    EXPECT_EQ(bar->CommandToIndex(100), -1);
}

TEST(FrameBars, StatusPanesAreSizedByTheirTextAndUpdatedAtIdle) {
    registerAll();
    FrameWnd frame;
    Target viewTarget;
    QWidget view;
    frame.SetActiveView(&view, &viewTarget);
    auto* status = new StatusBar(&frame);
    // The separator is pane 0, so 200 is pane 1 and the caps indicator pane 2.
    const UINT ids[] = {ID_SEPARATOR, 200, ID_INDICATOR_CAPS};
    ASSERT_TRUE(status->SetIndicators(ids));
    frame.SetStatusBar(status);
    EXPECT_EQ(status->GetCount(), 3);
    EXPECT_EQ(status->CommandToIndex(200), 1);

    frame.SetMessageText(AFX_IDS_IDLEMESSAGE);
    EXPECT_EQ(status->GetMessageText(), "Ready");

    int speed = 0;
    viewTarget.UpdateWith(200, [&](CmdUI& ui) {
        ui.Enable(true);
        // The text counts the calls, so "1" and then "2" show that each IdleUpdate asks this pane
        // exactly once.
        ui.SetText(std::to_string(++speed));
    });
    frame.IdleUpdate();
    EXPECT_EQ(status->GetPaneText(1), "1");
    frame.IdleUpdate();
    EXPECT_EQ(status->GetPaneText(1), "2");
    // A pane nobody updates keeps its state.
    EXPECT_TRUE(status->IsPaneEnabled(2));
}

TEST(FrameBars, AnimationPlaysItsFramesInALoopUntilStopped) {
    registerAll();
    AnimateCtrl anim;
    EXPECT_FALSE(anim.Open(kModule, 8));
    // A failed Open leaves nothing to play, so Play has to refuse.
    EXPECT_FALSE(anim.Play());
    ASSERT_TRUE(anim.Open(kModule, 7));
    EXPECT_EQ(anim.FrameCount(), 2);
    EXPECT_EQ(anim.OpenId(), 7u);
    ASSERT_TRUE(anim.Play(0, -1, -1));
    std::set<int> seen;
    // Seeing both frames and then frame 0 again means that the animation has wrapped round, not
    // just reached its end. The condition runs the events itself, so that the frames can advance
    // while it waits; after the time limit the check on seen fails.
    zx::test::waitUntil([&] {
        QApplication::processEvents();
        seen.insert(anim.CurrentFrame());
        return seen.size() == 2 && anim.CurrentFrame() == 0;
    }, 5000);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(anim.IsPlaying());
    EXPECT_TRUE(anim.Stop());
    EXPECT_FALSE(anim.IsPlaying());
    // Stop tells whether anything was playing, so the second call gives false.
    EXPECT_FALSE(anim.Stop());
}

TEST(FramePlacement, PlacementRoundTripsAndShowCommandsAct) {
    QWidget w;
    WindowPlacement wp;
    wp.rcNormalPosition = Rect{20, 30, 420, 330};
    wp.showCmd = SW_HIDE;
    ASSERT_TRUE(SetWindowPlacement(&w, wp));
    EXPECT_FALSE(w.isVisible());
    WindowPlacement back;
    ASSERT_TRUE(GetWindowPlacement(&w, back));
    EXPECT_EQ(back.rcNormalPosition, wp.rcNormalPosition);
    // SW_HIDE went in but SW_SHOWNORMAL comes back: the placement read from a hidden window does
    // not report that it is hidden.
    EXPECT_EQ(back.showCmd, SW_SHOWNORMAL);

    // The result is the visibility before the call, not its success: false for the hidden window
    // here, true when it is hidden again below.
    EXPECT_FALSE(ShowWindow(&w, SW_SHOWNORMAL));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(ShowWindow(&w, SW_HIDE));
    EXPECT_FALSE(w.isVisible());
}

// Mended too: a frame whose close waited with the program's loop running
// (a question, work that waits for its disk) never heard of a second close
// of the window system meanwhile: Qt drops the closes of a window whose
// close is under way, and the frame's close ran inside Qt's. Sound
// behaviour: the frame decides once Qt's close has ended, so a close that
// comes while the frame's own waits reaches it too.
TEST(FrameClose, TheCloseBoxAsksTheFrameWhichMayStayAlsoWhileItsCloseWaits) {
    struct Staying : FrameWnd {
        int asked = 0;
        bool stay = true;
        std::function<void()> whileAsked;  // the frame's close waits meanwhile
        void OnClose() override {
            ++asked;
            // Empties whileAsked before calling it, because the wait brings a second OnClose into
            // this same method. That inner call must find nothing to wait for, or it would start
            // another loop.
            if (auto wait = std::exchange(whileAsked, nullptr)) wait();
            // With stay set the close is merely counted and the window remains; destroying it is
            // left to this handler.
            if (!stay) DestroyWindow();
        }
    } frame;
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    // The frame is asked only after Qt's own close has ended, so the count has to be awaited with
    // events running instead of read at once.
    auto askedTimes = [&](int n) { return QTest::qWaitFor([&] { return frame.asked == n; }, 10000); };
    ASSERT_TRUE(test::closeAsTheWindowSystemDoes(frame.windowHandle()));
    EXPECT_TRUE(askedTimes(1));
    EXPECT_TRUE(frame.isVisible());

    // Its close waits in a loop of its own; the window system's close
    // comes again meanwhile and reaches it.
    int askedMeanwhile = 0;
    // Runs inside the second OnClose, with asked already at 2. The timer fires only once the inner
    // loop runs, so the next close arrives while that OnClose is still on the stack and has to
    // raise the count to 3.
    frame.whileAsked = [&] {
        QEventLoop loop;
        QTimer::singleShot(0, [&] {
            EXPECT_TRUE(test::closeAsTheWindowSystemDoes(frame.windowHandle()));
            // askedMeanwhile is set only if the third close came during the wait. If it did not,
            // the loop still quits after the time limit, and the test fails instead of hanging.
            if (QTest::qWaitFor([&] { return frame.asked == 3; }, 10000)) askedMeanwhile = frame.asked;
            loop.quit();
        });
        loop.exec();
    };
    ASSERT_TRUE(test::closeAsTheWindowSystemDoes(frame.windowHandle()));
    EXPECT_TRUE(askedTimes(3));
    EXPECT_EQ(askedMeanwhile, 3);
    EXPECT_TRUE(frame.isVisible());

    frame.stay = false;
    // A sent close is decided before the call returns, so the checks that follow need no wait.
    frame.SendMessage(WM_CLOSE);
    EXPECT_EQ(frame.asked, 4);
    EXPECT_FALSE(frame.isVisible());
    // Only the window is gone; the frame object lives on the stack until the test ends and can
    // still be asked.
    EXPECT_TRUE(frame.IsDestroyed());
    // A close that comes once it is gone asks nothing.
    frame.PostMessage(WM_CLOSE);
    // Runs the queue, so that the unchanged count means the posted close was dropped and is not
    // just waiting.
    QTest::qWait(0);
    pumpMessages();
    EXPECT_EQ(frame.asked, 4);
}

// ---- printing ------------------------------------------------------------------------------

namespace {

// A view of three pages, each drawing its number; it records its steps.
class ThreePages : public PrintableView {
public:
    std::vector<std::string> steps;
    bool prepareResult = true;
    bool OnPreparePrinting(PrintInfo& info) override {
        steps.push_back("prepare");
        info.maxPage = 3;
        // On failure the comma expression keeps the error code from info and yields false. The
        // code has to be copied here, since the tests read it from the view after FilePrint has
        // returned.
        return prepareResult && DoPreparePrinting(nullptr, info) ? true : (lastError = info.extendedError, false);
    }
    void OnBeginPrinting(DC&, PrintInfo&) override { steps.push_back("begin"); }
    void OnPrint(DC& dc, PrintInfo& info) override {
        steps.push_back("page " + std::to_string(info.curPage));
        // Twelve points at the device's resolution, 72 points to the inch: 600 dots per inch give
        // -600 * 12 / 72 = -100. As in GDI, a negative height means the height of the characters
        // without internal leading.
        dc.selectFont(Font{"Liberation Sans", -dc.deviceCaps(DeviceCap::LogPixelsY) * 12 / 72});
        dc.textOut(info.drawRect.left + 10, info.drawRect.top + 10, "Page " + std::to_string(info.curPage) + " of 3");
    }
    void OnEndPrinting(DC&, PrintInfo&) override { steps.push_back("end"); }
    DWORD lastError = 0;
};

}  // namespace

TEST(Printing, DirectPrintingToTheProgramsPdfPrinterPrintsEveryPage) {
    zx::test::TempDir dir;
    const std::string pdf = dir.path() + "/out.pdf";
    setProgramPrinter("", pdf);
    ThreePages view;
    // With true the job goes straight to the program's printer and shows no print dialog.
    FilePrint(view, nullptr, true);
    setProgramPrinter("");
    EXPECT_EQ(view.steps, (std::vector<std::string>{"prepare", "begin", "page 1", "page 2", "page 3", "end"}));
    std::string text;
    ASSERT_EQ(zx::test::runCommand("pdftotext -layout '" + pdf + "' -", &text), 0);
    EXPECT_NE(text.find("Page 1 of 3"), std::string::npos);
    EXPECT_NE(text.find("Page 3 of 3"), std::string::npos);
    // pdftotext ends pages with a form feed, so finding one shows that the text is divided into
    // pages.
    EXPECT_NE(text.find('\f'), std::string::npos);
}

TEST(Printing, ThePrintDialogsPrinterIsUsedAndACancelEndsTheJobBeforeItStarts) {
    zx::test::TempDir dir;
    const std::string pdf = dir.path() + "/dialog.pdf";
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        // Only the print dialog is answered here; for prompts of other kinds the hook gives no
        // answer.
        if (p.kind != Prompt::Kind::Print) return std::nullopt;
        return Answer::with(IDOK, pdf);
    });
    ThreePages view;
    FilePrint(view, nullptr, false);
    // The same six steps as in direct printing: prepare, begin, three pages and end.
    EXPECT_EQ(view.steps.size(), 6u);
    EXPECT_TRUE(std::ifstream(pdf).good());

    // The cancel carries an error code, which has to pass through the print info into the view's
    // lastError.
    setAnswerHook([&](const Prompt&) -> std::optional<Answer> { return Answer::with(IDCANCEL, {}, PDERR_NODEFAULTPRN); });
    ThreePages cancelled;
    FilePrint(cancelled, nullptr, false);
    setAnswerHook({});
    // A job refused while preparing never begins, and so OnEndPrinting is not called either.
    EXPECT_EQ(cancelled.steps, std::vector<std::string>{"prepare"});
    EXPECT_EQ(cancelled.lastError, PDERR_NODEFAULTPRN);
}

TEST(Printing, PreviewRendersThePagesOnDemandAndEndsWhenClosed) {
    zx::test::TempDir dir;
    setProgramPrinter("", dir.path() + "/preview.pdf");
    ThreePages view;
    int pages = 0;
    std::vector<std::string> stepsWhileOpen;
    setPreviewHook([&](PreviewSession& s) {
        pages = s.pageCount;
        for (int p = 1; p <= s.pageCount; ++p) {
            const QImage img = s.render(p);
            EXPECT_FALSE(img.isNull());
            EXPECT_GT(img.height(), img.width());  // a portrait page
        }
        // One past the last page gives a null image and draws nothing: the recorded steps stop at
        // page 3.
        EXPECT_TRUE(s.render(4).isNull());
        // Copied while the preview is still open. "end" must be missing here and appear only after
        // the hook has returned.
        stepsWhileOpen = view.steps;
        return true;
    });
    FilePrintPreview(view, nullptr);
    setPreviewHook({});
    setProgramPrinter("");
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(stepsWhileOpen, (std::vector<std::string>{"prepare", "begin", "page 1", "page 2", "page 3"}));
    EXPECT_EQ(view.steps.back(), "end");
}

TEST(Printing, WithoutADefaultPrinterDirectPrintingSaysSo) {
    // The expected error depends on the machine, so the test is skipped where a default printer
    // exists. It also needs the program printer cleared, as the tests above leave it.
    if (!QPrinterInfo::defaultPrinter().isNull()) GTEST_SKIP() << "this machine has a default printer";
    ThreePages view;
    FilePrint(view, nullptr, true);
    EXPECT_EQ(view.steps, std::vector<std::string>{"prepare"});
    EXPECT_EQ(view.lastError, PDERR_NODEFAULTPRN);
}
