#include <gtest/gtest.h>

#include "corekit/MSStrings.h"
#include "methodpad/ui/Interface.h"
#include "platform/com/server.h"
#include "platform/gui/guitest.h"
#include "platform/testkit/testkit.h"

// The host's way in: the registered ProgID, then the plain interface's slots.
TEST(EditorInterface, HostCreatesItByProgIdAndGetsOneEditorWindow) {
    zx::test::TempRoot root;
    ASSERT_EQ(DllRegisterServer(), S_OK);
    IComponentInterface2* host = nullptr;
    ASSERT_EQ(zx::com::createInstance("Velorin.EditorInterface", nullptr, CLSCTX_INPROC_SERVER,
                                      IComponentInterface2::iid, reinterpret_cast<void**>(&host)),
              S_OK);
    ASSERT_TRUE(host);

    // Before the editor exists the editor slots answer failure and do nothing.
    EXPECT_EQ(host->LoadMethod(nullptr), E_FAIL);
    EXPECT_EQ(host->GetPageCount(), 0);
    EXPECT_EQ(host->IsModified(), 0);

    QWidget parent;
    HWND editor = host->CreateEditor(&parent);
    ASSERT_TRUE(editor);
    EXPECT_EQ(host->CreateEditor(&parent), editor);
    EXPECT_EQ(editor->parentWidget(), &parent);
    int editors = 0;
    for (QWidget* w : parent.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (dynamic_cast<CWebWnd*>(w)) ++editors;
    EXPECT_EQ(editors, 1);

    HIMAGELIST images = host->GetImageList();
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ(images->front().width(), 70);
    EXPECT_EQ(images->front().height(), 70);
    // The instrument's square (navy for the LC instrument, maroon for the GC
    // one) on the transparent green ground.
    EXPECT_EQ(images->front().pixel(0, 0), zx::gui::rgb(0, 255, 0));
    EXPECT_EQ(images->front().pixel(9, 35), zx::gui::rgb(0, 255, 0));
    EXPECT_EQ(images->front().pixel(10, 10), CMSStrings::GetInstrumentId() == 0 ? zx::gui::rgb(0, 0, 128)
                                                                               : zx::gui::rgb(128, 0, 0));
    EXPECT_EQ(images->front().pixel(59, 59), images->front().pixel(10, 10));
    EXPECT_EQ(images->front().pixel(60, 59), zx::gui::rgb(0, 255, 0));

    // The configuration interface is the same object with the same pictures.
    IComponentConfigInterface* config = nullptr;
    ASSERT_EQ(host->QueryInterface(IComponentConfigInterface::iid, reinterpret_cast<void**>(&config)), S_OK);
    EXPECT_EQ(config->GetImageList(), images);
    config->Release();

    struct Fixed {
        const char* slot;
        LONG got, expected;
    } fixed[] = {{"Reserved5", host->Reserved5(), 0},   {"Reserved6", host->Reserved6(7), 0},
                 {"Reserved7", host->Reserved7(7), 0},  {"Reserved13", host->Reserved13(), 1},
                 {"Reserved17", host->Reserved17(), 1}, {"NewMethod", host->NewMethod(), 0}};
    for (const Fixed& f : fixed) EXPECT_EQ(f.got, f.expected) << f.slot;

    host->Release();
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}
