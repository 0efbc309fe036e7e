// The instrument scan status dialog and the tune options dialog, offscreen:
// layout, feeding, the remembered position, the main window's shortcuts,
// validation, choosers, help, and captures.
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "platform/base/registry.h"
#include "platform/gui/accel.h"
#include "platform/gui/app.h"
#include "shell_fixture.h"
#include "velorin/shell/InstStatusDlg.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;
using namespace zx::gui;
namespace fs = std::filesystem;

namespace {

// Outside a running event loop processEvents leaves deferred deletions pending, so they are sent
// explicitly first. The tests call this after DestroyWindow so that a dialog is gone before the
// next step or the end of the test.
void deleteDeferred() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

constexpr AccelEntry kFrameKeys[] = {{FVIRTKEY | FCONTROL, 'I', ID_INSTRUMENT_STATUS}};

// A grid that keeps the keys that reach it.
struct KeyCounter : QObject {
    int keys = 0;
    // Returning false lets the event go on to the grid, so counting does not change what the key
    // does.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) ++keys;
        return false;
    }
};

}  // namespace

TEST_F(ShellTest, StatusDialogIsModelessHiddenAndShowsTheFollowedScanEvent) {
    CVelorinDoc doc;
    auto* dlg = new CInstStatusDlg;
    ASSERT_TRUE(dlg->Initialise(&doc));
    ASSERT_TRUE(dlg->Create(nullptr));
    EXPECT_TRUE(dlg->IsModeless());
    EXPECT_FALSE(dlg->isVisible()) << "the view's toggle shows it";
    EXPECT_EQ(dlg->windowTitle().toStdString(), "Instrument Scan Status");
    ASSERT_EQ(dlg->GetDlgItem(IDC_INSTSTATUS_LIST), dlg->GetList());
    EXPECT_EQ(dlg->GetBannerHeight(), 52) << "banner 507";

    // Scan event 0 is the followed one and carries number 17. Scan event 1 comes later with 99, so
    // a dialog that showed whatever arrived last would fail the cell check below.
    CMSIOScanEvent se = scanEvent(0, 0, 190, 200, {{195.1, 2e7}});
    se.SetValue(SIScanNumber, 17);
    se.SetValue(SIStartTime, 0.75);
    dlg->OnScanEventData(0, se, CMSIOControlBlock());
    CMSIOScanEvent other = scanEvent(1, 0, 290, 300);
    other.SetValue(SIScanNumber, 99);
    dlg->OnScanEventData(1, other, CMSIOControlBlock());
    EXPECT_EQ(cellValue(dlg->GetList()->GetCell(1, 1)), 17) << "only the followed scan event";

    dlg->resize(420, 440);  // larger than it opens, which is its smallest size
    dlg->show();
    pump();
    // The grid keeps 5 pixels from each edge and from the banner: the top is 52 + 5 = 57, the
    // right 420 - 5 = 415 and the bottom 440 - 5 = 435, which makes it 410 by 378.
    const Rect layout{5, 57, 415, 435};
    const QRect g = dlg->GetList()->geometry();
    EXPECT_EQ(g.left(), layout.left);
    EXPECT_EQ(g.top(), layout.top) << "below the banner";
    EXPECT_EQ(g.width(), layout.width());
    EXPECT_EQ(g.height(), layout.height()) << "the grid follows the dialog's size";
    saveCapture(dlg->grab().toImage(), "instrument_scan_status_dialog");
    dlg->DestroyWindow();
    deleteDeferred();
}

TEST_F(ShellTest, StatusDialogKeepsItsPositionInTheProfile) {
    CVelorinDoc doc;
    auto* dlg = new CInstStatusDlg;
    dlg->Initialise(&doc);
    dlg->Create(nullptr);
    dlg->setGeometry(120, 80, 420, 440);
    dlg->DestroyWindow();
    deleteDeferred();
    EXPECT_EQ(profileInt("InstStatusDlg", "WindowPosLeft", -1), 120);
    // The profile holds edges, not sizes: the bottom is the top plus the height, 80 + 440 = 520.
    EXPECT_EQ(profileInt("InstStatusDlg", "WindowPosBottom", -1), 520);

    // A second dialog object shows that the position comes back from the profile and not from
    // anything the first one held.
    auto* again = new CInstStatusDlg;
    again->Initialise(&doc);
    again->Create(nullptr);
    EXPECT_EQ(again->geometry(), QRect(120, 80, 420, 440));
    again->DestroyWindow();
    deleteDeferred();
}

// Ctrl+I while the dialog has the focus is the main window's shortcut.
TEST_F(ShellTest, StatusDialogTriesTheMainWindowsShortcutsFirst) {
    registerAccelerators("shelltest", 128, kFrameKeys);
    // The shortcut table belongs to the main window, not to the dialog; the dialog reaches it
    // through the window named by setMainWindow.
    ASSERT_TRUE(setWindowAccelerators(&main, "shelltest", 128));
    setMainWindow(&main);
    CVelorinDoc doc;
    auto* dlg = new CInstStatusDlg;
    dlg->Initialise(&doc);
    dlg->Create(nullptr);
    dlg->show();
    pump();
    KeyCounter grid;
    // Installed on the grid itself, so it counts just the keys that get as far as the grid.
    dlg->GetList()->installEventFilter(&grid);

    // Sent straight to the grid, so the test does not depend on which window has the focus
    // offscreen.
    QKeyEvent ctrlI(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier);
    QApplication::sendEvent(dlg->GetList(), &ctrlI);
    EXPECT_EQ(main.commands, std::vector<UINT>{ID_INSTRUMENT_STATUS});
    EXPECT_EQ(grid.keys, 0) << "taken before the grid saw it";
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(dlg->GetList(), &down);
    EXPECT_EQ(grid.keys, 1) << "other keys are the grid's";
    EXPECT_EQ(main.commands.size(), 1u);

    // Shows that the dialog looks up the main window at each key press, and also keeps the setting
    // from outlasting this test.
    setMainWindow(nullptr);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_I, Qt::ControlModifier);
    QApplication::sendEvent(dlg->GetList(), &again);
    EXPECT_EQ(main.commands.size(), 1u) << "no main window, no shortcut";
    dlg->DestroyWindow();
    deleteDeferred();
}

// ---- options ------------------------------------------------------------------------

namespace {

class OptionsTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        dlg.Initialise(kVelorinResources, &extra);
        dlg.m_nNumTuneMasses = 3;
        dlg.m_strAcquisitionFilename = (fs::path(dir.path()) / "tune.raw").string();
        dlg.m_strTuneFilename = (fs::path(dir.path()) / "default.tune").string();
        dlg.m_nViewChoice = 0;
    }
    void TearDown() override {
        // The dialog is a member and outlives this call, so it is hidden before the base fixture
        // takes its own set-up down.
        dlg.hide();
        ShellTest::TearDown();
    }
    QLineEdit* edit(int id) { return qobject_cast<QLineEdit*>(dlg.GetDlgItem(id)); }
    QPushButton* button(int id) { return qobject_cast<QPushButton*>(dlg.GetDlgItem(id)); }
    // Asks whether the control would show if the dialog did, so the answer does not depend on the
    // dialog being on screen.
    bool shown(int id) { return dlg.GetDlgItem(id)->isVisibleTo(&dlg); }

    zx::test::TempDir dir;
    // Declared before dlg because the dialog is given its address: members are destroyed in
    // reverse order, so the decoration outlives the dialog.
    CDialogPlus::tagDPEXTRA extra = COptionsDlg::Decoration();
    COptionsDlg dlg;
};

}  // namespace

TEST_F(OptionsTest, LayoutByMasterViewMode) {
    // Mode 0 is the one that gives the check box another meaning, "Disable Calibration". Mode 1
    // hides the box though its text is still set, and modes 2 and 3 hide the three level choices
    // instead.
    struct Case {
        int master;
        bool checkShown;
        const char* checkText;
        bool levelsShown;
    } cases[] = {
        {0, true, "Disable Calibration", true},
        {1, false, "&Show advanced parameters", true},
        {2, true, "&Show advanced parameters", false},
        {3, true, "&Show advanced parameters", false},
    };
    for (const auto& c : cases) {
        // A new dialog for each mode, with the mode set before it is shown, so no layout carries
        // over from the case before.
        COptionsDlg d;
        d.Initialise(kVelorinResources, &extra);
        d.m_nMasterViewMode = c.master;
        d.show();
        pump();
        auto* check = qobject_cast<QCheckBox*>(d.GetDlgItem(COptionsDlg::IDC_ADVANCED));
        EXPECT_EQ(check->isVisibleTo(&d), c.checkShown) << c.master;
        EXPECT_EQ(check->text().toStdString(), c.checkText) << c.master;
        for (int id : {COptionsDlg::IDC_VIEW_ENGINEER, COptionsDlg::IDC_VIEW_ADVANCED, COptionsDlg::IDC_VIEW_STANDARD})
            EXPECT_EQ(d.GetDlgItem(id)->isVisibleTo(&d), c.levelsShown) << c.master << " " << id;
        if (c.master == 0) saveCapture(d.grab().toImage(), "tune_options_dialog");
        d.hide();
    }
}

TEST_F(OptionsTest, RefusedValuesKeepTheDialogOpen) {
    const std::string missingOne = (fs::path(dir.path()) / "new" / "run.raw").string();
    const std::string missingTwo = (fs::path(dir.path()) / "a" / "b" / "run.raw").string();
    // 0 and 65 lie just outside the accepted range and 64 is its upper end. The long name is a
    // slash and 200 letters, 201 characters, one over the limit. With two folders missing the path
    // is refused; with one missing the folder is made. The accepted case comes last because it
    // closes the dialog.
    struct Case {
        const char* masses;
        std::string acquisition;
        const char* message;  // null: accepted
    } cases[] = {
        {"0", dlg.m_strAcquisitionFilename, "Please enter an integer between 1 and 64."},
        {"65", dlg.m_strAcquisitionFilename, "Please enter an integer between 1 and 64."},
        {"64", "/" + std::string(200, 'x'), "Please enter no more than 200 characters."},
        {"64", missingTwo, "Failed to create directory: invalid path format.\n"},
        {"1", missingOne, nullptr},
    };
    dlg.show();
    pump();
    for (const auto& c : cases) {
        // Emptied for each case, so the boxes compared below are those of this press of OK.
        prompts.clear();
        edit(COptionsDlg::IDC_NUM_TUNE_MASSES)->setText(c.masses);
        edit(COptionsDlg::IDC_ACQ_FILENAME)->setText(QString::fromStdString(c.acquisition));
        button(IDOK)->click();
        pump();
        if (c.message) {
            EXPECT_EQ(messageBoxes(), std::vector<std::string>{c.message}) << c.masses;
            EXPECT_TRUE(dlg.isVisible()) << "stays open";
        } else {
            EXPECT_TRUE(messageBoxes().empty()) << ::testing::PrintToString(messageBoxes());
            EXPECT_EQ(dlg.result(), IDOK);
            EXPECT_EQ(dlg.m_nNumTuneMasses, 1);
            EXPECT_EQ(dlg.m_strAcquisitionFilename, missingOne);
            EXPECT_TRUE(fs::is_directory(fs::path(dir.path()) / "new")) << "the missing folder is made";
        }
    }
}

TEST_F(OptionsTest, ChoosersAndHelp) {
    dlg.show();
    pump();
    const std::string raw = (fs::path(dir.path()) / "chosen.raw").string();
    // The path the file dialog will answer with; it should end up in the edit box unchanged.
    answerPath = raw;
    button(COptionsDlg::IDC_BROWSE_ACQ)->click();
    ASSERT_FALSE(prompts.empty());
    const Prompt open = prompts.back();
    EXPECT_EQ(open.kind, Prompt::Kind::FileOpen);
    EXPECT_EQ(open.caption, "Select Tune Raw File Name");
    EXPECT_EQ(open.filter, "Raw Files (*.raw)|*.raw||");
    EXPECT_EQ(open.type, UINT(OFN_HIDEREADONLY)) << "the file need not exist";
    EXPECT_EQ(edit(COptionsDlg::IDC_ACQ_FILENAME)->text().toStdString(), raw);

    answerPath = "/elsewhere/other.tune";
    button(COptionsDlg::IDC_BROWSE_TUNE)->click();
    EXPECT_EQ(prompts.back().caption, "Select Tune Parameter File Name");
    // Unlike the raw file, the tune file is asked for with the flag that it must exist. The flag
    // is all that is checked here: the answered path is a made-up one.
    EXPECT_EQ(prompts.back().type, UINT(OFN_FILEMUSTEXIST | OFN_HIDEREADONLY));
    EXPECT_EQ(edit(COptionsDlg::IDC_TUNE_FILENAME)->text().toStdString(), "/elsewhere/other.tune");

    // A refused value stops the chooser before it opens.
    prompts.clear();
    edit(COptionsDlg::IDC_NUM_TUNE_MASSES)->setText("0");
    button(COptionsDlg::IDC_BROWSE_ACQ)->click();
    EXPECT_EQ(messageBoxes().size(), 1u);
    // The single prompt is the message box counted above, which proves that no file dialog
    // followed it.
    EXPECT_EQ(prompts.size(), 1u) << "no file dialog";
    // Back to an accepted number, so the refused one plays no part in the help steps.
    edit(COptionsDlg::IDC_NUM_TUNE_MASSES)->setText("2");

    prompts.clear();
    button(COptionsDlg::IDC_HELP_BUTTON)->click();
    // No help file named: one box says so (not silence).
    EXPECT_EQ(messageBoxes(), std::vector<std::string>{"The help for the tune window is not installed."});
    prompts.clear();
    HKEY key = nullptr;
    // The help file is named while the dialog is already open, so the second press passes only if
    // the name is looked up at the press and not when the dialog was made.
    ASSERT_EQ(zx::reg::createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Brenmoor\\Vantoram\\Devices\\Pathmere Zorvex", &key),
              ERROR_SUCCESS);
    zx::reg::setString(key, "HlpFName", "/help/zorvex.chm");
    zx::reg::closeKey(key);
    button(COptionsDlg::IDC_HELP_BUTTON)->click();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, Prompt::Kind::Help);
    EXPECT_EQ(prompts[0].path, "/help/zorvex.chm");
    EXPECT_EQ(prompts[0].type, COptionsDlg::kHelpContext);
}

TEST_F(OptionsTest, CloseBoxValidatesFirst) {
    dlg.show();
    pump();
    // One above the limit of 64: closing is refused with a box and the dialog stays. With 7 it
    // closes, but the result is still IDCANCEL, so a caller cannot take a valid close for an OK.
    edit(COptionsDlg::IDC_NUM_TUNE_MASSES)->setText("65");
    dlg.close();
    pump();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(messageBoxes().size(), 1u);
    edit(COptionsDlg::IDC_NUM_TUNE_MASSES)->setText("7");
    dlg.close();
    pump();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), IDCANCEL);
}
