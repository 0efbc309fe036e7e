// The boxes of a window that keeps its close (windowboxes.h), offscreen:
// a main window with a File menu and a button, its boxes run by
// runDialog, a box shown in front, and a hold.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "platform/gui/guitest.h"
#include "platform/gui/windowboxes.h"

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
// the program's loop running) nothing of the window takes input, but its
// close reaches it; a box that comes meanwhile takes its answer; once the
// hold is gone the window takes input again.
TEST_F(WindowBoxes, AHoldTakesNoInputButTheWindowsCloseReachesItAndABoxAfterItIsAnswered) {
    keepCloseOf(&window, {});
    {
        InputHold hold;
        EXPECT_EQ(boxInFront(), nullptr);
        const Reach held = tryTheWindow(window);
        EXPECT_FALSE(held.click);
        EXPECT_FALSE(held.menuByClick);
        EXPECT_FALSE(held.menuByKey);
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
