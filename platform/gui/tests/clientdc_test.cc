/*
 * Draws on a live window through a ClientDC and compares grabbed images before, during and after.
 * While the context lives, its drawing shows and the window's own painting is held back; both are
 * settled when it is destroyed.
 */
#include "platform/gui/clientdc.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "platform/gui/guitest.h"
#include "platform/gui/window.h"

using namespace zx::gui;

namespace {

// Paints stripes in the colour it is given.
class Striped : public Wnd {
public:
    COLORREF colour = rgb(200, 30, 30);
    void OnPaint(DC& dc) override {
        for (int x = 0; x < width(); x += 8) dc.fillSolidRect(Rect{x, 0, x + 4, height()}, colour);
    }
};

// One common format, since QImage also compares unequal when formats differ.
QImage shown(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

TEST(ClientDC, XorDrawnTwiceLeavesTheWindowAsItWasAndTheWindowPaintsItselfAfterwards) {
    Striped w;
    w.resize(120, 80);
    w.show();
    QApplication::processEvents();
    const QImage before = shown(w);
    QImage released;
    ClientDC::setReleaseHook([&](QWidget* from, const QImage& img) {
        EXPECT_EQ(from, &w);
        released = img.convertToFormat(QImage::Format_RGB32);
    });
    {
        ClientDC dc(&w);
        EXPECT_EQ(dc.clientRect(), (Rect{0, 0, 120, 80}));
        dc.selectPen(Pen{PenStyle::Dot, 1, rgb(255, 255, 255)});
        dc.setRop2(Rop2::XorPen);
        // The first point is repeated because a polyline does not close itself.
        const std::vector<Point> box{{10, 10}, {100, 10}, {100, 60}, {10, 60}, {10, 10}};
        dc.polyline(box);
        const QImage drawn = shown(w);
        EXPECT_NE(drawn, before);
        // The window's own painting waits while the context lives.
        w.colour = rgb(0, 0, 255);
        w.update();
        QApplication::processEvents();
        EXPECT_EQ(shown(w), drawn);
        dc.polyline(box);
        EXPECT_EQ(shown(w), before);
    }
    // The hook refers to locals of this test, so it must be removed before they go away.
    ClientDC::setReleaseHook({});
    EXPECT_EQ(released, before);
    EXPECT_EQ(shown(w).pixelColor(1, 1), QColor(0, 0, 255));
}
