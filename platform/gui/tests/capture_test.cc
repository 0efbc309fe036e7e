/*
 * Checks that captured mouse input goes to the holder and that RunModalLoop ends either by its
 * condition or by the loss of the capture. Counter stands in for a window and keeps the number of
 * events and the last position.
 */
#include "platform/gui/capture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "platform/gui/app.h"

using namespace zx::gui;

namespace {

struct Counter : QWidget {
    int presses = 0, moves = 0;
    QPoint last;
    void mousePressEvent(QMouseEvent* e) override { ++presses, last = e->position().toPoint(); }
    void mouseMoveEvent(QMouseEvent* e) override { ++moves, last = e->position().toPoint(); }
};

}  // namespace

TEST(Capture, TheHolderGetsOtherWindowsMouseInItsOwnCoordinates) {
    ensureApplication();
    QWidget top;
    top.resize(300, 200);
    auto* a = new Counter;
    auto* b = new Counter;
    a->setParent(&top), b->setParent(&top);
    a->setGeometry(0, 0, 100, 100);
    b->setGeometry(150, 0, 100, 100);
    b->setMouseTracking(true);
    top.show();

    // A null result means nobody held the capture before, so earlier tests must not leave one
    // behind.
    EXPECT_EQ(SetCapture(a), nullptr);
    EXPECT_EQ(GetCapture(), a);
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(10, 20));
    EXPECT_EQ(b->presses, 0);
    EXPECT_EQ(a->presses, 1);
    EXPECT_EQ(a->last, QPoint(160, 20));  // b's point seen from a

    EXPECT_TRUE(ReleaseCapture());
    // With no holder left, a second release reports false.
    EXPECT_FALSE(ReleaseCapture());
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(10, 20));
    EXPECT_EQ(b->presses, 1);
    EXPECT_EQ(a->presses, 1);
}

TEST(Capture, DestroyedHolderLosesItAndEndsTheLoop) {
    ensureApplication();
    auto* w = new QWidget;
    SetCapture(w);
    QTimer::singleShot(20, [w] { delete w; });
    // The condition never holds, so only the deletion by the timer can end the loop before its
    // limit.
    EXPECT_FALSE(RunModalLoop([] { return false; }, 5000));  // ended by the lost capture, not the time
    EXPECT_EQ(GetCapture(), nullptr);
}

TEST(Capture, LoopEndsWhenItsConditionHolds) {
    ensureApplication();
    bool done = false;
    QTimer::singleShot(10, [&] { done = true; });
    EXPECT_TRUE(RunModalLoop([&] { return done; }, 5000));
}
