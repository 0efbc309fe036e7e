// The real link against a tune object the test scripts (served in this
// process): connection and disconnection, the rules for answers (no
// string, booleans, retitles, the exit question, failures with the
// server's error information, records read back), the event sink's
// messages and the boxes and titles a worker thread asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/cnum.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/com/comerror.h"
#include "platform/msg/targets.h"
#include "platform/testkit/testkit.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/MSIOHelper.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/link/tests/scripted_tune.h"

using namespace linktest;
using zx::com::ComError;

namespace {

// The main window: records the messages it handles, each text taken over.
struct Posted {
    std::string name;
    WPARAM wParam;
    std::string text;
    std::thread::id thread;
    bool operator==(const Posted& o) const { return name == o.name && wParam == o.wParam && text == o.text; }
};

std::string nameOf(UINT msg) {
    for (const char* n : {kWM_MSIO_LOCKDISPLAY, kWM_MSIO_UPDATECURRENTSE, kWM_MSIO_REINITANDUPDATELISTS,
                          kWM_MSIO_TRAYBALLOONMSG, kWM_MSIO_METHODCHANGED, kWM_MSIO_MSGBOX, kWM_MSIO_UITITLE})
        if (zx::msg::registerWindowMessage(n) == msg) return n;
    return "?";
}

class MainWindow final : public zx::msg::MessageTarget {
public:
    LRESULT handleMessage(UINT msg, WPARAM w, LPARAM l) override {
        Posted p{nameOf(msg), w, "", std::this_thread::get_id()};
        std::unique_ptr<std::u16string> text;
        if (p.name == kWM_MSIO_TRAYBALLOONMSG) text = TakeEventText(static_cast<uintptr_t>(l));
        if (p.name == kWM_MSIO_MSGBOX || p.name == kWM_MSIO_UITITLE) {
            text = TakeEventText(w);
            p.wParam = 0;
        }
        if (text) p.text = zx::toUtf8(*text);
        posted.push_back(p);
        return 0;
    }
    std::vector<Posted> posted;
};

// The boxes shown, and the thread each was shown on; and the boxes closed
// by their asker (by their text), and the thread each close came on.
struct Boxes {
    Boxes() {
        zx::prompt::setAnswerHook([this](const zx::prompt::Request& r) -> std::optional<int> {
            std::lock_guard lk(m);
            const bool close = r.kind == zx::prompt::Request::Kind::CloseMessageBox;
            (close ? closes : texts).push_back(r.text);
            (close ? closeThreads : threads).push_back(std::this_thread::get_id());
            return close ? 0 : zx::prompt::IDOK;
        });
    }
    ~Boxes() { zx::prompt::setAnswerHook({}); }
    std::vector<std::string> all() {
        std::lock_guard lk(m);
        return texts;
    }
    std::vector<std::string> closed() {
        std::lock_guard lk(m);
        return closes;
    }
    std::mutex m;
    std::vector<std::string> texts, closes;
    std::vector<std::thread::id> threads, closeThreads;
};

// Event arguments.
Variant vb(VARIANT_BOOL b) {
    Variant v;
    v.vt = VT_BOOL;
    v.boolVal = b;
    return v;
}
Variant str(const char* s) {
    Variant v;
    v.vt = VT_BSTR;
    v.bstrVal = allocBstr(s);
    return v;
}

class Link : public ::testing::Test {
protected:
    void SetUp() override {
        link.SetMainWindow(&window);
        link.SetSourceSaverInhibitSetter([this](bool on) { inhibit.push_back(on); });
        ASSERT_TRUE(link.Connect());
    }
    void TearDown() override {
        if (link.IsConnected()) link.Disconnect();
    }
    std::string title = "untitled";

    zx::test::TempRoot root;
    ScriptedTune tune;
    ServeScripted serve{tune};
    MainWindow window;
    Boxes boxes;
    std::vector<bool> inhibit;
    velorin::FrameRegistration frame{velorin::kMainFrameClass, &window, [this](const std::string& t) { title = t; }};
    CMSIOHelper link;
};

}  // namespace

// Connect creates, advises and reports ready; Disconnect reports the
// program gone, unadvises and lets the object go (the marshalled record
// holds no reference of its own). Without a connection nothing calls
// through an empty pointer: the disconnected error.
TEST_F(Link, ConnectAndDisconnectTakeAndGiveBackEverything) {
    EXPECT_TRUE(link.IsConnected());
    EXPECT_EQ(tune.events.size(), 1u);
    EXPECT_EQ(tune.refs.load(), 3u);  // the stack's, the link's and the sink's connection point
    EXPECT_EQ(tune.calls(), (std::vector<std::string>{"OnUIReady(true)"}));

    link.Disconnect();
    EXPECT_FALSE(link.IsConnected());
    EXPECT_EQ(tune.calls().back(), "OnUIReady(false)");
    EXPECT_EQ(tune.events.size(), 0u);
    EXPECT_EQ(tune.refs.load(), 1u);

    double v = 0;
    try {
        link.GetControlBlockValue(0, CBScanTime, v);
        ADD_FAILURE() << "no error";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), RPC_E_DISCONNECTED);
    }
    EXPECT_TRUE(link.CanTuneExit());
    uint32_t se = 0;
    CMSIOScanEvent event;
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, event));
}

// Before the program has connected (its start, which a host run keeps
// out), the link asks the server who holds the instrument of a tune object
// made for the one question: no connection is left, no window reported.
TEST_F(Link, WhoHoldsTheInstrumentIsAskedBeforeTheProgramConnects) {
    link.Disconnect();
    tune.hostHolder = "zorvex-host (process 1234)";
    const size_t before = tune.calls().size();
    EXPECT_EQ(link.HostHolder(), "zorvex-host (process 1234)");
    EXPECT_FALSE(link.IsConnected());
    const std::vector<std::string> calls = tune.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.end()),
              std::vector<std::string>{"GetHostHolder"});
    EXPECT_EQ(tune.refs.load(), 1u) << "the object made for the question is given back";
}

// The answers' rules, case by case: each case scripts the tune object and
// runs one operation; the outcome is written as text.
TEST(LinkRules, AnswersFollowTheLinksRules) {
    zx::test::TempRoot root;
    std::string title;
    MainWindow window;
    velorin::FrameRegistration frame{velorin::kMainFrameClass, &window, [&](const std::string& t) { title = t; }};
    struct Case {
        const char* what;
        std::function<void(ScriptedTune&)> script;
        std::function<std::string(CMSIOHelper&)> run;
        std::string outcome;
    };
    auto text = [](bool r, const std::string& s) { return std::string(r ? "true " : "false ") + s; };
    auto name = [&](bool (CMSIOHelper::*op)(uint32_t, std::string&)) {
        return [=](CMSIOHelper& l) {
            std::string s = "kept";
            const bool r = (l.*op)(0, s);
            return text(r, s);
        };
    };
    auto flag = [](bool (CMSIOHelper::*op)()) { return [=](CMSIOHelper& l) { return std::string((l.*op)() ? "true" : "false"); }; };
    const std::string path = "/data/a.tune";
    ScriptedTune* scripted = nullptr;
    const Case cases[] = {
        {"no scan-event name", [](ScriptedTune& t) { t.scanEventName.reset(); }, name(&CMSIOHelper::GetScanEventName),
         "false kept"},
        {"an empty scan-event name", [](ScriptedTune& t) { t.scanEventName = ""; },
         name(&CMSIOHelper::GetScanEventName), "true "},
        {"no control-block name", [](ScriptedTune& t) { t.controlBlockName.reset(); },
         name(&CMSIOHelper::GetControlBlockName), "false kept"},
        {"no acquisition file", [](ScriptedTune& t) { t.acquisitionFilename.reset(); },
         [&](CMSIOHelper& l) {
             std::string s = "kept";
             const bool r = l.GetAcquisitionFilename(s);
             return text(r, s);
         },
         "false kept"},
        {"no disk raw file", [](ScriptedTune& t) { t.diskRawFileName.reset(); },
         [&](CMSIOHelper& l) {
             std::string s = "kept";
             const bool r = l.GetDiskRawFileName(s);
             return text(r, s);
         },
         "true "},
        {"a disk raw file", [](ScriptedTune& t) { t.diskRawFileName = "run.raw"; },
         [&](CMSIOHelper& l) {
             std::string s;
             const bool r = l.GetDiskRawFileName(s);
             return text(r, s);
         },
         "true run.raw"},
        {"no tune report", [](ScriptedTune& t) { t.tuneReport.reset(); },
         [](CMSIOHelper& l) { return "[" + l.GetTuneReport() + "]"; }, "[]"},
        {"import answered false", [](ScriptedTune& t) { t.importAnswer = VARIANT_FALSE; },
         [&](CMSIOHelper& l) { return text(l.ImportTuneFile(path, true), title); }, "false untitled"},
        {"import answered true", [](ScriptedTune&) {}, [&](CMSIOHelper& l) { return text(l.ImportTuneFile(path, false), title); },
         "true /data/a.tune - Velorin"},
        // Sound behaviour: a file the server did not write does not name the
        // window, and the caller learns it was not written.
        {"export answered false", [](ScriptedTune& t) { t.exportAnswer = VARIANT_FALSE; },
         [&](CMSIOHelper& l) { return text(l.ExportTuneFile(path), title); }, "false untitled"},
        {"export answered true", [](ScriptedTune&) {}, [&](CMSIOHelper& l) { return text(l.ExportTuneFile(path), title); },
         "true /data/a.tune - Velorin"},
        // Sound behaviour: the title names a file as this machine does.
        {"import of a path built the Windows way", [](ScriptedTune&) {},
         [&](CMSIOHelper& l) { return text(l.ImportTuneFile("\\data\\w.tune", false), title); },
         "true /data/w.tune - Velorin"},
        {"export of a path built the Windows way", [](ScriptedTune&) {},
         [&](CMSIOHelper& l) {
             l.ExportTuneFile("\\data\\w.tune");
             return title;
         },
         "/data/w.tune - Velorin"},
        // A copy the program keeps: the server's answer, the title as it was.
        {"a copy exported", [](ScriptedTune&) {}, [&](CMSIOHelper& l) { return text(l.ExportTuneCopy(path), title); },
         "true untitled"},
        {"a copy whose export is answered false", [](ScriptedTune& t) { t.exportAnswer = VARIANT_FALSE; },
         [&](CMSIOHelper& l) { return text(l.ExportTuneCopy(path), title); }, "false untitled"},
        {"a copy imported, nothing saved first", [&](ScriptedTune& t) { scripted = &t; },
         [&](CMSIOHelper& l) {
             const bool r = l.ImportTuneCopy(path);
             return text(r, title + ", " + scripted->calls().back());
         },
         "true untitled, ImportTuneFile"},
        {"a copy whose import is answered false", [](ScriptedTune& t) { t.importAnswer = VARIANT_FALSE; },
         [&](CMSIOHelper& l) { return text(l.ImportTuneCopy(path), title); }, "false untitled"},
        {"exit: -1", [](ScriptedTune& t) { t.canTuneExit = -1; }, flag(&CMSIOHelper::CanTuneExit), "true"},
        {"exit: 1", [](ScriptedTune& t) { t.canTuneExit = 1; }, flag(&CMSIOHelper::CanTuneExit), "false"},
        {"exit: 0", [](ScriptedTune& t) { t.canTuneExit = 0; }, flag(&CMSIOHelper::CanTuneExit), "false"},
        {"exit: the call fails", [](ScriptedTune& t) { t.failures["CanTuneExit"] = {E_FAIL, "gone"}; },
         flag(&CMSIOHelper::CanTuneExit), "true"},
        {"a flag answered 1", [](ScriptedTune& t) { t.modified = 1; }, flag(&CMSIOHelper::GetModifiedFlag), "true"},
        {"a flag answered 0", [](ScriptedTune& t) { t.identified = 0; }, flag(&CMSIOHelper::GetInstrumentIdentifiedFlag),
         "false"},
        {"a failing member",
         [](ScriptedTune& t) { t.failures["GetControlBlockValue"] = {E_INVALIDARG, "no such block"}; },
         [](CMSIOHelper& l) {
             double v = 0;
             try {
                 l.GetControlBlockValue(9, CBScanTime, v);
             } catch (const ComError& e) {
                 return zx::cformat("%08x %s: %s", unsigned(e.Error()), e.Source().c_str(), e.what());
             }
             return std::string("no error");
         },
         "80070057 Acqhost: no such block"},
        {"a record answered false", [](ScriptedTune& t) { t.recordAnswer = VARIANT_FALSE; },
         [](CMSIOHelper& l) {
             CMSIOControlBlock b;
             b.SetName("mine");
             const bool r = l.GetControlBlock(0, b);
             return std::string(r ? "true " : "false ") + b.GetName();
         },
         "false mine"},
        {"a record answered true", [](ScriptedTune& t) { t.block.SetName("theirs"); },
         [](CMSIOHelper& l) {
             CMSIOControlBlock b;
             const bool r = l.GetControlBlock(0, b);
             return std::string(r ? "true " : "false ") + b.GetName();
         },
         "true theirs"},
        {"a record answered true without one (sound: a failure, not zeros)",
         [](ScriptedTune& t) { t.writeRecord = false; },
         [](CMSIOHelper& l) {
             CMSIOScanEvent e;
             try {
                 l.GetScanEvent(0, e);
             } catch (const ComError& x) {
                 return zx::cformat("%08x", unsigned(x.Error()));
             }
             return std::string("no error");
         },
         "80004005"},
        {"who holds the instrument", [](ScriptedTune& t) { t.hostHolder = "zorvex-host (process 1234)"; },
         [](CMSIOHelper& l) { return "[" + l.HostHolder() + "]"; }, "[zorvex-host (process 1234)]"},
        {"nobody holds the instrument", [](ScriptedTune&) {}, [](CMSIOHelper& l) { return "[" + l.HostHolder() + "]"; },
         "[]"},
        {"the calibrated range", [](ScriptedTune&) {},
         [](CMSIOHelper& l) {
             double lo = 0, hi = 0;
             const bool r = l.CheckCalibrationIsValidForSE(0, lo, hi);
             return zx::cformat("%d %g %g", r, lo, hi);
         },
         "1 50 1500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTune t;
        ServeScripted s{t};  // in the place of the fixture's one
        CMSIOHelper l;
        c.script(t);
        ASSERT_TRUE(l.Connect());
        title = "untitled";
        EXPECT_EQ(c.run(l), c.outcome);
        l.Disconnect();
    }
}

// The upload poll keeps its own rule: a failed call shows one box (the
// failure, its text and code) and answers false; nothing is raised.
TEST_F(Link, AFailedUploadPollShowsOneBoxAndAnswersFalse) {
    tune.failures["GetNextUploadDirtyScanEvent"] = {RPC_E_DISCONNECTED, ""};
    uint32_t se = 5;
    CMSIOScanEvent event;
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, event));
    EXPECT_EQ(boxes.all(), (std::vector<std::string>{"CMSIOHelper::GetNextUploadDirtyScanEvent() failed.The object "
                                                     "invoked has disconnected from its clients.\n80010108\n"}));
    tune.failures.clear();
    EXPECT_TRUE(link.GetNextUploadDirtyScanEvent(se, event));
    EXPECT_EQ(se, 3u);
    EXPECT_EQ(boxes.all().size(), 1u);
}

// A worker's box and a worker's retitle happen on the user-interface
// thread (the main window's) while the worker waits.
TEST_F(Link, WorkersBoxesAndRetitlesRunOnTheWindowsThread) {
    tune.failures["GetNextUploadDirtyScanEvent"] = {E_FAIL, ""};
    std::atomic<bool> done{false};
    bool polled = true;
    std::thread worker([&] {
        uint32_t se = 0;
        CMSIOScanEvent event;
        polled = link.GetNextUploadDirtyScanEvent(se, event);
        link.ImportTuneFile("/data/b.tune", false);
        done = true;
    });
    EXPECT_TRUE(zx::msg::waitKeepingMessages([&] { return done.load(); }, 10000));
    worker.join();
    EXPECT_FALSE(polled);
    ASSERT_EQ(boxes.threads.size(), 1u);
    EXPECT_EQ(boxes.threads[0], std::this_thread::get_id());
    EXPECT_EQ(title, "/data/b.tune - Velorin");
}

// Mended: the jobs' calls (made on any thread but the one that connected,
// the window's) wait as long as a busy server on a loaded machine needs;
// the window's keep the bus's call time-out, so a hung server holds the
// window up no longer than that. The worker's own time-out is its own
// again after each call.
TEST_F(Link, TheJobsCallsWaitLongerThanTheWindowsAndOnlyTheirs) {
    const int process = zx::bus::callTimeout();
    ASSERT_LT(process, CMSIOHelper::kJobCallTimeoutMs);
    double v = 0;
    link.GetControlBlockValue(0, CBScanTime, v);
    int workerAfter = 0;
    std::thread worker([&] {
        double w = 0;
        link.GetControlBlockValue(0, CBScanTime, w);
        link.SetControlBlockValue(0, CBScanTime, w);
        workerAfter = zx::bus::callTimeout();
    });
    worker.join();
    link.SetControlBlockValue(0, CBScanTime, v);
    const std::vector<std::string> calls = tune.calls();
    const std::vector<int> deadlines = tune.deadlines();
    ASSERT_EQ(calls.size(), deadlines.size());
    std::vector<std::pair<std::string, int>> seen;
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].find("ControlBlockValue") != std::string::npos) seen.emplace_back(calls[i], deadlines[i]);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"GetControlBlockValue", process},
                                                              {"GetControlBlockValue", CMSIOHelper::kJobCallTimeoutMs},
                                                              {"SetControlBlockValue", CMSIOHelper::kJobCallTimeoutMs},
                                                              {"SetControlBlockValue", process}}));
    EXPECT_EQ(workerAfter, process);
}

// Mended: a server that is slow to answer is not a lost one. Reconnect,
// asked after a failed call, keeps the connection while its server answers
// again (true) or only times out (false); only a server that has gone
// (the disconnected error) is left, for another one when one serves
// (ThreeProcesses.TheLinkReconnectsToAServerStartedAgain).
TEST(LinkReconnect, KeepsTheConnectionOfAServerThatAnswersOrIsOnlySlow) {
    struct Case {
        const char* what;
        std::optional<HRESULT> failure;  // of the old connection's probe
        bool result, kept;
    };
    const Case cases[] = {
        {"answers again", std::nullopt, true, true},
        {"slow to answer", RPC_E_TIMEOUT, false, true},
        {"answers with an error of its own", E_FAIL, true, true},
    };
    for (const Case& c : cases) {
        zx::test::TempRoot root;
        ScriptedTune tune;
        ServeScripted serve{tune};
        MainWindow window;
        CMSIOHelper link;
        link.SetMainWindow(&window);
        link.SetSourceSaverInhibitSetter([](bool) {});
        ASSERT_TRUE(link.Connect()) << c.what;
        if (c.failure) tune.failures["GetInstrumentIdentifiedFlag"] = {*c.failure, "probe"};
        EXPECT_EQ(link.Reconnect(), c.result) << c.what;
        EXPECT_EQ(link.IsConnected(), c.kept) << c.what;
        const std::vector<std::string> calls = tune.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "OnUIReady(false)"), 0) << c.what;
        EXPECT_EQ(calls.back(), "GetInstrumentIdentifiedFlag") << c.what;
        link.Disconnect();
    }
}

namespace {
size_t countOf(const std::vector<std::string>& calls, const char* name) {
    return size_t(std::count(calls.begin(), calls.end(), name));
}
// The time-out the last call of that member was made with (-1: none).
int lastDeadline(ScriptedTune& tune, const char* name) {
    const std::vector<std::string> calls = tune.calls();
    const std::vector<int> deadlines = tune.deadlines();
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i] == name) return deadlines.at(i);
    return -1;
}
}  // namespace

// Mended: a server that does not answer holds the window up once, for the
// short wait of its upkeep; then, until it answers again, the window's
// reads answer what the server last answered and its other calls fail at
// once, without a call (nor a failure box); a job's calls still go to the
// server and wait their own deadline; the link's watch asks the server
// meanwhile and its answer ends the silence, which the link has counted.
TEST_F(Link, AServerThatDoesNotAnswerHoldsTheWindowOnceAndTheJobsWaitForIt) {
    double v = 0;
    link.GetControlBlockValue(0, CBScanTime, v);  // answered: known from now on
    EXPECT_EQ(link.ServerSilentForMs(), 0u);
    tune.setFailure("GetControlBlockValue", std::pair{RPC_E_TIMEOUT, std::string()});
    tune.setFailure("GetInstrumentIdentifiedFlag", std::pair{RPC_E_TIMEOUT, std::string()});
    try {
        WindowUpkeepScope upkeep;
        link.GetControlBlockValue(0, CBDetector, v);
        ADD_FAILURE() << "no error";
    } catch (const ComError& e) {
        EXPECT_EQ(e.Error(), RPC_E_TIMEOUT);
        EXPECT_STREQ(e.what(), "The instrument server did not answer within 0.75 s.");
    }
    EXPECT_EQ(lastDeadline(tune, "GetControlBlockValue"), CMSIOHelper::kWindowWaitMs);

    // The window: nothing reaches the server.
    const size_t reads = countOf(tune.calls(), "GetControlBlockValue");
    v = 0;
    EXPECT_NO_THROW(link.GetControlBlockValue(0, CBScanTime, v));
    EXPECT_EQ(v, 1.5);  // the last answer
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { link.GetControlBlockValue(0, CBDetector, v); },  // never answered
             [&] { link.SetControlBlockValue(0, CBScanTime, 2); }, [&] { link.GetTuneReport(); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ComError& e) {
            EXPECT_EQ(e.Error(), RPC_E_TIMEOUT);
            EXPECT_STREQ(e.what(), "The instrument server does not answer.");
        }
    }
    uint32_t se = 0;
    CMSIOScanEvent event;
    EXPECT_FALSE(link.GetNextUploadDirtyScanEvent(se, event));
    EXPECT_FALSE(link.Reconnect());
    EXPECT_TRUE(link.IsConnected());
    std::vector<std::string> calls = tune.calls();
    EXPECT_EQ(countOf(calls, "GetControlBlockValue"), reads);
    EXPECT_EQ(countOf(calls, "SetControlBlockValue") + countOf(calls, "GetTuneReport") +
                  countOf(calls, "GetNextUploadDirtyScanEvent"),
              0u);
    EXPECT_TRUE(boxes.all().empty());

    // A job's call is made, with its own deadline.
    std::thread worker([&] {
        double w = 0;
        try {
            link.GetControlBlockValue(0, CBScanTime, w);
        } catch (const ComError&) {
        }
    });
    worker.join();
    EXPECT_EQ(countOf(tune.calls(), "GetControlBlockValue"), reads + 1);
    EXPECT_EQ(lastDeadline(tune, "GetControlBlockValue"), CMSIOHelper::kJobCallTimeoutMs);
    // The watch asks the server meanwhile.
    EXPECT_TRUE(zx::msg::waitKeepingMessages([&] { return countOf(tune.calls(), "GetInstrumentIdentifiedFlag") >= 2; },
                                             10000));

    // It answers again: the window's calls reach it again.
    tune.setFailure("GetControlBlockValue", std::nullopt);
    tune.setFailure("GetInstrumentIdentifiedFlag", std::nullopt);
    EXPECT_TRUE(zx::msg::waitKeepingMessages([&] { return link.ServerSilentForMs() == 0; }, 10000));
    const uint64_t silence = link.ServerSilenceMs();
    EXPECT_GT(silence, 0u);
    link.GetControlBlockValue(0, CBDetector, v);
    EXPECT_EQ(countOf(tune.calls(), "GetControlBlockValue"), reads + 2);
    EXPECT_EQ(link.ServerSilenceMs(), silence);  // counted once, and no more
    EXPECT_TRUE(boxes.all().empty());  // said only after a longer silence
}

// Mended: the box that said the server does not answer stayed up after the
// server answered again (the error log said so). Sound behaviour: once it
// answers again the link closes that box, on the window's thread, once; a
// box is never closed before then.
TEST_F(Link, TheBoxThatSaidTheServerDoesNotAnswerClosesOnceItAnswersAgain) {
    tune.setFailure("GetControlBlockValue", std::pair{RPC_E_TIMEOUT, std::string()});
    tune.setFailure("GetInstrumentIdentifiedFlag", std::pair{RPC_E_TIMEOUT, std::string()});
    double v = 0;
    try {
        WindowUpkeepScope upkeep;
        link.GetControlBlockValue(0, CBDetector, v);
        ADD_FAILURE() << "no error";
    } catch (const ComError&) {
    }
    // The link says so after a longer silence, in a box on the window's thread.
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return !boxes.all().empty(); },
                                             CMSIOHelper::kNotAnsweringNoticeMs + 30000));
    EXPECT_EQ(boxes.all(), std::vector<std::string>{CMSIOHelper::kNotAnsweringText});
    EXPECT_TRUE(boxes.closed().empty());

    tune.setFailure("GetControlBlockValue", std::nullopt);
    tune.setFailure("GetInstrumentIdentifiedFlag", std::nullopt);
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return !boxes.closed().empty(); }, 30000));
    EXPECT_EQ(boxes.closed(), std::vector<std::string>{CMSIOHelper::kNotAnsweringText});
    std::lock_guard lk(boxes.m);
    EXPECT_EQ(boxes.closeThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(boxes.texts.size(), 1u) << "said once";
}

// Mended: a box whose cause was the server's silence but the link's own
// notice (a command's "Save failed: the instrument server did not
// answer") stayed up once the server answered: only the notice was closed,
// found by its text. Sound behaviour: the window's silence boxes are one
// kind; the link shows its notice through them and, once the server answers
// again after any silence (also one too short for the notice), has them
// all closed, on the window's thread, once per silence.
TEST_F(Link, EveryBoxOfTheServersSilenceClosesOnceItAnswersAgain) {
    std::mutex m;
    std::vector<std::string> shown;
    std::vector<std::thread::id> threads;
    int closes = 0;
    link.SetSilenceBoxes({[&](const std::string& text) {
                              std::lock_guard lk(m);
                              shown.push_back(text);
                              threads.push_back(std::this_thread::get_id());
                          },
                          [&] {
                              std::lock_guard lk(m);
                              ++closes;
                              threads.push_back(std::this_thread::get_id());
                          }});
    auto closed = [&] {
        std::lock_guard lk(m);
        return closes;
    };
    auto silence = [&] {
        tune.setFailure("GetControlBlockValue", std::pair{RPC_E_TIMEOUT, std::string()});
        tune.setFailure("GetInstrumentIdentifiedFlag", std::pair{RPC_E_TIMEOUT, std::string()});
        double v = 0;
        try {
            WindowUpkeepScope upkeep;
            link.GetControlBlockValue(0, CBDetector, v);
            ADD_FAILURE() << "no error";
        } catch (const ComError&) {
        }
    };
    auto answer = [&] {
        tune.setFailure("GetControlBlockValue", std::nullopt);
        tune.setFailure("GetInstrumentIdentifiedFlag", std::nullopt);
    };

    // A short silence (a command's box may have said it): closed once.
    silence();
    answer();
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return closed() == 1; }, 30000));
    // A long one: the notice through the window's boxes, then closed.
    silence();
    ASSERT_TRUE(zx::msg::waitKeepingMessages(
        [&] {
            std::lock_guard lk(m);
            return !shown.empty();
        },
        CMSIOHelper::kNotAnsweringNoticeMs + 30000));
    EXPECT_EQ(closed(), 1);
    answer();
    ASSERT_TRUE(zx::msg::waitKeepingMessages([&] { return closed() == 2; }, 30000));
    std::lock_guard lk(m);
    EXPECT_EQ(shown, std::vector<std::string>{CMSIOHelper::kNotAnsweringText});
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    // Nothing through the prompts: the window's boxes said and closed it.
    EXPECT_TRUE(boxes.all().empty());
    EXPECT_TRUE(boxes.closed().empty());
}

// Mended: while the program ends no call waits for a server that does not
// answer: the window's wait only briefly, and a job's, once the server was
// found not answering, fail at once.
TEST_F(Link, WhileTheProgramEndsNoCallWaitsForAServerThatDoesNotAnswer) {
    link.SetEnding(true);
    double v = 0;
    link.GetControlBlockValue(0, CBScanTime, v);
    EXPECT_EQ(lastDeadline(tune, "GetControlBlockValue"), CMSIOHelper::kWindowWaitMs);
    tune.setFailure("SetControlBlockValue", std::pair{RPC_E_TIMEOUT, std::string()});
    tune.setFailure("GetInstrumentIdentifiedFlag", std::pair{RPC_E_TIMEOUT, std::string()});
    EXPECT_THROW(link.SetControlBlockValue(0, CBScanTime, 2), ComError);
    const size_t made = tune.calls().size();
    std::optional<HRESULT> workerFailure;
    std::thread worker([&] {
        try {
            double w = 0;
            link.GetControlBlockValue(0, CBScanTime, w);
        } catch (const ComError& e) {
            workerFailure = e.Error();
        }
    });
    worker.join();
    EXPECT_EQ(workerFailure, std::optional<HRESULT>(RPC_E_TIMEOUT));
    const std::vector<std::string> calls = tune.calls();
    EXPECT_EQ(countOf(std::vector<std::string>(calls.begin() + std::ptrdiff_t(made), calls.end()),
                      "GetControlBlockValue"),
              0u);
    link.SetEnding(false);
}

// The events: seven become posts to the main window, the source-saver
// inhibit is set at once, a ping does nothing. Each text is a copy the
// message owns: both boxes show their own text although the event's
// arguments are gone before either message is handled.
TEST_F(Link, EventsBecomeMessagesWhoseTextsTheyOwn) {
    Variant two;
    two.vt = VT_I4;
    two.lVal = 2;
    tune.fire(kEvLockDisplay, {vb(-1)});
    tune.fire(kEvLockDisplay, {vb(0)});
    tune.fire(kEvUIMessageBox, {str("first box")});
    tune.fire(kEvUIMessageBox, {str("second box")});
    tune.fire(kEvDisableSourceSaver, {vb(-1)});
    EXPECT_EQ(inhibit, (std::vector<bool>{true}));  // at once, before any message is handled
    tune.fire(kEvDisableSourceSaver, {vb(0)});
    EXPECT_EQ(inhibit, (std::vector<bool>{true, false}));
    tune.fire(kEvPingUI);
    tune.fire(kEvDisplayBaloonIcon, {two, str("balloon")});
    tune.fire(kEvSetUITitle, {str("run.met - Velorin")});
    tune.fire(kEvUpdateCurrentScanEvent);
    tune.fire(kEvReinitAndUpdateLists);
    tune.fire(kEvOnMethodChanged);
    EXPECT_TRUE(window.posted.empty());
    zx::msg::pumpMessages();
    const std::vector<Posted> want = {
        {kWM_MSIO_LOCKDISPLAY, 1, "", {}},          {kWM_MSIO_LOCKDISPLAY, 0, "", {}},
        {kWM_MSIO_MSGBOX, 0, "first box", {}},      {kWM_MSIO_MSGBOX, 0, "second box", {}},
        {kWM_MSIO_TRAYBALLOONMSG, 2, "balloon", {}}, {kWM_MSIO_UITITLE, 0, "run.met - Velorin", {}},
        {kWM_MSIO_UPDATECURRENTSE, 0, "", {}},       {kWM_MSIO_REINITANDUPDATELISTS, 0, "", {}},
        {kWM_MSIO_METHODCHANGED, 0, "", {}},
    };
    EXPECT_EQ(window.posted, want);
    for (const Posted& p : window.posted) EXPECT_EQ(p.thread, std::this_thread::get_id());
}

// A text whose message is never handled is freed with it: the window gone
// before its messages were reached, or no window at all (the sanitizer run
// finds a leak otherwise).
TEST_F(Link, TextsOfDroppedMessagesAreFreed) {
    {
        MainWindow gone;
        link.SetMainWindow(&gone);
        tune.fire(kEvUIMessageBox, {str("never shown")});
        tune.fire(kEvSetUITitle, {str("never set")});
    }
    zx::msg::pumpMessages();
    link.SetMainWindow(nullptr);
    tune.fire(kEvUIMessageBox, {str("no window")});
    tune.fire(kEvLockDisplay);
    zx::msg::pumpMessages();
    EXPECT_TRUE(window.posted.empty());
}
