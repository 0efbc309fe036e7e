// The file box hosted offscreen over the templates folder of a fresh root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QListWidget>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/testkit/testkit.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;

namespace {

const IID kEvents = zx::com::guid("{AC692A37-74EE-41B0-8EBC-AA7D1EC6045A}");

class FileBox : public ::testing::Test {
protected:
    // The path is written before the control is created, and folder is then read through the
    // control itself, so later checks compare against what it reports.
    void SetUp() override {
        ASSERT_EQ(registerControls(), S_OK);
        // The installer's record of the install folder.
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey k;
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, key + "\\Settings", true), 0);
        ASSERT_EQ(k.Write("InstallPath", zx::installDir()), 0);
        ctl.emplace("WIDGETRY.FileBoxCtrl.1");
        box().advise(kEvents);
        folder = box().get("TemplateDir")->text();
    }
    Control& box() { return *ctl; }
    // Two of the names should be listed and notes.txt should not, which is why NumItems is
    // expected to be 2. The files are seen only when the list is next filled.
    void addTemplates() {
        const std::string dir = zx::installDir() + "/methods/templates";
        std::filesystem::create_directories(dir);
        for (const char* f : {"Full scan.xml", "SIM.xml", "notes.txt"}) std::ofstream(dir + "/" + f) << "<x/>";
    }

    zx::test::TempRoot root;
    // Declared after root, so it is destroyed first and the control is gone before the temporary
    // root is.
    std::optional<Control> ctl;
    std::string folder;
};

TEST_F(FileBox, EmptyListsTellWhy) {
    EXPECT_EQ(folder, zx::installDir() + "\\methods\\templates");
    box().window(200, 150);
    // Mode 1 (the default) lists nothing.
    EXPECT_EQ(box().get("DisplayMode")->num(), 1);
    EXPECT_EQ(box().get("NumItems")->num(), 0);
    // The message stands in status_, so it comes back as a file name: its own full stop followed
    // by ".xml" gives the two dots.
    EXPECT_EQ(box().get("CurSelection")->text(), folder + "\\No files have been recently opened..xml");
    box().put("DisplayMode", v(int16_t(0)));
    EXPECT_EQ(box().get("NumItems")->num(), 0);
    EXPECT_EQ(box().get("CurSelection")->text(), folder + "\\No templates are avaiable..xml");
    EXPECT_NE(box().put("NumItems", v(int16_t(3)))->hr, S_OK);
}

TEST_F(FileBox, TemplatesAreListedChosenAndReported) {
    addTemplates();
    // With no window yet this fills nothing; creating the window below fills the list in the
    // stored mode.
    box().put("DisplayMode", v(int16_t(0)));
    QWidget* w = box().window(300, 200);
    auto* list = w->findChild<QListWidget*>();
    ASSERT_TRUE(list);
    EXPECT_EQ(box().get("NumItems")->num(), 2);
    list->setCurrentRow(0);
    // A directory is read in no fixed order, so the expected name is taken from the item and not
    // written out.
    const std::string first = list->item(0)->text().toStdString();
    EXPECT_EQ(box().get("CurSelection")->text(), folder + "\\" + first);
    // Each item shows the template icon: a ruled white sheet with a black edge.
    const QImage icon = list->item(1)->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    EXPECT_EQ(icon.pixel(6, 2), 0xFF000000u);
    EXPECT_EQ(icon.pixel(8, 5), 0xFFFFFFFFu);
    EXPECT_EQ(icon.pixel(16, 8), 0xFF000000u);
    EXPECT_EQ(icon.pixel(26, 29), 0xFF000000u);

    // Item rectangles are needed for the clicks, so the layout is run at once instead of waiting
    // for the event loop.
    list->doItemsLayout();
    QCoreApplication::processEvents();
    const QRect r = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, r.center());
    bool selected = false;
    // Clicks add events with id 2 to the same record, so the double click is looked for by its id.
    for (const auto& e : box().events())
        if (e.id == 1) {
            selected = true;
            EXPECT_EQ(e.args.at(0).iVal, 0);
            EXPECT_EQ(zx::com::bstrToUtf8(e.args.at(1).bstrVal), folder + "\\" + first);
        }
    EXPECT_TRUE(selected);

    // A click on empty space empties the status text; the selection then
    // reads as the folder and ".xml" (an empty text is guarded, not cut).
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(list->viewport()->width() - 3,
                                                                    list->viewport()->height() - 3));
    EXPECT_EQ(box().get("CurSelection")->text(), folder + "\\.xml");
    ASSERT_FALSE(box().events().empty());
    // The press on empty space is reported last, with false for no item hit.
    EXPECT_EQ(box().events().back().id, 2);
    EXPECT_EQ(box().events().back().args.at(0).boolVal, 0);
}

}  // namespace
