// zorvex-host: plays the host data system for the demo and the tests. It
// creates "Acqhost.VirInst" (the bus starts the server when none runs),
// takes the instrument through one run and reads the raw file back through
// the host data bridge.
//
//   zorvex-host --raw PATH [--method PATH] [--timeout SECONDS]
//   zorvex-host --read PATH
//
// It prints each new state of the instrument, the scans written while it
// runs, and at the end the raw file's summary, read back through the host
// data bridge scan by scan: the scan count, per mass range where the base
// peaks of the decoded spectra lie, and how many scans' decoded intensities
// add up to the total the instrument reported for them. The raw file is the
// run's own: a file that exists already is refused (the host names a new
// file for each run). --read only reads a raw file back through the host
// data bridge and prints its summary.
//
// Every wait is bounded: a server that dies or stops answering, a
// preparation or a state that does not come within the time-out, a run
// that does not end within the method's analysis time and the time-out
// (RUNNING lasts the whole analysis time), and an instrument the server
// reports lost (ERROR or NOTCONNECTED) end the program with a failure
// (exit 1) and the reason, never a hang. So does a run that leaves no scan
// in the raw file: a run that produced nothing is no success. A run that
// had ended on the instrument when the instrument went is whole: the
// server reports its end (READYTODOWNLOAD, maybe without POSTRUN before
// it) and says in its status line that the instrument went after it,
// which the program prints; it exits 0.
//
// The time-out counts the instrument's time. While the server's status
// line says that the run waits for the disk (to make the raw file, or to
// complete it as the run ends), the wait is the disk's and does not count:
// the run is not given up meanwhile. The program says once that it waits
// for the disk and once when the disk has let go; a server that stops
// answering, or that reports the run failed (a creation the disk holds
// past the server's bound, a file the disk refuses), ends it as before.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "HostRun.h"
#include "RawSide.h"
#include "platform/base/cnum.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/msg/msg.h"

using namespace zx::com;

namespace {

[[noreturn]] void fail(const std::string& step, const std::string& why) {
    std::fprintf(stderr, "zorvex-host: %s failed: %s\n", step.c_str(), why.c_str());
    std::exit(1);
}

constexpr int kCallTimeoutMs = 10000;
// The validation's answer waits for the server to read the method's files,
// which it does apart from every other call within a minute (past that it
// answers with the disk's reason): the host waits longer for it.
constexpr int kValidateTimeoutMs = 75000;

// A failure's code, with what happened when the server is gone or hangs.
std::string hresultText(HRESULT hr) {
    const std::string code = zx::cformat("0x%08X", static_cast<unsigned>(hr));
    if (hr == RPC_E_DISCONNECTED) return "the instrument server stopped answering: it has gone (" + code + ")";
    if (hr == RPC_E_TIMEOUT)
        return zx::cformat("the instrument server stopped answering: no reply within %d s (%s)",
                           zx::bus::callTimeout() / 1000, code.c_str());
    return code;
}

Variant i4(LONG v) { return variantI4(v); }
Variant r8(double v) { return variantR8(v); }
Variant text(const std::string& s) { return variantText(s); }

// One call of VirInst by DISPID, arguments first to last.
Variant call(IDispatch* vi, DISPID id, const char* name, std::vector<Variant> args = {}) {
    Variant result;
    EXCEPINFO excep{};
    const HRESULT hr = invokeMethod(vi, id, std::move(args), &result, &excep);
    if (FAILED(hr)) {
        std::string why = hresultText(hr);
        if (excep.bstrDescription) why += ": " + bstrToUtf8(excep.bstrDescription);
        ClearExcepInfo(&excep);
        fail(name, why);
    }
    return result;
}

// A BOOL result comes through dispatch as VARIANT_BOOL.
bool isTrue(const Variant& v) { return v.vt == VT_BOOL ? v.boolVal != VARIANT_FALSE : v.lVal != 0; }

enum : DISPID {
    kGetStatus = 1,
    kInitialize = 2,
    kStartRun = 3,
    kPrepareForRun = 5,
    kLock = 6,
    kUnlock = 7,
    kChangeOperatingMode = 10,
    kValidateMethod2 = 13,
};

const char* stateName(LONG s) {
    static const char* const names[] = {
        "INITIALIZING", "READYTODOWNLOAD", "DOWNLOADING", "PREPARINGFORRUN", "READYFORRUN",
        "WAITINGFORCONTACTCLOSURE", "RUNNING", "POSTRUN", "ERROR", "BUSY", "NOTCONNECTED",
        "STANDBY", "OFF", "SERVERFAILED", "LAMPWARMUP", "NOTREADY", "DIRECTCONTROL"};
    return s >= 0 && s < 17 ? names[s] : "UNKNOWN";
}

// The server's status object, made at the first read and kept while the
// program follows the run (never destroyed at the exit: a proxy is not
// released after the bus has gone).
ComPtr<IDispatch>& statusObject() {
    static auto* status = new ComPtr<IDispatch>;
    return *status;
}

// The server's one-line status ("Acquisition: Running"), or why it cannot
// be read.
std::string statusText() {
    ComPtr<IDispatch>& status = statusObject();
    CLSID clsid{};
    if (!status && (FAILED(CLSIDFromProgID(u"Acqhost.PrivateStatus", &clsid)) ||
                    FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                            status.putVoid()))))
        status = nullptr;
    if (!status) return "no status from the server";
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    Variant text;
    if (FAILED(status->Invoke(1, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &text, nullptr,
                              nullptr)) ||
        text.vt != VT_BSTR) {
        status = nullptr;  // made again at the next read
        return "no status from the server";
    }
    return bstrToUtf8(text.bstrVal);
}

// What the run waits for the disk to do, as the server's status line says
// it ("<mode>: <state>: waiting for the disk to complete the raw file"):
// "waiting for the disk to ..."; empty when it waits for no disk.
std::string diskWait(const std::string& line) {
    const size_t at = line.find(": waiting for the disk to ");
    return at == std::string::npos ? std::string() : line.substr(at + 2);
}

// The wait for the disk under way (empty: none) and since when, said once
// it has lasted a second (a file made or completed at once is no wait to
// speak of) and then once as it ends, over the waits for the states.
struct DiskWait {
    std::string what;
    std::chrono::steady_clock::time_point since;
    bool said = false;

    void note(const std::string& now) {
        using namespace std::chrono;
        const steady_clock::time_point at = steady_clock::now();
        if (now != what) {
            if (said)
                std::printf("zorvex-host: the disk has let go after %lld s\n",
                            static_cast<long long>(duration_cast<seconds>(at - since).count()));
            what = now;
            since = at;
            said = false;
        }
        if (!what.empty() && !said && at - since >= seconds(1)) {
            std::printf("zorvex-host: the server is %s; the time-out does not count the wait\n",
                        what.c_str());
            said = true;
        }
        std::fflush(stdout);
    }
};
DiskWait gDiskWait;

constexpr LONG kError = 8, kNotConnected = 10;

// The server's status line when it says something of the run beside the
// state ("<mode>: <state>: <note>", the instrument went after the run's
// end); empty otherwise.
std::string serverNote() {
    const std::string line = statusText();
    const size_t state = line.find(": ");
    return state != std::string::npos && line.find(": ", state + 2) != std::string::npos
               ? line
               : std::string();
}

// Polls the status every 250 ms until it is one of wanted; prints each new
// state, and while the instrument runs the scans written so far (every
// 2 s). Fails when the server reports the run lost (ERROR, NOTCONNECTED),
// and after timeoutSeconds of the instrument's time, with the server's
// status line; a run that timed out is given up (Initialize ends its
// preparation). The time between two polls counts unless the server's
// status line says at the second that the run waits for the disk: a run
// whose file the disk is still making or completing is not given up (nor
// is its host's leaving taken for the end of a run that has not ended).
LONG pollUntil(IDispatch* vi, std::initializer_list<LONG> wanted, int timeoutSeconds, LONG& last,
               const std::string& raw) {
    using Clock = std::chrono::steady_clock;
    const Clock::duration allowed = std::chrono::seconds(timeoutSeconds);
    Clock::duration counted{}, disk{};
    Clock::time_point polled = Clock::now();
    long written = -2;
    std::string line;
    for (long polls = 0;; ++polls) {
        const LONG s = call(vi, kGetStatus, "GetStatus").lVal;
        line = statusText();
        const std::string waits = diskWait(line);
        const Clock::time_point now = Clock::now();
        (waits.empty() ? counted : disk) += now - polled;
        polled = now;
        if (s != last) {
            std::printf("zorvex-host: state %s\n", stateName(s));
            std::fflush(stdout);
            last = s;
        }
        gDiskWait.note(waits);
        for (LONG w : wanted)
            if (s == w) return s;
        if (s == kError || s == kNotConnected)
            fail("the run", zx::cformat("the server reports %s (%s)", stateName(s), line.c_str()));
        if (s == 6 && polls % 8 == 0) {
            const long n = demo::CountScans(raw);
            if (n >= 0 && n != written) {
                std::printf("zorvex-host: running: %ld scans written\n", n);
                std::fflush(stdout);
                written = n;
            }
        }
        if (counted >= allowed) break;
        zx::msg::waitKeepingCalls([] { return false; }, 250);
    }
    invokeMethod(vi, kInitialize);
    const long long diskSeconds = std::chrono::duration_cast<std::chrono::seconds>(disk).count();
    fail("waiting for the instrument",
         diskSeconds > 0 ? zx::cformat("still %s after %d s, and %lld s more waiting for the disk (%s)",
                                       stateName(last), timeoutSeconds, diskSeconds, line.c_str())
                         : zx::cformat("still %s after %d s (%s)", stateName(last), timeoutSeconds,
                                       line.c_str()));
}

// The raw file's summary: the scan count and time range, then per mass
// range of the scans how many there are and where the base peaks of their
// decoded spectra lie, and the scans whose decoded intensities sum to their
// stored total ion current (as the format keeps intensities).
void printSummary(const std::string& raw, const demo::ReadBack& back) {
    std::fputs(zx::cformat("zorvex-host: %s: %ld scans, %.3f to %.3f min\n", raw.c_str(),
                           back.count, back.start, back.end)
                   .c_str(),
               stdout);
    std::map<std::pair<double, double>, std::map<std::string, int>> ranges;
    long agreeing = 0;
    for (const demo::ScanSummary& s : back.scans) {
        ++ranges[{s.lowMass, s.highMass}][zx::cformat("%.2f", s.basePeakMass)];
        if (demo::SumsToStoredTic(s)) ++agreeing;
    }
    for (const auto& [range, peaks] : ranges) {
        int n = 0;
        std::string where;
        for (const auto& [mass, count] : peaks) {
            n += count;
            where += zx::cformat("%s m/z %s (%d)", where.empty() ? "" : ",", mass.c_str(), count);
        }
        std::fputs(zx::cformat("zorvex-host:   m/z %.2f-%.2f: %d scans, base peak at%s\n",
                               range.first, range.second, n, where.c_str())
                       .c_str(),
                   stdout);
    }
    std::fputs(zx::cformat("zorvex-host:   decoded intensities sum to the stored TIC in %ld of "
                           "%zu scans\n",
                           agreeing, back.scans.size())
                   .c_str(),
               stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string raw, method, readOnly;
    int timeout = 120;
    if (argc % 2 == 0) fail("reading the command line", "every option takes a value");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--raw") raw = argv[i + 1];
        else if (a == "--read") readOnly = argv[i + 1];
        else if (a == "--method") method = argv[i + 1];
        else if (a == "--timeout") timeout = std::max(1, std::atoi(argv[i + 1]));
        else fail("reading the command line", "unknown option " + a);
    }
    if (raw.empty() == readOnly.empty())
        fail("reading the command line", "either --raw PATH or --read PATH is needed");

    CoInitialize(nullptr);
    std::string error;
    demo::ReadBack back;
    if (!readOnly.empty()) {
        if (!demo::ReadBackRaw(readOnly, back, error)) fail("reading the raw file back", error);
        printSummary(readOnly, back);
        return 0;
    }
    // The run's own file: one left by an earlier run is not written into.
    if (::access(raw.c_str(), F_OK) == 0)
        fail("reading the command line", raw + " exists; name a new raw file for the run");
    // RUNNING lasts the method's analysis time: the wait for the run's end
    // is bounded by it and the time-out.
    std::optional<double> analysisMinutes;
    if (!method.empty() && !demo::ReadAnalysisTime(method, analysisMinutes, error))
        fail("reading the method", error);
    zx::bus::installActivator();
    zx::bus::setCallTimeout(kCallTimeoutMs);

    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(u"Acqhost.VirInst", &clsid)))
        fail("finding Acqhost.VirInst", "the server is not registered");
    ComPtr<IDispatch> vi;
    const HRESULT created =
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, vi.putVoid());
    if (FAILED(created) || !vi) fail("creating Acqhost.VirInst", hresultText(created));

    // The host's call sequence.
    if (!isTrue(call(vi.get(), kLock, "Lock"))) fail("Lock", "another host holds the instrument");
    call(vi.get(), kChangeOperatingMode, "Operate", {i4(1)});
    if (!method.empty()) {
        zx::bus::CallTimeoutScope validation(kValidateTimeoutMs);
        Variant verdict = call(vi.get(), kValidateMethod2, "ValidateMethod2",
                               {text(method), text(""), i4(0)});
        const std::string why = bstrToUtf8(verdict.bstrVal);
        if (!why.empty()) fail("ValidateMethod2", why);
    }
    if (!isTrue(call(vi.get(), kPrepareForRun, "PrepareForRun",
                     {text(raw), text(method), text(""), i4(0), i4(0), text(""), r8(0), i4(0)})))
        fail("PrepareForRun", "the raw file could not be opened (" + statusText() + ")");
    LONG state = -1;
    pollUntil(vi.get(), {4}, timeout, state, raw);  // READYFORRUN
    call(vi.get(), kStartRun, "StartRun");
    pollUntil(vi.get(), {6}, timeout, state, raw);  // RUNNING
    // POSTRUN, or at once the run's end when its instrument went after it
    // (the server says so beside it); READYTODOWNLOAD without that is no
    // end of the run.
    const int runningWait = demo::RunningWaitSeconds(analysisMinutes, timeout);
    LONG end = pollUntil(vi.get(), {7, 1}, runningWait, state, raw);
    std::string note = end == 1 ? serverNote() : std::string();
    if (end == 1 && note.empty()) end = pollUntil(vi.get(), {7}, runningWait, state, raw);
    if (end == 7) {
        pollUntil(vi.get(), {1}, timeout, state, raw);  // READYTODOWNLOAD
        note = serverNote();
    }
    if (!note.empty())
        std::printf("zorvex-host: the run has ended; the server says: %s\n", note.c_str());
    call(vi.get(), kUnlock, "Unlock");
    call(vi.get(), kChangeOperatingMode, "Standby", {i4(3)});
    vi = nullptr;
    statusObject() = nullptr;

    if (!demo::ReadBackRaw(raw, back, error)) fail("reading the raw file back", error);
    printSummary(raw, back);
    if (back.count == 0) fail("the run", "the raw file holds no scan");
    return 0;
}
