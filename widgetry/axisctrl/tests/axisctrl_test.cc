// The axis control hosted offscreen: its errors, a raw file written through
// the raw data writer and shown as chromatograms, the preview bars probed on
// the rendered window, and a scripted drag of the active bar's edge.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/Rawscribe.h"
#include "widgetry/module/tests/ControlHost.h"

using namespace ctltest;
using zx::gui::rgb;

namespace {

const IID kEvents = zx::com::guid("{8723384D-F4C9-41DB-AE37-C35E57154B2F}");
constexpr DISPID kConfigChanged = 5;

// The text of a label or edit of a window, by control id.
std::string itemText(QWidget* parent, int id) {
    QWidget* w = zx::gui::findControl(parent, id);
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    return "<none>";
}

// Answers the file dialogs with the next path of a list (cancel when none
// is left) and keeps the prompts it was shown.
struct DialogAnswers {
    std::vector<std::string> paths;
    std::vector<zx::gui::Prompt> asked;
    DialogAnswers() {
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            asked.push_back(p);
            if (p.kind == zx::gui::Prompt::Kind::MessageBox) return zx::gui::Answer::with(zx::gui::IDOK);
            if (paths.empty()) return zx::gui::Answer::with(zx::gui::IDCANCEL);
            std::string next = paths.front();
            paths.erase(paths.begin());
            return zx::gui::Answer::with(zx::gui::IDOK, next);
        });
    }
    ~DialogAnswers() { zx::gui::setAnswerHook({}); }
};

void setRegistryText(HKEY root, const std::string& key, const std::string& name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(zx::reg::createKey(root, key, &k), ERROR_SUCCESS);
    zx::reg::setString(k, name, value);
    zx::reg::closeKey(k);
}

// The method of the run: one full centroid scan event.
int32_t methodCallback(int32_t row, int32_t, int32_t key, double* value) {
    if (row != 0) {
        if (key == 0) *value = 0;
        return key == 0 ? 0 : 1;
    }
    switch (key) {
    case 0: case 1: *value = 1; return 0;
    case 2: *value = 3; return 0;
    case 3: case 4: *value = 0; return 0;
    case 5: *value = 2; return 0;
    case 8: *value = 1; return 0;
    case 10: *value = 1; return 0;
    case 11: *value = 50.999; return 0;
    case 12: *value = 300; return 0;
    case 13: *value = 0; return 0;
    default: return 1;
    }
}

std::vector<unsigned char> centroidScan(const std::vector<std::pair<double, uint32_t>>& peaks) {
    std::vector<unsigned char> d;
    for (auto [mass, inten] : peaks) {
        unsigned char p[8] = {0, static_cast<unsigned char>(inten & 0xFF), static_cast<unsigned char>(inten >> 8 & 0xFF),
                              static_cast<unsigned char>(inten >> 16 & 0xFF)};
        const uint16_t ip = static_cast<uint16_t>(mass);
        const uint16_t fp = static_cast<uint16_t>((mass - ip) * 65536);
        std::memcpy(p + 4, &ip, 2);
        std::memcpy(p + 6, &fp, 2);
        d.insert(d.end(), p, p + 8);
    }
    return d;
}

// Scan n (1 to 4) at n * 0.5 minutes. Between 100.0 and 200.0 (200.0 not
// included) it holds 150.25 (100 n) and 199.75 (10 n): 110 n; over the
// whole range 6007 + 110 n.
void writeRun(const std::string& path) {
    CoInitialize(nullptr);
    void* bridge = dlopen(zx::com::moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(bridge);
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
    void* lib = dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(lib);
    auto create = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
    auto write = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
    auto close = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    const std::u16string name = zx::toUtf16(path);
    ASSERT_EQ(create(name.c_str(), &raw, &ms, 5.0, u"Zorvexion", u"ZX-1", u"2.0", u"SN-1", methodCallback), 1);
    Bstr vac(std::string_view("Vacuum"));
    ms->SetStatusLogHeaderNumFields(1);
    ms->SetStatusLogHeaderField(0, vac.get(), MBS_DataTypes_DOUBLE, 8);
    ASSERT_EQ(ms->WriteStatusLogHeader(), S_OK);
    for (int n = 1; n <= 4; ++n) {
        double status = 1e-5;
        ASSERT_EQ(ms->WriteStatusLog(static_cast<float>(n * 0.5), reinterpret_cast<unsigned char*>(&status)), S_OK);
        auto data = centroidScan({{99.5, 1000u}, {150.25, 100u * n}, {199.75, 10u * n}, {200.0, 5000u}, {250.5, 7u}});
        MBS_ScanIndex ix{};
        ix.m_nScanNumber = n;
        ix.m_nPacketType = 1;
        ix.m_nNumberPackets = 5;
        ix.m_dStartTime = n * 0.5;
        ix.m_dLowMass = 50;
        ix.m_dHighMass = 300;
        ASSERT_EQ(write(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix), 1);
    }
    ASSERT_EQ(close(raw, ms), 1);
}

class AxisCtrl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(registerControls(), S_OK);
        ctl.emplace("WIDGETRY.AxisCtrlCtrl.1");
    }
    Control& ax() { return *ctl; }
    QWidget* show() {
        QWidget* w = ax().window(600, 300);
        ax().put("AllowRedraw", v(LONG(1)));
        ax().call("XExtents", {v(0.0), v(20.0), v(int16_t(1)), v(int16_t(0))});
        ax().call("YExtents", {v(0.0), v(100.0), v(int16_t(0)), v(int16_t(0))});
        return w;
    }

    // The events of one id, in order.
    std::vector<Control::Event> eventsOf(DISPID id) {
        std::vector<Control::Event> out;
        for (const auto& e : ax().events())
            if (e.id == id) out.push_back(e);
        return out;
    }
    std::vector<Control::Event> scanEventChanges() { return eventsOf(1); }

    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::optional<Control> ctl;
};

TEST_F(AxisCtrl, PropertyErrorsAreDispatchExceptionsWithTheirStringIds) {
    // Without its window the plot properties cannot be applied.
    auto noPlot = ax().put("HeaderFont", v("Arial"));
    EXPECT_EQ(noPlot->hr, DISP_E_EXCEPTION);
    EXPECT_EQ(noPlot->excep.wCode, 20006);
    show();
    struct Case {
        const char* name;
        Variant value;
        WORD code;
        const char* text;
    };
    const Case cases[] = {
        {"HeaderLines", v(int16_t(2)), 20001, "This property can only be set in design mode."},
        {"HeaderFontSize", v(int16_t(4)), 20009,
         "The specified font size is invalid, the font size cannot be les than 5 points"},
        {"PreviewBarHeight", v(int16_t(0)), 20010, "The height of the scan event preview bar must  be at less 1 pixel."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = ax().put(c.name, c.value);
        EXPECT_EQ(o->hr, DISP_E_EXCEPTION);
        EXPECT_EQ(o->excep.wCode, c.code);
        EXPECT_EQ(o->description(), c.text);
    }
    // In design mode the header lines can be set.
    ax().as<IWidgetControl>()->SetUserMode(FALSE);
    EXPECT_EQ(ax().put("HeaderLines", v(int16_t(2)))->hr, S_OK);
    EXPECT_EQ(ax().get("HeaderLines")->num(), 2);
    // The plot has only axis 0: any other index is refused and 0 stays.
    auto refused = ax().put("CurXAxis", v(int16_t(1)));
    EXPECT_EQ(refused->hr, DISP_E_EXCEPTION);
    EXPECT_EQ(refused->description(), "Invalid property value.");
    EXPECT_NE(ax().put("CurYAxis", v(int16_t(-1)))->hr, S_OK);
    EXPECT_EQ(ax().get("CurXAxis")->num(), 0);
    // Read-only members refuse writing.
    EXPECT_NE(ax().put("PreviewBarCount", v(int16_t(3)))->hr, S_OK);
}

TEST_F(AxisCtrl, MethodValuesReadBack) {
    EXPECT_EQ(ax().call("AddPreviewBar", {v("Scan 1"), v(1.0), v(2.0), v(int16_t(1))})->num(), -1 * -1);
    EXPECT_EQ(ax().call("AddPreviewBar", {v("SCAN 1"), v(3.0), v(4.0), v(int16_t(1))})->num(), 0);
    EXPECT_EQ(ax().get("PreviewBarCount")->num(), 1);
    ax().call("AddContact", {v(int16_t(2)), v(1.5), v(2.5)});
    EXPECT_EQ(ax().call("ContactStart", {v(int16_t(2)), v(int16_t(0))})->num(), 1.5);
    EXPECT_EQ(ax().call("ContactStart", {v(int16_t(2)), v(int16_t(5))})->num(), -1);
    ax().call("AddSolventDelay", {v(0.0), v(1.25)});
    EXPECT_EQ(ax().call("SolventEnd", {v(int16_t(0))})->num(), 1.25);
    struct { const char* in; const char* out; } stops[] = {{" no ", "No"}, {"maybe", "No"}, {"yes", "Yes"}};
    for (auto& s : stops) {
        ax().put("StopAfterInstr", v(s.in));
        EXPECT_EQ(ax().get("StopAfterInstr")->text(), s.out) << s.in;
    }
    ax().put("DisplayFile", v("C:\\data\\a&b<1>.raw"));
    EXPECT_EQ(ax().call("GetDisplayFileInXML")->text(), "C:\\data\\a&amp;b&lt;1&gt;.raw");
    EXPECT_EQ(ax().call("GetTuneFileInXML")->text(), "");
    ax().put("Tunefile", v("t'1.tune"));  // names without case
    EXPECT_EQ(ax().get("UseDefaultTuneFile")->text(), "No");
    EXPECT_EQ(ax().call("GetTuneFileInXML")->text(), "t&apos;1.tune");
}

TEST_F(AxisCtrl, RawFileIsReadOnceAndSummedPerMassRange) {
    show();
    const std::string path = dir.path() + "/run.raw";
    // Before the file exists nothing is loaded, and nothing is remembered:
    // the same call later reads the file once it is there.
    ax().call("DisplayRawFile", {v(path), v("")});
    EXPECT_EQ(ax().get("YBasePeak")->num(), 0);
    writeRun(path);
    // Before the host says the scans are loaded a mass range does nothing,
    // and is not remembered either: the same call later does the work.
    ax().call("DisplayRawFile", {v(path), v("100.0 - 200.0")});
    EXPECT_EQ(ax().get("YBasePeak")->num(), 0);
    ax().put("FileLoaded", v(LONG(1)));
    EXPECT_EQ(ax().call("DisplayRawFile", {v(path), v("")})->num(), 1);
    EXPECT_EQ(ax().get("YBasePeak")->num(), 6007 + 440);
    EXPECT_DOUBLE_EQ(ax().get("XBasePeak")->num(), 2.0);
    EXPECT_DOUBLE_EQ(ax().get("GetSpectraMaxRT")->num(), 2.0);

    // A second control keeps its own last file: it reads the same file.
    Control other("WIDGETRY.AxisCtrlCtrl.1");
    other.window(300, 200);
    other.call("DisplayRawFile", {v(path), v("")});
    EXPECT_EQ(other.get("YBasePeak")->num(), 6007 + 440);

    // The ranges are summed from the scans in memory: the file is gone.
    std::filesystem::remove(path);
    ax().call("DisplayRawFile", {v(path), v("100.0 - 200.0")});
    EXPECT_EQ(ax().get("YBasePeak")->num(), 440);  // 200.0 itself is not summed
    EXPECT_DOUBLE_EQ(ax().get("XBasePeak")->num(), 2.0);
    ax().call("DisplayRawFile", {v(path), v("")});
    EXPECT_EQ(ax().get("YBasePeak")->num(), 6007 + 440);
}

TEST_F(AxisCtrl, ThreePreviewBarsDrawnInTheirColoursStacked) {
    QWidget* w = show();
    ax().put("PreviewBarHeight", v(int16_t(10)));
    ax().put("ShowPreviewBars", v(LONG(1)));
    ax().call("AddPreviewBar", {v("SIM 1"), v(11.0), v(14.0), v(int16_t(2))});
    ax().call("AddPreviewBar", {v("Group"), v(1.0), v(4.0), v(int16_t(0))});
    ax().call("AddPreviewBar", {v("Full"), v(6.0), v(9.0), v(int16_t(1))});
    const QImage img = w->grab().toImage();
    const ColourSpot group = findColour(img, rgb(165, 222, 148));
    const ColourSpot full = findColour(img, rgb(255, 221, 87));
    const ColourSpot sim = findColour(img, rgb(142, 255, 87));
    ASSERT_GT(group.count, 0);
    ASSERT_GT(full.count, 0);
    ASSERT_GT(sim.count, 0);
    // Sorted by start time: left to right, each next one higher up.
    EXPECT_LT(group.meanX, full.meanX);
    EXPECT_LT(full.meanX, sim.meanX);
    EXPECT_EQ(group.maxY - full.maxY, 10);
    EXPECT_EQ(full.maxY - sim.maxY, 10);
    // The strip at the top, with the options toggle at (10, 7): a white
    // triangle pointing down.
    EXPECT_EQ(pixel(img, 300, 2), rgb(90, 90, 90));
    EXPECT_EQ(pixel(img, 10, 7), rgb(255, 255, 255));
    EXPECT_EQ(pixel(img, 18, 7), rgb(255, 255, 255));
    EXPECT_EQ(pixel(img, 14, 11), rgb(255, 255, 255));
    EXPECT_EQ(pixel(img, 10, 11), rgb(90, 90, 90));
}

TEST_F(AxisCtrl, OnlyTheFirstFiftyBarsAreDrawnWithANotice) {
    QWidget* w = show();
    ax().put("ShowPreviewBars", v(LONG(1)));
    auto notice = [&] { return findColour(w->grab().toImage(), rgb(150, 0, 0)).count; };
    for (int i = 0; i < 50; ++i)
        ax().call("AddPreviewBar", {v("S" + std::to_string(i)), v(1.0), v(2.0), v(int16_t(1))});
    EXPECT_EQ(notice(), 0);
    ax().call("AddPreviewBar", {v("S50"), v(1.0), v(2.0), v(int16_t(1))});
    EXPECT_GT(notice(), 0);
}

TEST_F(AxisCtrl, ContextHelpClickAndFocusAreReported) {
    QWidget* w = show();
    ax().advise(kEvents);
    w->setFocus();
    QCoreApplication::processEvents();
    ax().put("GetContextHelp", v(LONG(1)));
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(300, 150));
    std::vector<DISPID> ids;
    for (const auto& e : ax().events()) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<DISPID>{3, 4}));
}

TEST_F(AxisCtrl, DraggingTheActiveBarsRightEdgeReportsTheNewTimes) {
    QWidget* w = show();
    ax().advise(kEvents);
    ax().call("ActivatePreviewBar", {v("Full"), v(5.0), v(8.0), v(int16_t(1))});
    const ColourSpot bar = findColour(w->grab().toImage(), rgb(255, 221, 87));
    ASSERT_GT(bar.count, 0);
    const double pxPerMin = (bar.maxX - bar.minX + 1) / 3.0;
    const int y = (bar.minY + bar.maxY) / 2;
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(bar.maxX - 1, y));
    QTest::mouseMove(w, QPoint(bar.maxX + 20, y));
    QTest::mouseMove(w, QPoint(bar.maxX + 40, y));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(bar.maxX + 40, y));
    std::vector<Control::Event> changes = scanEventChanges();
    ASSERT_EQ(changes.size(), 1u);
    const auto e = changes[0];
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_NEAR(e.args[0].dblVal, 5.0, 1.5 / pxPerMin);
    // The right edge went from maxX + 1 to maxX + 40.
    EXPECT_NEAR(e.args[1].dblVal, 8.0 + 39 / pxPerMin, 1.5 / pxPerMin);
    // A press without a move reports the unchanged times.
    const ColourSpot moved = findColour(w->grab().toImage(), rgb(255, 221, 87));
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint((moved.minX + moved.maxX) / 2, y));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint((moved.minX + moved.maxX) / 2, y));
    changes = scanEventChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_DOUBLE_EQ(changes[1].args[0].dblVal, e.args[0].dblVal);
    EXPECT_DOUBLE_EQ(changes[1].args[1].dblVal, e.args[1].dblVal);

    // The left edge dragged past the right one stops 5 pixels short of it.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(moved.minX + 1, y));
    for (int x = moved.minX + 2; x <= moved.maxX + 30; ++x) QTest::mouseMove(w, QPoint(x, y));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(moved.maxX + 30, y));
    changes = scanEventChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_NEAR((changes[2].args[1].dblVal - changes[2].args[0].dblVal) * pxPerMin, 5.0, 1.0);
}

// A solvent delay or a contact period dragged by its end onto its start
// goes; the scan tip shows the times while the button is down.
TEST_F(AxisCtrl, PeriodDraggedToZeroLengthIsRemoved) {
    QWidget* w = show();
    ax().advise(kEvents);
    // Where 2.0 to 6.0 minutes lie: the delay's drawn pixels.
    ax().call("AddSolventDelay", {v(2.0), v(6.0)});
    const ColourSpot d = findColour(w->grab().toImage(), rgb(213, 226, 216));
    ASSERT_GT(d.count, 0);
    const int y = (d.minY + d.maxY) / 2;
    auto* tip = w->findChild<QWidget*>("ScanTip");
    ASSERT_TRUE(tip);
    ax().call("PositionPreviewToolTip", {v(int16_t(300)), v(int16_t(40))});
    EXPECT_EQ(tip->pos(), QPoint(300, 40));

    struct Case {
        const char* what;
        const char* title;
        bool contact;
    };
    const Case cases[] = {
        {"solvent delay", "Solvent Delay", false},
        {"contact period", "Contact Closure 1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.contact) ax().call("AddContact", {v(int16_t(1)), v(2.0), v(6.0)});
        else if (ax().call("SolventCount")->num() == 0) ax().call("AddSolventDelay", {v(2.0), v(6.0)});
        auto left = [&] { return c.contact ? ax().call("ContactSize", {v(int16_t(1))})->num()
                                               : ax().call("SolventCount")->num(); };
        w->grab();
        QTest::mousePress(w, Qt::LeftButton, {}, QPoint(d.maxX, y));  // the end
        EXPECT_TRUE(tip->isVisible());
        EXPECT_EQ(itemText(tip, 221), c.title);
        EXPECT_EQ(itemText(tip, 203), "2.00 mins");
        EXPECT_EQ(itemText(tip, 204), "4.00 mins");
        QTest::mouseMove(w, QPoint(d.minX, y));
        EXPECT_EQ(itemText(tip, 204), "To be deleted");
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(d.minX, y));
        EXPECT_FALSE(tip->isVisible());
        EXPECT_EQ(left(), 0);
        EXPECT_EQ(eventsOf(6).size(), c.contact ? 1u : 0u);  // ContactErased
    }
}

// The host may empty the delays while one is being dragged: the drag then
// ends without touching the delay that is gone.
TEST_F(AxisCtrl, DragOfADelayTheHostRemovedChangesNothing) {
    QWidget* w = show();
    ax().call("AddSolventDelay", {v(2.0), v(6.0)});
    const ColourSpot d = findColour(w->grab().toImage(), rgb(213, 226, 216));
    ASSERT_GT(d.count, 0);
    const int y = (d.minY + d.maxY) / 2;
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint((d.minX + d.maxX) / 2, y));  // move zone
    ax().call("RemoveAllSolventDelays");
    ax().call("AddSolventDelay", {v(8.0), v(9.0)});
    QTest::mouseMove(w, QPoint(d.minX, y));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(d.minX, y));
    EXPECT_EQ(ax().call("SolventStart", {v(int16_t(0))})->num(), 8.0);
    EXPECT_EQ(ax().call("SolventEnd", {v(int16_t(0))})->num(), 9.0);
    ax().call("RemoveAllSolventDelays");
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(d.maxX, y));
    EXPECT_EQ(ax().call("SolventCount")->num(), 0);
}

TEST_F(AxisCtrl, ConfigurationPanelEditsAndCheckBoxesReportTheirChanges) {
    QWidget* w = show();
    ax().advise(kEvents);
    auto* rawEdit = qobject_cast<QLineEdit*>(zx::gui::findControl(w, 19));
    auto* tuneEdit = qobject_cast<QLineEdit*>(zx::gui::findControl(w, 20));
    auto* defaultTune = qobject_cast<QCheckBox*>(zx::gui::findControl(w, 13));
    auto* stopAfter = qobject_cast<QCheckBox*>(zx::gui::findControl(w, 14));
    ASSERT_TRUE(rawEdit && tuneEdit && defaultTune && stopAfter);
    EXPECT_FALSE(rawEdit->isVisible());
    ax().put("SelectedTuneFile", v("/t/a.tune"));
    ax().call("ShowConfigControls", {v(LONG(1))});
    EXPECT_EQ(ax().get("DisplayMode")->num(), 0);
    EXPECT_TRUE(rawEdit->isVisible() && tuneEdit->isVisible() && defaultTune->isVisible() && stopAfter->isVisible());
    EXPECT_EQ(tuneEdit->text(), "/t/a.tune");
    EXPECT_FALSE(tuneEdit->isEnabled());  // the default tune file is used
    EXPECT_TRUE(defaultTune->isChecked());
    EXPECT_TRUE(stopAfter->isChecked());
    EXPECT_EQ(rawEdit->maxLength(), 240);
    // The control filling its edits reports nothing.
    ax().put("DisplayFile", v("/d/x.raw"));
    EXPECT_EQ(rawEdit->text(), "/d/x.raw");
    EXPECT_TRUE(eventsOf(kConfigChanged).empty());

    // The user's edits and clicks each report the new configuration.
    rawEdit->setFocus();
    QTest::keyClicks(rawEdit, "y");
    EXPECT_EQ(ax().get("DisplayFile")->text(), "/d/x.rawy");
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 1u);
    QTest::mouseClick(defaultTune, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_EQ(ax().get("UseDefaultTuneFile")->text(), "No");
    EXPECT_TRUE(tuneEdit->isEnabled());
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 2u);
    QTest::keyClicks(tuneEdit, "2");
    EXPECT_EQ(ax().get("TuneFile")->text(), "/t/a.tune2");
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 3u);
    QTest::mouseClick(stopAfter, Qt::LeftButton, {}, QPoint(6, 6));
    EXPECT_EQ(ax().get("StopAfterInstr")->text(), "No");
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 4u);

    // Context help takes every input away and gives it back.
    ax().put("GetContextHelp", v(LONG(1)));
    for (QWidget* c : {static_cast<QWidget*>(rawEdit), static_cast<QWidget*>(tuneEdit),
                       static_cast<QWidget*>(defaultTune), static_cast<QWidget*>(stopAfter)})
        EXPECT_FALSE(c->isEnabled());
    ax().put("GetContextHelp", v(LONG(0)));
    for (QWidget* c : {static_cast<QWidget*>(rawEdit), static_cast<QWidget*>(tuneEdit),
                       static_cast<QWidget*>(defaultTune), static_cast<QWidget*>(stopAfter)})
        EXPECT_TRUE(c->isEnabled());

    // Hiding the panel hides its controls and shows the plot again.
    ax().call("ShowConfigControls", {v(LONG(0))});
    EXPECT_FALSE(rawEdit->isVisible());
    EXPECT_EQ(ax().get("DisplayMode")->num(), 1);
}

TEST_F(AxisCtrl, BrowseImagesAskForTheRawAndTuneFiles) {
    QWidget* w = show();
    ax().advise(kEvents);
    const std::string run = dir.path() + "/run.raw";
    writeRun(run);
    ax().put("FileLoaded", v(LONG(1)));
    ax().call("ShowConfigControls", {v(LONG(1))});
    // The browse images: the raw file's enabled, the tune file's disabled
    // while the default tune file is used.
    const QImage panel = w->grab().toImage();
    EXPECT_EQ(pixel(panel, 440, 36), rgb(255, 210, 80));
    EXPECT_EQ(pixel(panel, 440, 109), rgb(192, 192, 192));
    // The strip at the bottom, its toggle pointing up.
    const int toggle = panel.height() - 20 + 7;
    EXPECT_EQ(pixel(panel, 14, toggle), rgb(255, 255, 255));
    EXPECT_EQ(pixel(panel, 10, toggle + 4), rgb(255, 255, 255));
    EXPECT_EQ(pixel(panel, 10, toggle), rgb(90, 90, 90));

    DialogAnswers answers;
    answers.paths = {run, dir.path() + "/b.tune", dir.path() + "/c.tune"};
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 36));
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].filter, "Vantoram Rawfile (*.raw)|*.raw||");
    EXPECT_EQ(ax().get("DisplayFile")->text(), run);
    EXPECT_EQ(itemText(w, 19), run);
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 1u);
    // The host reads the run's time range.
    EXPECT_DOUBLE_EQ(ax().get("GetXStart")->num(), 0.5);
    EXPECT_DOUBLE_EQ(ax().get("GetXEnd")->num(), 2.0);

    // The tune file's image does nothing while the default is used.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 109));
    EXPECT_EQ(answers.asked.size(), 1u);
    QTest::mouseClick(qobject_cast<QCheckBox*>(zx::gui::findControl(w, 13)), Qt::LeftButton, {}, QPoint(6, 6));
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 109));
    ASSERT_EQ(answers.asked.size(), 2u);
    EXPECT_EQ(answers.asked[1].filter, "Tunefile (*.tune)|*.tune||");
    EXPECT_EQ(answers.asked[1].path, "*.tune");
    EXPECT_EQ(ax().get("TuneFile")->text(), dir.path() + "/b.tune");
    EXPECT_EQ(itemText(w, 20), dir.path() + "/b.tune");
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 3u);  // the check box and the chosen file
    // The next dialog starts where the last tune file was chosen.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 109));
    ASSERT_EQ(answers.asked.size(), 3u);
    EXPECT_EQ(answers.asked[2].path, dir.path() + "/*.tune");
}

// The alternative host data system's automation object: DISPID 1 answers
// the raw file path, or raises an exception.
struct HostObject final : IDispatch, IClassFactory {
    std::string path;
    bool fail = false;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IClassFactory::iid) *ppv = static_cast<IClassFactory*>(this);
        else if (riid == IUnknown::iid || riid == IDispatch::iid) *ppv = static_cast<IDispatch*>(this);
        else *ppv = nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return QueryInterface(riid, ppv); }
    HRESULT LockServer(BOOL) override { return S_OK; }
    HRESULT GetTypeInfoCount(UINT* c) override { *c = 0; return S_OK; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO* e, UINT*) override {
        if (id != 1) return DISP_E_MEMBERNOTFOUND;
        if (fail) {
            e->bstrSource = zx::com::allocBstr(std::string_view("Host"));
            e->bstrDescription = zx::com::allocBstr(std::string_view("No run chosen"));
            return DISP_E_EXCEPTION;
        }
        result->vt = VT_BSTR;
        result->bstrVal = zx::com::allocBstr(path);
        return S_OK;
    }
};

TEST_F(AxisCtrl, AlternativeHostSuppliesTheRawFile) {
    const std::string product = "SOFTWARE\\Valdor Instruments\\Pathmere Zorvex";
    setRegistryText(HKEY_LOCAL_MACHINE, product, "Container", "Graphion");
    setRegistryText(HKEY_LOCAL_MACHINE, product, "GraphionProgID", "Test.RawChooser");
    const CLSID clsid = zx::com::guid("{5A1C0F3E-2B7D-4E59-9A61-0C3D8E7F1B24}");
    setRegistryText(HKEY_CLASSES_ROOT, "Test.RawChooser\\CLSID", "", zx::com::formatGuid(clsid));
    HostObject host;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(&host), CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    QWidget* w = show();
    ax().advise(kEvents);
    ax().call("ShowConfigControls", {v(LONG(1))});
    // The host supplies the file: its edit takes no typing.
    EXPECT_FALSE(zx::gui::findControl(w, 19)->isEnabled());

    DialogAnswers answers;
    host.path = dir.path() + "/chosen.raw";
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 36));
    EXPECT_TRUE(answers.asked.empty());  // no file dialog
    EXPECT_EQ(ax().get("DisplayFile")->text(), host.path);
    EXPECT_EQ(itemText(w, 19), host.path);
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 1u);

    // A failing host is reported with its source and description; nothing changes.
    host.fail = true;
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(440, 36));
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].text, "Host - No run chosen");
    EXPECT_EQ(ax().get("DisplayFile")->text(), host.path);
    EXPECT_EQ(eventsOf(kConfigChanged).size(), 1u);
    CoRevokeClassObject(cookie);
}

TEST_F(AxisCtrl, SpectrumTipListsTheLargestPeaksOfTheScanUnderTheMouse) {
    QWidget* w = show();
    const std::string run = dir.path() + "/run.raw";
    writeRun(run);
    ax().put("DisplayFile", v(run));
    ax().call("XExtents", {v(0.5), v(2.0), v(int16_t(1)), v(int16_t(0))});
    w->grab();  // the axis is laid out when it is drawn
    auto* tip = w->findChild<QWidget*>("SpectrumTip");
    ASSERT_TRUE(tip);
    EXPECT_FALSE(tip->isVisible());
    QTest::mousePress(w, Qt::RightButton, {}, QPoint(300, 150));
    EXPECT_TRUE(tip->isVisible());
    EXPECT_FALSE(zx::gui::findControl(tip, 225)->isVisible());
    // Five peaks, largest first; 1000 is a fifth of the largest.
    EXPECT_EQ(itemText(tip, 227).substr(0, 13), "200.00\n99.50\n");
    const std::string masses = itemText(tip, 227);
    EXPECT_EQ(std::count(masses.begin(), masses.end(), '\n'), 5);
    EXPECT_EQ(itemText(tip, 228).substr(0, 15), "100.00%\n20.00%\n");
    EXPECT_NE(itemText(tip, 230), "0000");
    QTest::mouseRelease(w, Qt::RightButton, {}, QPoint(300, 150));
    EXPECT_FALSE(tip->isVisible());

    // Beyond the run's end there is no spectrum.
    ax().call("XExtents", {v(0.0), v(20.0), v(int16_t(1)), v(int16_t(0))});
    w->grab();
    QTest::mousePress(w, Qt::RightButton, {}, QPoint(560, 150));
    EXPECT_TRUE(zx::gui::findControl(tip, 225)->isVisible());
    EXPECT_EQ(itemText(tip, 227), "");
    QTest::mouseRelease(w, Qt::RightButton, {}, QPoint(560, 150));
}

TEST_F(AxisCtrl, PreviewBarsShowTheirTimesAndReportADoubleClick) {
    QWidget* w = show();
    ax().advise(kEvents);
    ax().put("PreviewBarHeight", v(int16_t(10)));
    ax().put("ShowPreviewBars", v(LONG(1)));
    ax().call("AddPreviewBar", {v("Full"), v(6.0), v(9.0), v(int16_t(1))});
    const ColourSpot bar = findColour(w->grab().toImage(), rgb(255, 221, 87));
    ASSERT_GT(bar.count, 0);
    const QPoint centre((bar.minX + bar.maxX) / 2, (bar.minY + bar.maxY) / 2);
    QTest::mouseMove(w, centre);
    EXPECT_EQ(w->toolTip().toStdString(), "Name: Full\r\nStart Time: 6.00\r\nEnd Time: 9.00");
    QTest::mouseMove(w, QPoint(centre.x(), 60));
    EXPECT_TRUE(w->toolTip().isEmpty());
    // Nothing is dragged in the preview view; a double click selects.
    QTest::mouseDClick(w, Qt::LeftButton, {}, centre);
    const auto selected = eventsOf(2);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(zx::com::bstrToUtf8(selected[0].args.at(0).bstrVal), "Full");
    EXPECT_TRUE(scanEventChanges().empty());
}

}  // namespace
