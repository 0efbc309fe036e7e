/*
 * Drives the scripting control and the editor window directly, with no browser page loaded: the
 * window is constructed but not created. Control and window are built on one CMethodpadApp, and
 * its m_methodXml is where a method set through the control or made by NewMethod() shows up. Each
 * test makes its TempRoot first, then the application, then the objects that refer to it.
 */
#include <gtest/gtest.h>

#include "methodpad/ui/CorekitCtrl.h"
#include "methodpad/ui/WebWnd.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/testkit/testkit.h"

TEST(CorekitCtrl, ChangedMethodMarksTheEditorModifiedUnlessOpening) {
    zx::test::TempRoot root;
    CMethodpadApp app;
    CWebWnd wnd(app);
    CCorekitCtrl ctrl(app);

    ctrl.OnOpenFile(true);  // the page loads a host-opened method
    ctrl.SetMethodAsXML("<INSTRUMENT_METHOD/>");
    EXPECT_FALSE(wnd.IsModified());
    ctrl.OnOpenFile(false);
    // Same text as the call made while opening, so with the opening flag now off only the
    // comparison of texts can keep the editor unmodified.
    ctrl.SetMethodAsXML("<INSTRUMENT_METHOD/>");  // unchanged
    EXPECT_FALSE(wnd.IsModified());
    ctrl.SetMethodAsXML("<INSTRUMENT_METHOD><A/></INSTRUMENT_METHOD>");
    EXPECT_TRUE(wnd.IsModified());
    EXPECT_EQ(app.m_methodXml, "<INSTRUMENT_METHOD><A/></INSTRUMENT_METHOD>");

    const short id = ctrl.GetInstrumentId();
    // The style sheet is checked for ids 0 and 1 only; with another id the test expects nothing of
    // it.
    if (id == 0 || id == 1) {
        EXPECT_NE(ctrl.GetMethodStyle().find("<xsl:stylesheet"), std::string::npos);
    }
}

// The exported file is UTF-8, as its declaration says: an independent
// reader gets the degree sign back.
TEST(CorekitCtrl, ExportMethodWritesUtf8) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/export";
    // Only the save prompt is answered, with a path that has no extension; the file is later read
    // at that path plus ".xml", so the export must append it.
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind == zx::gui::Prompt::Kind::FileSave) return zx::gui::Answer::with(zx::gui::IDOK, path);
        return std::nullopt;
    });
    CMethodpadApp app;
    CCorekitCtrl ctrl(app);
    // The literal is split because C is a hex digit: unsplit, the escape would read on as \xB0C.
    EXPECT_TRUE(ctrl.ExportMethod("<M><UNIT>\xC2\xB0" "C</UNIT></M>", dir.path()));
    // The hook captures path by reference, so it is removed before path goes out of scope.
    zx::gui::setAnswerHook({});
    std::string out;
    EXPECT_EQ(zx::test::runCommand("xmllint --xpath 'string(/M/UNIT)' '" + path + ".xml'", &out), 0) << out;
    EXPECT_EQ(out, "\xC2\xB0" "C\n");
}

#include <filesystem>
#include <fstream>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"

TEST(CorekitCtrl, TemplatesInNameOrderGiveTheDefaultMethod) {
    zx::test::TempRoot root;
    std::string key;
    CMSStrings::GetRegistryKey(key);
    CRegistryKey settings(HKEY_LOCAL_MACHINE, key + "\\Settings");
    ASSERT_EQ(settings.Write("InstallPath", zx::installDir()), 0);

    CMethodpadApp app;
    CWebWnd wnd(app);
    app.m_methodXml = "<OLD/>";
    // Starting from <OLD/> shows that the previous text is cleared, not left standing.
    wnd.NewMethod();  // no templates: no default method
    EXPECT_TRUE(app.m_methodXml.empty());

    const std::string dir = zx::mapPath(CCorekitCtrl::GetTemplateDir());
    std::filesystem::create_directories(dir);
    struct File {
        const char* name;
        const char* text;
    } files[] = {{"b.xml", "<B/>"}, {"SIM.xml", "<S/>"}, {"a.xml", "<A/>"}, {"notes.txt", "x"}};
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // they are counted.
    for (const File& f : files) std::ofstream(dir + "/" + f.name) << f.text;

    // notes.txt is left out, and the order is SIM, a, b.
    EXPECT_EQ(CCorekitCtrl::GetTemplateCount(), 3);
    EXPECT_EQ(CCorekitCtrl::GetTemplateName(0), "SIM");  // capitals sort first
    EXPECT_EQ(CCorekitCtrl::GetTemplateName(2), "b");
    EXPECT_EQ(CCorekitCtrl::GetTemplateName(3), "");
    wnd.NewMethod();
    EXPECT_EQ(app.m_methodXml, "<S/>");
    EXPECT_FALSE(wnd.IsModified());
}

#include "instlink/MSIOControlBlock.h"

TEST(CorekitCtrl, ParameterLookupsAndElementTemplates) {
    zx::test::TempRoot root;
    CMethodpadApp app;
    CCorekitCtrl ctrl(app);
    ASSERT_GT(ctrl.GetRows(), 0);
    EXPECT_EQ(ctrl.GetTypeFromID(-12), 6);
    EXPECT_EQ(ctrl.GetTypeFromID(-15), 7);
    // A member without a row answers the neutral values.
    EXPECT_EQ(ctrl.GetTypeFromID(100000), -1);
    EXPECT_EQ(ctrl.GetNameFromID(100000), "");
    EXPECT_EQ(ctrl.GetIntMaxFromID(100000), 9999);
    EXPECT_DOUBLE_EQ(ctrl.GetRealMaxFromID(100000), 9999.9);
    EXPECT_FALSE(ctrl.GetStateFromLabel(100000, "On"));

    const std::string e6 = CMSIOControlBlock::GetXMLElement(6);
    struct Case {
        const char* cmd;
        std::string expected;
    } cases[] = {
        {"-10,-11,", "<NAME>%s</NAME><MASS_RANGE><SE_LO_MASS>%s</SE_LO_MASS><SE_HI_MASS>%s</SE_HI_MASS></MASS_RANGE>"},
        {"0,-1", ""},
        {",,6,", "<" + e6 + ">%s</" + e6 + ">"},
        {"-13,0,6", "<DMCENTREMASS>%s</DMCENTREMASS><" + e6 + ">%s</" + e6 + ">"},
    };
    // Traced for "-13,0,6": -13 gives the centre mass element, 0 adds nothing, 6 gives its own
    // element. Empty items, as in ",,6,", are skipped.
    for (const Case& c : cases) EXPECT_EQ(CCorekitCtrl::GetXMLTemplate(c.cmd), c.expected) << c.cmd;

    // A member that has a row carries its title and a value cell.
    EXPECT_NE(ctrl.GetNameFromID(6), "");
    EXPECT_GE(ctrl.GetTypeFromID(6), 1);
}
