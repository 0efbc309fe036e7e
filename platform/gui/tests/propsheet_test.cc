/*
 * Checks a three-page wizard sheet by pressing its buttons and comparing what its pages and the
 * sheet itself log. The notifications go into one shared list, so the order of the entries shows
 * the order in which the sheet made its calls. The fixture creates the sheet and empties the list,
 * and a test that compares entries empties it again before the step it judges. The last two tests
 * stand apart: one looks for the colours of the wizard's pictures in a grabbed image, the other
 * overrides the reported screen depth.
 */
#include "platform/gui/propsheet.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/guitest.h"

using namespace zx::gui;

namespace {

// Entries read "a:next" for a page and "ended:1" for the sheet. The list outlives a single test,
// so leftovers must be cleared before a whole-list comparison.
std::vector<std::string> gLog;

// A page that logs its notifications and answers what the test says.
class LogPage : public PropertyPage {
public:
    // The label shows the page's short name, which differs from the header title "Second", so the
    // header test cannot take page content for the header.
    LogPage(const char* name, int id) : PropertyPage(id), m_Name(name) {
        new QLabel(QString::fromUtf8(name), this);
    }
    // 0 asks for the neighbouring page, kStay keeps the page, and a page's dialog id, such as 300,
    // goes to that page.
    LRESULT next = 0, back = 0;
    bool finish = false, queryCancel = true, killActive = true;
    // The comma operator logs first and then yields the answer, so a page that refuses still
    // leaves its entry.
    bool OnInitDialog() override { return log("init"), true; }
    bool OnSetActive() override { return log("active"), true; }
    bool OnKillActive() override { return log("kill"), killActive; }
    LRESULT OnWizardNext() override { return log("next"), next; }
    LRESULT OnWizardBack() override { return log("back"), back; }
    bool OnWizardFinish() override { return log("finish"), finish; }
    bool OnQueryCancel() override { return log("query"), queryCancel; }
    void OnCancel() override { log("cancel"); }

private:
    void log(const char* what) { gLog.push_back(m_Name + ":" + what); }
    std::string m_Name;
};

class Sheet : public PropertySheet {
public:
    // The pages are members handed over by address, so the base must not delete them; they are
    // destroyed before the base is.
    Sheet() : PropertySheet("Test wizard"), a("a", 100), b("b", 200), c("c", 300) {
        a.SetHideHeader(true);
        b.SetHeaderTitle("Second");
        b.SetHeaderSubTitle("The second page.");
        c.SetHeaderTitle("Third");
        AddPage(&a);
        AddPage(&b);
        AddPage(&c);
    }
    void OnSheetEnded(int result) override { gLog.push_back("ended:" + std::to_string(result)); }
    LogPage a, b, c;
};

// Gives null when the control found is not a QPushButton; callers use the result at once, so the
// id must be that of a button in the row.
QPushButton* button(PropertySheet& s, int id) { return qobject_cast<QPushButton*>(findControl(&s, id)); }

struct SheetTest : ::testing::Test {
    // The first clear drops what an earlier test left, the second what Create logged, so a test
    // starts with an empty list and page a active.
    SheetTest() {
        gLog.clear();
        sheet.Create(nullptr);
        gLog.clear();
    }
    Sheet sheet;
};

TEST_F(SheetTest, PagesMoveByTheirAnswersAndAreInitialisedOnFirstShowing) {
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    sheet.SetWizardButtons(PSWIZB_NEXT | PSWIZB_BACK);
    sheet.a.next = 0;  // the following page
    sheet.PressNext();
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    // Page a answers and is left before b is touched; b:init stands here because this is b's first
    // showing.
    EXPECT_EQ(gLog, (std::vector<std::string>{"a:next", "a:kill", "b:init", "b:active"}));

    // The indexes count from 0, while the ids are those from Sheet's constructor: answer 100 leads
    // from index 1 to 0. Back answered with 300 goes forward from 1 to 2, so the answer decides
    // and not the button's direction.
    struct Case {
        const char* what;
        bool next;  // else Back
        LRESULT answer;
        int from, to;
    } cases[] = {
        {"stay keeps the page", true, kStay, 1, 1},
        {"a dialog id goes to that page", true, 100, 1, 0},
        {"back with 0 goes to the preceding page", false, 0, 2, 1},
        {"back with a dialog id", false, 300, 1, 2},
        {"back with stay", false, kStay, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must also succeed when the page is already active, as in the first case, which starts at
        // 1 with b showing.
        ASSERT_TRUE(sheet.SetActivePage(c.from));
        // The cast holds because Sheet adds nothing but LogPage members.
        auto* p = static_cast<LogPage*>(sheet.GetActivePage());
        (c.next ? p->next : p->back) = c.answer;
        // Set after the move, so that both buttons are enabled for the press; a disabled one would
        // do nothing and the case would test nothing.
        sheet.SetWizardButtons(PSWIZB_NEXT | PSWIZB_BACK);
        c.next ? sheet.PressNext() : sheet.PressBack();
        EXPECT_EQ(sheet.GetActiveIndex(), c.to);
    }
    // A page that refuses to be left keeps the sheet where it is.
    sheet.SetActivePage(1);
    sheet.b.killActive = false;
    EXPECT_FALSE(sheet.SetActivePage(2));
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    // Each page was initialised once.
    sheet.b.killActive = true;
    gLog.clear();
    sheet.SetActivePage(0);
    sheet.SetActivePage(1);
    EXPECT_EQ(std::count(gLog.begin(), gLog.end(), "b:init"), 0);
}

TEST_F(SheetTest, TheButtonRowShowsHidesAndDisablesAsAsked) {
    // In every row exactly one of Next and Finish is shown. Flags of 0 leave Next visible but
    // disabled.
    struct Case {
        DWORD flags;
        bool backOn, nextShown, nextOn, finishShown, finishOn;
    } cases[] = {
        {PSWIZB_NEXT, false, true, true, false, false},
        {PSWIZB_BACK | PSWIZB_NEXT, true, true, true, false, false},
        {PSWIZB_DISABLEDFINISH, false, false, false, true, false},
        {PSWIZB_FINISH, false, false, false, true, true},
        {PSWIZB_BACK | PSWIZB_FINISH, true, false, false, true, true},
        {0, false, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        sheet.SetWizardButtons(c.flags);
        EXPECT_EQ(button(sheet, ID_WIZBACK)->isEnabled(), c.backOn);
        // Qt reports a child as visible only when its ancestors are too, so these checks need the
        // sheet to have been shown by Create.
        EXPECT_EQ(button(sheet, ID_WIZNEXT)->isVisible(), c.nextShown);
        EXPECT_EQ(button(sheet, ID_WIZNEXT)->isEnabled(), c.nextOn);
        EXPECT_EQ(button(sheet, ID_WIZFINISH)->isVisible(), c.finishShown);
        EXPECT_EQ(button(sheet, ID_WIZFINISH)->isEnabled(), c.finishOn);
        EXPECT_TRUE(button(sheet, IDCANCEL)->isVisible());
    }
    // A disabled button does nothing, even when pressed through the sheet.
    sheet.SetWizardButtons(PSWIZB_DISABLEDFINISH);
    gLog.clear();
    sheet.PressFinish();
    sheet.PressNext();
    sheet.PressBack();
    EXPECT_TRUE(gLog.empty());
    sheet.SetWizardButtons(PSWIZB_FINISH);
    sheet.a.finish = true;
    QTest::mouseClick(button(sheet, ID_WIZFINISH), Qt::LeftButton);
    // The page allows the finish, so the sheet ends with 1; no a:kill is logged on this way out.
    EXPECT_EQ(gLog, (std::vector<std::string>{"a:finish", "ended:1"}));
}

TEST_F(SheetTest, CancelAsksTheActivePageThenResetsEveryPageWithAWindow) {
    sheet.SetActivePage(2);  // a and c have windows, b not
    sheet.c.queryCancel = false;
    gLog.clear();
    sheet.PressCancel();
    // A refusal stops everything after the question: no page gets OnCancel and the sheet does not
    // end.
    EXPECT_EQ(gLog, (std::vector<std::string>{"c:query"}));
    sheet.c.queryCancel = true;
    gLog.clear();
    QTest::keyClick(&sheet.c, Qt::Key_Escape);
    // Page b was skipped on the way to index 2 and has no window, so it gets no cancel; the end is
    // reported last.
    EXPECT_EQ(gLog, (std::vector<std::string>{"c:query", "c:cancel", "a:cancel", "ended:2"}));
}

TEST_F(SheetTest, WhileAPageWaitsTheRowDoesNothing) {
    sheet.SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    sheet.SetActivePage(1);
    gLog.clear();
    {
        // The waiting state lasts as long as this object, so the block must close before the sheet
        // is expected to react again.
        PropertySheet::WaitScope wait(&sheet);
        EXPECT_TRUE(sheet.IsWaiting());
        sheet.PressNext();
        sheet.PressBack();
        sheet.PressCancel();
        EXPECT_TRUE(gLog.empty());
    }
    EXPECT_FALSE(sheet.IsWaiting());
    sheet.PressCancel();
    EXPECT_FALSE(gLog.empty());
}

TEST_F(SheetTest, TheHeaderShowsThePagesTitleUnlessThePageHidesIt) {
    // Looks for a label that is both visible and has the text, since a hidden header may still
    // hold one.
    auto titleShown = [&] {
        for (QLabel* l : sheet.findChildren<QLabel*>())
            if (l->isVisible() && l->text() == "Second") return true;
        return false;
    };
    EXPECT_FALSE(titleShown());
    sheet.SetActivePage(1);
    EXPECT_TRUE(titleShown());
}

TEST(PropertySheetPictures, TheWatermarkStandsBesidePagesWithoutHeaderOnlyWhenGiven) {
    gLog.clear();
    Sheet plain;
    plain.Create(nullptr);
    Sheet pictured;
    pictured.SetWatermark(Bitmap::create(40, 120, rgb(200, 0, 0)));
    pictured.SetHeaderBitmap(Bitmap::create(30, 30, rgb(0, 0, 200)));
    pictured.Create(nullptr);
    auto hasColour = [](QWidget& w, QRgb colour) {
        // RGB32 makes the pixels opaque, as qRgb values are, so the two can be compared directly.
        const QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixel(x, y) == colour) return true;
        return false;
    };
    EXPECT_TRUE(hasColour(pictured, qRgb(200, 0, 0)));
    EXPECT_FALSE(hasColour(plain, qRgb(200, 0, 0)));
    // Page b has a header, so the red watermark must give way to the blue header picture.
    pictured.SetActivePage(1);
    EXPECT_FALSE(hasColour(pictured, qRgb(200, 0, 0)));
    EXPECT_TRUE(hasColour(pictured, qRgb(0, 0, 200)));
}

TEST(ScreenDepth, ATestReportsAnotherDepth) {
    const int real = ScreenBitsPerPixel();
    EXPECT_GT(real, 0);
    SetScreenBitsPerPixelForTesting(7);
    EXPECT_EQ(ScreenBitsPerPixel(), 7);
    // 0 removes the override; left at 7, it would reach whatever runs later in the same process.
    SetScreenBitsPerPixelForTesting(0);
    EXPECT_EQ(ScreenBitsPerPixel(), real);
}

}  // namespace
