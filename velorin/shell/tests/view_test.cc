// The tune view: its layout, the read-out under the mouse, the navigation
// bar, the commands' enable, check and text rules, the file commands and
// the options, and the three-page print-out.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "velorin/autotune/Holder.h"
#include "velorin/shell/NavBar.h"
#include "velorin/shell/OptionsDlg.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/tests/program_fixture.h"

using namespace shelltest;
using zx::gui::CmdUI;
using zx::gui::Rect;

namespace {

class ViewTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        setMethod(2);
        {
            std::lock_guard lk(link.lock());
            link.scanEvents[0] = scanEvent(0, 0, 150, 250, {{195, 4e6}, {220, 1e6}});
            link.scanEvents[1] = scanEvent(1, 0, 400, 500, {{450, 2e6}});
        }
        ASSERT_TRUE(start());
        pump();
        frame()->resize(frame()->width() + 1000 - view()->width(), frame()->height() + 700 - view()->height());
        pump();
    }
    // The pointer moves over the view.
    void moveMouse(int x, int y) {
        const QPointF local(x, y);
        QMouseEvent move(QEvent::MouseMove, local, view()->mapTo(view()->window(), local), view()->mapToGlobal(local),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view(), &move);
    }
    CmdUI update(UINT id) {
        CmdUI ui;
        ui.id = id;
        frame()->RouteUpdate(ui);
        return ui;
    }
    void setBlock(MSIOCBDataMember m, double v) {
        std::lock_guard lk(link.lock());
        link.controlBlocks[0].SetValue(m, v);
    }
};

}  // namespace

TEST_F(ViewTest, LayoutOfAThousandBySevenHundredView) {
    CTunePeakList* list = view()->GetPeakList();
    ASSERT_TRUE(list->HasWindow());
    EXPECT_EQ(list->width(), 990);
    EXPECT_EQ(list->height(), 226);
    EXPECT_EQ(list->x(), 4);
    // The navigation strip at the right edge of the inner rectangle (996).
    const Rect nav = view()->NavBarRect();
    EXPECT_EQ(nav.right, 996);
    EXPECT_EQ(nav.width(), 20);
    EXPECT_EQ(nav.bottom, 692 * 2 / 3 - 4);
    view()->OnExitSizeMove();
    const QImage shot = frame()->grab().toImage();
    saveCapture(shot, "tune_view_layout");
    QWidget* bar = view()->GetNavBar()->GetSafeHwnd();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(nav.left, nav.top, nav.width(), nav.height()));
}

TEST_F(ViewTest, TheReadOutUnderTheMouse) {
    // In every locale the read-out keeps its points.
    zx::test::CommaLocale comma;
    EXPECT_EQ(CVelorinView::PointInfoText(195.087, 12.5, false, false), "Mass : 195.0870, Intensity % : 12.50");
    EXPECT_EQ(CVelorinView::PointInfoText(195.087, 1.25e6, true, true),
              "Mass : 195.0870, Intensity : 1.25e+06; Zoomed (Double-click to restore)");

    // A scan on the plot, then the pointer over it and beside it.
    link.QueueUpload(0, scanEvent(0, 0, 150, 250, {{195, 4e6}}));
    ASSERT_TRUE(view()->PollUploadedScanEvents());
    view()->OnExitSizeMove();  // the plots are drawn once sizing has ended
    view()->repaint();
    pump();
    zx::gui::Point at;
    ASSERT_TRUE(view()->GetPeaks()->GetPixelPosOfValue(0, 0, 195.087, 12.5, at));
    double mass = 0, intensity = 0;
    int xi = -1, yi = -1;
    ASSERT_TRUE(view()->GetPeaks()->GetPointInfo(at, mass, intensity, &xi, &yi));
    moveMouse(at.x, at.y);
    EXPECT_EQ(frame()->GetStatusBar()->GetMessageText(), CVelorinView::PointInfoText(mass, intensity, false, false));
    EXPECT_NEAR(mass, 195.087, 0.2);
    moveMouse(2, 2);
    EXPECT_EQ(frame()->GetStatusBar()->GetMessageText(), "Ready");
}

TEST_F(ViewTest, TheNavigationBarShowsTheExtraListFocusedAndHidesIt) {
    CTuneExtraParameterList* extra = view()->GetExtraList();
    ASSERT_TRUE(extra->HasWindow());
    EXPECT_FALSE(extra->isVisibleTo(view()));
    frame()->show();
    view()->GetNavBar()->ToggleState();
    pump();
    EXPECT_TRUE(extra->isVisibleTo(view()));
    EXPECT_TRUE(extra->hasFocus() || extra->isAncestorOf(QApplication::focusWidget()));
    EXPECT_EQ(update(ID_TOGGLE_EXTRA_LIST).check, 1);
    // Ctrl+M takes the same road.
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_TOGGLE_EXTRA_LIST);
    pump();
    EXPECT_FALSE(extra->isVisibleTo(view()));
    EXPECT_EQ(update(ID_TOGGLE_EXTRA_LIST).check, 0);
}

TEST_F(ViewTest, EnableCheckAndTextRules) {
    struct Case {
        const char* what;
        std::function<void()> set;
        UINT id;
        bool enabled;
        int check;
        const char* text;
    } cases[] = {
        {"stop in tune mode", [&] { setBlock(MCBAcquMode, 0); }, ID_STOP_ACQUIRING, false, 0, ""},
        {"stop in tune acquisition", [&] { setBlock(MCBAcquMode, 1); }, ID_STOP_ACQUIRING, true, 0, ""},
        {"start when ready",
         [&] {
             setBlock(MCBAcquMode, 0), setBlock(MCBAcquControl, 11), setBlock(CBOperate, 1), setBlock(CBLCNitrogen, 1);
         },
         ID_START_ACQUIRING, true, 0, ""},
        {"start while downloading", [&] { setBlock(MCBAcquControl, 3); }, ID_START_ACQUIRING, false, 0, ""},
        {"start without nitrogen", [&] { setBlock(MCBAcquControl, 6), setBlock(CBLCNitrogen, 0); }, ID_START_ACQUIRING,
         false, 0, ""},
        {"vent while vented pumps", [&] { setBlock(MCBVacuum, 0); }, ID_VENT, true, 0, "Pump"},
        {"vent while pumped", [&] { setBlock(MCBVacuum, 1); }, ID_VENT, true, 0, "Vent"},
        {"inlet DCI ticked", [&] { link.gcInletConfig = 1, setBlock(MCBAcquMode, 0); }, ID_INLET_DCI, true, 1, ""},
        {"inlet GC not ticked", [] {}, ID_INLET_GC, true, 0, ""},
        {"inlet while acquiring", [&] { setBlock(MCBAcquMode, 2); }, ID_INLET_DIP, false, 0, ""},
        {"single step", [&] { link.singleStepMode = true; }, ID_SINGLE_STEP, true, 1, ""},
        {"upload next", [&] { link.singleStepUpload = true; }, ID_UPLOAD_NEXT, true, 1, ""},
        {"download next off", [&] { link.singleStepDownload = false; }, ID_DOWNLOAD_NEXT, true, 0, ""},
        {"status dialog hidden", [] {}, ID_INSTRUMENT_STATUS, true, 0, ""},
        {"extra list hidden", [] {}, ID_TOGGLE_EXTRA_LIST, true, 0, ""},
        {"open", [] {}, ID_FILE_OPEN_TUNE, true, 0, ""},
        {"about", [] {}, ID_APP_ABOUT, true, 0, ""},
        {"no such command", [] {}, 40000, false, 0, ""},
    };
    for (const auto& c : cases) {
        c.set();
        const CmdUI ui = update(c.id);
        EXPECT_EQ(ui.enabled, c.enabled) << c.what;
        EXPECT_EQ(ui.check, c.check) << c.what;
        EXPECT_EQ(ui.text, c.text) << c.what;
    }
    // A server error leaves an update disabled and a command reports once.
    link.FailAll(RPC_E_DISCONNECTED);
    EXPECT_FALSE(update(ID_STOP_ACQUIRING).enabled);
    prompts.clear();
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_STOP_ACQUIRING);
    link.FailAll(S_OK);
    ASSERT_EQ(messageBoxes().size(), 1u);
    EXPECT_NE(messageBoxes()[0].find("Stop Acquiring failed"), std::string::npos);
}

// Hardware Reset is refused while data is acquired: the operator's own tune
// acquisition says so; a host run (waiting or running) says why it keeps
// the operator out, as every other command does (it said "acquiried").
TEST_F(ViewTest, VentAsksOnlyWhenPumpedAndHardwareResetRefusesWhileAcquiring) {
    setBlock(MCBVacuum, 0);
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_VENT);
    EXPECT_TRUE(messageBoxes().empty());
    ASSERT_EQ(link.CallsOf("SetControlBlockValue").size(), 1u);
    EXPECT_EQ(link.CallsOf("SetControlBlockValue")[0].args, (std::vector<double>{0, double(MCBVacuum), 1.0}));
    setBlock(MCBVacuum, 1);
    answer = zx::gui::IDNO;
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_VENT);
    EXPECT_EQ(messageBoxes().back(), "Are you sure that you want to vent the instrument?");
    EXPECT_EQ(link.CountOf("SetControlBlockValue"), 1u);

    const struct {
        double mode, control;
        std::string said;
    } refused[] = {
        {MSIO_ACQU_TUNEFILE, MSIO_VI_RUNNING,
         "The instrument electronics cannot be reset while data is being acquiried."},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_PREPARINGFORRUN,
         CVelorinView::KeptOutText(autotune::Holder::HostRunWaiting)},
        {MSIO_ACQU_ACQUISITION, MSIO_VI_RUNNING,
         CVelorinView::KeptOutText(autotune::Holder::HostRunRunning)},
    };
    const double control = block0().GetValue(MCBAcquControl);
    for (const auto& r : refused) {
        SCOPED_TRACE(r.said);
        setBlock(MCBAcquMode, r.mode);
        setBlock(MCBAcquControl, r.control);
        for (UINT id : {ID_HARDWARE_RESET, ID_HARDWARE_RESET_KEY}) {
            const size_t before = messageBoxes().size();
            frame()->SendMessage(zx::gui::WM_COMMAND, id);
            ASSERT_EQ(messageBoxes().size(), before + 1) << id;
            EXPECT_EQ(messageBoxes().back(), r.said) << id;
        }
    }
    EXPECT_EQ(link.CountOf("HardwareResetRequest"), 0u);
    setBlock(MCBAcquMode, 0);
    setBlock(MCBAcquControl, control);
    answer = zx::gui::IDYES;
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_HARDWARE_RESET);
    EXPECT_EQ(link.CountOf("HardwareResetRequest"), 1u);
}

TEST_F(ViewTest, WriteTestKeepsTheFileAndNamesTheCause) {
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/a.tune";
    std::ofstream(file) << "xyz";
    std::string error;
    EXPECT_TRUE(CVelorinView::CanWriteFile(file, error));
    EXPECT_EQ(zx::test::readFile(file), "xyz");
    EXPECT_TRUE(error.empty());
    // A name not there is judged, never made.
    EXPECT_TRUE(CVelorinView::CanWriteFile(dir.path() + "/new.tune", error));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/new.tune"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() + "/new.tune"));
    struct Case {
        std::string path;
        const char* cause;
    };
    std::ofstream(dir.path() + "/plain") << "x";
    std::filesystem::create_directory(dir.path() + "/made");
    std::filesystem::create_symlink(dir.path() + "/made/target.tune", dir.path() + "/link.tune");
    std::filesystem::create_symlink(dir.path() + "/missing/target.tune",
                                    dir.path() + "/dangling.tune");
    const Case cases[] = {
        {dir.path() + "/missing/x.tune", "The file could not be located."},
        {dir.path() + "/plain/x.tune", "All or part of the path is invalid."},
        {dir.path() + "/" + std::string(300, 'n') + ".tune", "All or part of the path is invalid."},
        {dir.path() + "/dangling.tune", "The file could not be located."},
        {dir.path() + "/link.tune", nullptr},  // names a file its folder can take
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CVelorinView::CanWriteFile(c.path, error), c.cause == nullptr);
        EXPECT_EQ(error, c.cause ? "File " + c.path + " cannot be saved.\n\n" + c.cause : "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/made/target.tune"));
    EXPECT_STREQ(CVelorinView::FileErrorText(5), "The disk may be write protected\nor the file may be read only.");
    EXPECT_STREQ(CVelorinView::FileErrorText(99), "Unknown Error.");
}

// Mended: Save As to a new name made the file to test that it could be
// written; it stood, empty, while the "not saved" box was up, and a program
// killed then left it behind. Sound behaviour: no file of that name exists
// while any box of the command is up (nor after it): the test judges the
// name without making it.
TEST_F(ViewTest, NoFileOfANewNameStandsWhileASaveAsBoxIsUp) {
    zx::test::TempDir dir;
    const std::string fresh = dir.path() + "/fresh.tune";
    std::vector<std::pair<std::string, bool>>
        boxes;  // each box, and whether the file stood meanwhile
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind == zx::gui::Prompt::Kind::MessageBox)
            boxes.emplace_back(p.text, std::filesystem::exists(fresh));
        return zx::gui::Answer::with(zx::gui::IDOK, fresh);
    });
    struct Case {
        const char* what;
        std::function<void()> script;
        const char* box;  // how the box begins
    };
    const Case cases[] = {
        {"a host run came after the look",
         [&] {
             link.onCall = [&](const CFakeMSIOHelper::Call& c) {
                 if (c.op != "ExportTuneFile") return;
                 std::lock_guard inner(link.lock());
                 link.hostHolds = true;
             };
         },
         " was not saved."},
        {"the server could not write it", [&] { link.exportResult = false; }, " cannot be saved."},
        {"the server failed the call", [&] { link.FailNext("ExportTuneFile", E_FAIL); },
         "Save As failed: the instrument server did not answer."},
        // The server answered: the disk held the file past its bound.
        {"the disk held the file", [&] { link.FailNext("ExportTuneFile", acqhost::kCallFilesHeld); },
         "Save As failed.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lk(link.lock());
            link.hostHolds = false;
            link.exportResult = true;
            link.onCall = nullptr;
        }
        c.script();
        boxes.clear();
        view()->OnCmdMsg(ID_FILE_SAVE_AS_TUNE);
        {
            std::lock_guard lk(link.lock());
            link.onCall = nullptr;
        }
        EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].first.find(c.box), std::string::npos) << boxes[0].first;
        EXPECT_FALSE(boxes[0].second) << "the file stood while the box was up";
        EXPECT_FALSE(std::filesystem::exists(fresh));
        link.ClearCalls();
    }
    {
        std::lock_guard lk(link.lock());
        link.hostHolds = false;
        link.exportResult = true;
    }
}

// Mended: an export the disk refused (no room; a folder that cannot take a
// new name) came back as a bare "could not write it", and the server's
// reason was lost on the way. Sound behaviour: the server fails the call
// with the disk's reason (acqhost::kTuneFileNotWritten), and the box of
// Save, Save As and the exit's save keeps its words and adds that reason;
// the modified flag and the current tune file stay, and the exit asks
// whether to end without the changes.
TEST_F(ViewTest, ATuneFileTheDiskRefusesIsSaidWithTheDisksReasonAndChangesNothing) {
    zx::test::TempDir dir;
    const std::string current = dir.path() + "/current.tune";
    std::ofstream(current) << "the operator's tune as saved";
    CMSStrings::SetDefaultStorage(current);
    const std::string other = dir.path() + "/other.tune";
    struct Route {
        const char* name;
        std::string file;  // the file it saves into
        int answer;        // to its dialog or question
        std::function<void()> go;
    };
    const std::vector<Route> routes = {
        {"File > Save", current, zx::gui::IDOK, [&] { view()->OnCmdMsg(ID_FILE_SAVE_TUNE); }},
        {"File > Save As", other, zx::gui::IDOK, [&] { view()->OnCmdMsg(ID_FILE_SAVE_AS_TUNE); }},
        {"the exit's save", current, zx::gui::IDNO, [&] { EXPECT_FALSE(view()->PromptSaveOnExit()); }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        const std::string reason =
            "The tune parameter file " + route.file + " could not be written: it could not be saved: No space left on device.";
        {
            std::lock_guard lk(link.lock());
            link.modifiedFlag = true;
        }
        link.FailNext("ExportTuneFile", acqhost::kTuneFileNotWritten, 1, reason);
        prompts.clear();
        // The exit's question is answered Yes (save), the next one (end
        // without the changes?) No.
        answer = route.answer == zx::gui::IDNO ? zx::gui::IDYES : route.answer;
        answerPath = route.file;
        if (route.answer == zx::gui::IDNO) {
            link.onCall = [&](const CFakeMSIOHelper::Call& c) {
                if (c.op == "ExportTuneFile") answer = zx::gui::IDNO;
            };
        }
        route.go();
        link.onCall = nullptr;
        EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
        const std::vector<std::string> boxes = messageBoxes();
        const std::string said =
            "File " + route.file + " cannot be saved.\n\nThe instrument server could not write it.\n\n" + reason;
        EXPECT_NE(std::find(boxes.begin(), boxes.end(), said), boxes.end()) << ::testing::PrintToString(boxes);
        {
            std::lock_guard lk(link.lock());
            EXPECT_TRUE(link.modifiedFlag);
        }
        std::string after;
        CMSStrings::GetDefaultStorage(after);
        EXPECT_EQ(after, current) << "the current tune file stays";
        EXPECT_EQ(zx::test::readFile(current), "the operator's tune as saved");
        link.ClearCalls();
    }
}

namespace {
// Save As to a file this user may not write: the box's text, whether the
// server was asked to export, and the current tune file afterwards.
ZX_CHILD_MAIN(save_as_read_only) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
    zx::gui::ensureApplication("velorin_test");
    CFakeMSIOHelper link;
    ScopedServerLink scoped(link);
    std::vector<std::string> boxes;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind == zx::gui::Prompt::Kind::MessageBox) boxes.push_back(p.text);
        return zx::gui::Answer::with(zx::gui::IDOK, args.at(0));
    });
    CVelorinDoc doc;
    CVelorinView view;
    view.Create(&doc);
    const std::string before = [] {
        std::string s;
        CMSStrings::GetDefaultStorage(s);
        return s;
    }();
    view.OnCmdMsg(ID_FILE_SAVE_AS_TUNE);
    std::string after;
    CMSStrings::GetDefaultStorage(after);
    std::ofstream out(args.at(1));
    out << (boxes.size() == 1 ? boxes[0] : "boxes: " + std::to_string(boxes.size())) << "\n---\n"
        << link.CountOf("ExportTuneFile") << "\n"
        << (after == before ? "unchanged" : "changed");
    return 0;
}
}  // namespace

TEST(ViewFiles, SaveAsToAReadOnlyFileShowsCauseFiveAndKeepsTheTuneFile) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/locked.tune";
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(root.path().c_str(), 0777);
    const std::string result = dir.path() + "/result.txt";
    ASSERT_EQ(zx::test::runChild("save_as_read_only", {file, result}), 0);
    EXPECT_EQ(zx::test::readFile(result), "File " + file +
                                              " cannot be saved.\n\nThe disk may be write protected\nor the file "
                                              "may be read only.\n---\n0\nunchanged");
}

TEST_F(ViewTest, OptionsUnchangedWithOkImportsNothingAndStillSendsTheAcquisitionName) {
    link.acquisitionFilename = "/data/tune.raw";
    link.ClearCalls();
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dlg = dynamic_cast<COptionsDlg*>(w); dlg && dlg->isVisible()) dlg->OnOK();
    });
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_OPTIONS);
    EXPECT_EQ(link.CountOf("ImportTuneFile"), 0u);
    EXPECT_EQ(link.CountOf("ApplyTuneMasses"), 0u);
    const auto sent = link.CallsOf("SetAcquisitionFilename");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "/data/tune.raw");
}

// Mended: a host run that came between the tune program's look at who holds
// the instrument and its export had the run's method written into the
// operator's tune file, without a word (after Save As the window even said
// that tune files could not be saved, though it was written). Sound
// behaviour: the server refuses the export while the host holds the
// instrument; Save, Save As and the exit's save each say that the file was
// not saved and why, and leave the modified flag and the current tune file
// as they were; the exit still ends (the run waits for it). Mended too:
// Save As to a new name left an empty file of that name (the write test
// made it); no file of that name is left now.
TEST_F(ViewTest, ASaveThatAHostRunOvertakesSaysTheFileWasNotSavedAndChangesNothing) {
    zx::test::TempDir dir;
    const std::string current = dir.path() + "/current.tune";
    std::ofstream(current) << "the operator's tune as saved";
    CMSStrings::SetDefaultStorage(current);
    const std::string other = dir.path() + "/other.tune";
    std::ofstream(other) << "the operator's other tune";
    const std::string fresh = dir.path() + "/fresh.tune";  // a name not there
    struct Route {
        const char* name;
        std::string file;  // the file it saves into
        int answer;        // to its dialog or question
        std::function<bool()> go;  // false: the exit stays
    };
    const std::vector<Route> routes = {
        {"File > Save", current, zx::gui::IDOK, [&] { return view()->OnCmdMsg(ID_FILE_SAVE_TUNE), true; }},
        {"File > Save As", other, zx::gui::IDOK, [&] { return view()->OnCmdMsg(ID_FILE_SAVE_AS_TUNE), true; }},
        {"File > Save As to a new name", fresh, zx::gui::IDOK,
         [&] { return view()->OnCmdMsg(ID_FILE_SAVE_AS_TUNE), true; }},
        {"the exit's save", current, zx::gui::IDYES, [&] { return view()->PromptSaveOnExit(); }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        {
            std::lock_guard lk(link.lock());
            link.hostHolds = false;
            link.modifiedFlag = true;
            // The run comes after the look, as the export is asked for.
            link.onCall = [&](const CFakeMSIOHelper::Call& c) {
                if (c.op != "ExportTuneFile") return;
                std::lock_guard inner(link.lock());
                link.hostHolds = true;
            };
        }
        prompts.clear();
        answer = route.answer;
        answerPath = route.file == current ? other : route.file;
        EXPECT_TRUE(route.go());
        {
            std::lock_guard lk(link.lock());
            link.onCall = nullptr;
            EXPECT_TRUE(link.modifiedFlag);
        }
        EXPECT_EQ(link.CountOf("ExportTuneFile"), 1u);
        const std::vector<std::string> boxes = messageBoxes();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back(), "File " + route.file + " was not saved.\n\n" +
                                    CVelorinView::KeptOutText(autotune::Holder::HostSession) +
                                    "\n\nYour changes are kept: the instrument takes them back when the "
                                    "acquisition has ended.");
        std::string after;
        CMSStrings::GetDefaultStorage(after);
        EXPECT_EQ(after, current) << "the current tune file stays";
        EXPECT_EQ(zx::test::readFile(other), "the operator's other tune");
        EXPECT_EQ(zx::test::readFile(current), "the operator's tune as saved");
        EXPECT_FALSE(std::filesystem::exists(fresh)) << "no file is left of a name that was not there";
        link.ClearCalls();
    }
}
