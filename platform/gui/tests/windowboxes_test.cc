// The boxes of a window that keeps its close (windowboxes.h), offscreen:
// a main window with a File menu and a button, its boxes run by
// runDialog, a box shown in front, and a hold.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QCloseEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/gui/guitest.h"
#include "platform/gui/windowboxes.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

// A main window with a File menu and a button as its content; it counts
// the closes that reach it and the button's clicks, and stays.
class Window : public QMainWindow {
public:
    Window() {
        file = menuBar()->addMenu("&File")->menuAction();
        file->menu()->addAction("E&xit");
        button = new QPushButton("Act", this);
        setCentralWidget(button);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        resize(400, 300);
    }
    QAction* file;
    QPushButton* button;
    int closes = 0, clicks = 0;

protected:
    void closeEvent(QCloseEvent* e) override {
        ++closes;
        e->ignore();
    }
};

bool until(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); }

// Runs the dialog (runDialog) while the operator's steps play inside its
// loop; a dialog the steps leave up is dismissed after them.
int whileUp(QDialog& dialog, const std::function<void()>& steps) {
    QTimer::singleShot(0, [&] {
        until([&] { return dialog.isVisible(); });
        steps();
        if (dialog.isVisible()) dialog.done(QDialog::Rejected);
    });
    return runDialog(dialog);
}

// What the operator's click on the button of the window reaches, and the
// window's File menu opened by a click on it and by Alt+F from the window
// in focus; each menu that opened is closed again.
struct Reach {
    bool click = false, menuByClick = false, menuByKey = false;
};
Reach tryTheWindow(Window& w) {
    Reach r;
    const int clicks = w.clicks;
    QTest::mouseClick(w.button, Qt::LeftButton);
    r.click = w.clicks > clicks;
    auto menuOpen = [] {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup) popup->close();
        return popup != nullptr;
    };
    QTest::mouseClick(w.menuBar(), Qt::LeftButton, {}, w.menuBar()->actionGeometry(w.file).center());
    r.menuByClick = menuOpen();
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_F, Qt::AltModifier);
    r.menuByKey = menuOpen();
    return r;
}

class WindowBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    void TearDown() override { keepCloseOf(nullptr, {}); }
    Window window;
};

}  // namespace

// Sound behaviour: under a box of a window that keeps its close, the
// window's content takes no input (as under Qt's modality), and its close
// (the window system's) and its menu bar, also by Alt+F from the box,
// reach it exactly while the program's rule says so. The box is in front
// and active, and answers as exec would.
TEST_F(WindowBoxes, UnderABoxTheWindowsCloseAndMenusAreTheOperatorsWhileItsRuleSaysSo) {
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "the rule opens them" : "the rule keeps them closed");
        keepCloseOf(&window, [&] { return open; });
        window.closes = 0;
        QMessageBox box(QMessageBox::NoIcon, "Box", "A question", QMessageBox::Ok | QMessageBox::Cancel, &window);
        Reach reach;
        const int answer = whileUp(box, [&] {
            EXPECT_EQ(boxInFront(), &box);
            EXPECT_TRUE(until([&] { return QGuiApplication::focusWindow() == box.windowHandle(); }));
            EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
            reach = tryTheWindow(window);
            EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
            QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton);
        });
        EXPECT_EQ(answer, QMessageBox::Ok);
        EXPECT_FALSE(reach.click);
        EXPECT_EQ(reach.menuByClick, open);
        EXPECT_EQ(reach.menuByKey, open);
        EXPECT_EQ(window.closes, open ? 1 : 0);
        EXPECT_EQ(boxInFront(), nullptr);
    }
    // No box: the window is the operator's.
    window.activateWindow();
    ASSERT_TRUE(until([&] { return QGuiApplication::focusWindow() == window.windowHandle(); }));
    const Reach free = tryTheWindow(window);
    EXPECT_TRUE(free.click);
    EXPECT_TRUE(free.menuByClick);
}

// Sound behaviour: a box shown in front (one that asks for the window's
// close) stands in front of the dialog that was up before it and of the
// box that comes after it: it is the one that takes input and is active,
// the others take no click, and activating one of them brings it back in
// front. While it is up the window's close reaches the window whatever
// the rule; once it is answered the box behind it takes its place.
TEST_F(WindowBoxes, ABoxShownInFrontStaysInFrontOfEveryOtherBoxAndOpensTheWindowsClose) {
    keepCloseOf(&window, {});
    QMessageBox dialog(QMessageBox::NoIcon, "Box", "Up before", QMessageBox::Ok, &window);
    whileUp(dialog, [&] {
        QPointer<QMessageBox> front =
            new QMessageBox(QMessageBox::NoIcon, "Box", "Close the window", QMessageBox::Ok, &window);
        front->setAttribute(Qt::WA_DeleteOnClose);
        front->setModal(false);
        showInFront(front);
        auto frontActive = [&] {
            return until([&] { return front && QGuiApplication::focusWindow() == front->windowHandle(); });
        };
        EXPECT_EQ(boxInFront(), front.data());
        EXPECT_TRUE(frontActive());
        QMessageBox after(QMessageBox::NoIcon, "Box", "Came after", QMessageBox::Ok, &window);
        const int afterAnswer = whileUp(after, [&] {
            EXPECT_EQ(boxInFront(), front.data());
            EXPECT_TRUE(frontActive());
            for (QMessageBox* behind : {&dialog, &after}) {
                QTest::mouseClick(behind->button(QMessageBox::Ok), Qt::LeftButton);
                EXPECT_TRUE(behind->isVisible());
                behind->activateWindow();
                EXPECT_TRUE(frontActive());
            }
            EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
            EXPECT_EQ(window.closes, 1);
            QTest::mouseClick(front->button(QMessageBox::Ok), Qt::LeftButton);
            EXPECT_TRUE(until([&] { return boxInFront() == &after; }));
            EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
            EXPECT_EQ(window.closes, 1) << "with the box in front gone the rule closes it again";
            QTest::mouseClick(after.button(QMessageBox::Ok), Qt::LeftButton);
        });
        EXPECT_EQ(afterAnswer, QMessageBox::Ok);
        EXPECT_EQ(boxInFront(), &dialog);
        QTest::mouseClick(dialog.button(QMessageBox::Ok), Qt::LeftButton);
    });
}

// Sound behaviour: while a hold stands (a command waits for its work with
// the program's loop running) the window's content takes no input, but its
// close reaches it and so does its menu bar, by the mouse and by a menu's
// key (mended: the menus took nothing, so File > Exit could not be reached
// while the program waited); a box that comes meanwhile takes its answer;
// once the hold is gone the window takes input again.
TEST_F(WindowBoxes, AHoldTakesNoInputButTheWindowsCloseAndMenusReachItAndABoxAfterItIsAnswered) {
    keepCloseOf(&window, {});
    {
        InputHold hold;
        EXPECT_EQ(boxInFront(), nullptr);
        window.activateWindow();
        ASSERT_TRUE(until([&] { return QGuiApplication::focusWindow() == window.windowHandle(); }));
        const Reach held = tryTheWindow(window);
        EXPECT_FALSE(held.click);
        EXPECT_TRUE(held.menuByClick);
        EXPECT_TRUE(held.menuByKey);
        EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
        EXPECT_EQ(window.closes, 1);
        QMessageBox box(QMessageBox::NoIcon, "Box", "Meanwhile", QMessageBox::Ok | QMessageBox::Cancel, &window);
        EXPECT_EQ(whileUp(box, [&] {
                      EXPECT_EQ(boxInFront(), &box);
                      QTest::mouseClick(box.button(QMessageBox::Ok), Qt::LeftButton);
                  }),
                  QMessageBox::Ok);
    }
    window.activateWindow();
    ASSERT_TRUE(until([&] { return QGuiApplication::focusWindow() == window.windowHandle(); }));
    EXPECT_TRUE(tryTheWindow(window).click);
}

namespace {

// The operator's steps, tried every 10 ms on whichever loop runs (a box's,
// or one Qt runs for its own question), each until it says it is done.
class Steps {
public:
    void add(std::function<bool()> step) { steps_.push_back(std::move(step)); }
    // late runs once when the steps are not all done after boundMs (a
    // safety net: it ends what they left up).
    void start(std::function<void()> late, int boundMs = 60000) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (busy_) return;
            busy_ = true;
            while (next_ < steps_.size() && steps_[next_]()) ++next_;
            busy_ = false;
            if (next_ == steps_.size()) timer_.stop();
        });
        timer_.start(10);
        bound_.setSingleShot(true);
        QObject::connect(&bound_, &QTimer::timeout, [this, late] {
            if (next_ == steps_.size()) return;
            timer_.stop();
            late();
        });
        bound_.start(boundMs);
    }
    size_t reached() const { return next_; }

private:
    std::vector<std::function<bool()>> steps_;
    size_t next_ = 0;
    bool busy_ = false;
    QTimer timer_, bound_;
};

// The visible message box whose text starts so, if any.
QMessageBox* visibleBox(const QString& start) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().startsWith(start))
            return box;
    return nullptr;
}

}  // namespace

// Mended: the question a file dialog of Qt's asks itself ("... already
// exists. Do you want to replace it?") ran modal in Qt's sense: it hid the
// box shown in front (which asks for the window's close), and the window's
// close did nothing under it. Sound behaviour: it is one of the window's
// boxes, without Qt's modality: in front of its dialog (a click into the
// dialog reaches nothing), behind the box shown in front, which stays the
// one active; the window's close reaches the window while that box is up,
// and is dropped again under the question once it is answered; the
// question's own answer works as ever (No: the dialog stays).
TEST_F(WindowBoxes, TheQuestionsOfQtsOwnDialogsAreTheWindowsBoxesUnderABoxShownInFront) {
    keepCloseOf(&window, {});
    zx::test::TempDir dir;
    const QString existing = QString::fromStdString(dir.path() + "/existing.tune");
    std::ofstream(existing.toStdString()) << "kept";
    QFileDialog dialog(&window, "Save Tune Parameters", QString::fromStdString(dir.path()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QPointer<QMessageBox> question, front;
    struct Presses : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress) ++count;
            return false;
        }
    } presses;
    std::map<std::string, std::string> seen;
    auto active = [](QWidget* w) { return w && QGuiApplication::focusWindow() == w->windowHandle(); };
    Steps steps;
    auto saveButton = [&]() -> QAbstractButton* {
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        return buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
    };
    // The dialog lists its folder on a thread of its own. The operator types
    // the name once it has: typing a whole path into a listed folder selects
    // each folder on the way as well ("/", "/tmp", ...), and Save then opens
    // the first of them instead of asking (as on a loaded machine, where the
    // listing came while the test typed).
    bool listed = false;
    if (auto* files = dialog.findChild<QFileSystemModel*>())
        QObject::connect(files, &QFileSystemModel::directoryLoaded, &dialog, [&](const QString& folder) {
            listed = listed || QFileInfo(folder) == QFileInfo(QString::fromStdString(dir.path()));
        });
    steps.add([&] {
        auto* name = dialog.findChild<QLineEdit*>();
        if (!dialog.isVisible() || !name || !listed) return false;
        // The operator types the file's name and closes the completions.
        name->clear();
        QTest::keyClicks(name, QFileInfo(existing).fileName());
        if (QWidget* completions = QApplication::activePopupWidget()) QTest::keyClick(completions, Qt::Key_Escape);
        return true;
    });
    steps.add([&] {
        if (!saveButton() || !saveButton()->isEnabled()) return false;
        // Its Save button, as the operator presses it: the question comes.
        QTimer::singleShot(0, &dialog, [&] { saveButton()->click(); });
        return true;
    });
    steps.add([&] {
        question = visibleBox(QFileInfo(existing).fileName() + " already exists.");
        if (!question || !active(question)) return false;
        seen["Qt's modality"] = QGuiApplication::modalWindow() ? "modal" : "none";
        seen["in front"] = boxInFront() == question ? "the question" : "another";
        // A click into the dialog behind it reaches nothing.
        dialog.installEventFilter(&presses);
        if (QWidget* under = dialog.childAt(dialog.rect().center())) under->installEventFilter(&presses);
        QTest::mouseClick(dialog.windowHandle(), Qt::LeftButton, {}, dialog.rect().center());
        seen["clicks into the dialog"] = std::to_string(presses.count);
        // A box that asks for the window's close comes.
        front = new QMessageBox(QMessageBox::NoIcon, "Box", "Close the window", QMessageBox::Ok, &window);
        front->setAttribute(Qt::WA_DeleteOnClose);
        showInFront(front);
        return true;
    });
    steps.add([&] {
        if (!active(front)) return false;
        question->activateWindow();
        return true;
    });
    steps.add([&] {
        if (!active(front)) return false;  // back in front once the question was activated
        seen["in front over the question"] = boxInFront() == front ? "yes" : "no";
        EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
        seen["closes under the box in front"] = std::to_string(window.closes);
        QTest::mouseClick(front->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    });
    steps.add([&] {
        if (front || boxInFront() != question) return false;
        EXPECT_TRUE(test::closeAsTheWindowSystemDoes(window.windowHandle()));
        seen["closes under the question alone"] = std::to_string(window.closes);
        QTest::mouseClick(question->button(QMessageBox::No), Qt::LeftButton);
        return true;
    });
    steps.add([&] {
        if (question && question->isVisible()) return false;
        seen["after No"] = dialog.isVisible() && boxInFront() == &dialog ? "the dialog stays in front" : "other";
        dialog.reject();
        return true;
    });
    steps.start([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->reject();
        dialog.reject();
    });
    EXPECT_EQ(runDialog(dialog), QDialog::Rejected);
    dialog.removeEventFilter(&presses);
    EXPECT_EQ(steps.reached(), 7u);
    EXPECT_EQ(seen["Qt's modality"], "none");
    EXPECT_EQ(seen["in front"], "the question");
    EXPECT_EQ(seen["clicks into the dialog"], "0");
    EXPECT_EQ(seen["in front over the question"], "yes");
    EXPECT_EQ(seen["closes under the box in front"], "1");
    EXPECT_EQ(seen["closes under the question alone"], "1");
    EXPECT_EQ(seen["after No"], "the dialog stays in front");
    EXPECT_EQ(zx::test::readFile(existing.toStdString()), "kept");
    EXPECT_EQ(boxInFront(), nullptr);
}

// Mended: the program's tray icon took no click under a box or a hold, so
// its menu (with the program's Exit) never opened. Sound behaviour: the
// window Qt embeds in the desktop's tray (a stand-in here: the offscreen
// platform has no tray) takes the operator's click under a box, under a
// hold and with neither, while another window of the program takes none
// under them.
TEST_F(WindowBoxes, TheTrayIconTakesItsClicksUnderABoxAndAHold) {
    keepCloseOf(&window, {});
    struct Pressed : QWidget {
        explicit Pressed(Qt::WindowFlags flags) : QWidget(nullptr, flags) { resize(22, 22); }
        int count = 0;
        void mousePressEvent(QMouseEvent*) override { ++count; }
    };
    Pressed tray(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    tray.setObjectName("QSystemTrayIconSys");  // as Qt names its tray icon's window
    Pressed other(Qt::Window);
    for (Pressed* w : {&tray, &other}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    }
    auto click = [](Pressed& w) {
        const int before = w.count;
        QTest::mouseClick(w.windowHandle(), Qt::RightButton, {}, QPoint(11, 11));
        return w.count > before;
    };
    QMessageBox box(QMessageBox::NoIcon, "Box", "A question", QMessageBox::Ok, &window);
    bool trayUnderTheBox = false, otherUnderTheBox = true;
    whileUp(box, [&] {
        trayUnderTheBox = click(tray);
        otherUnderTheBox = click(other);
    });
    EXPECT_TRUE(trayUnderTheBox);
    EXPECT_FALSE(otherUnderTheBox);
    {
        InputHold hold;
        EXPECT_TRUE(click(tray));
        EXPECT_FALSE(click(other));
    }
    EXPECT_TRUE(click(tray));
    EXPECT_TRUE(click(other));
}
