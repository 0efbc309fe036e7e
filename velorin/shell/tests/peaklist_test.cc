// The tune peak list on the scripted link: rows per scan event, the
// rebuild when the method grows, the start-up switches, edits and their
// read-back, the calibration warning, the display list's eviction, server
// errors, and a capture.
#include "shell_fixture.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;
using namespace zx::gui;

namespace {

// Columns of definition 134.
enum Column { kName = 0, kMass = 1, kScanTime = 5, kZoom = 9, kSwitch = 10 };

std::string nameIn(const CTunePeakList& list, int row) {
    auto* cell = dynamic_cast<CCellText*>(list.GetCell(kName, row));
    return cell ? cell->GetText() : std::string("<none>");
}

bool switchOf(const CTunePeakList& list, int row) {
    auto* box = dynamic_cast<CCellBool*>(list.GetCell(kSwitch, row));
    return box && box->GetState();
}

std::vector<bool> switches(const CTunePeakList& list) {
    std::vector<bool> out;
    for (int r = 1; r < list.GetRows(); ++r) out.push_back(switchOf(list, r));
    return out;
}

class PeakListTest : public ShellTest {
protected:
    std::vector<double> serverSwitches() {
        std::lock_guard lk(link.lock());
        std::vector<double> out;
        for (const auto& se : link.scanEvents) out.push_back(se.GetValue(SEScan));
        return out;
    }
    CVelorinDoc doc;
};

}  // namespace

// Three scan events give three rows; a fourth reported by the server
// rebuilds the grid with four rows filled from the server.
TEST_F(PeakListTest, RowsFollowTheMethodsScanEvents) {
    setMethod(3);
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    ASSERT_EQ(list.GetDataRows(), 3);
    ASSERT_EQ(list.GetCols(), 11);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(list.GetRowID(r), DWORD(r - 1));
        EXPECT_EQ(nameIn(list, r), "Scan " + std::to_string(r - 1));
    }
    EXPECT_EQ(cellValue(list.GetCell(kMass, 2)), 205);

    CMSIOScanEvent fourth = scanEvent(3, 0, 400, 420, {}, 7);
    {
        std::lock_guard lk(link.lock());
        link.scanEvents.push_back(fourth);
        link.controlBlocks[0].SetValue(MCBLastScanEvent, 3);
        link.controlBlocks[0].SetValue(CBScanTime, 0.5);
    }
    link.ClearCalls();
    list.OnScanEventData(1, link.scanEvents[1], block0());
    ASSERT_EQ(list.GetDataRows(), 4);
    EXPECT_EQ(nameIn(list, 4), "Scan 3") << "filled from the server";
    EXPECT_EQ(cellValue(list.GetCell(kMass, 4)), 410);
    EXPECT_EQ(cellValue(list.GetCell(kZoom, 4)), 7);
    EXPECT_EQ(cellValue(list.GetCell(kScanTime, 4)), 0.5) << "from the scan event's control block";
    EXPECT_EQ(link.CountOf("GetScanEvent"), 4u);
    EXPECT_EQ(list.GetRowID(4), 3u);

    list.OnScanEventData(2, link.scanEvents[2], block0());
    EXPECT_EQ(link.CountOf("GetScanEvent"), 4u) << "the same count rebuilds nothing";
}

TEST_F(PeakListTest, TuneModeStartsWithOnlyTheFirstScanEventOn) {
    struct Case {
        double mode;
        std::vector<double> server;
        std::vector<bool> boxes;
    } cases[] = {
        {0, {1, 0, 0}, {true, false, false}},  // tune
        {1, {1, 0, 0}, {true, false, false}},  // tune acquisition
        {2, {1, 1, 1}, {true, true, true}},    // acquisition: as the method has them
    };
    for (const auto& c : cases) {
        setMethod(3);  // every scan event on
        {
            std::lock_guard lk(link.lock());
            link.controlBlocks[0].SetValue(MCBAcquMode, c.mode);
        }
        CVelorinDoc d;
        CTunePeakList list;
        ASSERT_TRUE(list.Initialise(&d));
        EXPECT_EQ(serverSwitches(), c.server) << "mode " << c.mode;
        EXPECT_EQ(switches(list), c.boxes) << "mode " << c.mode;
    }
}

// The method grows past what a method can hold: the grid stops at 511 rows.
TEST_F(PeakListTest, LastScanEventIsBoundedBeforeTheGridIsBuilt) {
    setMethod(1);
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    // The instrument's record holds nine bits for it: 511 is one more
    // scan event than a method can have.
    CMSIOControlBlock huge;
    tagCeMSIOMasterControlBlockVal record = huge.GetMasterValues();
    record.bytes[1] |= 0xFE;  // bits 9 to 15
    record.bytes[2] |= 0x03;  // bits 16 and 17
    huge.UploadInternal(record);
    ASSERT_GT(huge.GetValue(MCBLastScanEvent), 510);
    list.OnScanEventData(0, link.scanEvents[0], huge);
    EXPECT_EQ(list.GetDataRows(), 511);
}

// A centre mass outside the calibrated range warns once for the edit and
// resets the zoom; with no calibration at all the warning says so.
TEST_F(PeakListTest, MassEditsOutsideTheCalibrationWarnAndResetTheZoom) {
    setMethod(3);
    link.calMin = 50;
    link.calMax = 250;
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    struct Case {
        int row;
        double mass;
        bool calibrated;
        const char* message;  // null: none
    } cases[] = {
        {2, 150, true, nullptr},
        {3, 400, true,
         "Calibration does not extend to all parts of selected mass range\n\nCalibration range:   50.00 -  250.00 AMU"},
        {2, 180, false, "WARNING: No Valid Calibration"},
    };
    for (const auto& c : cases) {
        link.hasCalibration = c.calibrated;
        prompts.clear();
        main.commands.clear();
        link.ClearCalls();
        typeValue(list.GetCell(kMass, c.row), c.mass);
        const auto sets = link.CallsOf("SetScanEventValue");
        ASSERT_EQ(sets.size(), 2u) << "the value, then what was read back";
        EXPECT_EQ(sets[0].args, (std::vector<double>{double(c.row - 1), double(DMCentreMass), c.mass}));
        EXPECT_EQ(cellValue(list.GetCell(kMass, c.row)), c.mass);
        pump();
        if (c.message) {
            EXPECT_EQ(messageBoxes(), std::vector<std::string>{c.message});
            EXPECT_EQ(main.commands, std::vector<UINT>{ID_RESET_ZOOM});
        } else {
            EXPECT_TRUE(messageBoxes().empty());
            EXPECT_TRUE(main.commands.empty());
        }
    }
}

// Switching a scan event on when 511 are displayed switches the oldest
// displayed one off, in the grid and on the server.
TEST_F(PeakListTest, SwitchingOnWithAFullDisplayListClearsTheOldest) {
    setMethod(3);
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    auto* second = dynamic_cast<CCellBool*>(list.GetCell(kSwitch, 2));
    ASSERT_NE(second, nullptr);
    second->SetState(true);  // as a click does
    for (uint32_t i = 3; i < 512; ++i) doc.SetDisplayed(i, true);
    ASSERT_EQ(doc.GetDisplayList().back(), 511u);
    ASSERT_EQ(doc.GetDisplayList().front(), 0u) << "scan event 0 is the oldest";
    ASSERT_EQ(switches(list), (std::vector<bool>{true, true, false}));

    auto* third = dynamic_cast<CCellBool*>(list.GetCell(kSwitch, 3));
    third->SetState(true);
    EXPECT_EQ(switches(list), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(serverSwitches(), (std::vector<double>{0, 1, 1}));
    EXPECT_EQ(doc.GetDisplayList().back(), 2u);
}

// Sound behaviour: a switch the instrument changed (an uploaded scan event
// with SEScan off or on) is shown and told to the document, never written
// back to the server; a click is.
TEST_F(PeakListTest, ASwitchTheInstrumentChangedIsShownNotSentBack) {
    setMethod(3);
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    ASSERT_EQ(switches(list), (std::vector<bool>{true, false, false}));
    for (double scan : {1.0, 0.0}) {
        CMSIOScanEvent e = scanEvent(1, 0, 200, 210);
        e.SetValue(SEScan, scan);
        link.ClearCalls();
        list.OnScanEventData(1, e, block0());
        EXPECT_EQ(switchOf(list, 2), scan > 0);
        uint32_t count = 0;
        EXPECT_EQ(doc.GetDisplayPosition(1, 511, count) != CVelorinDoc::kNone, scan > 0);
        EXPECT_EQ(link.CountOf("SetScanEventValue"), 0u) << "SEScan shown as " << scan;
        EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u);
    }
    link.ClearCalls();
    dynamic_cast<CCellBool*>(list.GetCell(kSwitch, 3))->HandleLButtonDown(zx::gui::Rect{0, 0, 20, 16},
                                                                         zx::gui::Point{1, 1}, nullptr);
    const auto sets = link.CallsOf("SetScanEventValue");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<double>{2, double(SEScan), 1}));
}

// A control-block value goes to the control block of the row's scan event,
// and nowhere when that scan event cannot be fetched (not to block 0).
TEST_F(PeakListTest, ControlBlockEditsGoToTheRowsBlockOrNowhere) {
    setMethod(2);
    {
        std::lock_guard lk(link.lock());
        link.controlBlocks.resize(2);
        link.scanEvents[1].SetValue(SEControl, 1);
    }
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    link.ClearCalls();
    typeValue(list.GetCell(kScanTime, 2), 2.5);
    auto sets = link.CallsOf("SetControlBlockValue");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args, (std::vector<double>{1, double(CBScanTime), 2.5}));
    EXPECT_EQ(link.controlBlocks[1].GetValue(CBScanTime), 2.5);

    link.ClearCalls();
    link.FailNext("GetScanEvent", E_FAIL);
    EXPECT_NO_THROW(typeValue(list.GetCell(kScanTime, 2), 4));
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u) << "the row's scan event could not be fetched";
    EXPECT_EQ(link.controlBlocks[0].GetValue(CBScanTime), CMSIOControlBlock().GetValue(CBScanTime));

    // The server does not know the scan event.
    link.ClearCalls();
    {
        std::lock_guard lk(link.lock());
        link.scanEvents.pop_back();
    }
    typeValue(list.GetCell(kScanTime, 2), 3);
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 0u);
}

TEST_F(PeakListTest, ServerErrorsStayInsideTheList) {
    setMethod(2);
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    link.FailAll(RPC_E_DISCONNECTED);
    CMSIOControlBlock three;
    three.SetValue(MCBLastScanEvent, 2);
    EXPECT_NO_THROW(list.OnScanEventData(0, scanEvent(0, 0, 100, 110), three));
    EXPECT_EQ(list.GetDataRows(), 3) << "rebuilt, rows the server could not fill kept empty";
    auto* name = dynamic_cast<CCellText*>(list.GetCell(kName, 1));
    name->SetText("typed");
    EXPECT_NO_THROW(name->OnCellDataChange());
    EXPECT_EQ(name->GetText(), "typed");
    EXPECT_NO_THROW(typeValue(list.GetCell(kMass, 1), 150));
    EXPECT_EQ(cellValue(list.GetCell(kMass, 1)), 150);
    EXPECT_TRUE(messageBoxes().empty()) << "nothing known about the calibration";
    EXPECT_NO_THROW(dynamic_cast<CCellBool*>(list.GetCell(kSwitch, 2))->SetState(true));
    EXPECT_NO_THROW(list.Initialise(&doc));
}

TEST_F(PeakListTest, NameEditsShowTheStoredNameAndRowsFollowClicks) {
    setMethod(3);
    link.onCall = [this](const CFakeMSIOHelper::Call& c) {
        if (c.op != "GetScanEventName") return;
        std::lock_guard lk(link.lock());
        auto& se = link.scanEvents[size_t(c.args[0])];
        if (se.GetName().size() > 8) se.SetName(se.GetName().substr(0, 8));  // the server keeps eight characters
    };
    CTunePeakList list;
    ASSERT_TRUE(list.Initialise(&doc));
    auto* name = dynamic_cast<CCellText*>(list.GetCell(kName, 2));
    name->SetText("Calibrant 609");
    name->OnCellDataChange();
    EXPECT_EQ(name->GetText(), "Calibran");

    const COLORREF list0 = list.GetListBkColor();
    EXPECT_EQ(list.GetRowBkColor(1), CTunePeakList::kHighlight);
    list.SelectRow(2);
    EXPECT_EQ(doc.GetCurrentScanEvent(), 2u);
    EXPECT_EQ(list.GetRowBkColor(3), CTunePeakList::kHighlight);
    EXPECT_EQ(list.GetRowBkColor(1), list0);
}

TEST_F(PeakListTest, CaptureOfThePeakList) {
    setMethod(3);
    {
        std::lock_guard lk(link.lock());
        link.scanEvents[1].SetValue(DMZoom, 10);
        link.scanEvents[2].SetName("Reference 609");
    }
    Wnd host;
    host.resize(720, 140);
    CTunePeakList list;
    list.Create(CListDisplay::WS_CHILD | CListDisplay::WS_VISIBLE | CListDisplay::WS_BORDER |
                    CListDisplay::WS_VSCROLL,
                Rect{0, 0, 720, 140}, &host, IDC_PEAK_LIST);
    ASSERT_TRUE(list.Initialise(&doc));
    list.SelectRow(1);
    host.show();
    pump();
    const QImage img = list.grab().toImage();
    saveCapture(img, "tune_peak_list");
    const int rh = list.GetRowHeight();
    EXPECT_EQ(pixelAt(img, img.width() / 2, 2 * rh + rh / 2), CTunePeakList::kHighlight) << "the current row";
    EXPECT_NE(pixelAt(img, img.width() / 2, 1 * rh + rh / 2), CTunePeakList::kHighlight);
}
