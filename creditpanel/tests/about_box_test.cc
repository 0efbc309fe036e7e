#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "creditpanel/AboutBox.h"
#include "platform/base/paths.h"
#include "platform/gui/guitest.h"
#include "platform/testkit/testkit.h"

using namespace creditpanel;
using zx::gui::Rect;

namespace {

// Runs an about box; drive gets the open dialog (and closes it).
void whenOpen(const std::function<void(CValdorAboutDlg&)>& drive) {
    QTimer::singleShot(0, [drive] {
        auto* dlg = dynamic_cast<CValdorAboutDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        drive(*dlg);
        if (dlg->isVisible()) QTest::mouseClick(static_cast<QPushButton*>(dlg->GetDlgItem(IDC_CLOSE)), Qt::LeftButton);
    });
}

QLabel* line(CValdorAboutDlg& d, int id) { return static_cast<QLabel*>(d.GetDlgItem(id)); }

// A picture: dark blue, with a yellow square at its top left.
std::string writePicture(const std::string& path, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(qRgb(0, 0, 128));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) img.setPixel(x, y, qRgb(255, 255, 0));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(img.save(QString::fromStdString(path), "BMP"));
    return path;
}

// The install folder of the test's machine root, named in the settings as
// the installer leaves it (without it the install path is a bare name,
// which would be a folder beside the test shared with other tests).
std::string installFolder() {
    std::string key, install;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
    EXPECT_EQ(settings.Write("InstallPath", zx::installDir()), 0);
    CMSStrings::GetInstallPath(install);
    EXPECT_EQ(install, zx::installDir());
    return install;
}

}  // namespace

// Each row: which of the five lines are present, and the upward shift every
// present line gets (in pixels of the template).
TEST(AboutBoxLayout, MissingLinesCloseUp) {
    const auto t = templateLineRects();
    const int versionToDate = t[2].bottom - t[1].bottom;
    const int dateToCopyright = t[3].bottom - t[2].bottom;
    struct Case {
        const char* name;
        std::array<bool, 5> present;
        std::array<int, 5> shift;
    };
    const Case cases[] = {
        {"all present", {true, true, true, true, true}, {0, 0, 0, 0, 0}},
        {"no release date", {true, true, false, true, true}, {0, 0, 0, versionToDate, versionToDate}},
        {"no name, version present", {false, true, true, true, true},
         {0, t[1].top - t[0].top, t[1].top - t[0].top, t[1].top - t[0].top, t[1].top - t[0].top}},
        {"no name, no version", {false, false, true, true, true},
         {0, 0, t[0].height() + (t[1].bottom - t[0].bottom), t[0].height() + (t[1].bottom - t[0].bottom),
          t[0].height() + (t[1].bottom - t[0].bottom)}},
        {"no date, no copyright", {true, true, false, false, true},
         {0, 0, 0, 0, versionToDate + dateToCopyright}},
        {"no product information", {true, true, true, true, false}, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto places = closeLineGaps(t, c.present);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(places[i].visible, c.present[i]) << "line " << i;
            if (!c.present[i]) continue;
            Rect want = t[i];
            want.offset(0, -c.shift[i]);
            EXPECT_EQ(places[i].rect, want) << "line " << i;
        }
    }
}

TEST(AboutBox, NullReleaseDateHidesItsLineAndAnEmptyCopyrightKeepsItsPlace) {
    zx::test::TempRoot root;
    const auto t = templateLineRects();
    whenOpen([&](CValdorAboutDlg& d) {
        EXPECT_TRUE(line(d, IDC_APPNAME)->isVisible());
        EXPECT_EQ(line(d, IDC_APPNAME)->text().toStdString(), "Tune");
        EXPECT_FALSE(line(d, IDC_RELEASEDATE)->isVisible());
        EXPECT_TRUE(line(d, IDC_COPYRIGHT)->isVisible());
        EXPECT_EQ(line(d, IDC_COPYRIGHT)->text().toStdString(), "");
        const int shift = t[2].bottom - t[1].bottom;
        EXPECT_EQ(line(d, IDC_COPYRIGHT)->geometry().top(), t[3].top - shift);
        EXPECT_EQ(line(d, IDC_PRODUCTINFO)->geometry().top(), t[4].top - shift);
        EXPECT_FALSE(d.GetDlgItem(IDC_AGREEMENT)->isVisible());
    });
    LaunchAboutBox(nullptr, nullptr, "Tune", "1.0", nullptr, "", "Info", 0);
}

TEST(AboutBox, WithNoTextsAllLinesAreHiddenAndTheWarningStays) {
    zx::test::TempRoot root;
    whenOpen([&](CValdorAboutDlg& d) {
        for (int id = IDC_APPNAME; id <= IDC_PRODUCTINFO; ++id) EXPECT_FALSE(line(d, id)->isVisible()) << id;
        QLabel* warning = line(d, IDC_WARNING);
        EXPECT_TRUE(warning->isVisible());
        EXPECT_EQ(warning->geometry(), QRect(7 * 6 / 4, 177 * 13 / 8, 182 * 6 / 4, 46 * 13 / 8));
        EXPECT_FALSE(warning->text().isEmpty());
        EXPECT_EQ(warning->font().pixelSize(), 12);
        // No picture: the template's size.
        EXPECT_EQ(d.size(), QSize(344 * 6 / 4, 227 * 13 / 8));
    });
    LaunchAboutBox("/no/such/picture.bmp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
}

TEST(AboutBox, DrawsThePictureUnderTheTextsAtThePicturesSize) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string pic = writePicture(dir.path() + "/about.bmp", 420, 330);
    whenOpen([&](CValdorAboutDlg& d) {
        EXPECT_EQ(d.size(), QSize(420, 330));
        const QImage shot = d.grab().toImage();
        EXPECT_EQ(QColor(shot.pixel(5, 5)), QColor(255, 255, 0));
        // Beside the buttons, right of the texts: the picture shows.
        EXPECT_EQ(QColor(shot.pixel(410, 10)), QColor(0, 0, 128));
        // The application name is drawn on the picture: text pixels differ
        // from it, the rest of the line's box still shows it.
        const QRect nameBox = line(d, IDC_APPNAME)->geometry();
        int inked = 0, picture = 0;
        for (int y = nameBox.top(); y <= nameBox.bottom(); ++y)
            for (int x = nameBox.left(); x < nameBox.left() + 80; ++x) {
                const QRgb px = shot.pixel(x, y);
                if (px == qRgb(0, 0, 128)) ++picture;
                else ++inked;
            }
        EXPECT_GT(inked, 0);
        EXPECT_GT(picture, inked);
        EXPECT_TRUE(d.GetDlgItem(IDC_AGREEMENT)->isVisible());
    });
    LaunchAboutBox(pic.c_str(), nullptr, "Velorin Tune", "2.0", "2026", "(c)", "Info", 1);
}

TEST(AboutBox, DraggingTheSurfaceMovesTheDialog) {
    zx::test::TempRoot root;
    whenOpen([&](CValdorAboutDlg& d) {
        const QPoint start = d.pos();
        QTest::mousePress(&d, Qt::LeftButton, {}, QPoint(400, 10));
        QMouseEvent move(QEvent::MouseMove, QPointF(430, 25), d.mapToGlobal(QPointF(430, 25)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&d, &move);
        QTest::mouseRelease(&d, Qt::LeftButton, {}, QPoint(400, 10));
        EXPECT_EQ(d.pos() - start, QPoint(30, 15));
    });
    LaunchAboutBox(nullptr, nullptr, "Tune", nullptr, nullptr, nullptr, nullptr, 0);
}

TEST(AboutBox, ProductBoxReadsTheVersionAndOpensTheLicence) {
    zx::test::TempRoot root;
    const std::string install = installFolder();
    std::string key;
    CMSStrings::GetRegistryKey(key);
    writePicture(zx::mapPath(install + "\\system\\programs\\About.bmp"), 400, 300);
    {
        CRegistryKey reg;
        ASSERT_EQ(reg.Open(HKEY_LOCAL_MACHINE, key, true), ERROR_SUCCESS);
        ASSERT_EQ(reg.Write("Version", "2.4.1"), ERROR_SUCCESS);
    }
    bool licenceShown = false;
    whenOpen([&](CValdorAboutDlg& d) {
        EXPECT_EQ(d.size(), QSize(400, 300));
        EXPECT_EQ(line(d, IDC_APPNAME)->text().toStdString(), "Velorin");
        EXPECT_EQ(line(d, IDC_VERSION)->text().toStdString(), "2.4.1");
        EXPECT_TRUE(line(d, IDC_RELEASEDATE)->isVisible());  // given, though empty
        EXPECT_EQ(line(d, IDC_COPYRIGHT)->text().toStdString(), kCopyright);
        EXPECT_EQ(line(d, IDC_PRODUCTINFO)->text().toStdString(), "Single quadrupole");
        QTimer::singleShot(0, [&] {
            auto* eula = dynamic_cast<CEULADlg*>(QApplication::activeModalWidget());
            ASSERT_NE(eula, nullptr);
            EXPECT_EQ(eula->windowTitle().toStdString(), "End User License Agreement");
            EXPECT_TRUE(eula->RichEdit()->isReadOnly());
            EXPECT_TRUE(eula->RichEdit()->toPlainText().contains("End User License Agreement"));
            // Rendered as rich text, not as its markup.
            EXPECT_FALSE(eula->RichEdit()->toPlainText().contains("<b>"));
            licenceShown = true;
            QTest::mouseClick(static_cast<QPushButton*>(eula->GetDlgItem(zx::gui::IDOK)), Qt::LeftButton);
        });
        QTest::mouseClick(static_cast<QPushButton*>(d.GetDlgItem(IDC_AGREEMENT)), Qt::LeftButton);
        EXPECT_TRUE(d.isVisible());  // back to the about box
    });
    LaunchZorvexAboutBox("Velorin", "Single quadrupole");
    EXPECT_TRUE(licenceShown);
}

namespace {

// Pixels of a capture darker than any background the dialog has: text.
bool inked(const QImage& shot, const QRect& box) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (qGray(shot.pixel(x, y)) < 110) return true;
    return false;
}

}  // namespace

// The product's copyright line wraps in its one-line box: the box grows to
// the product information line below it, so the line ends on the screen
// with "reserved.", and the two lines do not overlap.
TEST(AboutBox, CopyrightLineIsShownWhole) {
    zx::test::TempRoot root;
    installFolder();  // no picture there: the texts on the plain ground
    whenOpen([&](CValdorAboutDlg& d) {
        QLabel* copyright = line(d, IDC_COPYRIGHT);
        const QRect box = copyright->geometry();
        const QFontMetrics fm(copyright->font());
        const QRect laidOut = fm.boundingRect(QRect(0, 0, box.width(), 1000), Qt::TextWordWrap | Qt::AlignLeft,
                                              copyright->text());
        ASSERT_GT(laidOut.height(), fm.lineSpacing()) << "the line wraps at this width";
        EXPECT_GE(box.height(), laidOut.height());
        EXPECT_LE(box.bottom(), line(d, IDC_PRODUCTINFO)->geometry().top());
        const QImage shot = d.grab().toImage();
        zx::gui::test::saveCapture(shot, "about_box_copyright");
        // The wrapped part is drawn: ink below the first line, inside the box.
        EXPECT_TRUE(inked(shot, QRect(box.left(), box.top() + fm.lineSpacing(), box.width(),
                                      box.height() - fm.lineSpacing())));
    });
    LaunchZorvexAboutBox("Velorin", "Single quadrupole");
}

// The product's picture (About.bmp, the about box's size) is copied by the
// build and put by its install rule in the install folder's programs, where
// the product's about box finds it: the box then shows it at its size, with
// the texts on it.
TEST(AboutBox, InstalledPictureIsTheProductsAboutBoxBackground) {
    zx::test::TempRoot root;
    const std::string install = installFolder();
    const std::string build = std::filesystem::path(ZX_BIN_DIR).parent_path().string();
    const std::string target = zx::mapPath(install);
    std::string out;
    ASSERT_EQ(zx::test::runCommand("'" ZX_CMAKE_COMMAND "' --install '" + build + "' --prefix '" + target +
                                       "' --component creditpanel 2>&1",
                                   &out),
              0)
        << out;
    const std::string path = zx::mapPath(install + "\\system\\programs\\About.bmp");
    QImage picture;
    ASSERT_TRUE(picture.load(QString::fromStdString(path), "BMP")) << path;
    picture = picture.convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(picture.size(), QSize(344 * 6 / 4, 227 * 13 / 8)) << "the template's size: the layout fits it";
    // The picture itself: the deep blue band, the spectrum's ground in it, the
    // pale ground below.
    struct Known {
        QPoint at;
        QRgb colour;
    } known[] = {{{5, 5}, 0x142C53}, {{100, 20}, 0x18355D}, {{400, 40}, 0x254E7F}, {{300, 200}, 0xEDF1F8},
                 {{510, 360}, 0xE4EBF4}};
    for (const Known& k : known)
        EXPECT_EQ(picture.pixel(k.at) & 0xFFFFFFu, k.colour) << k.at.x() << "," << k.at.y();

    whenOpen([&](CValdorAboutDlg& d) {
        EXPECT_EQ(d.size(), picture.size());
        const QImage shot = d.grab().toImage().convertToFormat(QImage::Format_RGB32);
        zx::gui::test::saveCapture(shot, "about_box_installed_picture");
        // Away from the texts and buttons the picture shows as it is: the
        // band at the top, the ground, the corner by the buttons.
        for (const QPoint p : {QPoint(5, 5), QPoint(400, 40), QPoint(480, 120), QPoint(300, 200), QPoint(510, 360)})
            EXPECT_EQ(shot.pixel(p), picture.pixel(p)) << p.x() << "," << p.y();
        // The texts are drawn on it, readable: dark ink on the light ground.
        EXPECT_TRUE(inked(shot, line(d, IDC_APPNAME)->geometry()));
        EXPECT_TRUE(inked(shot, line(d, IDC_COPYRIGHT)->geometry()));
        EXPECT_GT(qGray(picture.pixel(line(d, IDC_VERSION)->geometry().center())), 200);
    });
    LaunchZorvexAboutBox("Velorin", "Single quadrupole");
}
