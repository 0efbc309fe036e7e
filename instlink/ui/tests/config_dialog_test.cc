/*
 * Drives the real configuration dialog with simulated keys and clicks and checks what ends up in
 * the settings. Each test makes a TempRoot before touching settings or registry, then passes
 * runDialog a function that acts on the open dialog and must finish by closing it. Prompts are
 * caught by an answer hook that records them and replies at once, so no message box or help viewer
 * has to be dealt with by hand. The last test also calls the tooltip lookup directly, without
 * showing a dialog.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "corekit/MSStrings.h"
#include "instlink/ui/MSConfigDlg.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/gui/guitest.h"
#include "platform/gui/prompts.h"
#include "platform/testkit/testkit.h"

using namespace zx::gui;

namespace {

// Runs the configuration dialog; drive gets the open dialog.
int runDialog(const std::function<void(CMSConfigDlg&)>& drive) {
    // InvokeConfigDlg blocks until the dialog closes, so the action is queued beforehand and fires
    // once the modal event loop runs. If drive leaves the dialog open, the call does not return.
    QTimer::singleShot(0, [drive] {
        auto* dlg = dynamic_cast<CMSConfigDlg*>(QApplication::activeModalWidget());
        // A fatal assertion returns from the enclosing function, which must be void; here it
        // leaves only the lambda.
        ASSERT_NE(dlg, nullptr);
        drive(*dlg);
    });
    return CMSConfigDlg::InvokeConfigDlg(nullptr);
}

// These helpers cast without checking, so the id passed must belong to a control of the matching
// type.
QLineEdit* edit(CMSConfigDlg& d, int id) { return static_cast<QLineEdit*>(d.GetDlgItem(id)); }
QComboBox* combo(CMSConfigDlg& d) { return static_cast<QComboBox*>(d.GetDlgItem(CMSConfigDlg::IDC_USER_LABEL)); }
void click(CMSConfigDlg& d, int id) { QTest::mouseClick(static_cast<QPushButton*>(d.GetDlgItem(id)), Qt::LeftButton); }

}  // namespace

// Covers the full round trip: stored texts appear in the controls, and the edited ones are stored
// after OK.
TEST(ConfigDialog, StoresTheTypedSerialNumberLabelAndValue) {
    zx::test::TempRoot root;
    CMSStrings::SetSerialNumber("OLD-1");
    CMSStrings::SetUserFieldName("");
    const int r = runDialog([](CMSConfigDlg& d) {
        EXPECT_EQ(d.windowTitle().toStdString(), "Zorvexion Configuration");
        QLineEdit* serial = edit(d, CMSConfigDlg::IDC_SERIAL_NUMBER);
        QLineEdit* value = edit(d, CMSConfigDlg::IDC_USER_VALUE);
        EXPECT_EQ(serial->text().toStdString(), "OLD-1");
        // The empty stored label is shown as the placeholder, which also keeps the value field
        // disabled.
        EXPECT_EQ(combo(d)->currentText().toStdString(), "<User Label>");
        EXPECT_FALSE(value->isEnabled());
        // Selecting everything first makes the typed text replace "OLD-1" instead of being added
        // to it.
        serial->selectAll();
        QTest::keyClicks(serial, "ZX-2026-0042");
        // Choosing a list item enables the value.
        QTest::keyClick(combo(d), Qt::Key_Down);
        EXPECT_TRUE(value->isEnabled());
        // Setting the edit text does not move the list index, which is still 0 from filling the
        // box. Down therefore goes to index 1, the second item, and not to "Location Code".
        EXPECT_EQ(combo(d)->currentText().toStdString(), "Company Asset ID");
        QTest::keyClicks(value, "A-17");
        click(d, IDOK);
    });
    EXPECT_EQ(r, IDOK);
    EXPECT_EQ(CMSStrings::GetSerialNumber(), "ZX-2026-0042");
    EXPECT_EQ(CMSStrings::GetUserFieldName(), "Company Asset ID");
    EXPECT_EQ(CMSStrings::GetUserFieldValue(), "A-17");
}

TEST(ConfigDialog, TheLabelPlaceholderIsStoredEmpty) {
    zx::test::TempRoot root;
    CMSStrings::SetUserFieldName("Batch");
    CMSStrings::SetUserFieldValue("B-1");
    const int r = runDialog([](CMSConfigDlg& d) {
        QLineEdit* value = edit(d, CMSConfigDlg::IDC_USER_VALUE);
        // The stored label "Batch" is not in the list, yet it counts as a real label and enables
        // the value.
        EXPECT_TRUE(value->isEnabled());
        QLineEdit* labelEdit = combo(d)->lineEdit();
        labelEdit->selectAll();
        QTest::keyClick(labelEdit, Qt::Key_Delete);
        EXPECT_FALSE(value->isEnabled());  // an empty label disables the value
        // While this is being typed, partial texts such as "<User" enable the value again; only
        // the complete placeholder disables it, which is the state checked next.
        QTest::keyClicks(labelEdit, "<User Label>");
        EXPECT_FALSE(value->isEnabled());
        click(d, IDOK);
    });
    EXPECT_EQ(r, IDOK);
    // The placeholder typed by hand is treated like the one the dialog puts in, so the earlier
    // "Batch" is replaced by an empty name.
    EXPECT_EQ(CMSStrings::GetUserFieldName(), "");
}

TEST(ConfigDialog, TooLongTextsAreRefusedAndCancelStoresNothing) {
    zx::test::TempRoot root;
    CMSStrings::SetSerialNumber("KEEP");
    std::vector<std::string> messages;
    // The hook holds a reference to the local vector, so it is removed again before the test ends.
    // Returning an Answer settles the prompt without user input.
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        messages.push_back(p.text);
        return Answer{};
    });
    const int r = runDialog([](CMSConfigDlg& d) {
        QLineEdit* serial = edit(d, CMSConfigDlg::IDC_SERIAL_NUMBER);
        serial->selectAll();
        // One character over kMaxChars, the smallest length that is refused.
        QTest::keyClicks(serial, "123456789012345678901");  // 21 characters
        click(d, IDOK);
        // The refused OK must leave the dialog open, and the Cancel that follows is what ends the
        // modal run.
        EXPECT_TRUE(d.isVisible());
        click(d, IDCANCEL);
    });
    setAnswerHook({});
    EXPECT_EQ(r, IDCANCEL);
    // Exactly one message shows that Cancel does not run the length check again, although the long
    // text is still in the field.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Please enter no more than 20 characters.");
    EXPECT_EQ(CMSStrings::GetSerialNumber(), "KEEP");
}

TEST(ConfigDialog, ToolTipsAndHelp) {
    zx::test::TempRoot root;
    std::vector<Prompt> asked;
    setAnswerHook([&](const Prompt& p) -> std::optional<Answer> {
        asked.push_back(p);
        return Answer{};
    });
    // The fresh root has no device key, so GetHelpFileName fails and no help prompt may reach the
    // hook.
    runDialog([](CMSConfigDlg& d) {
        click(d, CMSConfigDlg::IDC_HELP_BUTTON);  // no help file entry: nothing happens
        click(d, IDCANCEL);
    });
    EXPECT_TRUE(asked.empty());
    // The viewer gets the help file as a path of this machine: a name the
    // host wrote its way (backslashes, another case) names the installed file.
    const std::string programs = zx::installDir() + "/system/programs";
    std::filesystem::create_directories(programs);
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the dialog looks for it.
    std::ofstream(programs + "/zorvex.chm") << "help";
    std::string hostName = zx::installDir() + "/System/Programs/Zorvex.CHM";
    std::replace(hostName.begin(), hostName.end(), '/', '\\');
    // The first name is already a path of this machine and must come through unchanged; the second
    // must be mapped to the file created above.
    const struct {
        std::string name, opened;
    } cases[] = {{"/opt/help/zorvex.chm", "/opt/help/zorvex.chm"}, {hostName, programs + "/zorvex.chm"}};
    std::vector<std::string> opened;
    for (const auto& c : cases) {
        HKEY key = nullptr;
        // The second round writes over the value left by the first, so each run sees just its own
        // name.
        EXPECT_EQ(zx::reg::createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Vantoram\\Devices\\Pathmere Zorvex", &key),
                  ERROR_SUCCESS);
        zx::reg::setString(key, "HlpFName", c.name);
        zx::reg::closeKey(key);
        asked.clear();
        runDialog([](CMSConfigDlg& d) {
            click(d, CMSConfigDlg::IDC_HELP_BUTTON);
            click(d, IDCANCEL);
        });
        for (const Prompt& p : asked) {
            EXPECT_EQ(p.kind, Prompt::Kind::Help);
            // This is kHelpContext, passed on by OnCommand.
            EXPECT_EQ(p.type, 300u);
            opened.push_back(p.path);
        }
    }
    setAnswerHook({});
    // Comparing the whole list also checks the count: a missing or repeated help request in either
    // round would change its length.
    EXPECT_EQ(opened, (std::vector<std::string>{cases[0].opened, cases[1].opened}));

    // The using declaration makes the tooltip lookup callable from the test. Initialise names the
    // module whose registered strings are searched.
    struct Tips : CMSConfigDlg {
        using CMSConfigDlg::OnToolTipNeedText;
    } tips;
    tips.Initialise("instlink_ui", nullptr);
    for (auto [id, want] : {std::pair{3010, "Instrument serial number"}, std::pair{3012, "User defined label"},
                            std::pair{3013, "User defined value"}}) {
        std::string text;
        EXPECT_TRUE(tips.OnToolTipNeedText(id, text));
        EXPECT_EQ(text, want);
    }
}
