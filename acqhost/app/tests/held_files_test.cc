// The server's calls whose answer needs a file, on a disk that holds the
// file's open as a slow share does (tests/holdopen, preloaded into the
// server): the simulated instrument (acqhost --link=device in a machine
// root and on a bus of its own), the server ("Client" link), started with
// the hold for the test's status object, and its clients: the test's
// virtual instruments and tune object, and the project's host program.
// While a call's file is held, every other client's call is answered, and
// the call is answered once the disk lets go, or past the server's bound
// with the disk's reason; other client processes (this test program's
// files_client) hold calls of their own; what a call leaves on the disk is
// what its answer says.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <set>
#include <thread>

#include "acqhost/engine/CallFiles.h"
#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/storage/storage.h"
#include "platform/testkit/testkit.h"
#include "held_disk.h"
#include "tune_object.h"

using namespace zx::com;
using namespace acqtest;

namespace {

enum : DISPID { kGetStatus = 1, kLock = 6, kUnlock = 7, kValidateMethod = 9, kValidateMethod2 = 13 };
constexpr DISPID kStatusText = 1;

// The files the disk can hold, by the part of their path it knows them by.
enum Held : int { kHeldMethod, kNamedTune, kImported, kExported, kDefaultTune, kDemoMethod };
// The files whose renames onto them the disk can hold (a put in place).
constexpr Hold kRenamedExport{0, true}, kDefaultTunePlaced{1, true};

// The files beside target that are no part of the folder's own (".NAME.*":
// a call's files written beside it, what it held kept, the storage's
// temporary and lock files).
std::vector<std::string> besideFiles(const std::string& target) {
    const std::filesystem::path t(target);
    const std::string prefix = "." + t.filename().string() + ".";
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(t.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
    }
    return found;
}

// What a client process's calls were answered, one line each: the HRESULT
// in hex, the words (a validation's answer, or a failure's), the flag.
struct Answered {
    HRESULT hr = E_FAIL;
    std::string words;
    bool flag = false;
};
std::vector<Answered> answersIn(const std::string& file) {
    std::vector<Answered> answers;
    std::istringstream in(zx::test::readFile(file));
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find('\t'), b = line.rfind('\t');
        if (a == std::string::npos || b == a) continue;
        answers.push_back({HRESULT(std::stoul(line.substr(0, a), nullptr, 16)), line.substr(a + 1, b - a - 1),
                           line.substr(b + 1) == "1"});
    }
    return answers;
}

}  // namespace

// A client process of its own: it makes its object (a virtual instrument
// that validates a method file, or a tune object that exports a tune file)
// and makes count such calls at once; once all are answered it writes their
// answers to the result file (answersIn) and ends.
ZX_CHILD_MAIN(files_client) {
    const bool validates = args.at(0) == "validate";
    const std::string file = args.at(1), result = args.at(3);
    const int count = std::stoi(args.at(2));
    CoInitialize(nullptr);
    zx::bus::installActivator();
    zx::bus::setCallTimeout(10000);
    ComPtr<IDispatch> object;
    if (createInstance(validates ? acqhost::kProgIdVirInst : acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER,
                       IDispatch::iid, object.putVoid()) != S_OK)
        return 2;
    std::vector<std::unique_ptr<HeldCall>> calls;
    for (int i = 0; i < count; ++i)
        calls.push_back(validates ? std::make_unique<HeldCall>(object.get(), kValidateMethod2,
                                                               std::vector<Variant>{text(file), text(""), i4(0)})
                                  : std::make_unique<HeldCall>(object.get(), acqhost::kTmExportTuneFile,
                                                               std::vector<Variant>{text(file)}));
    std::ostringstream out;
    for (auto& c : calls) {
        c->join();
        out << zx::cformat("%08x", unsigned(c->hr())) << '\t' << (validates ? c->text() : c->said()) << '\t'
            << (c->flag() ? 1 : 0) << '\n';
    }
    std::ofstream(result + ".part") << out.str();
    std::filesystem::rename(result + ".part", result);
    return 0;
}

// The server on the disk that holds the opens of the calls' files, with
// the test's status object, virtual instrument and tune object.
class HeldFiles : public HeldDisk {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HeldDisk::SetUp());
        std::filesystem::create_directories(dir_.path() + "/exports");
        std::filesystem::create_directories(dir_.path() + "/renamed");
        heldMethod_ = dir_.path() + "/held.meth";
        std::filesystem::copy_file(method_, heldMethod_);
        CMSStrings::GetDefaultStorage(defaultTune_);
        defaultTune_ = zx::mapPath(defaultTune_);
        // Every file a case holds, by a part of its path that no other has
        // (in the order of Held); the renames that put a file in place,
        // onto the target alone (not onto the file written beside it).
        ASSERT_NO_FATAL_FAILURE(startServer(
            {"/held.meth", "/demo.tune", "/import.tune", "/exports/", defaultTune_, "/demo.meth"},
            {"/renamed/out.tune", defaultTune_}));
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi_.putVoid()),
                  S_OK);
        ComPtr<IDispatch> tune;
        ASSERT_EQ(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 tune.putVoid()),
                  S_OK);
        tune_ = std::make_unique<TuneObject>(tune);
    }
    void TearDown() override {
        letGoAll();
        for (pid_t client : clients_) {
            ::kill(client, SIGKILL);
            zx::test::waitChild(client, 10000);
        }
        tune_.reset();
        vi_ = nullptr;
        HeldDisk::TearDown();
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

    // Other client processes, kShare held validations each, fill the bound
    // of the threads the disk keeps for the clients that do not hold the
    // instrument (CCallFiles::kOthers): all of them living, or (killing)
    // kAtATime of them at a time killed once the disk holds their calls and
    // others started, the last ones left living (a process that ends frees
    // its share, not its threads). Then, while the disk holds the calls,
    // and once they are past their bound (answered with the disk's reason,
    // their threads still kept), the holder's validation of a method on a
    // quick disk is valid and the project's host records its run whole,
    // and another client's validation is refused with the reason.
    void othersFillTheirBoundAndRefuseNothingOfTheHolders(bool killing) {
        constexpr size_t kPerClient = CCallFiles::kShare, kClients = CCallFiles::kOthers / kPerClient, kAtATime = 8;
        static_assert(kClients * kPerClient == CCallFiles::kOthers && kClients % kAtATime == 0);
        vi_ = nullptr;  // the test's virtual instruments are made below
        hold(kHeldMethod);
        std::vector<std::pair<pid_t, std::string>> living;  // and where each writes its answers
        for (size_t k = 0; k < kClients; ++k) {
            const std::string result = dir_.path() + zx::cformat("/client-%zu", k);
            const pid_t pid =
                zx::test::spawnChild("files_client", {"validate", heldMethod_, std::to_string(kPerClient), result});
            ASSERT_GT(pid, 0);
            clients_.push_back(pid);
            living.emplace_back(pid, result);
            if (!killing || living.size() < kAtATime || k + 1 == kClients) continue;
            ASSERT_TRUE(waitFor([&] { return waiting(kHeldMethod) == (k + 1) * kPerClient; }, 120000))
                << waiting(kHeldMethod) << " held";
            for (const auto& [killed, file] : living) {
                ::kill(killed, SIGKILL);
                EXPECT_EQ(zx::test::waitChild(killed, 10000), 128 + SIGKILL);
                clients_.erase(std::find(clients_.begin(), clients_.end(), killed));
            }
            living.clear();
        }
        ASSERT_TRUE(waitFor([&] { return waiting(kHeldMethod) == CCallFiles::kOthers; }, 300000))
            << waiting(kHeldMethod) << " held";

        ComPtr<IDispatch> holder, other;
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 holder.putVoid()),
                  S_OK);
        ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                 other.putVoid()),
                  S_OK);
        auto refusedAndTheHolderNot = [&](const char* when) {
            SCOPED_TRACE(when);
            {
                // Another client's call, of a method on a quick disk.
                HeldCall refused(other.get(), kValidateMethod2, {text(method_), text(""), i4(0)});
                refused.join();
                EXPECT_EQ(refused.hr(), acqhost::kCallFilesBusy);
                EXPECT_EQ(refused.said(),
                          zx::cformat("The disk holds the files of %zu calls of clients that do not hold the "
                                      "instrument already, answered or not: the server starts no more of their calls "
                                      "that need a file until the disk lets some of them go (the host that holds the "
                                      "instrument has room of its own).",
                                      CCallFiles::kOthers));
            }
            Variant locked;
            ASSERT_EQ(call(holder.get(), kLock, {}, &locked), S_OK);
            ASSERT_TRUE(locked.vt == VT_BOOL && locked.boolVal == VARIANT_TRUE)
                << "the test's virtual instrument holds the instrument";
            {
                HeldCall valid(holder.get(), kValidateMethod2, {text(method_), text(""), i4(0)});
                valid.join();
                EXPECT_EQ(valid.hr(), S_OK) << valid.said();
                EXPECT_EQ(valid.text(), "") << "the holder's validation: valid";
            }
            ASSERT_EQ(call(holder.get(), kUnlock, {}), S_OK);
            // The project's host: its Lock, its validation, its run.
            raw_ = zx::installDir() + "/data/" + when + ".raw";
            startHost(60);
            expectWholeRun();
            EXPECT_EQ(waiting(kHeldMethod), CCallFiles::kOthers) << "the others' calls are still held";
        };
        refusedAndTheHolderNot("during-the-hold");

        // Past the bound the living clients' calls are answered with the
        // disk's reason (the last started, so every other call is past its
        // bound too); the disk still keeps every thread.
        for (const auto& [pid, result] : living) {
            SCOPED_TRACE(result);
            ASSERT_EQ(zx::test::waitChild(pid, 150000), 0);
            clients_.erase(std::find(clients_.begin(), clients_.end(), pid));
            const std::vector<Answered> answers = answersIn(result);
            ASSERT_EQ(answers.size(), kPerClient);
            for (const Answered& a : answers) {
                EXPECT_EQ(a.hr, S_OK);
                EXPECT_EQ(a.words,
                          "The method file " + heldMethod_ + " could not be read: the disk took more than 60 s.");
            }
        }
        refusedAndTheHolderNot("past-the-bound");
    }

    // A cone voltage the instrument holds exactly.
    double cone(double v) const { return representable(CBLCConeDAC, v); }

    std::vector<pid_t> clients_;  // client processes still to be reaped
    std::string heldMethod_, defaultTune_;
    ComPtr<IDispatch> vi_;
    std::unique_ptr<TuneObject> tune_;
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
        ASSERT_TRUE(hostRunsOrEnded()) << hostOutput();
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

// Mended: the files of all clients' calls shared one pool of 16, so that
// sixteen clients whose validations or exports the disk held refused every
// other client's call that needs a file, the holder's among them (the
// project's host failed before it prepared), and kept their places past
// the bound until the disk let go. Sound behaviour: other clients' held
// files refuse none of the holder's calls: with sixteen, then forty other
// client processes' calls held, during the hold and past its bound (when
// they are answered with the disk's reason and count against nobody), the
// project's host validates its method and records its run whole; a
// client's own calls past its share are refused at once with the reason;
// clients killed while their answers wait change nothing for the others.
TEST_F(HeldFiles, OtherClientsFilesHeldByTheDiskRefuseNoneOfTheHoldersCallsDuringTheHoldAndPastItsBound) {
    vi_ = nullptr;  // only the project's host holds the instrument
    hold(kHeldMethod);
    hold(kExported);
    struct Client {
        pid_t pid;
        bool validates;
        std::string file, result;
    };
    std::vector<Client> clients;
    size_t own = 0;  // this process's calls the disk holds
    auto held = [&] { return waiting(kHeldMethod) + waiting(kExported); };
    auto startClients = [&](size_t total) {
        // An export is refused while a host holds the instrument.
        ASSERT_TRUE(waitFor([&] { return !tune_->flag(acqhost::kTmHostHoldsInstrument); }, 60000));
        while (clients.size() < total) {
            const size_t k = clients.size();
            Client c{-1, k % 2 == 0, "", dir_.path() + zx::cformat("/client-%zu", k)};
            c.file = c.validates ? heldMethod_ : dir_.path() + zx::cformat("/exports/client-%zu.tune", k);
            c.pid = zx::test::spawnChild("files_client", {c.validates ? "validate" : "export", c.file, "1", c.result});
            ASSERT_GT(c.pid, 0);
            clients_.push_back(c.pid);
            clients.push_back(c);
        }
        ASSERT_TRUE(waitFor([&] { return held() == total + own; }, 120000)) << held() << " held";
    };
    auto hostRecordsWhole = [&](const char* when) {
        SCOPED_TRACE(when);
        raw_ = zx::installDir() + "/data/" + when + ".raw";
        startHost(60);
        expectWholeRun();
        EXPECT_EQ(held(), clients.size() + own) << "the others' calls are still held";
    };

    startClients(16);
    hostRecordsWhole("sixteen-held");
    // This client's own calls: its share, then one more, refused at once.
    ComPtr<IDispatch> mine;
    ASSERT_EQ(createInstance(acqhost::kProgIdVirInst, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, mine.putVoid()),
              S_OK);
    std::vector<std::unique_ptr<HeldCall>> mineHeld;
    for (size_t i = 0; i < CCallFiles::kShare; ++i)
        mineHeld.push_back(std::make_unique<HeldCall>(mine.get(), kValidateMethod2,
                                                      std::vector<Variant>{text(heldMethod_), text(""), i4(0)}));
    own = CCallFiles::kShare;
    ASSERT_TRUE(waitFor([&] { return held() == clients.size() + own; }, 60000));
    {
        HeldCall refused(mine.get(), kValidateMethod2, {text(heldMethod_), text(""), i4(0)});
        refused.join();
        EXPECT_EQ(refused.hr(), acqhost::kCallFilesBusy);
        EXPECT_EQ(refused.said(), zx::cformat("The disk holds the files of %zu calls of this client already: the "
                                              "server starts no more of its calls that need a file until the disk "
                                              "lets one of them go.",
                                              CCallFiles::kShare));
    }
    startClients(40);
    // Two clients killed while their answers wait.
    for (size_t k : {size_t(16), size_t(17)}) {
        ::kill(clients[k].pid, SIGKILL);
        EXPECT_EQ(zx::test::waitChild(clients[k].pid, 10000), 128 + SIGKILL);
    }
    hostRecordsWhole("forty-held");

    // Past the bound every call is answered with the disk's reason, and
    // counts against nobody's share: this client's next call is started.
    for (size_t k = 0; k < clients.size(); ++k) {
        if (k == 16 || k == 17) continue;
        SCOPED_TRACE(clients[k].file);
        const int rc = zx::test::waitChild(clients[k].pid, 150000);
        ASSERT_EQ(rc, 0);
        const std::vector<Answered> answers = answersIn(clients[k].result);
        ASSERT_EQ(answers.size(), 1u);
        if (clients[k].validates) {
            EXPECT_EQ(answers[0].hr, S_OK);
            EXPECT_EQ(answers[0].words,
                      "The method file " + heldMethod_ + " could not be read: the disk took more than 60 s.");
        } else {
            EXPECT_EQ(answers[0].hr, acqhost::kCallFilesHeld);
            EXPECT_EQ(answers[0].words, "The tune parameter file " + clients[k].file +
                                            " could not be written: the disk took more than 60 s.");
        }
    }
    clients_.clear();
    for (auto& c : mineHeld) {
        c->join();
        EXPECT_EQ(c->text(), "The method file " + heldMethod_ + " could not be read: the disk took more than 60 s.");
    }
    HeldCall again(mine.get(), kValidateMethod2, {text(heldMethod_), text(""), i4(0)});
    ++own;
    ASSERT_TRUE(waitFor([&] { return held() == clients.size() + own; }, 60000)) << "started, not refused";
    hostRecordsWhole("past-the-bound");

    letGo(kHeldMethod);
    letGo(kExported);
    again.join();
    EXPECT_EQ(again.hr(), S_OK);
    EXPECT_EQ(again.text(), "") << "valid";
    // The exports answered failed leave nothing once the disk lets go.
    EXPECT_TRUE(waitFor([&] { return std::filesystem::is_empty(dir_.path() + "/exports"); }, 60000));
}

// Mended: the threads the disk keeps of the calls of all clients were
// bounded together (1024), so that 128 other client processes with 8
// validations each held by the disk filled it, and then the holder's own
// validation and the project's host were refused ("The disk holds the
// files of 1024 calls already, answered or not"), during the hold and past
// its bound. Sound behaviour: the holder's calls have room of their own;
// the full bound refuses another client's call, with the reason.
TEST_F(HeldFiles, OtherClientProcessesThatFillTheBoundOfTheThreadsTheDiskKeepsRefuseNothingOfTheHolders) {
    othersFillTheirBoundAndRefuseNothingOfTheHolders(false);
}

// Mended as above, for other client processes that end: a process that
// ends frees its share of calls in hand, not the threads the disk keeps for
// them, so that 8 at a time killed and started again filled the bound as
// well. Sound behaviour: no number of ended clients refuses the holder.
TEST_F(HeldFiles, OtherClientProcessesKilledAndStartedAgainUntilTheBoundIsFullRefuseNothingOfTheHolders) {
    othersFillTheirBoundAndRefuseNothingOfTheHolders(true);
}

namespace {

// A file as it stands: its bytes, or absent.
struct Standing {
    bool there = false;
    std::string bytes;
    static Standing of(const std::string& file) {
        return {std::filesystem::exists(file), zx::test::readFile(file)};
    }
    bool operator==(const Standing&) const = default;
};

}  // namespace

// Sound behaviour: what a call leaves on the disk is what its answer says.
// A file a call writes (Save As to a new file or over an existing one, an
// export whose put in place the disk holds, the default tune file an import
// saves the instrument's tune into first) is written beside its target and
// put in its place only for a call answered done. Mended: a call answered
// failed past the bound still wrote its file once the disk let go (a new
// file holding the unsaved tune, an existing one replaced, the default tune
// file rewritten, so that the next start showed the saved tune), and the
// import's failure named the import file when the disk held the default
// tune file. Here every call is held past the bound at once: each is
// answered failed naming the file the disk held, and once the disk lets go
// every target is as before and no file of the calls stands beside it.
TEST_F(HeldFiles, CallsAnsweredFailedPastTheBoundLeaveEveryFileAsItWasOnceTheDiskLetsGo) {
    TuneObject& tune = *tune_;
    const double operatorCone = cone(30), fileCone = cone(45);
    std::string named;  // the default tune file as the server names it
    CMSStrings::GetDefaultStorage(named);
    const std::string imported = dir_.path() + "/import.tune", toSave = dir_.path() + "/saving.tune",
                      fresh = dir_.path() + "/exports/new.tune", existing = dir_.path() + "/exports/existing.tune",
                      renamed = dir_.path() + "/renamed/out.tune";
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(fileCone)}), S_OK);
    for (const std::string& f : {imported, toSave, existing, renamed}) {
        Variant ok;
        ASSERT_EQ(tune.run(acqhost::kTmExportTuneFile, {text(f)}, &ok), S_OK) << tune.said();
        ASSERT_TRUE(ok.vt == VT_BOOL && ok.boolVal == VARIANT_TRUE) << f;
    }
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(operatorCone)}), S_OK);
    struct Case {
        const char* what;
        DISPID member;
        std::vector<Variant> args;
        std::string target;  // the file it writes (an import: the default tune file)
        std::string said;
    };
    auto late = [](const std::string& what) { return what + ": the disk took more than 60 s."; };
    const Case cases[] = {
        {"Save As to a new file", acqhost::kTmExportTuneFile, {text(fresh)}, fresh,
         late("The tune parameter file " + fresh + " could not be written")},
        {"Save As over an existing file", acqhost::kTmExportTuneFile, {text(existing)}, existing,
         late("The tune parameter file " + existing + " could not be written")},
        {"an export whose put in place the disk holds", acqhost::kTmExportTuneFile, {text(renamed)}, renamed,
         late("The tune parameter file " + renamed + " could not be written")},
        {"an import", acqhost::kTmImportTuneFile, {text(imported), vbool(false)}, defaultTune_,
         late("The tune parameter file " + imported + " could not be read")},
        {"an import saving the current tune first", acqhost::kTmImportTuneFile, {text(toSave), vbool(true)},
         defaultTune_, late("The default tune file " + named + " could not be written")},
    };
    std::map<std::string, Standing> before;
    for (const Case& c : cases) before[c.target] = Standing::of(c.target);
    ASSERT_FALSE(before[fresh].there);

    hold(kExported);
    hold(kImported);
    hold(kDefaultTune);
    hold(kRenamedExport);
    std::vector<std::unique_ptr<HeldCall>> calls;
    for (const Case& c : cases) calls.push_back(std::make_unique<HeldCall>(tune.get(), c.member, c.args));
    ASSERT_TRUE(waitsForTheDisk(kExported));
    ASSERT_TRUE(waitsForTheDisk(kImported));
    ASSERT_TRUE(waitsForTheDisk(kDefaultTune));
    ASSERT_TRUE(waitsForTheDisk(kRenamedExport)) << "the export is written beside, and its put in place held";
    othersAreAnswered("as the disk holds the files");
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        calls[i]->join();
        EXPECT_EQ(calls[i]->hr(), acqhost::kCallFilesHeld);
        EXPECT_EQ(calls[i]->said(), cases[i].said);
    }
    EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone) << "nothing of the imports is taken";
    letGo(kExported);
    letGo(kImported);
    letGo(kDefaultTune);
    letGo(kRenamedExport);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(waitFor([&] { return besideFiles(c.target).empty() && Standing::of(c.target) == before[c.target]; },
                            60000))
            << "the target as before, nothing of the call beside it: "
            << ::testing::PrintToString(besideFiles(c.target));
    }
    othersAreAnswered("once the disk has let go");
    EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone);
    // The next start shows the default tune file as it was, not the
    // operator's unsaved tune.
    ASSERT_EQ(tune.run(acqhost::kTmRestoreDefaultMethod), S_OK) << tune.said();
    EXPECT_NE(tune.cb(CBLCConeDAC), operatorCone);
}

// Sound behaviour: a call the engine's gate refuses (a host locked before
// it, or while the disk held its files, or while it put the file it wrote
// in place), and an import saving the current tune first whose file cannot
// be taken (answered FALSE), leave every file as it was: the target whole,
// nothing of the call beside it. That import saves nothing, and the
// instrument keeps the tune it has (before, it saved, then took the default
// method, which was the tune just saved). A call answered done leaves its
// file whole in its place, as an independent reader finds it, holding what
// the call wrote; several exports to one file at once are each done.
TEST_F(HeldFiles, WhatACallLeavesOnTheDiskIsWhatItsAnswerSays) {
    TuneObject& tune = *tune_;
    const double operatorCone = cone(30), fileCone = cone(45);
    const std::string imported = dir_.path() + "/import.tune", toSave = dir_.path() + "/saving.tune",
                      fresh = dir_.path() + "/exports/new.tune", existing = dir_.path() + "/exports/existing.tune",
                      notTune = dir_.path() + "/not-a-tune.tune";
    ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(fileCone)}), S_OK);
    for (const std::string& f : {imported, toSave, existing}) {
        Variant ok;
        ASSERT_EQ(tune.run(acqhost::kTmExportTuneFile, {text(f)}, &ok), S_OK) << tune.said();
    }
    std::ofstream(notTune) << "no tune parameters";
    const std::string defaultStreams = streamsOf(defaultTune_);
    ASSERT_NE(defaultStreams.find("Pathmere Zorvex/Data"), std::string::npos) << defaultStreams;
    auto locked = [&](bool on) {
        ASSERT_EQ(call(vi_.get(), on ? kLock : kUnlock, {}), S_OK);
        ASSERT_TRUE(waitFor([&] { return tune.flag(acqhost::kTmHostHoldsInstrument) == on; }, 30000));
    };
    // The cone voltage an imported tune file holds.
    auto coneIn = [&](const std::string& file) {
        Variant ok;
        EXPECT_EQ(tune.run(acqhost::kTmImportTuneFile, {text(file), vbool(false)}, &ok), S_OK) << tune.said();
        return tune.cb(CBLCConeDAC);
    };

    enum Outcome { kRefused, kFalse, kDone };
    struct Case {
        const char* what;
        std::vector<Variant> import;  // empty: an export to target
        std::string target;
        Outcome outcome;
        std::function<void()> before, meanwhile;  // as the call starts; while the disk holds it
        std::function<void()> after;
    };
    auto heldThen = [&](auto n) {
        return [&, n] {
            ASSERT_TRUE(waitsForTheDisk(n));
            locked(true);
            letGo(n);
        };
    };
    const Case cases[] = {
        {"Save As to a new file, a host holding", {}, fresh, kRefused, [&] { locked(true); }, {}, {}},
        {"Save As over an existing file, a host holding", {}, existing, kRefused, [&] { locked(true); }, {}, {}},
        {"an import, a host locking while the disk holds its file", {text(imported), vbool(false)}, defaultTune_,
         kRefused, [&] { hold(kImported); }, heldThen(kImported), {}},
        {"an import saving first, a host locking while the disk holds the default tune file",
         {text(toSave), vbool(true)}, defaultTune_, kRefused, [&] { hold(kDefaultTune); }, heldThen(kDefaultTune),
         {}},
        {"an import saving first, a host locking while the saved file is put in place", {text(toSave), vbool(true)},
         defaultTune_, kRefused, [&] { hold(kDefaultTunePlaced); }, heldThen(kDefaultTunePlaced), {}},
        {"an import saving first of a file that is no tune file", {text(notTune), vbool(true)}, defaultTune_, kFalse,
         {}, {}, [&] { EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone) << "the instrument keeps its tune"; }},
        {"Save As to a new file", {}, fresh, kDone, {}, {},
         [&] {
             EXPECT_EQ(streamsOf(fresh), "Pathmere Zorvex/Data,Pathmere Zorvex/Text");
             EXPECT_EQ(coneIn(fresh), operatorCone);
         }},
        {"Save As over an existing file", {}, existing, kDone, {}, {},
         [&] {
             EXPECT_EQ(streamsOf(existing), "Pathmere Zorvex/Data,Pathmere Zorvex/Text");
             EXPECT_EQ(coneIn(existing), operatorCone);
         }},
        {"an import saving first", {text(imported), vbool(true)}, defaultTune_, kDone, {}, {},
         [&] {
             EXPECT_EQ(tune.cb(CBLCConeDAC), fileCone) << "the file's tune taken";
             EXPECT_EQ(streamsOf(defaultTune_), defaultStreams) << "every other stream of the file kept";
             ASSERT_EQ(tune.run(acqhost::kTmRestoreDefaultMethod), S_OK) << tune.said();
             EXPECT_EQ(tune.cb(CBLCConeDAC), operatorCone) << "the tune saved is the default tune";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tune.put(acqhost::kTmControlBlockValue, {i4(0), i4(CBLCConeDAC), r8(operatorCone)}), S_OK);
        const Standing was = Standing::of(c.target);
        if (c.before) c.before();
        HeldCall held(tune.get(), c.import.empty() ? acqhost::kTmExportTuneFile : acqhost::kTmImportTuneFile,
                      c.import.empty() ? std::vector<Variant>{text(c.target)} : c.import);
        if (c.meanwhile) c.meanwhile();
        held.join();
        switch (c.outcome) {
            case kRefused:
                EXPECT_EQ(held.hr(), acqhost::kHostRunHoldsInstrument) << held.said();
                break;
            case kFalse:
            case kDone:
                EXPECT_EQ(held.hr(), S_OK) << held.said();
                EXPECT_EQ(held.flag(), c.outcome == kDone);
                break;
        }
        EXPECT_TRUE(waitFor(
            [&] {
                return besideFiles(c.target).empty() && (c.outcome == kDone ? Standing::of(c.target).there
                                                                            : Standing::of(c.target) == was);
            },
            60000))
            << ::testing::PrintToString(besideFiles(c.target));
        if (c.outcome == kDone) {
            EXPECT_NE(Standing::of(c.target), was);
        }
        if (tune.flag(acqhost::kTmHostHoldsInstrument)) locked(false);
        if (c.after) c.after();
    }

    // Sixteen exports to one file at once (two client processes of eight
    // each), which the disk holds until all are in the server's hands:
    // mended, all but one failed with FALSE and no reason (the file's write
    // share); each is now done, and the file is whole.
    const std::string one = dir_.path() + "/exports/one.tune";
    hold(kExported);
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = zx::test::spawnChild(
            "files_client", {"export", one, std::to_string(CCallFiles::kShare), dir_.path() + zx::cformat("/one-%d", k)});
        ASSERT_GT(pid, 0);
        clients_.push_back(pid);
    }
    ASSERT_TRUE(waitFor([&] { return waiting(kExported) == 2 * CCallFiles::kShare; }, 120000)) << waiting(kExported);
    letGo(kExported);
    for (size_t k = 0; k < clients_.size(); ++k) {
        ASSERT_EQ(zx::test::waitChild(clients_[k], 120000), 0);
        for (const Answered& a : answersIn(dir_.path() + zx::cformat("/one-%zu", k))) {
            EXPECT_EQ(a.hr, S_OK) << a.words;
            EXPECT_TRUE(a.flag) << a.words;
        }
        EXPECT_EQ(answersIn(dir_.path() + zx::cformat("/one-%zu", k)).size(), CCallFiles::kShare);
    }
    clients_.clear();
    EXPECT_TRUE(waitFor([&] { return besideFiles(one).empty(); }, 60000)) << ::testing::PrintToString(besideFiles(one));
    EXPECT_EQ(streamsOf(one), "Pathmere Zorvex/Data,Pathmere Zorvex/Text");
    EXPECT_EQ(coneIn(one), operatorCone);
}
