// acqhost: the instrument server. One process that owns the instrument
// engine and serves "Acqhost.VirInst", "Acqhost.PrivateStatus" and
// "Acqhost.TuneProxy" over the bus.
//
//   acqhost [--link=...] /SelfRegister         registration (an activated
//                                              server gets the link option
//                                              given here), then exit
//   acqhost /SelfUnRegister                    unregistration, then exit
//   acqhost -Embedding [--link=...]            started by activation; ends
//                                              after its last client
//   acqhost [--link=usb|client|device]         started by a user; ends on
//                                              SIGINT or SIGTERM
// --link chooses how the engine reaches the instrument (default usb).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "corekit/MSStrings.h"
#include "instlink/MSIdentity.h"
#include "instlink/SharedSettings.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/kobj/kobj.h"
#include "platform/msg/msg.h"

namespace {

// SIGINT and SIGTERM end the serving loop (main's thread of their own waits
// for them). They are this program's from its first instruction on, before
// any library initialises: blocked (every thread takes the mask of the one
// that starts it, so none takes them) and back at their default action
// where the starter ignored them, so that one that comes while the program
// starts waits, pending, for that thread instead of being dropped. (One
// sent before the program runs at all, while the system loads it, is the
// starter's: ignored there, the system drops it.)
sigset_t stopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    return stop;
}

void takeStopSignals() {
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// Run by the loader before the libraries' initialisation and main.
[[gnu::section(".preinit_array"), gnu::used]] void (*takeStopSignalsFirst)() = takeStopSignals;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string exePath() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    return exe;
}

constexpr const char* kNotConfigured =
    "Fatal initialisation failure...\n\n"
    "Vantoram is not currently configured for any\nknown Valdor Pellam Rerodovezi Inc. MS "
    "Instrument Devices.\n\n"
    "The appropriate setup program must be run to\nconfigure the software for instrument control.";

// How long an activated server waits for its first object.
constexpr UINT kNoClientEndMs = 15000;

// Why the server cannot serve, where its user sees it: the machine root's
// error log and standard error (an activated server has its client's).
void reportStartFailure(const std::string& why) {
    CMSStrings::WriteLog(0, "Acqhost: %s", why.c_str());
    std::fprintf(stderr, "acqhost: %s\n", why.c_str());
}

bool checkInstrumentConfiguration(CMSIO& msio) {
    std::string name;
    if (!CMSStrings::GetInstrumentName(name)) {
        WriteLogFile(kNotConfigured);
        reportStartFailure(kNotConfigured);
        return false;
    }
    CMSConfig().SetSourceID(2);
    if (msio.Initialise()) return true;
    reportStartFailure("the instrument engine could not be started.");
    return false;
}

// The run layer on the link: the run's state step (USB and "Client"; the
// "Device" link steps its simulated instrument itself) and the raw output
// of the scans the link receives.
void installRunHooks(CMSIO& msio) {
    MSIORunHooks hooks;
    hooks.stepAcquisitionState = [&msio] { msio.StepRunState(); };
    hooks.writeRawScan = [&msio](unsigned number, const CMSIOScanEvent& scan,
                                 const CMSIOControlBlock& cb) {
        // The points or peaks alone: the head the instrument sent before
        // them is the index, which goes to the file as the index.
        const std::span<const uint8_t> data = CMSIO::RawScanData(scan);
        if (data.empty()) return;
        MBS_ScanIndex index = scan.GetScanIndex();
        // The status-log record takes the run's master values from block 0.
        CMSIOControlBlock block = cb;
        CMSIOControlBlock master;
        if (msio.GetControlBlock(0, master)) block.CopyMasterRecords(master);
        msio.WriteRawScan(number, data.data(), data.size(), &index, block);
    };
    hooks.flushAndCloseRawFile = [&msio] { msio.FlushAndCloseRawFile(); };
    hooks.unloadRawDataWriter = [&msio] { msio.UnloadRawDataWriter(); };
    msio.SetRunHooks(std::move(hooks));
}

// The instrument's link is one server's at a time: the root's server holds
// this mutex from before it opens the link until the link is closed. A
// server that ends gives its names up first (no client then meets it) and
// closes its link after; one started meanwhile for a new client waits for
// that, as long as a server's end may take, before it opens its own link
// (the instrument answers one link at a time: a second one opened beside
// the first is never answered).
constexpr const char* kLinkMutex = "Global\\Zorvex_Instrument_Link";
constexpr uint32_t kLinkWaitMs = 30000;

// The server that has the root's names: the instrument engine and its
// link, then the serving loop until the server ends. The exit code.
int serve(zx::bus::LocalServer& server, bool embedding, int linkMode, DWORD mainThread) {
    std::unique_ptr<zx::NamedMutex> link = zx::NamedMutex::open(kLinkMutex, zx::OpenMode::OpenOrCreate);
    const zx::WaitResult linkHeld = link ? link->wait(kLinkWaitMs) : zx::WaitResult::Failed;
    if (linkHeld == zx::WaitResult::Timeout)
        CMSStrings::WriteLog(0, "Acqhost: the server that ran before has not closed the instrument's link within "
                                "%u s; this one opens it all the same.",
                             unsigned(kLinkWaitMs / 1000));
    InstlinkInit();
    // The settings a client sets are answered before the registry's store
    // takes them: the journal that keeps them across a kill is made now.
    zx::reg::prepareWritesApart();
    int rc = 0;
    {
        CMSIO msio;
        msio.SetLinkMode(linkMode);
        installRunHooks(msio);
        acqhost::setEngine(&msio);
        acqhost::CAcqhostApp::instance().attach(msio, mainThread);
        if (!checkInstrumentConfiguration(msio)) {
            rc = 1;
        } else {
            // What a server killed before its calls' ends left beside its
            // own tune files goes (apart: the loop serves meanwhile).
            acqhost::clearFilesLeftBeforeStart();
            // A server started for a client that left before it made an
            // object ends once that client can no longer come (it waits for
            // the server at most the activation time).
            const UINT_PTR noClient = embedding ? SetThreadTimer(0, kNoClientEndMs) : 0;
            MSG m;
            while (GetMessage(&m, nullptr, 0, 0)) {
                if (noClient && m.message == WM_TIMER && m.wParam == noClient) {
                    KillThreadTimer(noClient);
                    if (server.endIfIdle()) PostQuitMessage(0);
                    continue;
                }
                acqhost::CAcqhostApp::instance().OnThreadMessage(m);
            }
        }
        server.stop();
        // A host run still going is cut short, and says so.
        msio.CutRunShort();
        // The instrument is told the run is over before the link goes:
        // no more uploads, the control state to 10, then the I/O thread ends
        // (flushing and closing the raw output).
        if (msio.IsLinkActive()) {
            msio.SetStopUploads(true);
            msio.SetValue(0, MCBAcquControl, 10);
            msio.KillThread();
        }
        // The relay goes before the engine.
        acqhost::CAcqhostApp::instance().detach(msio);
        zx::msg::processCalls();
        acqhost::setEngine(nullptr);
    }
    InstlinkTerm();
    if (linkHeld == zx::WaitResult::Signaled || linkHeld == zx::WaitResult::Abandoned) link->release();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    // The link option is ours; the rest is the command line proper.
    int linkMode = MSIO_LINK_USB;
    std::string linkOption;  // kept in the registered command line
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--link=", 0) == 0) {
            const std::string v = lower(a.substr(7));
            if (v == "usb") {
                linkMode = MSIO_LINK_USB;
            } else if (v == "client") {
                linkMode = MSIO_LINK_CLIENT;
            } else if (v == "device") {
                linkMode = MSIO_LINK_DEVICE;
            } else {
                std::fprintf(stderr, "acqhost: unknown link \"%s\" (usb, client or device)\n",
                             v.c_str());
                return 2;
            }
            linkOption = " --link=" + v;
            continue;
        }
        words.push_back(a);
    }
    std::string commandLine;
    for (const std::string& w : words) commandLine += (commandLine.empty() ? "" : " ") + w;

    if (FAILED(CoInitialize(nullptr))) {
        WriteLogFile("acqhost: the component layer could not be initialised: /");
        return 1;
    }
    const std::string command = lower(commandLine);
    if (command == "/selfregister") {
        zx::bus::registerLocalServer(acqhost::classTable(), acqhost::kAppId, "Acqhost.VirInst",
                                     "\"" + exePath() + "\"" + linkOption);
        acqhost::registerTuneEventInterface();
        return 0;
    }
    if (command == "/selfunregister") {
        zx::bus::unregisterLocalServer(acqhost::classTable(), acqhost::kAppId,
                                       "\"" + exePath() + "\"");
        acqhost::unregisterTuneEventInterface();
        return 0;
    }
    const bool embedding = zx::bus::LocalServer::embeddingRequested(argc, argv);

    // SIGINT and SIGTERM (blocked since the start, takeStopSignals) end the
    // serving loop from a thread of their own; one that came meanwhile is
    // taken at once.
    const sigset_t stop = stopSignals();
    zx::msg::ensureQueue();
    const DWORD mainThread = GetCurrentThreadId();
    std::thread([stop, mainThread] {
        int sig = 0;
        sigwait(&stop, &sig);
        PostThreadMessage(mainThread, WM_QUIT, 0, 0);
    }).detach();

    // A normal start: the tune/acquisition event exists before any tune
    // program may look for it.
    acqhost::CAcqhostApp::instance().CreateTuneAcquisitionEvent();
    std::vector<DWORD> cookies;
    std::vector<CLSID> served;
    for (const zx::com::ClassEntry& c : acqhost::classTable()) {
        zx::com::ComPtr<IClassFactory> factory;
        DWORD cookie = 0;
        if (FAILED(acqhost::serverModule().getClassObject(*c.clsid, IClassFactory::iid, factory.putVoid())) ||
            FAILED(CoRegisterClassObject(*c.clsid, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                         &cookie))) {
            WriteLogFile("Failed to register class libraries!");
            reportStartFailure(std::string("Failed to register class libraries! (") + c.progId + ")");
            continue;
        }
        cookies.push_back(cookie);
        served.push_back(*c.clsid);
    }
    int rc = 0;
    {
        // The root's names first: the one server that has them opens the
        // instrument's link. A server that finds them taken touches neither
        // the instrument nor the settings it shares with the tune program,
        // so the server that runs keeps its link whole.
        zx::bus::LocalServer server;
        std::string why;
        const HRESULT started = server.start(served, embedding, &why);
        if (started == CO_E_OBJISREG && embedding) {
            // Two clients started a server each at the same moment: the
            // other one serves both, and this one gives way without a word
            // (its client is served; nothing failed).
        } else if (FAILED(started)) {
            reportStartFailure("the classes cannot be served: " + why + ".");
            rc = 1;
        } else {
            rc = serve(server, embedding, linkMode, mainThread);
        }
    }
    for (DWORD cookie : cookies) CoRevokeClassObject(cookie);
    acqhost::CAcqhostApp::instance().CloseTuneAcquisitionEvent();
    return rc;
}
