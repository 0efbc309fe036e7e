// Accelerator tables on windows, the main window, and icons from resources.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "platform/gui/guitest.h"
#include "platform/gui/menu.h"
#include "platform/gui/window.h"

using namespace zx::gui;

namespace {

constexpr AccelEntry kKeys[] = {
    {FVIRTKEY | FCONTROL, 'I', 32774},
    {FVIRTKEY | FCONTROL, VK_INSERT, 57634},
    {FVIRTKEY | FSHIFT, VK_DELETE, 57635},
    {FVIRTKEY | FCONTROL | FSHIFT | FALT, 'R', 32823},
    {FVIRTKEY, VK_F1 + 1, 32796},
};

// Keeps the command numbers in order of arrival. The low 32 bits are stored whole, so anything set
// above the command id would show as a mismatch.
struct Frame : Wnd {
    Frame() {
        onMessage(WM_COMMAND, [this](WPARAM w, LPARAM) {
            commands.push_back(UINT(w));
            return 0;
        });
    }
    std::vector<UINT> commands;
};

// The text stays empty in these tests, so a match can rest only on the key and its modifiers.
QKeyEvent press(int key, Qt::KeyboardModifiers mods, const QString& text = {}) {
    return QKeyEvent(QEvent::KeyPress, key, mods, text);
}

}  // namespace

TEST(Accelerators, KeysWithTheirExactModifiersSendTheirCommands) {
    registerAccelerators("acceltest", 128, kKeys);
    Frame frame;
    // Registered as "acceltest" and found as "ACCELTEST": the case of the module name does not
    // matter.
    ASSERT_TRUE(setWindowAccelerators(&frame, "ACCELTEST", 128));
    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        UINT command;  // 0: not a shortcut
    } cases[] = {
        {Qt::Key_I, Qt::ControlModifier, 32774},
        {Qt::Key_I, Qt::NoModifier, 0},
        {Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier, 0},
        {Qt::Key_Insert, Qt::ControlModifier, 57634},
        {Qt::Key_Delete, Qt::ShiftModifier, 57635},
        {Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, 32823},
        {Qt::Key_F2, Qt::NoModifier, 32796},
        {Qt::Key_F1, Qt::NoModifier, 0},
    };
    std::vector<UINT> want;
    for (const auto& c : cases) {
        QKeyEvent e = press(c.key, c.mods);
        EXPECT_EQ(TranslateAccelerator(&frame, &e), c.command != 0) << c.key;
        if (c.command) want.push_back(c.command);
    }
    // Comparing the whole list also catches a command sent twice or sent for a key that is no
    // shortcut.
    EXPECT_EQ(frame.commands, want);

    Frame other;
    QKeyEvent e = press(Qt::Key_I, Qt::ControlModifier);
    EXPECT_FALSE(TranslateAccelerator(&other, &e)) << "a window without a table";
    // No table is registered under 129, so the call reports failure.
    EXPECT_FALSE(setWindowAccelerators(&other, "acceltest", 129));
}

TEST(MainWindow, IsForgottenWhenItGoes) {
    // On the heap, so that it can go before the last check; the test deletes it itself.
    auto* frame = new Frame;
    setMainWindow(frame);
    EXPECT_EQ(mainWindow(), frame);
    delete frame;
    EXPECT_EQ(mainWindow(), nullptr);
}

TEST(Icons, LoadAtTheirSizeOrScaledAndApartFromBitmaps) {
    const BitmapEntry icons[] = {{142, ":/platform/gui/tests/red-square.png"}};
    registerIcons("icontest", icons);
    const Bitmap own = loadIcon("icontest", 142);
    ASSERT_FALSE(own.isNull());
    EXPECT_EQ(own.width(), 4);
    // Without a size the icon keeps its own width of 4; asking for 16 by 16 scales it.
    const Bitmap scaled = loadIcon("ICONTEST", 142, 16, 16);
    EXPECT_EQ(scaled.width(), 16);
    EXPECT_EQ(scaled.height(), 16);
    EXPECT_EQ(scaled.pixel(8, 8), rgb(255, 0, 0));
    // An unknown id gives a null picture, and so does asking for icon 142 as a bitmap, as the two
    // kinds are registered apart.
    EXPECT_TRUE(loadIcon("icontest", 143).isNull());
    EXPECT_TRUE(loadBitmap("icontest", 142).isNull()) << "an icon is no bitmap";
}
