// The server's calls whose answer needs a file, on a disk that holds the
// file's open as a slow share does (tests/holdopen, preloaded into the
// server): the simulated instrument (acqhost --link=device in a machine
// root and on a bus of its own), the server ("Client" link), started with
// the hold for the test's status object, and its clients: the test's
// virtual instruments and tune object, and the project's host program.
// While a call's file is held, every other client's call is answered, and
// the call is answered once the disk lets go, or past the server's bound
// with the disk's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/tests/host_states.h"
#include "demo_run_file.h"
#include "server_client.h"
#include "tune_object.h"

using namespace zx::com;
using namespace acqtest;

namespace {

enum : DISPID { kGetStatus = 1, kValidateMethod = 9, kValidateMethod2 = 13 };
constexpr DISPID kStatusText = 1;

// The files the disk can hold, by the part of their path it knows them by.
enum Held : int { kHeldMethod, kNamedTune, kImported, kExported, kDefaultTune, kDemoMethod, kParts };

int exitCode(pid_t pid) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A call made on a thread of its own, as a client that waits for its
// answer: its HRESULT, its result and the failure's words.
class HeldCall {
  public:
    HeldCall(IDispatch* d, DISPID id, std::vector<Variant> args)
        : thread_([this, d, id, args = std::move(args)]() mutable {
              zx::bus::CallTimeoutScope wait(acqhost::kCallFilesWaitMs);
              std::reverse(args.begin(), args.end());
              DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
              EXCEPINFO e{};
              hr_ = d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, &result_, &e, nullptr);
              if (hr_ == DISP_E_EXCEPTION) {
                  hr_ = e.scode;
                  said_ = e.bstrDescription ? bstrToUtf8(e.bstrDescription) : "";
              }
              ClearExcepInfo(&e);
              answered_ = true;
          }) {}
    ~HeldCall() {
        if (thread_.joinable()) thread_.join();
    }
    bool answered() const { return answered_.load(); }
    // Waits for the answer (the call's own bound holds it).
    void join() { thread_.join(); }
    HRESULT hr() const { return hr_; }
    const Variant& result() const { return result_; }
    std::string text() const { return result_.vt == VT_BSTR ? bstrToUtf8(result_.bstrVal) : "<none>"; }
    bool flag() const { return result_.vt == VT_BOOL && result_.boolVal == VARIANT_TRUE; }
    const std::string& said() const { return said_; }

  private:
    HRESULT hr_ = E_FAIL;
    Variant result_;
    std::string said_;
    std::atomic<bool> answered_{false};
    std::thread thread_;
};

}  // namespace

// The host's side (the demo's method of a few seconds, the server registered
// with the "Client" link), the simulated instrument, and the server on the
// disk that holds opens, with the test's status object, virtual instrument
// and tune object.
class HeldFiles : public ::testing::Test, protected HostProcesses {
  protected:
    void SetUp() override {
        ASSERT_TRUE(setUpHost(dir_.path(), "--analysis-time 0.12"));
        holds_ = dir_.path() + "/holds";
        std::filesystem::create_directories(holds_);
        std::filesystem::create_directories(dir_.path() + "/exports");
        method_ = zx::installDir() + "/methods/demo.meth";
        heldMethod_ = dir_.path() + "/held.meth";
        std::filesystem::copy_file(method_, heldMethod_);
        CMSStrings::GetDefaultStorage(defaultTune_);
        defaultTune_ = zx::mapPath(defaultTune_);
        ASSERT_TRUE(startInstrument(&device_, 600));
        // Every file a case holds, by a part of its path that no other has.
        const std::string parts[kParts] = {"/held.meth", "/demo.tune", "/import.tune", "/exports/",
                                           defaultTune_, "/demo.meth"};
        std::string of;
        for (const std::string& p : parts) of += (of.empty() ? "" : ":") + p;
        std::vector<std::string> env = zx::test::preloadEnvironment(bin("libzx_test_holdopen.so"));
        env.push_back("ZORVEX_TEST_HOLD_OPEN=" + holds_);
        env.push_back("ZORVEX_TEST_HOLD_OPEN_OF=" + of);
        {
            EnvironmentFor set(env);
            ASSERT_EQ(createInstance(acqhost::kProgIdStatus, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                     status_.putVoid()),
                      S_OK);
        }
        ASSERT_EQ(serversOn(serverBus_->address()).size(), 1u);
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi_.putVoid()),
                  S_OK);
        ComPtr<IDispatch> tune;
        ASSERT_EQ(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 tune.putVoid()),
                  S_OK);
        tune_ = std::make_unique<TuneObject>(tune);
    }
    void TearDown() override {
        for (int n = 0; n < kParts; ++n) letGo(Held(n));
        tune_.reset();
        vi_ = nullptr;
        status_ = nullptr;
        if (host_ > 0 && exitCode(host_) < 0) {
            ::kill(host_, SIGKILL);
            ::waitpid(host_, nullptr, 0);
        }
        endInstrument(device_);
        tearDownHost();
    }

    std::string mark(const char* what, Held n) const { return holds_ + zx::cformat("/%s-%d", what, int(n)); }
    // From now on every open of that file waits, until letGo.
    void hold(Held n) {
        ::unlink(mark("held", n).c_str());
        std::ofstream(mark("hold", n)) << "held";
    }
    void letGo(Held n) { ::unlink(mark("hold", n).c_str()); }
    // Whether an open of that file waits for the disk now.
    bool waitsForTheDisk(Held n, int ms = 60000) {
        return waitFor([&] { return std::filesystem::exists(mark("held", n)); }, ms);
    }

    // Every other client is answered while the disk holds the file: the
    // status object, the tune object's reads, and a second host, whose
    // virtual instrument is made now. A call that waited for the disk would
    // not be answered before the test lets it go.
    void othersAreAnswered(const char* when) {
        SCOPED_TRACE(when);
        zx::bus::CallTimeoutScope brief(5000);
        Variant status;
        EXPECT_EQ(call(status_.get(), kStatusText, {}, &status, DISPATCH_PROPERTYGET), S_OK);
        EXPECT_EQ(status.vt, VT_BSTR);
        Variant modified;
        EXPECT_EQ(call(tune_->get(), acqhost::kTmModifiedFlag, {}, &modified, DISPATCH_PROPERTYGET), S_OK);
        ComPtr<IDispatch> second;
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 second.putVoid()),
                  S_OK);
        Variant state;
        EXPECT_EQ(call(second.get(), kGetStatus, {}, &state), S_OK);
    }

    void startHost(int timeoutSeconds) {
        hostExit_ = -1;
        host_ = zx::startProgram(
            {bin("zorvex-host"), "--raw", raw_, "--method", method_, "--timeout", std::to_string(timeoutSeconds)},
            {}, hostLog());
        ASSERT_GT(host_, 0);
    }
    std::string hostLog() const { return dir_.path() + "/host.log"; }
    std::string hostOutput() const { return zx::test::readFile(hostLog()); }
    // The host program's exit code once it has ended (kept: its end is
    // taken once), -1 while it runs.
    int hostExit() {
        if (hostExit_ < 0 && host_ > 0 && (hostExit_ = exitCode(host_)) >= 0) host_ = -1;
        return hostExit_;
    }
    int waitHost(int ms) {
        waitFor([&] { return hostExit() >= 0; }, ms);
        return hostExit();
    }
    // The host program's run, whole: it exits 0 with every state in order,
    // and its raw file holds every scan the host read back, in the method's
    // order, as the host data bridge decodes them.
    void expectWholeRun() {
        ASSERT_EQ(waitHost(180000), 0) << hostOutput();
        const std::string out = hostOutput();
        EXPECT_EQ(out.find("failed"), std::string::npos) << out;
        std::string order;
        EXPECT_EQ(zx::test::awaitedHostStates(out, &order), zx::test::kAwaitedHostStates) << out;
        acqtest::expectWholeRun(raw_, out);
    }
    // A cone voltage the instrument holds exactly.
    double cone(double v) const { return representable(CBLCConeDAC, v); }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    std::string holds_, method_, heldMethod_, defaultTune_, raw_;
    ComPtr<IDispatch> status_, vi_;
    std::unique_ptr<TuneObject> tune_;
    pid_t device_ = -1, host_ = -1;
    int hostExit_ = -1;
};

// Mended: every member of every server object that opens a file did it on
// the thread that serves every call, so a slow disk held every client up
// (a status client, a second host's creation, a running host's polls).
// Each such member now has its files read or written apart: while the disk
// holds its file, every other client is answered, and the member answers
// once the disk lets go, with what it answers on a quick disk.
TEST_F(HeldFiles, EveryCallThatOpensAFileIsAnsweredOnceItsFileIsInAndHoldsUpNoOtherCall) {
    TuneObject& tune = *tune_;
    const double operatorCone = cone(30), importedCone = cone(45);
    // The default tune's cone voltage, as the default method makes it.
    ASSERT_EQ(tune.run(acqhost::kTmRestoreDefaultMethod), S_OK) << tune.said();
    const double defaultCone = tune.cb(CBLCConeDAC);
    ASSERT_NE(defaultCone, operatorCone);
    // A tune file to import: the operator's settings with another voltage.
    const std::string imported = dir_.path() + "/import.tune", exported = dir_.path() + "/exports/out.tune";
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(importedCone)}), S_OK);
    Variant ok;
    ASSERT_EQ(tune.run(acqhost::kTmExportTuneFile, {text(imported)}, &ok), S_OK) << tune.said();
    ASSERT_TRUE(ok.vt == VT_BOOL && ok.boolVal == VARIANT_TRUE);
    // The method's instrument part as a host hands it over (a storage).
    zx::IStorage* root = nullptr;
    ASSERT_EQ(zx::StgOpenStorage(method_, zx::STGM_READ | zx::STGM_SHARE_DENY_WRITE, &root), S_OK);
    ComPtr<zx::IStorage> rootHeld = ComPtr<zx::IStorage>::adopt(root), part;
    ASSERT_EQ(root->OpenStorage("Pathmere Zorvex", zx::STGM_READ | zx::STGM_SHARE_EXCLUSIVE, part.put()), S_OK);
    Variant storage;
    storage.vt = VT_UNKNOWN;
    storage.punkVal = part.get();
    part->AddRef();

    struct Case {
        const char* what;
        Held file;
        IDispatch* object;
        DISPID member;
        std::vector<Variant> args;
        std::function<void(const HeldCall&)> check;
    };
    auto valid = [](const HeldCall& c) {
        EXPECT_EQ(c.hr(), S_OK) << c.said();
        EXPECT_EQ(c.text(), "");
    };
    auto done = [&](const char* what, std::function<void()> more) {
        return [what, more](const HeldCall& c) {
            SCOPED_TRACE(what);
            EXPECT_EQ(c.hr(), S_OK) << c.said();
            more();
        };
    };
    const Case cases[] = {
        {"a host's validation, its method file held", kHeldMethod, vi_.get(), kValidateMethod2,
         {text(heldMethod_), text(""), i4(0)}, valid},
        {"a host's validation, the tune file its method names held", kNamedTune, vi_.get(), kValidateMethod2,
         {text(method_), text(""), i4(0)}, valid},
        {"a host's validation of a method it hands over, its tune file held", kNamedTune, vi_.get(),
         kValidateMethod, {storage}, valid},
        {"an import, the tune file held", kImported, tune.get(), acqhost::kTmImportTuneFile,
         {text(imported), vbool(false)},
         [&](const HeldCall& c) {
             EXPECT_EQ(c.hr(), S_OK) << c.said();
             EXPECT_TRUE(c.flag());
             EXPECT_EQ(tune.cb(CBLCConeDAC), importedCone) << "the instrument takes the file's tune";
         }},
        {"an export, its folder held", kExported, tune.get(), acqhost::kTmExportTuneFile, {text(exported)},
         [&](const HeldCall& c) {
             EXPECT_EQ(c.hr(), S_OK) << c.said();
             EXPECT_TRUE(c.flag());
             // An independent reader finds the tune file's stream.
             std::string out;
             EXPECT_EQ(zx::test::runCommand("/usr/bin/python3 -c \"import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); "
                                            "print(o.exists('Pathmere Zorvex/Data'))\" '" +
                                                exported + "' 2>&1",
                                            &out),
                       0)
                 << out;
             EXPECT_EQ(out, "True\n");
         }},
        {"the default method, the default tune file held", kDefaultTune, tune.get(),
         acqhost::kTmRestoreDefaultMethod, {},
         done("default", [&] { EXPECT_EQ(tune.cb(CBLCConeDAC), defaultCone); })},
        {"the tune masses, the default tune file held", kDefaultTune, tune.get(), acqhost::kTmApplyTuneMasses,
         {i4(3), i4(0)}, done("masses", [&] { EXPECT_EQ(tune.cb(MCBLastScanEvent), 2); })},
        {"the detector tuning method, the default tune file held", kDefaultTune, tune.get(),
         acqhost::kTmDetectorTuningMethodReset, {},
         done("detector tuning", [&] { EXPECT_EQ(tune.cb(MCBLastScanEvent), 0); })},
        {"the autotune method, the default tune file held", kDefaultTune, tune.get(),
         acqhost::kTmAutoTuneMethodReset,
         {r8(100), r8(300), r8(120), r8(1800), vbool(false), r8(5), r8(10)},
         done("autotune", [&] {
             EXPECT_EQ(tune.se(SEHiMass), 300);
             EXPECT_NE(tune.text(acqhost::kTmScanEventName, {i4(0)}).find("Autotune"), std::string::npos);
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(operatorCone)}), S_OK);
        hold(c.file);
        HeldCall held(c.object, c.member, c.args);
        ASSERT_TRUE(waitsForTheDisk(c.file)) << "the call's file is opened";
        othersAreAnswered("while the disk holds the call's file");
        EXPECT_FALSE(held.answered()) << "the call waits for its file";
        letGo(c.file);
        held.join();
        c.check(held);
        othersAreAnswered("after");
    }
}

// Sound behaviour: a call whose file the disk holds past the server's bound
// (a minute) is answered then with the disk's reason, and nothing of it is
// taken (the validation's answer names the method file; the import's
// failure the tune file, and the instrument keeps its tune); every other
// client is answered throughout, and the next run records whole.
TEST_F(HeldFiles, ACallWhoseFileTheDiskHoldsPastTheBoundIsAnsweredWithTheDisksReasonAndTheNextRunIsWhole) {
    TuneObject& tune = *tune_;
    const double operatorCone = cone(30), importedCone = cone(45);
    const std::string imported = dir_.path() + "/import.tune";
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(importedCone)}), S_OK);
    Variant ok;
    ASSERT_EQ(tune.run(acqhost::kTmExportTuneFile, {text(imported)}, &ok), S_OK) << tune.said();
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(operatorCone)}), S_OK);

    hold(kHeldMethod);
    hold(kImported);
    HeldCall validation(vi_.get(), kValidateMethod2, {text(heldMethod_), text(""), i4(0)});
    HeldCall import(tune.get(), acqhost::kTmImportTuneFile, {text(imported), vbool(false)});
    ASSERT_TRUE(waitsForTheDisk(kHeldMethod));
    ASSERT_TRUE(waitsForTheDisk(kImported));
    othersAreAnswered("as the disk holds the files");
    validation.join();
    import.join();
    othersAreAnswered("as the calls are answered");
    EXPECT_EQ(validation.hr(), S_OK);
    EXPECT_EQ(validation.text(),
              "The method file " + heldMethod_ + " could not be read: the disk took more than 60 s.");
    EXPECT_EQ(import.hr(), acqhost::kCallFilesHeld);
    EXPECT_EQ(import.said(),
              "The tune parameter file " + imported + " could not be read: the disk took more than 60 s.");
    EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone) << "nothing of the import is taken";
    // The disk lets go; what it read then is nobody's.
    letGo(kHeldMethod);
    letGo(kImported);
    othersAreAnswered("once the disk has let go");
    EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone);

    vi_ = nullptr;  // the test's host gives way to the project's
    raw_ = zx::installDir() + "/data/after.raw";
    startHost(60);
    expectWholeRun();
}

// Mended: the project's host failed before it prepared when its method
// file's open took the disk longer than the bus's call time-out
// ("ValidateMethod2 failed: the instrument server stopped answering"), and
// another client's validation held on a slow disk during a run failed the
// running host, whose run the server then ended as one whose host had left.
// Now the host waits for its validation's answer, and every call of the
// running host is answered while another's validation waits: the runs
// record whole, and the other host's validation of a good method (it does
// not hold the instrument) answers that it is valid.
TEST_F(HeldFiles, AHostRecordsItsRunWhileAValidationWaitsForTheDisk) {
    constexpr auto kHeld = std::chrono::seconds(20);
    using Clock = std::chrono::steady_clock;
    auto holdWhile = [&](const char* what) {
        const Clock::time_point start = Clock::now();
        while (Clock::now() - start < kHeld && hostExit() < 0) {
            othersAreAnswered(what);
            waitFor([&] { return hostExit() >= 0; }, 2000);
        }
    };
    vi_ = nullptr;  // only the project's host holds the instrument
    {
        SCOPED_TRACE("the host's own method file held");
        raw_ = zx::installDir() + "/data/held-method.raw";
        hold(kDemoMethod);
        startHost(60);
        ASSERT_TRUE(waitsForTheDisk(kDemoMethod)) << hostOutput();
        holdWhile("the host's method file held");
        EXPECT_EQ(hostExit(), -1) << "the host waits for its validation: " << hostOutput();
        letGo(kDemoMethod);
        expectWholeRun();
    }
    {
        SCOPED_TRACE("another host's validation held during the run");
        raw_ = zx::installDir() + "/data/held-other.raw";
        startHost(60);
        ASSERT_TRUE(waitFor(
            [&] {
                const auto states = zx::test::hostStates(hostOutput());
                return (!states.empty() && states.back() == "RUNNING") || hostExit() >= 0;
            },
            120000))
            << hostOutput();
        ComPtr<IDispatch> other;
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 other.putVoid()),
                  S_OK);
        hold(kHeldMethod);
        HeldCall validation(other.get(), kValidateMethod2, {text(heldMethod_), text(""), i4(0)});
        ASSERT_TRUE(waitsForTheDisk(kHeldMethod));
        holdWhile("another host's validation held");
        EXPECT_FALSE(validation.answered());
        letGo(kHeldMethod);
        validation.join();
        EXPECT_EQ(validation.hr(), S_OK);
        EXPECT_EQ(validation.text(), "") << "a good method is valid for a host that does not hold the instrument";
        expectWholeRun();
    }
}
