#include <QApplication>
#include <QTcpServer>
#include <QTest>
#include <QWebEngineView>
#include <QImage>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "methodpad/audit/AuditTrail.h"
#include "methodpad/ui/Interface.h"
#include "methodpad/ui/PageBridge.h"
#include "methodpad/ui/PageScheme.h"
#include "methodpad/ui/WebWnd.h"
#include "methodpad/ui/tests/PageHost.h"
#include "platform/base/registry.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/storage/storage.h"
#include "widgetry/ui/ListDisplay.h"

using pagetest::eval;
using pagetest::waitUntil;

namespace {

const char* kSimTemplate =
    "<INSTRUMENT_METHOD><HEADER><ANALYSIS_TIME>5</ANALYSIS_TIME></HEADER><CONFIGURATION/>"
    "<SETTINGS><SYSTEM_SETTINGS/></SETTINGS><DATA><SYSTEM_VALUES/><FULL_SCANS/><SIM_SCANS><SINGLE_SCAN><SIM_SCAN>"
    "<NAME>Sim1</NAME><DMCENTREMASS>100</DMCENTREMASS><DMCENTRESPAN>1</DMCENTRESPAN><TIME_RANGE><SE_LO_TIME>0</SE_LO_TIME>"
    "<SE_HI_TIME>5</SE_HI_TIME></TIME_RANGE><SCANTIME>0.1</SCANTIME></SIM_SCAN></SINGLE_SCAN></SIM_SCANS>"
    "<SOLVENT_DELAYS/><CONTACT_1S/><CONTACT_2S/></DATA></INSTRUMENT_METHOD>";

// The editor window made as the host makes it, its pages loaded.
struct Editor {
    CMethodpadApp& app = CMethodpadApp::Instance();
    QWidget parent;
    CWebWnd wnd{app, &parent};
    Editor() {
        app.m_methodXml.clear();
        app.m_previewMode = false;
        parent.resize(900, 800);
        wnd.resize(900, 800);
        EXPECT_TRUE(wnd.Create());
        parent.show();
        EXPECT_TRUE(waitUntil([&] { return wnd.IsEditorReady() && wnd.IsPreviewReady(); }));
        // The page has listed its templates and made its controls.
        EXPECT_TRUE(waitUntil([&] { return eval(wnd.EditorPage(), "pageQueue.then(function () { return true; })").toBool(); }));
    }
    methodpad::CEditorPage* page() const { return wnd.EditorPage(); }
};

}  // namespace

// Pages come only from the module; navigations to a file or to the network
// are refused and a page's requests never leave the engine.
TEST(EditorPage, NothingOutsideTheModuleSchemeIsLoaded) {
    pagetest::Machine machine;
    zx::test::TempDir dir;
    std::ofstream(dir.path() + "/outside.html") << "<html><title>outside</title></html>";
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const QString net = QString("http://127.0.0.1:%1/x.htm").arg(server.serverPort());

    Editor e;
    const QUrl home = e.page()->url();
    ASSERT_TRUE(methodpad::isPageUrl(home));
    const QString targets[] = {QUrl::fromLocalFile(QString::fromStdString(dir.path() + "/outside.html")).toString(), net};
    for (const QString& target : targets) {
        const int before = e.page()->RefusedNavigations();
        e.page()->load(QUrl(target));
        EXPECT_TRUE(waitUntil([&] { return e.page()->RefusedNavigations() > before; })) << target.toStdString();
        EXPECT_EQ(e.page()->url(), home);
        // From the page's own script the engine refuses it before asking.
        eval(e.page(), "(function () { location.href = '" + target + "'; return 1; })()");
        waitUntil([] { return false; }, 300);
        EXPECT_EQ(e.page()->url(), home);
        EXPECT_TRUE(eval(e.page(), "typeof OnLoad === 'function'").toBool());
    }
    // A request from the page's script, and an image, are blocked as well.
    eval(e.page(), "fetch('" + net + "').then(function () { return 'loaded'; }, function () { return 'refused'; })");
    EXPECT_EQ(eval(e.page(), "fetch('" + net + "').then(function () { return 'loaded'; }, function () { return 'refused'; })")
                  .toString(),
              "refused");
    eval(e.page(), "(function () { var i = new Image(); i.src = '" + net + "'; document.body.appendChild(i); return 1; })()");
    waitUntil([] { return false; }, 300);
    EXPECT_FALSE(server.hasPendingConnections());
}

// Clicks a data row of a hosted list editor's grid, as the user does.
bool clickRow(QWidget* control, int row, Qt::KeyboardModifiers mods = {}) {
    auto* grid = dynamic_cast<CListDisplay*>(control->findChild<QWidget*>(CListDisplay::kClassName));
    zx::gui::Rect r;
    if (!grid || !grid->GetRowRect(row, r) || r.isEmpty()) return false;
    QTest::mouseClick(grid, Qt::LeftButton, mods, QPoint(r.left + 20, (r.top + r.bottom) / 2));
    return true;
}

// The texts of an audit array, entry by entry.
std::vector<std::string> auditTexts(SAFEARRAY* a) {
    std::vector<std::string> out;
    if (!a) return out;
    for (LONG e = 0; e < LONG(a->rgsabound[1].cElements); ++e)
        for (LONG c = 0; c < LONG(a->rgsabound[0].cElements); ++c) {
            const LONG at[] = {c, e};
            BSTR text = nullptr;
            SafeArrayGetElement(a, at, &text);
            out.push_back(zx::com::bstrToUtf8(text));
            SysFreeString(text);
        }
    return out;
}

// The host's way: created by ProgID, a method loaded from a compound file,
// the SIM template chosen, a SIM scan added and the two grouped, the
// document handed back, audited and saved.
TEST(EditorPage, HostOpensChoosesTheSimTemplateGroupsSavesAndAudits) {
    pagetest::Machine machine;
    machine.addTemplate("Full Scan", kSimTemplate);
    machine.addTemplate("SIM", kSimTemplate);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    IComponentInterface2* host = nullptr;
    ASSERT_EQ(zx::com::createInstance("Velorin.EditorInterface", nullptr, CLSCTX_INPROC_SERVER, IComponentInterface2::iid,
                                      reinterpret_cast<void**>(&host)),
              S_OK);
    QWidget parent;
    parent.resize(900, 800);
    auto* wnd = static_cast<CWebWnd*>(host->CreateEditor(&parent));
    ASSERT_TRUE(wnd);
    parent.show();
    wnd->resize(900, 800);

    // The host's method file.
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/m.met";
    std::string storageName;
    CMSStrings::GetStorageName(storageName);
    {
        CMethodpadApp::Instance().m_methodXml = kSimTemplate;
        zx::IStorage *root = nullptr, *sub = nullptr;
        ASSERT_EQ(zx::StgCreateDocfile(file, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &root), S_OK);
        ASSERT_EQ(root->CreateStorage(storageName, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &sub), S_OK);
        ASSERT_TRUE(wnd->WriteMethod(sub));
        sub->Release();
        root->Release();
    }
    zx::IStorage *root = nullptr, *sub = nullptr;
    ASSERT_EQ(zx::StgOpenStorage(file, zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &root), S_OK);
    ASSERT_EQ(root->OpenStorage(storageName, zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &sub), S_OK);
    CMethodpadApp::Instance().m_methodXml.clear();
    EXPECT_EQ(host->LoadMethod(sub), S_OK);
    EXPECT_EQ(host->IsModified(), 0);

    // The page opens the host's method once it is ready.
    QWebEnginePage* page = wnd->EditorPage();
    ASSERT_TRUE(waitUntil([&] { return wnd->IsEditorReady(); }));
    ASSERT_TRUE(waitUntil([&] { return eval(page, "pageQueue.then(function () { return g_nPage; })").toInt() == 2; }));
    EXPECT_EQ(host->IsModified(), 0);  // opening a host's method is no change

    auto click = [&](const char* id) {
        eval(page, QString("(function () { document.getElementById('%1').click(); return pageQueue.then(function () { return 1; }); })()").arg(id));
        eval(page, "pageQueue.then(function () { return 1; })");
    };
    // The SIM template, chosen from the home page's list.
    EXPECT_EQ(eval(page, "document.getElementById('idTemplate1').textContent").toString(), "SIM");
    click("idTemplate1");
    const std::string baseline = CMethodpadApp::Instance().m_methodXml;
    click("menuAddSim");
    // The new scan is highlighted alone; the user Ctrl-clicks the first
    // one too, and the grid's event lets the page offer the group.
    QWidget* sims = wnd->Controls()->ControlWindow("SimScanEventCtrl");
    ASSERT_TRUE(sims);
    ASSERT_TRUE(waitUntil([&] { return sims->isVisible(); }));
    ASSERT_EQ(eval(page, "pageQueue.then(function () { return SimScanEventCtrl.get('NumRows'); })").toInt(), 3);
    ASSERT_TRUE(clickRow(sims, 1, Qt::ControlModifier));
    EXPECT_TRUE(waitUntil([&] { return eval(page, "pageQueue.then(function () { return g_nRowsHighlighted_Sim; })").toInt() == 2; }));
    EXPECT_TRUE(eval(page, "IsEnabled('menuCreateGroup')").toBool());
    click("menuCreateGroup");

    IUnknown* unk = host;
    ICFR21Part11_E* audit = nullptr;
    ASSERT_EQ(unk->QueryInterface(ICFR21Part11_E::iid, reinterpret_cast<void**>(&audit)), S_OK);
    SAFEARRAY* entries = reinterpret_cast<SAFEARRAY*>(0x1);  // whatever the caller left there
    EXPECT_EQ(audit->GetAuditTrail(&entries, 0), S_OK);       // brings the document up to date first
    const std::string xml = CMethodpadApp::Instance().m_methodXml;
    EXPECT_EQ(host->IsModified(), 1);
    {
        const std::string path = dir.path() + "/m.xml";
        std::ofstream(path) << xml;
        auto xpath = [&](const std::string& expr) {
            std::string out;
            zx::test::runCommand("xmllint --xpath '" + expr + "' '" + path + "'", &out);
            return out;
        };
        EXPECT_EQ(xpath("count(/INSTRUMENT_METHOD/DATA/SIM_SCANS/GROUP)"), "1\n") << xml;
        EXPECT_EQ(xpath("string(//SIM_SCANS/GROUP/GROUP_MEMBERS)"), "2\n");
        // The added scan has no name until the user gives it one.
        EXPECT_EQ(xpath("string(//SIM_SCANS/GROUP/SIM_SCAN[1]/NAME)"), "Sim1\n");
        EXPECT_EQ(xpath("count(//SIM_SCANS/GROUP/SIM_SCAN[2]/NAME)"), "1\n");
        EXPECT_EQ(xpath("string(//SIM_SCANS/GROUP/SIM_SCAN[2]/NAME)"), "\n");
        EXPECT_EQ(xpath("number(//SIM_SCANS/GROUP/SIM_SCAN[2]/DMCENTREMASS)"), "100\n");
        EXPECT_EQ(xpath("count(//SIM_SCANS/SINGLE_SCAN)"), "0\n");
    }

    // The entries are those the audit model gives for a new method from
    // "SIM" changed this way.
    CAuditTrail model;
    model.NewMethod(u"SIM", QString::fromStdString(baseline).toStdU16String());
    SAFEARRAY* expected = nullptr;
    EXPECT_EQ(model.Compare(QString::fromStdString(xml).toStdU16String(), &expected), 1);
    ASSERT_TRUE(entries && entries != reinterpret_cast<SAFEARRAY*>(0x1) && expected);
    EXPECT_EQ(auditTexts(entries), auditTexts(expected));
    EXPECT_GT(auditTexts(entries).size(), 6u);  // the new method and the changes
    SafeArrayDestroy(entries);
    SafeArrayDestroy(expected);
    // With nothing recorded after a rebase, no array is handed out and the
    // out-pointer is null, not what the caller left in it.
    EXPECT_EQ(audit->ResetAuditBaseline(), S_OK);
    entries = reinterpret_cast<SAFEARRAY*>(0x1);
    audit->GetAuditTrail(&entries, 1);
    EXPECT_EQ(entries, nullptr);
    audit->Release();

    // Saving writes both streams, as an independent reader lists them.
    EXPECT_EQ(host->SaveMethod(sub), S_OK);
    EXPECT_EQ(host->IsModified(), 0);
    sub->Release();
    root->Release();
    std::string out;
    zx::test::runCommand("/usr/bin/python3 -c \"import olefile,sys; f=olefile.OleFileIO(sys.argv[1]); "
                         "print(sorted(e[1] for e in f.listdir() if e[0]==sys.argv[2]))\" '" + file + "' '" + storageName + "'",
                         &out);
    EXPECT_EQ(out, "['Data', 'Text']\n");
    host->Release();
}

// Without a list editor the page goes on: the scans stay as the template
// has them. The machine's control module lacks the list editor's class.
TEST(EditorPage, WithoutTheListEditorTheScansStayAsLoaded) {
    pagetest::Machine machine;
    ASSERT_EQ(zx::reg::deleteTree(HKEY_CLASSES_ROOT, "CLSID\\{2C7AA81F-EE0D-40C1-980C-0E716C7684D8}"), ERROR_SUCCESS);
    machine.addTemplate("SIM", kSimTemplate);
    Editor e;
    eval(e.page(), "(function () { document.getElementById('idTemplate0').click(); return pageQueue.then(function () { return 1; }); })()");
    EXPECT_EQ(e.wnd.Controls()->ControlWindow("SimScanEventCtrl"), nullptr);
    ASSERT_TRUE(e.wnd.ExecScript("ForceXMLUpdate()", "JScript"));
    const std::string xml = e.app.m_methodXml;
    EXPECT_NE(xml.find("<SIM_SCANS><SINGLE_SCAN><SIM_SCAN><NAME>Sim1</NAME>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<FULL_SCANS> </FULL_SCANS>"), std::string::npos) << xml;
    EXPECT_TRUE(e.wnd.Controls()->ControlWindow("AxisCtrl"));
}

// The controls are native windows over their placeholders, and follow the
// page's layout when the window is resized.
TEST(EditorPage, ControlsSitOverTheirPlaceholdersAndFollowAResize) {
    pagetest::Machine machine;
    machine.addTemplate("SIM", kSimTemplate);
    Editor e;
    eval(e.page(), "(function () { document.getElementById('idTemplate0').click(); return pageQueue.then(function () { return 1; }); })()");
    eval(e.page(), "pageQueue.then(function () { return 1; })");

    auto placeholder = [&](const char* id) {
        const QVariantList r = eval(e.page(), QString("(function () { var r = document.getElementById('%1').getBoundingClientRect();"
                                                      " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()")
                                                  .arg(id))
                                   .toList();
        return r.size() == 4 ? QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt()) : QRect();
    };
    auto placedOver = [&](const char* id) {
        QWidget* w = e.wnd.Controls()->ControlWindow(id);
        return w && w->isVisible() && w->geometry() == placeholder(id);
    };
    for (const char* id : {"AxisCtrl", "SystemNavBarCtrl", "ScanNavBarCtrl", "SimScanEventCtrl"}) {
        ASSERT_TRUE(e.wnd.Controls()->ControlWindow(id)) << id;
        EXPECT_TRUE(waitUntil([&] { return placedOver(id); }, 10000)) << id;
    }

    // Pixel probes: where the placeholder is, the capture of the editor
    // shows the control's own drawing, and the page beside it.
    for (const char* id : {"SystemNavBarCtrl", "AxisCtrl", "SimScanEventCtrl"}) {
        const QRect r = placeholder(id);
        const QImage shot = e.wnd.grab().toImage();
        const QImage own = e.wnd.Controls()->ControlWindow(id)->grab().toImage();
        int differ = 0;
        for (int y = 0; y < r.height(); y += 3)
            for (int x = 0; x < r.width(); x += 3)
                if (shot.pixel(r.left() + x, r.top() + y) != own.pixel(x, y)) ++differ;
        EXPECT_EQ(differ, 0) << id;
    }
    const QRect bar = placeholder("SystemNavBarCtrl");
    const QImage shot = e.wnd.grab().toImage();
    EXPECT_NE(shot.pixel(bar.center()), shot.pixel(bar.left() - 3, bar.center().y()));
    // The SIM grid's first row, where the capture shows it, carries the
    // loaded scan's text: dark pixels on the grid's light rows.
    {
        QWidget* sims = e.wnd.Controls()->ControlWindow("SimScanEventCtrl");
        auto* grid = dynamic_cast<CListDisplay*>(sims->findChild<QWidget*>(CListDisplay::kClassName));
        ASSERT_TRUE(grid);
        zx::gui::Rect row;
        ASSERT_TRUE(grid->GetRowRect(1, row));
        const QPoint at = grid->mapTo(&e.wnd, QPoint(row.left, row.top));
        int dark = 0;
        for (int y = 0; y < row.height(); ++y)
            for (int x = 0; x < std::min(row.width(), 200); ++x)
                if (qGray(shot.pixel(at.x() + x, at.y() + y)) < 100) ++dark;
        EXPECT_GT(dark, 10);
        EXPECT_EQ(eval(e.page(), "pageQueue.then(function () { return SimScanEventCtrl.call('TextCellValue', 1, 0); })")
                      .toString(),
                  "SIM 1: Sim1");
    }

    const QRect axisBefore = placeholder("AxisCtrl");
    e.parent.resize(1200, 900);
    e.wnd.resize(1200, 900);
    EXPECT_TRUE(waitUntil([&] { return placeholder("AxisCtrl").width() != axisBefore.width(); }, 10000));
    for (const char* id : {"AxisCtrl", "SystemNavBarCtrl", "ScanNavBarCtrl", "SimScanEventCtrl"})
        EXPECT_TRUE(waitUntil([&] { return placedOver(id); }, 10000)) << id;
    EXPECT_GT(e.wnd.Controls()->ControlWindow("AxisCtrl")->width(), axisBefore.width());
}

// The preview renders the method through the instrument's style sheet and
// the titles "print" and "close" swap the views.
TEST(EditorPage, PreviewShowsTheGroupRowAndTitlesSwapTheViews) {
    pagetest::Machine machine;
    Editor e;
    const std::string grouped =
        "<INSTRUMENT_METHOD><CONFIGURATION/><DATA><SYSTEM_VALUES/><FULL_SCANS> </FULL_SCANS><SIM_SCANS><GROUP>"
        "<GROUP_NAME>Pesticides</GROUP_NAME><GROUP_ID>1</GROUP_ID><GROUP_MEMBERS>1</GROUP_MEMBERS><SIM_SCAN><NAME>S1</NAME>"
        "<DMCENTREMASS>100</DMCENTREMASS><DMCENTRESPAN>1</DMCENTRESPAN><TIME_RANGE><SE_LO_TIME>0</SE_LO_TIME>"
        "<SE_HI_TIME>2</SE_HI_TIME></TIME_RANGE><SCANTIME>0.1</SCANTIME></SIM_SCAN></GROUP></SIM_SCANS></DATA></INSTRUMENT_METHOD>";
    e.app.m_methodXml = grouped;
    e.wnd.RefreshPreview();
    QWebEnginePage* preview = e.wnd.PreviewPage();
    const QString groupRow =
        "pageQueue.then(function () { return document.evaluate(\"count(//div[@id='method']//tr[td[@colspan] and "
        "contains(normalize-space(.), 'Pesticides')])\", document, null, XPathResult.NUMBER_TYPE, null).numberValue; })";
    EXPECT_TRUE(waitUntil([&] { return eval(preview, groupRow).toInt() == 1; }, 10000));

    eval(e.page(), "(function () { document.title = 'print'; return 1; })()");
    EXPECT_TRUE(waitUntil([&] { return e.app.m_previewMode; }, 10000));
    EXPECT_TRUE(e.wnd.PreviewView()->isVisible());
    EXPECT_EQ(e.wnd.PreviewView()->size(), e.wnd.size());
    eval(preview, "(function () { ClosePreview(); return 1; })()");
    EXPECT_TRUE(waitUntil([&] { return !e.app.m_previewMode; }, 10000));
    EXPECT_TRUE(e.wnd.EditorView()->isVisible());
    // Any other title changes nothing.
    eval(e.page(), "(function () { document.title = 'printer'; return 1; })()");
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(e.app.m_previewMode);
}

// Per-method values land in the rows of their own elements, whatever their
// order in the document; on/off values with texts keep their state both
// ways (16 "On"/"Off", 101 "Enabled"/"Disabled").
TEST(EditorPage, PerMethodValuesGoToTheRowsOfTheirElements) {
    pagetest::Machine machine;
    std::string sim = kSimTemplate;
    std::string settings, values;
    for (int id : {6, 20, 16, 101}) settings += "<SYSTEM_SETTING><ROW_ID>" + std::to_string(id) + "</ROW_ID></SYSTEM_SETTING>";
    const std::string e6 = CMSIOControlBlock::GetXMLElement(6), e20 = CMSIOControlBlock::GetXMLElement(20),
                      e16 = CMSIOControlBlock::GetXMLElement(16), e101 = CMSIOControlBlock::GetXMLElement(101);
    sim.replace(sim.find("<SETTINGS><SYSTEM_SETTINGS/>"), 28, "<SETTINGS><SYSTEM_SETTINGS>" + settings + "</SYSTEM_SETTINGS>");
    sim.replace(sim.find("<SYSTEM_VALUES/>"), 16,
                "<SYSTEM_VALUES><" + e101 + ">Disabled</" + e101 + "><" + e20 + ">7</" + e20 + "><" + e6 + ">X6</" + e6 +
                    "><" + e16 + ">On</" + e16 + "></SYSTEM_VALUES>");
    machine.addTemplate("SIM", sim);
    Editor e;
    auto click = [&](const char* id) {
        eval(e.page(), QString("(function () { document.getElementById('%1').click(); return pageQueue.then(function () { return 1; }); })()").arg(id));
        eval(e.page(), "pageQueue.then(function () { return 1; })");
    };
    click("idTemplate0");
    ASSERT_TRUE(e.wnd.Controls()->ControlWindow("SimScanEventCtrl"));
    ASSERT_TRUE(e.wnd.ExecScript("ForceXMLUpdate()", "JScript"));

    zx::test::TempDir dir;
    const std::string path = dir.path() + "/m.xml";
    std::ofstream(path) << e.app.m_methodXml;
    auto xpath = [&](const std::string& expr) {
        std::string out;
        zx::test::runCommand("xmllint --xpath '" + expr + "' '" + path + "'", &out);
        return out;
    };
    EXPECT_EQ(xpath("string(//SYSTEM_SETTINGS/SYSTEM_SETTING[1]/ROW_ID)"), "6\n") << e.app.m_methodXml;
    EXPECT_EQ(xpath("string(//SYSTEM_VALUES/" + e6 + ")"), "X6\n");
    EXPECT_EQ(xpath("string(//SYSTEM_VALUES/" + e20 + ")"), "7.00\n");  // a real cell's text, two decimals
    EXPECT_EQ(xpath("string(//SYSTEM_VALUES/" + e16 + ")"), "On\n");
    EXPECT_EQ(xpath("string(//SYSTEM_VALUES/" + e101 + ")"), "Disabled\n");
    EXPECT_EQ(xpath("string(//HEADER/ANALYSIS_TIME)"), "5\n");
}

// Dragging the active bar on the timeline writes the range into the scan's
// row and rebuilds the document, so the change is offered for saving.
TEST(EditorPage, TimelineDragRebuildsTheDocument) {
    pagetest::Machine machine;
    machine.addTemplate("SIM", kSimTemplate);
    Editor e;
    eval(e.page(), "(function () { document.getElementById('idTemplate0').click(); return pageQueue.then(function () { return 1; }); })()");
    // The user clicks the scan's row; the grid tells the page.
    QWidget* sims = e.wnd.Controls()->ControlWindow("SimScanEventCtrl");
    ASSERT_TRUE(sims);
    ASSERT_TRUE(waitUntil([&] { return sims->isVisible(); }));
    ASSERT_TRUE(clickRow(sims, 1));
    EXPECT_TRUE(waitUntil([&] { return eval(e.page(), "pageQueue.then(function () { return g_nCurScanRow; })").toInt() == 1; }));
    ASSERT_TRUE(e.wnd.ExecScript("ForceXMLUpdate()", "JScript"));
    e.wnd.WriteMethod(nullptr);
    const std::string before = e.app.m_methodXml;
    // The axis control's ScanEventChanged(start, end), as the host passes it on.
    eval(e.page(), "(function () { dispatchControlEvent('AxisCtrl', 1, [1.5, 4.25]); return pageQueue.then(function () { return 1; }); })()");
    EXPECT_NE(e.app.m_methodXml, before);
    EXPECT_NE(e.app.m_methodXml.find("<SE_LO_TIME>   1.50</SE_LO_TIME><SE_HI_TIME>   4.25</SE_HI_TIME>"), std::string::npos)
        << e.app.m_methodXml;
    EXPECT_TRUE(e.wnd.IsModified());
}

// A method from the host that does not parse is kept as it is: the page is
// not asked to open it, so saving writes it back unchanged instead of an
// empty document rebuilt from it. Errors of the page's script are logged.
TEST(EditorPage, UnparsableHostMethodIsKeptAndScriptErrorsAreLogged) {
    pagetest::Machine machine;
    Editor e;
    const std::string broken = "<INSTRUMENT_METHOD><DATA>";
    e.app.m_methodXml = broken;
    zx::test::TempDir dir;
    zx::IStorage* root = nullptr;
    ASSERT_EQ(zx::StgCreateDocfile(dir.path() + "/m.met", zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE, &root),
              S_OK);
    ASSERT_TRUE(e.wnd.WriteMethod(root));
    EXPECT_EQ(e.wnd.LoadMethod(root), S_OK);
    EXPECT_FALSE(e.wnd.IsOpenPending());
    ASSERT_TRUE(waitUntil([&] { return e.wnd.IsEditorReady(); }));
    EXPECT_EQ(eval(e.page(), "pageQueue.then(function () { return g_nPage; })").toInt(), 1);
    EXPECT_EQ(e.wnd.SaveMethod(root), S_OK);
    EXPECT_EQ(e.app.m_methodXml, broken);
    root->Release();

    eval(e.page(), "(function () { setTimeout(function () { noSuchFunction(); }, 0); return 1; })()");
    const std::string log = zx::installDir() + "/XERROR.LOG";
    EXPECT_TRUE(waitUntil([&] { return zx::test::readFile(log).find("noSuchFunction") != std::string::npos; }, 10000));
}

// A second method loaded into an editor that shows one opens on a fresh
// page: the grids show the second method, not the first one's rows.
TEST(EditorPage, SecondLoadedMethodReplacesTheFirst) {
    pagetest::Machine machine;
    Editor e;
    zx::test::TempDir dir;
    auto load = [&](const std::string& xml, const std::string& name) {
        e.app.m_methodXml = xml;
        zx::IStorage* root = nullptr;
        ASSERT_EQ(zx::StgCreateDocfile(dir.path() + "/" + name, zx::STGM_CREATE | zx::STGM_READWRITE | zx::STGM_SHARE_EXCLUSIVE,
                                       &root),
                  S_OK);
        ASSERT_TRUE(e.wnd.WriteMethod(root));
        e.app.m_methodXml.clear();
        ASSERT_EQ(e.wnd.LoadMethod(root), S_OK);
        root->Release();
        ASSERT_TRUE(waitUntil([&] {
            return e.wnd.IsEditorReady() && !e.wnd.IsOpenPending() &&
                   eval(e.page(), "pageQueue.then(function () { return g_nPage; })").toInt() == 2;
        }));
    };
    load(kSimTemplate, "a.met");
    std::string second = kSimTemplate;
    second.replace(second.find("<NAME>Sim1</NAME>"), 17, "<NAME>Other</NAME>");
    load(second, "b.met");
    ASSERT_TRUE(e.wnd.ExecScript("ForceXMLUpdate()", "JScript"));
    EXPECT_NE(e.app.m_methodXml.find("<NAME>Other</NAME>"), std::string::npos) << e.app.m_methodXml;
    EXPECT_EQ(e.app.m_methodXml.find("<NAME>Sim1</NAME>"), std::string::npos) << e.app.m_methodXml;
    EXPECT_FALSE(e.wnd.IsModified());
}

// The scripting control and the control host serve a page only while it
// shows one of the module's own pages.
TEST(EditorPage, BridgeAnswersOnlyTheModulePages) {
    pagetest::Machine machine;
    CMethodpadApp app;
    app.m_methodXml = "<X/>";
    methodpad::CEditorPage page("test");
    QWebEngineView view;
    view.setPage(&page);
    auto* corekit = new CCorekitBridge(app, nullptr, &page);
    auto* controls = new CPageControls(&view, &page);
    EXPECT_EQ(corekit->MethodAsXML(), "");
    corekit->SetMethodAsXML("<Y/>");
    EXPECT_EQ(app.m_methodXml, "<X/>");
    EXPECT_FALSE(controls->createControl("AxisCtrl", "{8325B1BA-C2B9-485A-AD30-9CF9C5FE2B3D}", "", {}));

    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    page.load(methodpad::pageUrl("print.htm"));
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    EXPECT_EQ(corekit->MethodAsXML(), "<X/>");
    EXPECT_TRUE(controls->createControl("AxisCtrl", "{8325B1BA-C2B9-485A-AD30-9CF9C5FE2B3D}", "", {}));
    // A class that cannot be made is answered with false, and the page goes on.
    EXPECT_FALSE(controls->createControl("Other", "{00000000-0000-0000-0000-00000000ABCD}", "", {}));
    EXPECT_FALSE(controls->invoke("Other", "Refresh", 1, {}).isValid());
}

// Help from the page opens the instrument's help file at the page's help id;
// the name the host wrote its way reaches the viewer as the file of this
// machine; without a help file nothing opens.
TEST(EditorPage, ContextHelpOpensTheHelpFileAtThePagesId) {
    pagetest::Machine machine;
    CMethodpadApp app;
    methodpad::CEditorPage page("test");
    QWebEngineView view;
    view.setPage(&page);
    auto* corekit = new CCorekitBridge(app, nullptr, &page);
    std::vector<std::pair<std::string, UINT>> opened;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind != zx::gui::Prompt::Kind::Help) return std::nullopt;
        opened.emplace_back(p.path, p.type);
        return zx::gui::Answer::with(1);
    });
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    page.load(methodpad::pageUrl("print.htm"));
    ASSERT_TRUE(waitUntil([&] { return loaded; }));

    corekit->ContextHelp(105);
    EXPECT_TRUE(opened.empty());
    const std::string help = machine.installHelpFile();
    corekit->ContextHelp(105);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], (std::pair<std::string, UINT>{help, 105}));
    zx::gui::setAnswerHook({});
}

// Script runs nest: the page-change message posted after a load is handled
// inside the wait of whatever script runs then, and a timer may start one
// more. Each wait ends with its own script's answer; none takes or clears
// another's.
TEST(EditorPage, ScriptRunsNestedInsideAnothersWaitEachEndWithTheirOwnAnswer) {
    pagetest::Machine machine;
    Editor e;
    const char* outer = "new Promise(function (done) { setTimeout(done, 300); })";
    ASSERT_EQ(eval(e.page(), "pageQueue.then(function () { return g_nPage; })").toInt(), 1);

    // The page-change message: OpenMethod() runs inside the outer run's wait.
    e.app.m_methodXml = kSimTemplate;
    ASSERT_TRUE(e.wnd.PostMessage(UWM_CHANGEPAGE()));
    EXPECT_TRUE(e.wnd.ExecScript(outer, "JScript"));
    EXPECT_EQ(eval(e.page(), "pageQueue.then(function () { return g_nPage; })").toInt(), 2) << "the method is open";

    // A run a timer starts inside the outer run's wait, queued behind it.
    int nested = -1;
    QTimer::singleShot(50, &e.wnd, [&] { nested = e.wnd.ExecScript("window.__zxNested = 1", "JScript"); });
    EXPECT_TRUE(e.wnd.ExecScript(outer, "JScript"));
    EXPECT_TRUE(waitUntil([&] { return nested != -1; }, 10000));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(eval(e.page(), "window.__zxNested").toInt(), 1);

    // A failing script still fails.
    EXPECT_FALSE(e.wnd.ExecScript("Promise.reject(new Error('refused'))", "JScript"));
}

// The page's calls into the host as it makes them: an instrument's name by
// its id, and a command posted to a top-level window of the host by its
// class. A class without a window gets nothing, and the call ends.
TEST(EditorPage, InstrumentNamesByIdAndCommandsToAHostWindowByClass) {
    pagetest::Machine machine;
    Editor e;
    const struct {
        int id;
        const char* name;
    } names[] = {{0, "Zorvexion"}, {1, ""}, {-1, ""}};
    for (const auto& n : names)
        EXPECT_EQ(eval(e.page(), QString("Corekit.GetInstrumentNameFromId(%1)").arg(n.id)).toString().toStdString(),
                  n.name)
            << n.id;

    zx::gui::Wnd app;
    app.setObjectName("ZorvexTestHost");
    std::vector<std::pair<WPARAM, LPARAM>> commands;
    app.onMessage(zx::gui::WM_COMMAND, [&](WPARAM w, LPARAM l) {
        commands.emplace_back(w, l);
        return LRESULT(0);
    });
    eval(e.page(), "Corekit.SendMessageToApp('NoSuchWindowClass', 1).then(function () { return 1; })");
    eval(e.page(), "Corekit.SendMessageToApp('ZorvexTestHost', 32771).then(function () { return 1; })");
    ASSERT_TRUE(waitUntil([&] { return !commands.empty(); }, 10000));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(commands, (std::vector<std::pair<WPARAM, LPARAM>>{{32771, 0}}));
}

// A grid's rows filtered from the page: with type 1 the positions of the
// members whose value source carries 0x200 go to the page's DeleteRows as
// one quoted list; with another type none do; an empty list asks nothing.
// The pages as shipped define no DeleteRows, and the call changes nothing.
TEST(EditorPage, FilterGridHandsThePageThePositionsOfFlaggedMembers) {
    pagetest::Machine machine;
    int flagged = -1, plain = -1;
    for (int m = 0; m < CBMembers; ++m) {
        const bool has = CMSIOControlBlock::GetSource(m) & 0x200;
        if (has && flagged < 0) flagged = m;
        if (!has && plain < 0) plain = m;
    }
    ASSERT_GE(flagged, 0);
    ASSERT_GE(plain, 0);
    Editor e;
    EXPECT_EQ(eval(e.page(), "Corekit.FilterGrid('1,2', 1).then(function () { return typeof DeleteRows; })").toString(),
              "undefined");
    eval(e.page(), "(function () { window.__dropped = []; window.DeleteRows = function (rows) { __dropped.push(rows); }; return 1; })()");
    const QString list = QString("%1,%2,%1,,%2").arg(plain).arg(flagged);
    const struct {
        QString text;
        int type;
        const char* rows;  // null: no call
    } cases[] = {
        {list, 1, "1,4"},
        {list, 0, ""},
        {"", 1, nullptr},
        {QString::number(plain), 1, ""},
        {QString("%1,x,%1").arg(flagged), 1, "0,2"},
    };
    QStringList expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " type " + std::to_string(c.type));
        eval(e.page(), QString("Corekit.FilterGrid('%1', %2).then(function () { return 1; })").arg(c.text).arg(c.type));
        if (c.rows) expected << c.rows;
        EXPECT_TRUE(waitUntil([&] { return eval(e.page(), "__dropped.length").toInt() >= expected.size(); }, 10000));
    }
    EXPECT_EQ(eval(e.page(), "__dropped").toStringList(), expected);
}

// F1 in the editor page reaches the editor window, which opens the
// instrument's help file (as the file of this machine) at its default topic;
// without a help file nothing opens, and the window takes the help message
// either way.
TEST(EditorPage, F1InTheEditorOpensTheHelpFile) {
    pagetest::Machine machine;
    std::vector<std::pair<std::string, UINT>> opened;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind != zx::gui::Prompt::Kind::Help) return std::nullopt;
        opened.emplace_back(p.path, p.type);
        return zx::gui::Answer::with(1);
    });
    Editor e;
    e.parent.activateWindow();
    e.wnd.EditorView()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() && e.wnd.isAncestorOf(QApplication::focusWidget()); }));
    QWidget* focus = QApplication::focusWidget();
    EXPECT_NE(focus, &e.wnd);  // the key goes to the page first

    QTest::keyClick(focus, Qt::Key_F1);
    waitUntil([] { return false; }, 500);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(e.wnd.SendMessage(CWebWnd::kWmHelp), 1);

    const std::string help = machine.installHelpFile();
    QTest::keyClick(focus, Qt::Key_F1);
    EXPECT_TRUE(waitUntil([&] { return !opened.empty(); }, 10000));
    EXPECT_EQ(opened, (std::vector<std::pair<std::string, UINT>>{{help, 0}}));
    zx::gui::setAnswerHook({});
}

// Last of the program: the quit request stays with the application.
TEST(EditorPage, QuitWhileWaitingForThePageFailsTheScriptAndKeepsTheProcess) {
    pagetest::Machine machine;
    CMethodpadApp& app = CMethodpadApp::Instance();
    QWidget parent;
    CWebWnd wnd(app, &parent);
    ASSERT_TRUE(wnd.Create());
    ASSERT_FALSE(wnd.IsEditorReady());
    QTimer::singleShot(50, [] { QCoreApplication::exit(0); });
    EXPECT_FALSE(wnd.ExecScript("ForceXMLUpdate()", "JScript"));
    // The request is still there: the next loop of the thread ends at once.
    QEventLoop next;
    bool guardFired = false;
    QTimer::singleShot(2000, &next, [&] {
        guardFired = true;
        next.quit();
    });
    next.exec();
    EXPECT_FALSE(guardFired);
    // The application's own loop takes it, so later tests run as before.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

