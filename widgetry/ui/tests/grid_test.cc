// The grids: building from definitions, layout and painting, the control-
// parameter grid's editing path, and keyboard and mouse moves of the current
// cell, offscreen.
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "instlink/MSIOControlBlock.h"
#include "instlink/SharedSettings.h"
#include "platform/gui/app.h"
#include "platform/gui/guitest.h"
#include "platform/gui/menu.h"
#include "platform/gui/messages.h"
#include "platform/gui/prompts.h"
#include "platform/gui/qtdc.h"
#include "platform/kobj/process.h"
#include "platform/testkit/testkit.h"
#include "widgetry/core/FileEnh.h"
#include "widgetry/core/GridDefinitions.h"
#include "widgetry/ui/CellEditors.h"
#include "widgetry/ui/ListManager.h"
#include "widgetry/ui/MSCBValueList.h"

using namespace zx::gui;
using namespace zx::widgetry;

namespace {

int titleRows(const CListDisplay& g) {
    int n = 0;
    for (int r = 0; r < g.GetRows(); ++r)
        for (int c = 0; c < g.GetCols(); ++c)
            if (g.GetCell(c, r)->HasAttribute(CCell::Title)) {
                ++n;
                // One title cell settles the row; without the break a row with three title cells
                // would count three times.
                break;
            }
    return n;
}

// Gives the first match, which matters for kNoID because several rows can carry it. The result is
// -1 when no row matches, so callers check it before using it as an index.
int rowWithId(const CListDisplay& g, DWORD id) {
    for (int r = 0; r < g.GetRows(); ++r)
        if (g.GetRowID(r) == id) return r;
    return -1;
}

// A definition of rows: 'T' a title row, 'd' a data row (ID its index).
UiList rowsList(const std::string& kinds, int columns = 3) {
    UiList l;
    l.columns = columns;
    for (size_t i = 0; i < kinds.size(); ++i) {
        UiRow row;
        // Title rows get no ID, so "TddT" yields kNoID, 1, 2, kNoID.
        row.id = kinds[i] == 'T' ? kNoID : DWORD(i);
        for (int c = 0; c < columns; ++c) {
            UiCell cell;
            cell.attrib = kinds[i] == 'T' ? 0x4 : 0x8;
            // Integer division: three columns get 33 each, which adds up to 99 and not 100.
            cell.width = 100 / columns;
            cell.flags = 0x3;
            // The text names the kind, row and column, so column 1 of row 2 in "Tdd" reads "d2.1".
            cell.text = std::string(1, kinds[i]) + std::to_string(i) + "." + std::to_string(c);
            cell.values = {0};
            cell.ids = {kNoID};
            row.cells.push_back(cell);
        }
        l.rows.push_back(row);
    }
    return l;
}

// Sends a key where the keyboard focus is (the grid or its in-place editor).
void key(QWidget* fallback, Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // The focus is looked up anew for each key, because the key before may have opened or closed
    // the in-place editor. Without a focus widget the key goes to the fallback.
    QWidget* w = QApplication::focusWidget();
    QTest::keyClick(w ? w : fallback, k, mods);
    // Both queues are run before returning, so that what the key set off has happened by the time
    // the caller checks the grid.
    QCoreApplication::processEvents();
    pumpMessages();
}

// Sends one character at a time and looks up the focus before each: the first may open the editor,
// which must then receive the rest. Sending the whole string to the grid would bypass that editor.
void type(QWidget* fallback, const char* text) {
    for (const char* p = text; *p; ++p) {
        QWidget* w = QApplication::focusWidget();
        QTest::keyClicks(w ? w : fallback, QString(QChar(*p)));
        QCoreApplication::processEvents();
        pumpMessages();
    }
}

struct Host : Wnd {
    Host() { resize(520, 400); }
};

}  // namespace

// ---- building from definitions ----------------------------------------------------------

TEST(ListManager, BuildsEveryStoredDefinitionAndWritesItBackByteForByte) {
    for (const char* module : {kWidgetryModule, kVelorinModule}) {
        for (uint32_t id : GridDefinitionIds(module)) {
            CListEditor grid;
            CListManager m;
            const auto bytes = GridDefinitionBytes(module, id);
            CMemFile in(bytes);
            // The last argument is false so that title rows without data rows are kept. Dropping
            // them would make the written bytes differ from the stored ones.
            ASSERT_TRUE(m.CreateList(grid, in, false)) << id;
            CMemFile out;
            m.WriteList(grid, out);
            const auto written = out.bytes();
            // The form of std::equal with both end iterators also compares the lengths, so output
            // that is cut short or too long fails as well.
            EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin(), bytes.end())) << module << " " << id;
        }
    }
}

TEST(ListManager, ControlParameterTableWithoutRepeatTableKeepsAllRows) {
    CListEditor grid;
    // A temporary manager has had no SetIDCreateList call, which is the state meant by "without
    // repeat table".
    ASSERT_TRUE(CListManager().CreateList(grid, kWidgetryModule, 228, true));
    EXPECT_EQ(grid.GetRows(), 102);
    EXPECT_EQ(titleRows(grid), 12);
    EXPECT_FALSE(CListManager().CreateList(grid, kWidgetryModule, 4711, true)) << "a missing resource";
    EXPECT_EQ(grid.GetRows(), 102) << "leaves the grid alone";
}

TEST(ListManager, RepeatTableCopiesSkipsAndKeepsRows) {
    // Row IDs: 0 (title, first), then 0, 7, none, 9.
    UiList l = rowsList("Tdddd");
    l.rows[1].id = 0;
    l.rows[2].id = 7;
    l.rows[3].id = kNoID;
    l.rows[4].id = 9;
    struct Case {
        const char* name;
        // Pairs of a row ID and a copy count: {0, 5} asks for five copies of the row with ID 0.
        std::vector<DWORD> table;
        std::vector<DWORD> ids;  // the row IDs of the built grid
    };
    // With a table, a row whose ID is not listed is left out, while rows without an ID stay. In
    // the third case ID 0 is built once, 7 has count 0, and the count of 9 must be read as signed:
    // as an unsigned number DWORD(-2) would be 4294967294 copies.
    const Case cases[] = {
        {"no table", {}, {kNoID, 0, 7, kNoID, 9}},
        {"five copies of row 0; 7 and 9 left out", {0, 5}, {kNoID, 0, 0, 0, 0, 0, kNoID}},
        {"count 0 and a negative count skip", {0, 1, 7, 0, 9, DWORD(-2)}, {kNoID, 0, kNoID}},
    };
    for (const auto& c : cases) {
        CListEditor grid;
        CListManager m;
        // The count is in pairs, half the number of entries. An empty table is passed as zero
        // pairs and a null pointer.
        m.SetIDCreateList(int(c.table.size() / 2), c.table.empty() ? nullptr : c.table.data());
        ASSERT_TRUE(m.CreateList(grid, l, false)) << c.name;
        std::vector<DWORD> ids;
        for (int r = 0; r < grid.GetRows(); ++r) ids.push_back(grid.GetRowID(r));
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(ListManager, DropsEmptyTitleSections) {
    CListEditor grid;
    ASSERT_TRUE(CListManager().CreateList(grid, rowsList("TddTT"), true));
    ASSERT_EQ(grid.GetRows(), 3) << "row 3 (followed by a title) and row 4 (last) go; row 0 stays";
    EXPECT_TRUE(grid.GetCell(0, 0)->HasAttribute(CCell::Title));
    // Row 0 holds the column titles and is exempt from the rule, so a grid of a single title row
    // keeps it although no data row follows.
    CListEditor lone;
    ASSERT_TRUE(CListManager().CreateList(lone, rowsList("T"), true));
    EXPECT_EQ(lone.GetRows(), 1);
}

// ---- layout -----------------------------------------------------------------------------

TEST(ListDisplay, ColumnWidthsAddAndDelete) {
    CListDisplay g;
    g.Initialise(3);
    // 100 does not divide by 3, so the last column takes the remainder: 33 + 33 + 34.
    EXPECT_EQ(g.GetCell(0, 0)->GetWidth(), 33);
    EXPECT_EQ(g.GetCell(1, 0)->GetWidth(), 33);
    EXPECT_EQ(g.GetCell(2, 0)->GetWidth(), 34);
    g.Initialise(4);
    const int w[] = {30, 20, 25, 25};
    for (int c = 0; c < 4; ++c) g.GetCell(c, 0)->SetWidth(w[c]);
    g.AddRow(false, false);
    g.DeleteCol(0, false);
    // The deleted column's 30 % is shared equally among the three that remain, 10 each: 20, 25 and
    // 25 become 30, 35 and 35, and the sum is 100 again.
    EXPECT_EQ(g.GetCell(0, 0)->GetWidth(), 30);
    EXPECT_EQ(g.GetCell(1, 0)->GetWidth(), 35);
    EXPECT_EQ(g.GetCell(2, 0)->GetWidth(), 35);
    EXPECT_EQ(g.GetCell(2, 1)->GetWidth(), 35) << "a data row takes the title widths";
    CListDisplay one;
    one.Initialise(1);
    EXPECT_EQ(one.DeleteCol(0, false), 1) << "the only column stays";
}

TEST(ListDisplay, RowsCopyTheLastRowAndIgnoreBadIndexes) {
    CListDisplay g;
    g.Initialise(2);
    g.AddRow(true, false);
    EXPECT_EQ(g.GetCell(0, 1)->Type(), CCell::CellText) << "nothing to copy yet";
    // The cell is handed over to the grid and not deleted here, unlike the stray one below, whose
    // position lies outside the grid.
    g.SetCell(1, 1, new CCellInt);
    g.AddRow(true, false);
    EXPECT_EQ(g.GetCell(1, 2)->Type(), CCell::CellInt);
    auto* stray = new CCellBool;
    g.SetCell(5, 5, stray);  // outside: the caller keeps it
    delete stray;
    EXPECT_EQ(g.GetCell(5, 1), nullptr);
    EXPECT_EQ(g.GetRowID(-1), CCell::s_nUnusedID);
    EXPECT_EQ(g.GetRowBkColor(99), g.GetListBkColor());
    // Row 7 does not exist, so nothing is deleted and the result is the present row count: the
    // title row and the two added ones.
    EXPECT_EQ(g.DeleteRow(7, false), 3);
}

TEST(ListDisplay, ValueTextAndLimitsByID) {
    CListDisplay g;
    g.Initialise(1);
    // Both cells carry the value ID 21 but sit in rows with the IDs 101 and 102, so a call can be
    // aimed at both of them or at a single row.
    for (int r = 1; r <= 2; ++r) {
        g.AddRow(false, false);
        auto* c = new CCellReal;
        CCellDX dx;
        // The cell's data is read first, then changed in one place and written back, so that its
        // other settings survive.
        c->GetData(dx);
        dx.SetID(1, 21);
        c->SetData(dx);
        g.SetCell(0, r, c);
        g.SetRowID(r, DWORD(100 + r));
    }
    // s_nUnusedID in place of a row ID addresses the rows without distinction: row 2 shows the new
    // limits by clamping, row 1 by its tool tip.
    EXPECT_TRUE(g.SetLimitsForID(21, 0, 100, 1, CCell::s_nUnusedID));
    EXPECT_TRUE(g.SetValueForID(21, 250, 102)) << "only the row with ID 102";
    EXPECT_EQ(static_cast<CCellReal*>(g.GetCell(0, 1))->GetValue(), 0);
    EXPECT_EQ(static_cast<CCellReal*>(g.GetCell(0, 2))->GetValue(), 100) << "clamped by the new limits";
    EXPECT_EQ(static_cast<CCellReal*>(g.GetCell(0, 2))->GetText(), "100.0");
    EXPECT_FALSE(g.SetTextForID(21, "x", CCell::s_nUnusedID)) << "text goes to text cells only";
    std::string tip;
    g.GetCell(0, 1)->SetToolTipText("Lens 1 : $range$ Volts");
    // $range$ is replaced by the cell's limits, written the way the cell writes its values: one
    // decimal for the real cell, none for the integer cell further down.
    g.GetTTT(0, 1, g.GetCell(0, 1), tip);
    EXPECT_EQ(tip, "Lens 1 : 0.0 to 100.0 Volts");
    // This cell is never put into the grid, so the test deletes it itself. The tip comes from the
    // cell passed in, not from the one at the given position.
    auto* i = new CCellInt;
    i->SetLimits(0, 100);
    i->SetToolTipText("Lens 1 : $range$ Volts");
    g.GetTTT(0, 0, i, tip);
    EXPECT_EQ(tip, "Lens 1 : 0 to 100 Volts");
    delete i;
}

// ---- the control-parameter grid ------------------------------------------------------------

class ControlParameterGrid : public ::testing::Test {
protected:
    void SetUp() override {
        // The view modes outlive a test, so they are saved here and put back in TearDown, which
        // also runs after a failed assertion in the test body.
        master_ = GetMasterUserTuneViewMode();
        current_ = GetCurrentUserTuneViewMode();
    }
    void TearDown() override {
        SetMasterUserTuneViewMode(master_);
        SetCurrentUserTuneViewMode(current_);
    }
    // As a member it is created before SetUp and destroyed after TearDown, so it is in place while
    // the modes are saved and restored.
    zx::test::TempRoot root_;
    int master_ = 0, current_ = 0;
    const CMSIdentity lc_{MSIO_ID_LCPROTOTYPE, MSIO_ID_ESAP, MSIO_ID_POSONLY};
};

// A grid that keeps the changes its cells report (row, column).
template <class Grid>
struct Recording : Grid {
    std::vector<std::pair<int, int>> changes;
    // Stands in for the grid's own handler and does not call it, so a change is recorded and
    // nothing further is done with it here.
    LRESULT OnCellDataChanged(WPARAM, LPARAM l) override {
        // The row is in the high 16 bits and the column in the low 16, so 0x00030002 is recorded
        // as row 3, column 2.
        changes.emplace_back(int((l >> 16) & 0xFFFF), int(l & 0xFFFF));
        return 0;
    }
};
using RecordingValueList = Recording<CMSCBValueList>;

TEST_F(ControlParameterGrid, MaskZeroLeavesOnlyTheTitleRow) {
    SetMasterUserTuneViewMode(1);
    CMSCBValueList g;
    ASSERT_TRUE(g.Initialise(0, lc_));
    EXPECT_EQ(g.GetRows(), 1);
}

TEST_F(ControlParameterGrid, RendersTitleAndRowBandsWhereTheLayoutSays) {
    SetMasterUserTuneViewMode(1);
    CMSCBValueList g;
    ASSERT_TRUE(g.Initialise(7, lc_));
    const int detector = rowWithId(g, CBDetector);
    // A section title has to fit between row 0 and the detector row, so row 2 is the earliest that
    // will do.
    ASSERT_GT(detector, 1);
    int section = -1;
    // The loop does not stop at the first hit: the last title before the detector wins, which is
    // the heading of the detector's own section.
    for (int r = 1; r < detector; ++r)
        if (g.GetCell(0, r)->HasAttribute(CCell::Title)) section = r;
    ASSERT_GT(section, 0);
    // The four colours differ, so a sampled pixel tells which row painted it. They are also light,
    // well above the gray level of 100 below which darkIn takes a pixel for text.
    const COLORREF list = rgb(240, 240, 200), sectionColour = rgb(200, 220, 255), detectorColour = rgb(255, 210, 210);
    const COLORREF titleColour = rgb(220, 255, 220);
    g.SetListBkColor(list);
    g.SetRowBkColor(0, titleColour);
    g.SetRowBkColor(section, sectionColour);
    g.SetRowBkColor(detector, detectorColour);

    const int W = 480, H = 40 * 20;
    auto dc = QtDC::memory(W, H);
    g.RenderToDC(dc.get(), Rect{0, 0, W, H});
    const int rh = g.GetRowHeight();
    ASSERT_GT(rh, 8);
    const QImage& img = *dc->image();
    // The colour is rebuilt channel by channel, because the layout of a QRgb need not be that of a
    // COLORREF.
    auto at = [&](int x, int y) { return COLORREF(rgb(qRed(img.pixel(x, y)), qGreen(img.pixel(x, y)), qBlue(img.pixel(x, y)))); };
    // The upper bounds are exclusive. Callers start one pixel below a row's top edge, which keeps
    // a line drawn on that edge from passing for text.
    auto darkIn = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (qGray(img.pixel(x, y)) < 100) return true;
        return false;
    };
    // The title band: the title row's colour, its texts, and the line under it.
    EXPECT_EQ(at(W / 2 - 2, 2), titleColour);
    EXPECT_TRUE(darkIn(0, W / 2, 1, rh)) << "\"Description\" is drawn in the title band";
    EXPECT_EQ(at(5, rh), kColorBtnShadow);
    // Display row p of data row r starts at p x row height.
    const int col2 = W / 2 + W / 4;  // description 50 %, read-back 25 %, set point 25 %
    EXPECT_EQ(at(W - 4, section * rh + rh / 2), sectionColour);
    EXPECT_TRUE(darkIn(0, W / 2, section * rh + 1, (section + 1) * rh)) << "the section's title";
    // Sampled four pixels into the set point column: the number is flush right, so this spot shows
    // bare background.
    EXPECT_EQ(at(col2 + 4, detector * rh + rh / 2), detectorColour);
    EXPECT_TRUE(darkIn(0, W / 4, detector * rh + 1, (detector + 1) * rh)) << "\"Detector (V)\"";
    EXPECT_TRUE(darkIn(W - W / 8, W, detector * rh + 1, (detector + 1) * rh)) << "the set point, flush right";
    EXPECT_EQ(at(col2 + 4, (detector + 1) * rh + rh / 2), list) << "the next row keeps the list colour";
}

// The grip between two column titles is a raised bar three pixels wide,
// its face filled: an empty outline of text height beside a title reads as
// a missing-glyph box.
TEST(ListDisplay, ColumnGripsAreSolidRaisedBars) {
    CListEditor g;
    ASSERT_TRUE(CListManager().CreateList(g, rowsList("Tdd"), false));
    // List and title row are both white, so a pixel of another colour near a column boundary is
    // ink.
    const COLORREF white = rgb(255, 255, 255);
    g.SetListBkColor(white);
    g.SetRowBkColor(0, white);
    const int W = 300, H = 80;
    auto dc = QtDC::memory(W, H);
    g.RenderToDC(dc.get(), Rect{0, 0, W, H});
    const QImage& img = *dc->image();
    zx::gui::test::saveCapture(img, "grid_column_grips");
    const int rh = g.GetRowHeight();
    ASSERT_GT(rh, 8);
    // Starts at 1, because a grip stands between two columns and column 0 has none to its left.
    for (int c = 1; c < g.GetCols(); ++c) {
        SCOPED_TRACE("grip before column " + std::to_string(c));
        // Ink near the boundary, inside the title band.
        const int boundary = g.GetCell(c, 0)->GetLeft();
        // The box starts inside out. If no ink is found, left stays at W and right at -1, and the
        // assertion after the scan fails.
        int left = W, right = -1, top = H, bottom = -1;
        for (int y = 1; y < rh; ++y)
            for (int x = boundary - 3; x <= boundary + 2; ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
        ASSERT_LE(left, right) << "a grip is drawn";
        EXPECT_EQ(right - left + 1, 3);
        // The bar may fall short of the row height by up to six pixels: in a row 20 high it must
        // be at least 14 tall.
        EXPECT_GE(bottom - top + 1, rh - 6);
        // Counts background pixels inside the box just found. A bare outline has the right width
        // and height too, and this count is what tells it from a filled bar.
        int hollow = 0;
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) == 0xFFFFFF) ++hollow;
        EXPECT_EQ(hollow, 0) << "the bar's face is filled";
    }
}

TEST_F(ControlParameterGrid, EngineerEditsTheDetectorSetPoint) {
    SetMasterUserTuneViewMode(1);
    Host host;
    RecordingValueList g;
    ASSERT_TRUE(g.Initialise(7, lc_));
    g.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_VSCROLL, Rect{0, 0, 500, 2000},
             &host, 13);
    host.show();
    host.activateWindow();
    // Keys are sent to the focus widget, and Qt reports one only while a window of the application
    // is active, so the test waits for that first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    g.setFocus();
    QCoreApplication::processEvents();

    const int detector = rowWithId(g, CBDetector);
    ASSERT_GT(detector, 0);
    // Down skips section titles, so the number of presses does not follow from the row number. The
    // limit of 200 ends the loop if the row is never reached.
    for (int i = 0; i < 200 && g.GetCurrentRow() != detector; ++i) key(&g, Qt::Key_Down);
    ASSERT_EQ(g.GetCurrentRow(), detector);
    // Two steps to the right lead from the description past the read-back to the set point in
    // column 2.
    key(&g, Qt::Key_Right);
    key(&g, Qt::Key_Right);
    ASSERT_EQ(g.GetCurrentCol(), 2);

    type(&g, "12");
    auto* cell = dynamic_cast<CCellReal*>(g.GetCell(2, detector));
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(cell->IsEditing());
    ASSERT_NE(cell->GetEditor(), nullptr);
    EXPECT_EQ(cell->GetEditor()->text().toStdString(), "12");
    EXPECT_TRUE(g.changes.empty()) << "nothing is reported while typing";
    key(&g, Qt::Key_Return);
    // Gives the event loop 20 ms, so that a report queued by the end of the edit has arrived
    // before the changes are counted.
    QTest::qWait(20);
    pumpMessages();

    ASSERT_EQ(g.changes.size(), 1u);
    EXPECT_EQ(g.changes[0], std::make_pair(detector, 2));
    // The expected value is worked out from the member's own limits: 12 if it lies within them,
    // otherwise the nearer limit. With a minimum of 20, for example, it would be 20.
    const double want = std::clamp(12.0, CMSIOControlBlock::GetMin(CBDetector), CMSIOControlBlock::GetMax(CBDetector));
    EXPECT_EQ(cell->GetValue(), want);
    EXPECT_FALSE(cell->IsEditing());
}

TEST_F(ControlParameterGrid, StandardModeLocksTheDetector) {
    // Both modes are set before Initialise builds the cells. Under this pair the detector's set
    // point refuses input, while the test above edits the same cell in master mode 1.
    SetMasterUserTuneViewMode(3);
    SetCurrentUserTuneViewMode(1);
    Host host;
    RecordingValueList g;
    ASSERT_TRUE(g.Initialise(7, lc_));
    g.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE, Rect{0, 0, 500, 2000}, &host, 13);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    g.setFocus();
    const int detector = rowWithId(g, CBDetector);
    ASSERT_GT(detector, 0);
    ASSERT_TRUE(g.GetCell(2, detector)->InputDisabled());
    // A locked cell can still be made the current one. That is needed here: the keys below must be
    // aimed at it for their lack of effect to mean something.
    ASSERT_TRUE(g.SetRow(detector) && g.SetCol(2));
    const double before = static_cast<CCellReal*>(g.GetCell(2, detector))->GetValue();
    type(&g, "12");
    key(&g, Qt::Key_Return);
    QTest::qWait(20);
    pumpMessages();
    EXPECT_TRUE(g.changes.empty());
    EXPECT_FALSE(g.GetCell(2, detector)->IsEditing());
    EXPECT_EQ(static_cast<CCellReal*>(g.GetCell(2, detector))->GetValue(), before);
}

TEST_F(ControlParameterGrid, ValueSourceListOffersWhatTheMemberAllows) {
    SetMasterUserTuneViewMode(1);
    CMSCBValSourceList s;
    ASSERT_TRUE(s.Initialise(7, lc_));
    // The value list serves as the key to the source list. The row IDs of the source list are
    // plain row numbers, so the member behind a row is read from the same row of the value list.
    CMSCBValueList v;
    v.Initialise(7, lc_);
    ASSERT_EQ(s.GetRows(), v.GetRows());
    for (int r = 1; r < s.GetRows(); ++r) {
        EXPECT_EQ(s.GetRowID(r), DWORD(r));
        const DWORD m = v.GetRowID(r);
        // Rows without a member, such as section titles, have no source to choose.
        if (m == CCell::s_nUnusedID) continue;
        auto* source = dynamic_cast<CCellMultiChoice*>(s.GetCell(1, r));
        ASSERT_NE(source, nullptr);
        // A bit mask: an offered choice must share at least one bit with it. The loop proves that
        // nothing forbidden is offered, not that everything allowed is.
        const DWORD allowed = CMSIOControlBlock::GetSourceChoice(int(m));
        for (int i = 0; i < source->GetChoiceCount(); ++i) {
            CCellMultiChoice::tagCHOICEDATA d;
            source->GetChoice(i, d);
            EXPECT_NE(d.extra & allowed, 0u) << "row " << r;
        }
        // The low byte of the source is what the choice stands for; a source of 0x0104 would be
        // compared as 0x04.
        EXPECT_EQ(source->GetExtraData(), CMSIOControlBlock::GetSource(int(m)) & 0xFF) << "row " << r;
    }
}

// ---- moving the current cell ------------------------------------------------------------------

class GridMoves : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CListManager().CreateList(grid_, rowsList("TddTdd"), false));
        grid_.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE, Rect{0, 0, 300, 400}, &host_, 21);
        host_.show();
        host_.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&host_));
        grid_.setFocus();
        QCoreApplication::processEvents();
    }
    // Declared before grid_, so the grid is destroyed first, while its parent window still exists.
    Host host_;
    CListEditor grid_;
};

TEST_F(GridMoves, KeysMoveTheCurrentCell) {
    // The steps form one chain, each starting where the one before ended, so a wrong move also
    // upsets those after it. Down from row 2 gives row 4 because row 3 is a title, and moves past
    // an edge are included to show that the cell stays put.
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        int col, row;  // where the current cell is afterwards
    };
    // The rows: 0 title, 1 and 2 data, 3 a section title, 4 and 5 data.
    const Step steps[] = {
        {Qt::Key_Down, {}, 0, 2},     {Qt::Key_Down, {}, 0, 4},          {Qt::Key_Down, {}, 0, 5},
        {Qt::Key_Down, {}, 0, 5},     {Qt::Key_Up, {}, 0, 4},            {Qt::Key_Up, {}, 0, 2},
        {Qt::Key_Right, {}, 1, 2},    {Qt::Key_Tab, {}, 2, 2},           {Qt::Key_Tab, {}, 2, 2},
        {Qt::Key_Right, {}, 2, 2},    {Qt::Key_Tab, Qt::ShiftModifier, 1, 2}, {Qt::Key_Left, {}, 0, 2},
        {Qt::Key_Left, {}, 0, 2},     {Qt::Key_End, {}, 0, 5},           {Qt::Key_Home, {}, 0, 1},
        {Qt::Key_Up, {}, 0, 1},
    };
    ASSERT_EQ(grid_.GetCurrentRow(), 1) << "a new grid starts on the first data row";
    int i = 0;
    for (const auto& s : steps) {
        key(&grid_, s.key, s.mods);
        // Column first, then row, the reverse of the order used in Recording::changes.
        EXPECT_EQ(std::make_pair(grid_.GetCurrentCol(), grid_.GetCurrentRow()), std::make_pair(s.col, s.row))
            << "step " << i;
        ++i;
    }
}

TEST_F(GridMoves, ClicksMoveTheCurrentCell) {
    // Nothing is scrolled, so row r starts at r times the row height, and half a row more hits its
    // middle. The grid is 300 wide with columns of about 100, so x = 10, 150 and 250 fall into
    // columns 0, 1 and 2.
    const int rh = grid_.GetRowHeight();
    auto click = [&](int x, int row) {
        QTest::mouseClick(&grid_, Qt::LeftButton, {}, QPoint(x, row * rh + rh / 2));
        QCoreApplication::processEvents();
    };
    click(250, 4);
    EXPECT_EQ(std::make_pair(grid_.GetCurrentCol(), grid_.GetCurrentRow()), std::make_pair(2, 4));
    click(10, 0);
    EXPECT_EQ(std::make_pair(grid_.GetCurrentCol(), grid_.GetCurrentRow()), std::make_pair(2, 4))
        << "the column-title line selects nothing";
    click(150, 3);
    EXPECT_EQ(std::make_pair(grid_.GetCurrentCol(), grid_.GetCurrentRow()), std::make_pair(1, 4))
        << "a section title is refused; the click's column is taken in the current row";
    click(10, 1);
    EXPECT_EQ(std::make_pair(grid_.GetCurrentCol(), grid_.GetCurrentRow()), std::make_pair(0, 1));
}

TEST_F(GridMoves, EditorHandsNavigationKeysToTheGrid) {
    // F2 opens the editor on the present text, so the "x" typed next is added at its end. An edit
    // begun by typing a character starts with that character instead.
    key(&grid_, Qt::Key_F2);
    auto* cell = dynamic_cast<CCellText*>(grid_.GetCell(0, 1));
    ASSERT_TRUE(cell && cell->IsEditing());
    const QString before = cell->GetEditor()->text();
    type(&grid_, "x");
    // The editor has the focus and gets this key first. The grid can move only if the editor
    // passes the key on.
    key(&grid_, Qt::Key_Down);
    EXPECT_EQ(grid_.GetCurrentRow(), 2) << "Down reached the grid";
    EXPECT_FALSE(cell->IsEditing()) << "and the move ended the edit";
    EXPECT_EQ(cell->GetText(), before.toStdString() + "x");
}

TEST(GridEmpty, IgnoresKeysWithoutCells) {
    CListEditor g;
    // The handlers are called directly, first on a grid without rows or columns, then on one with
    // just the title row. There is no data row to move to, so the current row remains 0.
    g.OnChar('a', 1, 0);
    g.OnKeyDown(0x0D, 1, 0);
    g.Initialise(2);
    g.OnKeyDown(0x28, 1, 0);
    EXPECT_EQ(g.GetCurrentRow(), 0);
}

namespace {

// A parent window that keeps the commands it is sent and grays the second
// item of every popup it is asked about.
struct CommandHost : Wnd {
    std::vector<WPARAM> commands;
    LRESULT WindowProc(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == WM_COMMAND) commands.push_back(w);
        // The message carries the menu as a pointer in wParam and arrives before the popup is
        // shown, so the graying is visible in the menu the test captures. Position 1 is the second
        // item.
        if (msg == WM_INITMENUPOPUP) reinterpret_cast<Menu*>(w)->EnableMenuItem(1, MF_BYPOSITION | MF_GRAYED);
        return Wnd::WindowProc(msg, w, l);
    }
};

}  // namespace

// The grid's context menu is the menu resource of its control id in the
// current resource module: a right-click shows its first popup for the
// parent (which grays its items), the first item the default; a double
// click sends the first item's command without showing it. Both act on the
// row clicked; a grid whose id has no menu shows none.
TEST(GridMenu, TheMenuOfTheGridsControlIdShowsOnARightClickAndItsFirstCommandRunsOnADoubleClick) {
    constexpr const char* kModule = "gridmenutest";
    // Level 0 opens a popup and level 1 adds an item to it. The second popup is there to show that
    // the first alone is used.
    const MenuEntry menu[] = {
        {0, 0, "Grid"}, {1, 4001, "Insert"}, {1, 4002, "Delete"}, {0, 0, "Other"}, {1, 4003, "Other"},
    };
    ASSERT_TRUE(registerMenu(kModule, 777, menu));
    // Makes the test's module the current one until the end of the test, so that the grid looks up
    // its menu there.
    const ResourceModuleScope module(kModule);
    std::vector<Menu> shown;
    // Answers in place of a user, as if "Insert" had been picked. The menu is copied at that
    // moment, which keeps the item states as they were when it was shown. Prompts of other kinds
    // are left unanswered by the hook.
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        if (p.kind != Prompt::Kind::PopupMenu) return std::nullopt;
        shown.push_back(*p.menu);
        return Answer::with(4001);
    });
    struct Case {
        const char* what;
        UINT gridId;
        bool rightClick;
        std::vector<WPARAM> commands;
        bool shows;
    };
    // Both ways end in command 4001, once through the hook's answer and once straight from the
    // first item. What tells them apart is whether a popup was captured.
    const Case cases[] = {
        {"right-click", 777, true, {4001}, true},
        {"double click", 777, false, {4001}, false},
        {"right-click, no menu", 778, true, {}, false},
        {"double click, no menu", 778, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shown.clear();
        CommandHost host;
        host.resize(300, 300);
        CListEditor g;
        ASSERT_TRUE(CListManager().CreateList(g, rowsList("Tdd"), false));
        g.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE, Rect{0, 0, 300, 300}, &host, c.gridId);
        host.show();
        // Three pixels into row 2. A new grid starts on row 1, so ending on row 2 proves that the
        // click moved the current cell, with or without a menu.
        const QPoint at(20, g.GetRowHeight() * 2 + 3);
        if (c.rightClick) QTest::mouseClick(&g, Qt::RightButton, {}, at);
        else QTest::mouseDClick(&g, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
        pumpMessages();
        EXPECT_EQ(host.commands, c.commands);
        EXPECT_EQ(g.GetCurrentRow(), 2);
        ASSERT_EQ(shown.size(), c.shows ? 1u : 0u);
        if (!c.shows) continue;
        const Menu& m = shown.front();
        ASSERT_EQ(m.GetMenuItemCount(), 2);
        EXPECT_EQ(m.GetMenuString(4001, MF_BYCOMMAND), "Insert");
        EXPECT_EQ(m.GetMenuString(4002, MF_BYCOMMAND), "Delete");
        // The result is a position and not a command ID: 0 is the first item.
        EXPECT_EQ(m.GetDefaultItem(true), 0u);
        EXPECT_EQ(m.GetMenuState(4001, MF_BYCOMMAND) & MF_GRAYED, 0u);
        EXPECT_NE(m.GetMenuState(4002, MF_BYCOMMAND) & MF_GRAYED, 0u);
    }
    setAnswerHook({});
}

TEST(ValueSourceDialog, ShowsTheSourceListInItsClientArea) {
    zx::test::TempRoot root;
    const int master = GetMasterUserTuneViewMode();
    SetMasterUserTuneViewMode(1);
    CMSCBValSourceDlg dlg;
    ASSERT_TRUE(dlg.Initialise(6, CMSIdentity(MSIO_ID_LCPROTOTYPE, MSIO_ID_ESAP, MSIO_ID_POSONLY)));
    dlg.show();
    // Lets the dialog handle the events of being shown before sizes and positions are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Configure Instrument Parameters");
    ASSERT_EQ(dlg.GetDlgItem(CMSCBValSourceDlg::IDC_LIST), dlg.GetList());
    EXPECT_GT(dlg.GetList()->GetRows(), 1);
    EXPECT_GT(dlg.GetList()->height(), 0);
    // Both rectangles are in the coordinates of the parent, so the comparison shows that the list
    // ends above the OK button and does not cover it.
    EXPECT_LT(dlg.GetList()->geometry().bottom(), dlg.GetDlgItem(IDOK)->geometry().top());
    dlg.hide();
    SetMasterUserTuneViewMode(master);
}

TEST(ListManager, WritesTheListFileAndItsXmlTwinBesideIt) {
    zx::test::TempDir dir;
    CListEditor g;
    CListManager m;
    ASSERT_TRUE(m.CreateList(g, kWidgetryModule, 229, false));
    const std::string lst = dir.path() + "/grid.lst";
    {
        // The file lives in a block of its own, so it is closed before its contents are read back.
        CDiskFile f(lst, CDiskFile::modeCreate | CDiskFile::modeWrite);
        EXPECT_TRUE(m.WriteList(g, f));
        // Takes the open list file but writes to a neighbour named after it, grid.lst giving
        // grid.xml. XML written into the list file itself would break the byte comparison below.
        EXPECT_TRUE(m.WriteListXML(g, f));
    }
    const std::string bytes = zx::test::readFile(lst);
    const auto want = GridDefinitionBytes(kWidgetryModule, 229);
    // The file is read as char, which may be signed: byte 0xFF would then be -1 and not equal 255.
    // The cast makes both sides unsigned.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin(), want.end(),
                           [](char a, uint8_t b) { return uint8_t(a) == b; }));
    const std::string xml = zx::test::readFile(dir.path() + "/grid.xml");
    EXPECT_NE(xml.find("<strTTT>Configure as a core parameter</strTTT>"), std::string::npos);
    CMemFile inMemory;  // no folder to write beside: nothing is written, and that is no failure
    EXPECT_TRUE(m.WriteListXML(g, inMemory));
}

// The chosen source of a row goes to every member the row shows: its read-
// back and its set point.
TEST_F(ControlParameterGrid, ValueSourceChoiceReachesReadbackAndSetPoint) {
    SetHostProcessRoleOverride(0);  // as the server: the settings block exists
    ASSERT_TRUE(InstlinkInit());
    SetMasterUserTuneViewMode(1);
    CMSCBValSourceList s;
    ASSERT_TRUE(s.Initialise(7, lc_));
    CMSCBValueList v;
    v.Initialise(7, lc_);
    // The first row that shows a read-back and a set point of two members.
    auto memberOf = [&](int col, int row) {
        CCellDX dx;
        v.GetCell(col, row)->GetData(dx);
        // Set beforehand, so that the result is defined even if GetID stores nothing.
        DWORD id = CCell::s_nUnusedID;
        dx.GetID(1, id);
        return id;
    };
    int hidden = -1;
    // The order of the conditions matters: the cast to a multiple-choice cell is reached only for
    // rows that show two different members. At least two choices are needed, or there would be no
    // other source to switch to.
    for (int r = 1; r < v.GetRows() && hidden < 0; ++r)
        if (memberOf(1, r) < DWORD(CBMembers) && memberOf(2, r) < DWORD(CBMembers) && memberOf(1, r) != memberOf(2, r) &&
            static_cast<CCellMultiChoice*>(s.GetCell(1, r))->GetChoiceCount() >= 2)
            hidden = r;
    ASSERT_GT(hidden, 0);
    const int readback = int(memberOf(1, hidden)), setPoint = int(memberOf(2, hidden));
    auto* source = dynamic_cast<CCellMultiChoice*>(s.GetCell(1, hidden));
    ASSERT_NE(source, nullptr);
    CCellMultiChoice::tagCHOICEDATA pick;
    // Stops at the first choice that differs from the present source. Picking the present one
    // would let the test pass without anything having been written.
    for (int i = 0; source->GetChoice(i, pick); ++i)
        if (pick.extra != (CMSIOControlBlock::GetSource(setPoint) & 0xFF)) break;
    ASSERT_NE(pick.extra, CMSIOControlBlock::GetSource(setPoint) & 0xFF) << "a source other than the present one";
    source->SetSelFromExtraData(pick.extra);
    // Carries the choices made in the list over to the control block, where the two checks below
    // look for them.
    s.UpdateCBValueSourceArray();
    EXPECT_EQ(CMSIOControlBlock::GetSource(setPoint) & 0xFF, pick.extra);
    EXPECT_EQ(CMSIOControlBlock::GetSource(readback) & 0xFF, pick.extra);
    // The sources are static and would carry over into other tests, so the defaults are put back,
    // and this happens before InstlinkTerm closes what InstlinkInit opened.
    CMSIOControlBlock::InitialiseSourceToDefaults();
    InstlinkTerm();
    SetHostProcessRoleOverride(-1);
}

TEST(ListDisplay, ScrollsDataRowsUnderTheTitleRow) {
    Host host;
    CListEditor g;
    ASSERT_TRUE(CListManager().CreateList(g, rowsList("T" + std::string(30, 'd')), false));
    g.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_VSCROLL, Rect{0, 0, 200, 100},
             &host, 5);
    host.show();
    QCoreApplication::processEvents();
    (void)g.grab();  // a painting lays the grid out
    const QWidget* bar = g.findChild<QWidget*>("vscroll");
    ASSERT_NE(bar, nullptr);
    // QRect::right() is left + width - 1, so the last pixel column of a grid 200 wide is 199.
    EXPECT_EQ(bar->geometry().right(), 199) << "the scroll bar stands at the right edge";
    const int rh = g.GetRowHeight();
    g.OnVScroll(CListDisplay::SB_LINEDOWN, 0);
    EXPECT_EQ(g.GetFirstVisibleRow(), 2);
    int c = -1, r = -1;
    ASSERT_TRUE(g.GetRowColAtPoint(Point{10, rh / 2}, c, r));
    EXPECT_EQ(r, 0) << "the title band is row 0 however far the rows scrolled";
    ASSERT_TRUE(g.GetRowColAtPoint(Point{10, rh + rh / 2}, c, r));
    // After one line of scrolling, the band just below the title shows row 2 instead of row 1.
    EXPECT_EQ(r, 2);
    g.OnVScroll(CListDisplay::SB_BOTTOM, 0);
    // The last page ends with the last row: with 31 rows and a page of 4, for example, the first
    // visible row is 27 and rows 27 to 30 are shown.
    EXPECT_EQ(g.GetFirstVisibleRow(), g.GetRows() - g.GetScrollPage());

    CListEditor few;
    ASSERT_TRUE(CListManager().CreateList(few, rowsList("Tddddd"), false));
    few.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE, Rect{0, 0, 200, 400}, &host, 6);
    (void)few.grab();
    few.OnVScroll(CListDisplay::SB_LINEDOWN, 0);
    EXPECT_EQ(few.GetFirstVisibleRow(), 1) << "five rows fit the page: nothing to scroll";
}

TEST(GridEditing, ClickingElsewhereEndsTheEditAndReportsIt) {
    Host host;
    Recording<CListEditor> g;
    ASSERT_TRUE(CListManager().CreateList(g, rowsList("Tddd"), false));
    g.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE, Rect{0, 0, 300, 300}, &host, 9);
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    g.setFocus();
    QCoreApplication::processEvents();
    type(&g, "z");  // a typed character starts the edit with itself
    auto* cell = dynamic_cast<CCellText*>(g.GetCell(0, 1));
    ASSERT_TRUE(cell && cell->IsEditing());
    const int rh = g.GetRowHeight();
    // Row 3 is neither the edited row nor its neighbour, so the final position can come only from
    // the click and not from a step down when the edit ends.
    QTest::mouseClick(&g, Qt::LeftButton, {}, QPoint(20, 3 * rh + rh / 2));
    QCoreApplication::processEvents();
    pumpMessages();
    EXPECT_EQ(cell->GetText(), "z");
    // One report, for the cell that was edited, row 1 and column 0, and not for the cell that was
    // clicked.
    EXPECT_EQ(g.changes, (std::vector<std::pair<int, int>>{{1, 0}}));
    EXPECT_EQ(g.GetCurrentRow(), 3);
}
