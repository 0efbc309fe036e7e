// The list-editor control hosted offscreen as the method editor page hosts
// it: created by ProgID, driven by name, its events recorded, rows picked
// with the mouse.
#include <gtest/gtest.h>

#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <algorithm>
#include <functional>
#include <optional>

#include "platform/com/persist.h"
#include "platform/testkit/testkit.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;

namespace {

const IID kEvents = zx::com::guid("{BF5C4539-34F8-43EA-A045-E87604CBE70A}");
constexpr LONG kTrue = 1;

enum Event : DISPID {
    FinishedInitialising = 1, RowChanged = 2, ColChanged = 4, KillFocus = 6, CellChanged = 7,
    EnableCreateGroup = 9, FilterTIC = 10
};

// Groups whose ids are not 1, 2 in document order, and singles in no
// particular mass order.
std::string simScan(const char* name, const char* mass, const char* polarity) {
    return std::string("<SIM_SCAN><NAME>") + name + "</NAME><DMCENTREMASS>" + mass +
           "</DMCENTREMASS><DMCENTRESPAN>1</DMCENTRESPAN><TIME_RANGE><SE_LO_TIME>0.5</SE_LO_TIME>"
           "<SE_HI_TIME>2</SE_HI_TIME></TIME_RANGE><SCANTIME>0.2</SCANTIME><NEGATIVE>" +
           polarity + "</NEGATIVE><DMLCLOCONE>30</DMLCLOCONE></SIM_SCAN>\n";
}

const std::string kMethod =
    "<METHOD>\n <SIM_SCANS>\n"
    "  <GROUP><GROUP_NAME>Alpha &amp; co</GROUP_NAME><GROUP_ID>7</GROUP_ID><GROUP_MEMBERS>2</GROUP_MEMBERS>\n" +
    simScan("a1", "150.5", "-ve") + simScan("a2", "120", "-ve") +
    "  </GROUP>\n"
    "  <GROUP><GROUP_NAME>Beta</GROUP_NAME><GROUP_ID>3</GROUP_ID><GROUP_MEMBERS>1</GROUP_MEMBERS>\n" +
    simScan("b1", "500", "+ve") + "  </GROUP>\n" + "<SINGLE_SCAN>" + simScan("s1", "300", "+ve") +
    "</SINGLE_SCAN><SINGLE_SCAN>" + simScan("s2", "200", "+ve") + "</SINGLE_SCAN><SINGLE_SCAN>" +
    simScan("s3", "400", "+ve") + "</SINGLE_SCAN>\n </SIM_SCANS>\n</METHOD>\n";

std::string memberXml(const char* name, const char* mass, const char* polarity) {
    return std::string("<SIM_SCAN><NAME>") + name + "</NAME><DMCENTREMASS>" + mass +
           "</DMCENTREMASS><DMCENTRESPAN>   1.00</DMCENTRESPAN><TIME_RANGE><SE_LO_TIME>   0.50</SE_LO_TIME>"
           "<SE_HI_TIME>   2.00</SE_HI_TIME></TIME_RANGE><SCANTIME>   0.20</SCANTIME><NEGATIVE>" +
           polarity + "</NEGATIVE><DMLCLOCONE>  30.00</DMLCLOCONE></SIM_SCAN>";
}

class ListEditor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registerControls(), S_OK);
        ctl.emplace("WIDGETRY.ListEditorCtrlCtrl.1");
        ASSERT_TRUE(*ctl);
        le().advise(kEvents);
    }
    Control& le() { return *ctl; }
    // The control's window and its grid, offscreen.
    QWidget* show() {
        QWidget* w = le().window(700, 300);
        grid = w->findChild<QWidget*>("LISTDISPLAY");
        EXPECT_TRUE(grid);
        return w;
    }
    // The SIM scan grid of the page with the method's scans.
    void loadSims() {
        // Grouping as the page gives it: a param, which reaches the grid.
        zx::com::MemoryPropertyBag params;
        Variant on;
        on.vt = VT_BOOL;
        on.boolVal = VARIANT_TRUE;
        params.Write(u"GroupingEnabled", &on);
        ASSERT_EQ(le().as<IPersistPropertyBag>()->Load(&params, nullptr), S_OK);
        show();
        EXPECT_EQ(le().call("LoadScanListResource", {v(int16_t(0)), v(int16_t(1))})->num(), 1);
        EXPECT_EQ(le().call("LoadScans", {v(int16_t(0)), v(int16_t(1)), v(kMethod)})->num(), 6);
        // The row pitch, from the colour of the header row 2 that the last
        // group made highlighted.
        QCoreApplication::processEvents();
        const ColourSpot s = findColour(grid->grab().toImage(), zx::gui::rgb(206, 239, 189));
        EXPECT_GT(s.count, 0) << "row 2 is highlighted as a header";
        pitch = (s.minY - 1) / 2;
    }
    int rowY(int row) const { return row * pitch + pitch / 2; }
    void click(int y, Qt::KeyboardModifiers mods = {}) { QTest::mouseClick(grid, Qt::LeftButton, mods, QPoint(20, y)); }
    std::vector<DISPID> eventIds() const {
        std::vector<DISPID> ids;
        for (const auto& e : ctl->events()) ids.push_back(e.id);
        return ids;
    }
    bool fired(DISPID id) const {
        const auto ids = eventIds();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    const Control::Event* last(DISPID id) const {
        const Control::Event* found = nullptr;
        for (const auto& e : ctl->events())
            if (e.id == id) found = &e;
        return found;
    }
    std::string text(int row, int col) { return le().call("TextCellValue", {v(int16_t(row)), v(int16_t(col))})->text(); }

    zx::test::TempRoot root;
    std::optional<Control> ctl;
    QWidget* grid = nullptr;
    int pitch = 0;
};

TEST_F(ListEditor, ScansLoadedGroupedByClicksAndWrittenBack) {
    loadSims();
    const auto* init = last(FinishedInitialising);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->args.at(0).iVal, 2) << "title and template row";

    // Groups first, collapsed, each named by the group made from it (the
    // document's ids 7 and 3 are not group numbers); singles after them.
    EXPECT_EQ(le().get("NumGroups")->num(), 2);
    EXPECT_EQ(le().get("NumRows")->num(), 6);
    EXPECT_EQ(text(1, 0), "GROUP 1: Alpha & co");
    EXPECT_EQ(text(2, 0), "GROUP 2: Beta");
    EXPECT_EQ(text(3, 0), "SIM 1: s1");
    EXPECT_EQ(text(5, 0), "SIM 3: s3");
    EXPECT_EQ(le().call("IsGroupHeaderRow", {v(int16_t(2))})->num(), 1);
    EXPECT_EQ(le().call("IsGroupRow", {v(int16_t(3))})->num(), 0);

    // Only a header is highlighted: nothing to group.
    EXPECT_EQ(le().call("CreateGroup")->num(), 1);
    EXPECT_EQ(le().get("NumGroups")->num(), 2);

    click(rowY(3), Qt::ControlModifier);
    click(rowY(4), Qt::ControlModifier);
    const auto* can = last(EnableCreateGroup);
    ASSERT_TRUE(can);
    EXPECT_EQ(can->args.at(0).iVal, 1);
    EXPECT_EQ(can->args.at(1).iVal, 2) << "two rows highlighted";
    const auto* moved = last(RowChanged);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->args.at(0).iVal, 4);

    EXPECT_EQ(le().call("CreateGroup")->num(), 3);
    EXPECT_EQ(le().get("NumGroups")->num(), 3);
    EXPECT_EQ(text(3, 0), "GROUP 3: ");
    EXPECT_EQ(text(4, 0), "  SIM 1: s1");
    EXPECT_EQ(text(6, 0), "SIM 1: s3");

    const std::string golden =
        "<GROUP><GROUP_NAME>Alpha &amp; co</GROUP_NAME><GROUP_ID>1</GROUP_ID><GROUP_MEMBERS>2</GROUP_MEMBERS>" +
        memberXml("a1", " 150.50", "-ve") + memberXml("a2", " 120.00", "-ve") + "</GROUP>" +
        "<GROUP><GROUP_NAME>Beta</GROUP_NAME><GROUP_ID>2</GROUP_ID><GROUP_MEMBERS>1</GROUP_MEMBERS>" +
        memberXml("b1", " 500.00", "+ve") + "</GROUP>" +
        "<GROUP><GROUP_NAME></GROUP_NAME><GROUP_ID>3</GROUP_ID><GROUP_MEMBERS>2</GROUP_MEMBERS>" +
        memberXml("s1", " 300.00", "+ve") + memberXml("s2", " 200.00", "+ve") + "</GROUP>" + "<SINGLE_SCAN>" +
        memberXml("s3", " 400.00", "+ve") + "</SINGLE_SCAN>";
    EXPECT_EQ(le().call("GetScansAsXML")->text(), golden);

    // A double click on a scan asks for its chromatogram; the event log
    // holds the moves with their cell changes.
    QTest::mouseDClick(grid, Qt::LeftButton, {}, QPoint(20, rowY(6)));
    const auto* tic = last(FilterTIC);
    ASSERT_TRUE(tic);
    EXPECT_EQ(tic->args.at(1).iVal, 6);
    const auto* cell = last(CellChanged);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->args.at(2).boolVal, 0) << "a move, not a data change";
    EXPECT_TRUE(fired(ColChanged));
}

TEST_F(ListEditor, ScanListWrittenBackReadsTheSame) {
    const std::string fullScan =
        "<FULL_SCAN><NAME>wide &lt;1&gt;</NAME><MASS_RANGE><SE_LO_MASS>100</SE_LO_MASS><SE_HI_MASS>900.5</SE_HI_MASS>"
        "</MASS_RANGE><TIME_RANGE><SE_LO_TIME>0</SE_LO_TIME><SE_HI_TIME>12.25</SE_HI_TIME></TIME_RANGE>"
        "<PEAKFORMAT>Centroid</PEAKFORMAT><SCANTIME>0.5</SCANTIME><NEGATIVE>-ve</NEGATIVE><DMLCLOCONE>25</DMLCLOCONE>"
        "</FULL_SCAN>";
    struct Case {
        int16_t scanType;
        std::string document;
        long scans;
        std::string expected;  // the first write, when checked whole
    };
    const Case cases[] = {
        {1, kMethod, 6, ""},
        {0, "<FULL_SCANS><SINGLE_SCAN>" + fullScan + "</SINGLE_SCAN></FULL_SCANS>", 1,
         "<SINGLE_SCAN><FULL_SCAN><NAME>wide &lt;1&gt;</NAME><MASS_RANGE><SE_LO_MASS> 100.00</SE_LO_MASS>"
         "<SE_HI_MASS> 900.50</SE_HI_MASS></MASS_RANGE><TIME_RANGE><SE_LO_TIME>   0.00</SE_LO_TIME>"
         "<SE_HI_TIME>  12.25</SE_HI_TIME></TIME_RANGE><PEAKFORMAT>Centroid</PEAKFORMAT><SCANTIME>   0.50</SCANTIME>"
         "<NEGATIVE>-ve</NEGATIVE><DMLCLOCONE>  25.00</DMLCLOCONE></FULL_SCAN></SINGLE_SCAN>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scanType);
        std::string once;
        for (int pass = 0; pass < 2; ++pass) {
            Control grid("WIDGETRY.ListEditorCtrlCtrl.1");
            grid.window(700, 300);
            grid.put("GroupingEnabled", v(kTrue));
            grid.call("LoadScanListResource", {v(int16_t(0)), v(c.scanType)});
            const std::string doc = pass == 0 ? c.document : "<SCANS>" + once + "</SCANS>";
            EXPECT_EQ(grid.call("LoadScans", {v(int16_t(0)), v(c.scanType), v(doc)})->num(), c.scans);
            const std::string written = grid.call("GetScansAsXML")->text();
            if (pass == 0) once = written;
            EXPECT_EQ(written, once);
        }
        if (!c.expected.empty()) {
            EXPECT_EQ(once, c.expected);
        }
    }
}

TEST_F(ListEditor, SharedHeaderValueReachesCollapsedMembers) {
    loadSims();
    // The time range is shared from the header; the dwell time is not.
    le().call("SetCellRealRange", {v(3.0), v(4.5), v(int16_t(1)), v(int16_t(3))});
    le().call("UpdateGroupMemberCells", {v(int16_t(3)), v(int16_t(1))});
    le().call("SetCellReal", {v(7.0), v(int16_t(1)), v(int16_t(4))});
    le().call("UpdateGroupMemberCells", {v(int16_t(4)), v(int16_t(1))});
    const std::string xml = le().call("GetScansAsXML")->text();
    const std::string group1 = xml.substr(0, xml.find("</GROUP>"));
    const std::string shared = "<SE_LO_TIME>   3.00</SE_LO_TIME><SE_HI_TIME>   4.50</SE_HI_TIME>";
    size_t n = 0;
    for (size_t at = group1.find(shared); at != std::string::npos; at = group1.find(shared, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << "both members of group 1";
    EXPECT_EQ(xml.find(shared, xml.find("</GROUP>")), std::string::npos) << "group 2 and the singles keep theirs";
    EXPECT_EQ(group1.find("<SCANTIME>   7.00</SCANTIME>"), std::string::npos);
}

TEST_F(ListEditor, UngroupAndDeleteRenumberTheGroupsAbove) {
    loadSims();
    // Group 1 dissolved: Beta becomes group 1, a1 and a2 follow the singles
    // in mass order.
    le().call("Ungroup", {v(int16_t(1))});
    EXPECT_EQ(le().get("NumGroups")->num(), 1);
    EXPECT_EQ(text(1, 0), "GROUP 1: Beta");
    EXPECT_EQ(le().get("NumRows")->num(), 7);
    std::vector<double> masses;
    for (int r = 2; r < 7; ++r)
        masses.push_back(le().call("RealCellValue", {v(int16_t(r)), v(int16_t(1))})->num());
    EXPECT_TRUE(std::is_sorted(masses.begin(), masses.end()));
    EXPECT_TRUE(fired(CellChanged) && last(CellChanged)->args.at(2).boolVal != 0) << "re-ordered cells reported";

    // Deleting the header takes its whole (collapsed) group.
    EXPECT_EQ(le().call("DeleteRow", {v(int16_t(1)), v(kTrue)})->num(), 6);
    EXPECT_EQ(le().get("NumGroups")->num(), 0);
    EXPECT_EQ(le().call("GetScansAsXML")->text().find("<GROUP>"), std::string::npos);
}

TEST_F(ListEditor, PropertyAndMemberErrors) {
    struct Err {
        const char* what;
        std::function<std::unique_ptr<Outcome>()> call;
        WORD code;
    };
    // Without a window there is no grid.
    auto noList = le().put("Cols", v(int16_t(3)));
    EXPECT_EQ(noList->hr, DISP_E_EXCEPTION);
    EXPECT_EQ(noList->excep.wCode, 20005);
    EXPECT_EQ(noList->description(),
              "The operation on the List Editor could not be performed because the llist was incorrectly created.");

    show();
    const Err errors[] = {
        {"Cols at run time", [&] { return le().put("Cols", v(int16_t(3))); }, 20001},
        {"StartCol beyond the columns", [&] { return le().put("StartCol", v(int16_t(9))); }, 20013},
        // A script names only the system's own resource libraries.
        {"a library by path", [&] { return le().call("LoadFromResource", {v("/tmp/libevil.so"), v(int16_t(1))}); }, 20003},
        {"another library", [&] { return le().call("LoadFromResource", {v("libc.so.6"), v(int16_t(1))}); }, 20003},
    };
    for (const Err& e : errors) {
        SCOPED_TRACE(e.what);
        auto o = e.call();
        EXPECT_EQ(o->hr, DISP_E_EXCEPTION);
        EXPECT_EQ(o->excep.wCode, e.code);
    }
    EXPECT_EQ(le().put("Cols", v(int16_t(3)))->description(), "This property can only be set in design mode.");

    // In design mode the column count is checked, and refused once a
    // definition built the grid.
    le().as<IWidgetControl>()->SetUserMode(FALSE);
    EXPECT_EQ(le().put("Cols", v(int16_t(0)))->excep.wCode, 20002);
    EXPECT_EQ(le().put("Cols", v(int16_t(4)))->hr, S_OK);
    EXPECT_EQ(le().get("Cols")->num(), 4);
    EXPECT_EQ(le().call("LoadPerMethodListResource", {v(int16_t(0))})->num(), 1);
    EXPECT_EQ(le().put("Cols", v(int16_t(4)))->excep.wCode, 20004);
    EXPECT_EQ(le().call("LoadScanListResource", {v(int16_t(2)), v(int16_t(0))})->num(), -2);
    EXPECT_EQ(le().call("LoadScanListResource", {v(int16_t(0)), v(int16_t(5))})->num(), -3);
}

TEST_F(ListEditor, PersistedColsIsTakenWithoutTheRunTimeCheck) {
    auto bag = le().as<IPersistPropertyBag>();
    ASSERT_TRUE(bag);
    zx::com::MemoryPropertyBag params;
    Variant cols = v(int16_t(8));
    params.Write(u"Cols", &cols);
    ASSERT_EQ(bag->Load(&params, nullptr), S_OK);
    show();
    EXPECT_EQ(le().get("Cols")->num(), 8);
    EXPECT_EQ(le().get("NumRows")->num(), 1);
}

// The caller's pattern is taken literally: only "%s" receives a value, the
// values are escaped, and places beyond the values stay empty.
TEST_F(ListEditor, GetXmlFillsOnlyPercentSPlacesAndEscapesValues) {
    show();
    le().as<IWidgetControl>()->SetUserMode(FALSE);
    le().put("Cols", v(int16_t(2)));
    le().put("ColBased", v(kTrue));
    for (int r = 1; r <= 2; ++r) le().call("AddRow", {v(LONG(0)), v(kTrue)});
    le().call("MakeTextCell", {v("FS 1: Cone <V>"), v(int16_t(8)), v(int16_t(1)), v(int16_t(0))});
    le().call("MakeRealRangeCell", {v(1.5), v(2.5), v(int16_t(8)), v(0.0), v(10.0), v(int16_t(2)), v(int16_t(1)),
                                    v(int16_t(1))});
    le().call("MakeTextCell", {v("a&b"), v(int16_t(8)), v(int16_t(2)), v(int16_t(0))});
    le().call("MakeBoolCell", {v(kTrue), v(int16_t(8)), v(int16_t(2)), v(int16_t(1))});
    const auto out = le().call("GetXML", {v(int16_t(1)), v("<S>"), v("<L>%s</L><H>%s</H>%d%n%%"), v("</S>")});
    EXPECT_EQ(out->text(), "<S><L>1.50</L><H>2.50</H>%d%n%%</S><S><L>On</L><H></H>%d%n%%</S>");
    // From column 0, a name's caption part is dropped and the value
    // escaped; values beyond the places are dropped.
    const auto named = le().call("GetXML", {v(int16_t(0)), v(""), v("[%s]"), v("")});
    EXPECT_EQ(named->text(), "[ Cone &lt;V&gt;][1.50]");
}

// A script's true reaches a BOOL parameter as VARIANT_TRUE (-1): it turns a
// check cell on as 1 does; 0 and false turn it off.
TEST_F(ListEditor, SetCellBoolTakesAScriptsTrueAsOn) {
    show();
    le().as<IWidgetControl>()->SetUserMode(FALSE);
    le().put("Cols", v(int16_t(2)));
    le().call("AddRow", {v(LONG(0)), v(kTrue)});
    le().call("MakeBoolCell", {v(LONG(0)), v(int16_t(8)), v(int16_t(1)), v(int16_t(1))});
    auto boolean = [](bool on) {
        Variant b;
        b.vt = VT_BOOL;
        b.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
        return b;
    };
    const struct {
        Variant state;
        LONG expected;
    } cases[] = {{boolean(true), 1}, {boolean(false), 0}, {v(kTrue), 1}, {v(LONG(0)), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.vt);
        le().call("SetCellBool", {boolean(c.expected == 0), v(int16_t(1)), v(int16_t(1))});
        le().call("SetCellBool", {c.state, v(int16_t(1)), v(int16_t(1))});
        EXPECT_EQ(le().call("BoolCellValue", {v(int16_t(1)), v(int16_t(1))})->num(), c.expected);
    }
}

}  // namespace

namespace {

// A parameter grid of two rows and three columns, current cell (row, col).
struct Move {
    int row, col;
    Qt::Key key;
    int toRow, toCol;
};

TEST_F(ListEditor, KeysMoveThroughTheRowsFromStartCol) {
    QWidget* w = show();
    le().as<IWidgetControl>()->SetUserMode(FALSE);
    le().put("Cols", v(int16_t(3)));
    le().put("StartCol", v(int16_t(1)));
    for (int r = 1; r <= 2; ++r) {
        le().call("AddRow", {v(LONG(0)), v(kTrue)});
        for (int c = 0; c < 3; ++c) le().call("MakeTextCell", {v("x"), v(int16_t(0)), v(int16_t(r)), v(int16_t(c))});
    }
    const Move moves[] = {
        {1, 2, Qt::Key_Tab, 2, 1},     // last column: StartCol of the next row
        {2, 2, Qt::Key_Return, 1, 1},  // last row: back to row 1
        {1, 0, Qt::Key_Up, 1, 1},      // row 1: one column right instead
        {2, 2, Qt::Key_Down, 2, 1},    // last row: right, wrapping to StartCol
        {1, 1, Qt::Key_Down, 2, 1},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.key);
        le().call("MoveToCell", {v(int16_t(m.row)), v(int16_t(m.col)), v(kTrue)});
        QTest::keyClick(grid, m.key);
        ASSERT_TRUE(last(RowChanged) && last(ColChanged));
        EXPECT_EQ(last(RowChanged)->args.at(0).iVal, m.toRow);
        EXPECT_EQ(last(ColChanged)->args.at(0).iVal, m.toCol);
    }

    // In context-help mode a click asks for help, and the control is drawn dark.
    le().put("GetContextHelp", v(kTrue));
    QTest::mouseClick(grid, Qt::LeftButton, {}, QPoint(20, 30));
    EXPECT_TRUE(fired(8));
    grid->hide();
    QCoreApplication::processEvents();
    EXPECT_EQ(pixel(w->grab().toImage(), 5, 5), zx::gui::rgb(64, 64, 64));
}

TEST_F(ListEditor, AddedScanTakesItsPlaceInMassOrder) {
    loadSims();
    // A copy of s1 (300) among the singles 300, 200, 400: it lands after
    // s1 once the singles are in mass order, highlighted, without a name.
    EXPECT_EQ(le().call("AddScanEvent", {v(int16_t(3))})->num(), 5);
    EXPECT_EQ(text(5, 0), "SIM 3: ");
    EXPECT_EQ(text(3, 0), "SIM 1: s2");
    EXPECT_EQ(le().call("RealCellValue", {v(int16_t(5)), v(int16_t(1))})->num(), 300);
    const auto* hl = last(EnableCreateGroup);
    ASSERT_TRUE(hl);
    EXPECT_EQ(hl->args.at(1).iVal, 1);
}

// A row or column ID dragged from another grid is dropped on the control
// as decimal UTF-16 text; the grid the drag started from and a control
// that is no drop zone refuse it.
TEST_F(ListEditor, DroppedIdsAreReportedFromOtherGridsOnly) {
    QWidget* w = show();
    const QPoint at(50, 50);
    auto mime = [&](bool fromHere) {
        auto* m = new QMimeData;
        const std::u16string id = u"42";
        m->setData("application/x-zorvex-listid", QByteArray(reinterpret_cast<const char*>(id.data()), 4));
        const QPoint origin = w->mapToGlobal(QPoint(0, 0));
        m->setProperty("sourceRect", fromHere ? QRect(origin, w->size()) : QRect(origin + QPoint(2000, 0), QSize(10, 10)));
        return std::unique_ptr<QMimeData>(m);
    };
    struct Case {
        const char* what;
        bool fromHere;
        bool dropZone;
        bool accepted;
    };
    const Case cases[] = {
        {"from another grid", false, true, true},
        {"from this grid", true, true, false},
        {"onto a control that is no drop zone", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        le().put("EnableAsDropZone", v(LONG(c.dropZone)));
        auto data = mime(c.fromHere);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(w, &enter);
        QDragMoveEvent over(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(w, &over);
        EXPECT_EQ(over.isAccepted(), c.accepted);
    }
    auto data = mime(false);
    le().put("EnableAsDropZone", v(kTrue));
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
    QCoreApplication::sendEvent(w, &enter);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, data.get(), Qt::LeftButton, {});
    drop.setDropAction(Qt::MoveAction);
    QCoreApplication::sendEvent(w, &drop);
    const auto* dropped = last(5);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->args.at(0).iVal, 42);
}

}  // namespace
