/*
 * Checks messages between threads, windows, dialogs, prompts, the ini profile and bitmap resources
 * with Qt's event loop at work. Where a worker thread sends to a window, the send returns only
 * after the window's thread has handled it, so that thread first waits with waitKeepingMessages
 * and joins afterwards. Joining first would leave both sides blocked. The prompt tests share one
 * global answer hook: with it set, questions are answered by the test, and with it empty a real
 * box opens.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <atomic>
#include <thread>

#include "platform/base/prompt.h"
#include "platform/gui/app.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {


// A window that answers one registered message, remembering the thread.
class Target : public Wnd {
public:
    Target() {
        msg = registerWindowMessage("WM_TEST_PING");
        onMessage(msg, [this](WPARAM w, LPARAM l) {
            handledOn = std::this_thread::get_id();
            ++count;
            return LRESULT(w + l);
        });
    }
    // Public, so that a test can send this number or register another handler for it.
    UINT msg;
    std::thread::id handledOn;
    std::atomic<int> count{0};
};

}  // namespace

TEST(Messages, RegisteredNamesGiveOneNumber) {
    const UINT a = registerWindowMessage("WM_CELL_DATACHANGED");
    // Registered messages have numbers from 0xC000 up, apart from the fixed ones; 0, as for the
    // empty name below, means that there is none.
    EXPECT_GE(a, 0xC000u);
    // The case of the name does not matter, so both spellings share one number.
    EXPECT_EQ(registerWindowMessage("wm_cell_datachanged"), a);
    EXPECT_NE(registerWindowMessage("WM_CELL_STOPEDIT"), a);
    EXPECT_EQ(registerWindowMessage(""), 0u);
}

TEST(Messages, PostsArriveInOrderThroughTheEventLoop) {
    Target t;
    std::vector<WPARAM> seen;
    const UINT m = registerWindowMessage("WM_TEST_ORDER");
    t.onMessage(m, [&](WPARAM w, LPARAM) { seen.push_back(w); return 0; });
    for (WPARAM i = 0; i < 5; ++i) EXPECT_TRUE(t.PostMessage(m, i));
    // Posting only queues: no handler has run until the event loop gets its turn below.
    EXPECT_TRUE(seen.empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<WPARAM>{0, 1, 2, 3, 4}));
}

TEST(Messages, SendFromAWorkerBlocksUntilTheWindowHandledIt) {
    Target t;
    std::atomic<bool> started{false}, sent{false};
    // Starts as true, so the test also fails if the handler below never runs.
    bool sentBeforeHandled = true;
    t.onMessage(t.msg, [&](WPARAM w, LPARAM l) {
        sentBeforeHandled = sent.load();
        t.handledOn = std::this_thread::get_id();
        return LRESULT(w + l);
    });
    // Needs no atomic, since it is read only after the join.
    LRESULT result = -1;
    std::thread worker([&] {
        started = true;
        result = sendMessage(&t, t.msg, 40, 2);
        sent = true;
    });
    ASSERT_TRUE(zx::test::waitUntil([&] { return started.load(); }));
    // The window waits for its worker and keeps handling the sends meanwhile.
    EXPECT_TRUE(waitKeepingMessages([&] { return sent.load(); }, 10000));
    worker.join();
    EXPECT_FALSE(sentBeforeHandled);  // the send returned only after the handler ran
    // The handler's 40 + 2 comes back through the send to the worker.
    EXPECT_EQ(result, 42);
    // The handler ran on the window's thread and not on the sender's.
    EXPECT_EQ(t.handledOn, std::this_thread::get_id());
}

TEST(Messages, ManySendsFromSeveralWorkersAllComplete) {
    Target t;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (sendMessage(&t, t.msg, 1, 1) == 2) ++done;
        });
    // 4 workers with 50 sends make 200, and a send counts as done only when its answer is 1 + 1 =
    // 2.
    EXPECT_TRUE(waitKeepingMessages([&] { return done == 200; }, 20000));
    for (auto& w : workers) w.join();
    // Equal to the number of sends, so none was handled twice.
    EXPECT_EQ(t.count, 200);
}

TEST(Messages, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    // The worker owns a target too; the window's handler sends back to it
    // while the worker is still blocked in its own send.
    std::atomic<MessageTarget*> workerTarget{nullptr};
    std::atomic<bool> stop{false};
    std::atomic<LRESULT> result{-1};
    Target t;
    const UINT back = registerWindowMessage("WM_TEST_BACK");
    // Runs on the window's thread and sends back to the worker, which must handle this while its
    // own send is still open. The inner answer 10 plus 1 makes the 11 expected below.
    t.onMessage(back, [&](WPARAM, LPARAM) { return sendMessage(workerTarget.load(), back, 0, 0) + 1; });
    std::thread worker([&] {
        struct W : MessageTarget {
            LRESULT handleMessage(UINT, WPARAM, LPARAM) override { return 10; }
        } mine;
        // Stored before the send, so the handler above finds a target and not null.
        workerTarget = &mine;
        result = sendMessage(&t, back, 0, 0);
        // Keeps the worker's target alive, and its thread handling messages, until the test has
        // seen the result.
        waitKeepingMessages([&] { return stop.load(); }, 10000);
    });
    EXPECT_TRUE(waitKeepingMessages([&] { return result.load() != -1; }, 10000));
    EXPECT_EQ(result.load(), 11);
    stop = true;
    // Must follow the store to stop: woken earlier, the worker could find it still false and go on
    // waiting.
    zx::gui::wakeThread(worker.get_id());
    worker.join();
}

TEST(Messages, ATargetThatIsGoneAnswersZero) {
    auto t = std::make_unique<Target>();
    // Once the window is gone this serves just as an address to look up; the test does not follow
    // it.
    MessageTarget* raw = t.get();
    const UINT m = t->msg;
    t.reset();
    EXPECT_FALSE(postMessage(raw, m));
    EXPECT_EQ(sendMessage(raw, m, 1, 1), 0);
    // A send queued before the target went answers 0 too.
    auto t2 = std::make_unique<Target>();
    MessageTarget* raw2 = t2.get();
    std::atomic<LRESULT> r{-1};
    std::thread worker([&] { r = sendMessage(raw2, m, 1, 1); });
    ASSERT_TRUE(zx::test::waitUntil([&] { return isTarget(raw2); }));
    t2.reset();
    EXPECT_TRUE(waitKeepingMessages([&] { return r.load() != -1; }, 10000));
    worker.join();
    // A handled send would have given 1 + 1 = 2, so 0 shows that the handler did not answer.
    EXPECT_EQ(r.load(), 0);
}

TEST(Windows, TimersCallOnTimerUntilKilled) {
    struct T : Wnd {
        int ticks = 0;
        void OnTimer(UINT id) override {
            EXPECT_EQ(id, 7u);
            // Kills the timer from within its own handler, which must be allowed; the count then
            // stays at 3.
            if (++ticks == 3) KillTimer(7);
        }
    } w;
    EXPECT_EQ(w.SetTimer(7, 1), 7u);
    EXPECT_TRUE(waitKeepingMessages([&] { return w.ticks == 3; }, 5000));
    // The timer already went at the third tick, so there is nothing left to kill.
    EXPECT_FALSE(w.KillTimer(7));
}

TEST(Windows, PaintAndMouseReachTheHandlers) {
    struct P : Wnd {
        // Lies outside the window, so a click that never arrives cannot pass for one at (12, 7).
        Point down{-1, -1};
        void OnPaint(DC& dc) override { dc.fillSolidRect(Rect{0, 0, 10, 10}, rgb(255, 0, 0)); }
        void OnLButtonDown(UINT, Point p) override { down = p; }
    } w;
    w.resize(40, 30);
    // Grabbing makes the widget paint without being shown; (5, 5) lies inside the filled 10 by 10
    // square and (20, 20) outside it.
    QImage img = w.grab().toImage();
    EXPECT_EQ(QColor(img.pixel(5, 5)), QColor(255, 0, 0));
    EXPECT_NE(QColor(img.pixel(20, 20)), QColor(255, 0, 0));
    w.show();
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(12, 7));
    EXPECT_EQ(w.down, (Point{12, 7}));
}

TEST(Dialogs, ModalLoopEndsThroughTheButtonsAndTheHandlers) {
    struct D : Dialog {
        bool inited = false, destroyed = false, refuse = true;
        QLineEdit* edit;
        D() {
            auto* ok = new QPushButton("OK", this);
            setControlId(ok, IDOK);
            edit = new QLineEdit(this);
            setControlId(edit, 3010);
        }
        bool OnInitDialog() override { return inited = true; }
        // Answers false on the first call and true from then on, as exchange returns the old value
        // of refuse while clearing it. The first OK is thus refused and the second closes the
        // dialog.
        bool DoDataExchange(bool) override { return !std::exchange(refuse, false); }
        void OnDestroy() override { destroyed = true; }
    } d;
    // Queued before DoModal, so it runs inside the modal loop; steps placed after DoModal would
    // come too late to end it.
    QTimer::singleShot(0, &d, [&] {
        auto* ok = static_cast<QPushButton*>(d.GetDlgItem(IDOK));
        ok->click();                 // refused by the data exchange: stays open
        EXPECT_TRUE(d.isVisible());
        ok->click();
    });
    EXPECT_EQ(d.DoModal(), IDOK);
    EXPECT_TRUE(d.inited);
    EXPECT_TRUE(d.destroyed);
    // The controls outlive the end of the modal loop, and the same dialog can be run a second
    // time.
    EXPECT_EQ(d.GetDlgItem(3010), d.edit);
    QTimer::singleShot(0, &d, [&] { QTest::keyClick(&d, Qt::Key_Escape); });
    EXPECT_EQ(d.DoModal(), IDCANCEL);
}

TEST(Prompts, TheHookAnswersMessageBoxesAndFileDialogs) {
    std::vector<Prompt> asked;
    // Answers by the kind of prompt: a path for the file dialog, No for anything else.
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        asked.push_back(p);
        if (p.kind == Prompt::Kind::FileOpen) return Answer::with(IDOK, "/tmp/x.zorvexreport");
        return Answer::with(IDNO);
    });
    EXPECT_EQ(messageBox(nullptr, "Really?", "Zorvex", MB_YESNO | MB_ICONQUESTION), IDNO);
    std::string path;
    EXPECT_TRUE(fileOpenDialog(nullptr, "Report Files (*.zorvexreport)|*.zorvexreport||", path));
    EXPECT_EQ(path, "/tmp/x.zorvexreport");
    // The hook refers to the local list, so it must be gone before the test returns.
    setAnswerHook({});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].text, "Really?");
    EXPECT_EQ(asked[0].type, MB_YESNO | MB_ICONQUESTION);
}

// A box whose question no longer stands is closed by its asker, as if
// answered OK; a box of another text or caption is not.
TEST(Prompts, ABoxOpenWithThatTextIsClosedAsIfAnsweredOk) {
    ensureApplication("platform_gui_tests");
    setAnswerHook({});
    // -1 marks a call that has not run, distinct from the answers 0 (no such box) and 1 (closed).
    int otherText = -1, otherCaption = -1, closed = -1;
    // messageBox blocks until it is answered, so the closing calls are queued to run in its loop.
    QTimer::singleShot(0, [&] {
        otherText = zx::prompt::closeMessageBox("Another question?", "Zorvex");
        otherCaption = zx::prompt::closeMessageBox("The server does not answer.", "Other");
        closed = zx::prompt::closeMessageBox("The server does not answer.", "Zorvex");
    });
    // (Should the close fail, the box is dismissed later, and the test fails.)
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->reject();
    });
    guard.start(60000);
    EXPECT_EQ(messageBox(nullptr, "The server does not answer.", "Zorvex", MB_OK), IDOK);
    EXPECT_EQ(otherText, 0);
    EXPECT_EQ(otherCaption, 0);
    EXPECT_EQ(closed, 1);
}

TEST(Prompts, PrintDialogAnswersCancelErrorsAndPdf) {
    zx::test::TempDir dir;
    // Cancel can carry an error code, which printDialog must hand on beside the result, with no
    // device context.
    setAnswerHook([](const Prompt&) -> std::optional<Answer> { return Answer::with(IDCANCEL, "", PDERR_NODEFAULTPRN); });
    auto r = printDialog(nullptr, {});
    EXPECT_EQ(r.result, IDCANCEL);
    EXPECT_EQ(r.extendedError, PDERR_NODEFAULTPRN);
    EXPECT_FALSE(r.dc);
    const std::string pdf = dir.path() + "/p.pdf";
    // With a file path in the answer the printing goes to that PDF, so no printer is needed.
    setAnswerHook([&](const Prompt&) -> std::optional<Answer> { return Answer::with(IDOK, pdf); });
    r = printDialog(nullptr, {});
    // Cleared before the ASSERTs, which leave the test when they fail: the hook refers to the
    // local pdf path.
    setAnswerHook({});
    ASSERT_EQ(r.result, IDOK);
    ASSERT_TRUE(r.dc);
    EXPECT_TRUE(r.dc->isPrinting());
}

TEST(Profile, IntsAndStringsPersistInTheProgramsIniFile) {
    zx::test::TempRoot root;
    // The entry does not exist yet, so the default comes back.
    EXPECT_EQ(profileInt("Dlg", "WindowPosLeft", -7), -7);
    EXPECT_TRUE(writeProfileInt("Dlg", "WindowPosLeft", 120));
    EXPECT_TRUE(writeProfileInt("Other", "X", -3));
    // Section and key match without regard to case, so this overwrites 120. The file keeps the
    // first spelling and the place of the entry, as the text compared below shows.
    EXPECT_TRUE(writeProfileInt("dlg", "windowposleft", 130));
    EXPECT_EQ(profileInt("DLG", "WindowPosLeft", 0), 130);
    EXPECT_EQ(profileInt("Other", "X", 0), -3);
    const std::string text = zx::test::readFile(profilePath());
    EXPECT_EQ(text, "[Dlg]\nWindowPosLeft=130\n[Other]\nX=-3\n");
}

TEST(Resources, BitmapsByModuleAndIdFromTheirFiles) {
    static const BitmapEntry kTable[] = {{500, ":/platform/gui/tests/red-blue.png"},
                                         {502, ":/platform/gui/tests/no-such-picture.png"}};
    registerBitmaps("testmod", kTable);
    Bitmap b = loadBitmap("TESTMOD", 500);
    ASSERT_FALSE(b.isNull());
    EXPECT_EQ(b.width(), 2);
    EXPECT_EQ(b.pixel(0, 0), rgb(255, 0, 0));
    EXPECT_EQ(b.pixel(1, 0), rgb(0, 0, 255));
    // 501 is not in the table, while 502 is but its file does not exist; both give a null bitmap.
    EXPECT_TRUE(loadBitmap("testmod", 501).isNull());
    EXPECT_TRUE(loadBitmap("testmod", 502).isNull()) << "a file that is not there is no picture";
    {
        // Names the module for as long as the object lives; after the block it no longer applies.
        ResourceModuleScope s("testmod");
        EXPECT_EQ(resourceModule(), "testmod");
    }
    EXPECT_NE(resourceModule(), "testmod");
}
