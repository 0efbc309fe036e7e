// The put-back of a job's end, at once or once a host run has left the
// instrument.
#include "velorin/autotune/PutBack.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/link/ServerLink.h"

namespace autotune {

void LogServerErrorOnce(std::vector<std::string>& logged, const std::exception& e) {
    // A server that has gone, or does not answer, fails every call the same
    // way: its cause is said once.
    const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
    const std::string cause = com ? zx::cformat("0x%08X", unsigned(com->Error())) : std::string(e.what());
    if (std::find(logged.begin(), logged.end(), cause) != logged.end()) return;
    logged.push_back(cause);
    CMSStrings::WriteLog(0, "Autotune: instrument server error: %s", e.what());
}

// ---- the record -------------------------------------------------------------------------

namespace {

// A value on one line: '%', the line's end and a carriage return escaped.
std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '%') out += "%25";
        else if (c == '\n') out += "%0A";
        else if (c == '\r') out += "%0D";
        else out += c;
    }
    return out;
}
std::string unescaped(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '%' && i + 2 < v.size()) {
            const std::string code = v.substr(i + 1, 2);
            if (code == "25") out += '%';
            else if (code == "0A") out += '\n';
            else if (code == "0D") out += '\r';
            else out += v.substr(i, 3);
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

}  // namespace

std::optional<PutBackRecord> PutBackRecord::Parse(const std::string& text) {
    PutBackRecord r;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq), value = unescaped(line.substr(eq + 1));
        if (name == "kind") r.m_Kind = value;
        else r.m_Values[name] = value;
    }
    if (r.m_Kind.empty()) return std::nullopt;
    return r;
}

std::string PutBackRecord::Format() const {
    std::string out = "kind=" + escaped(m_Kind) + "\n";
    for (const auto& [name, value] : m_Values) out += name + "=" + escaped(value) + "\n";
    return out;
}

void PutBackRecord::SetNumber(const std::string& name, double value) { m_Values[name] = zx::cformat("%.17g", value); }

void PutBackRecord::SetNumbers(const std::string& name, const std::vector<double>& values) {
    std::string text;
    for (double v : values) text += (text.empty() ? "" : " ") + zx::cformat("%.17g", v);
    m_Values[name] = text;
}

std::string PutBackRecord::Text(const std::string& name) const {
    const auto it = m_Values.find(name);
    return it == m_Values.end() ? std::string() : it->second;
}

double PutBackRecord::Number(const std::string& name) const {
    const std::string t = Text(name);
    return t.empty() ? 0.0 : zx::cstrtod(t.c_str());
}

std::vector<double> PutBackRecord::Numbers(const std::string& name) const {
    std::vector<double> out;
    const std::string t = Text(name);
    const char* p = t.c_str();
    // Scan events are numbered up to 510: no record holds more.
    while (*p && out.size() < 511) {
        char* end = nullptr;
        const double v = zx::cstrtod(p, &end);
        if (end == p) break;
        out.push_back(v);
        p = end;
        while (*p == ' ') ++p;
    }
    return out;
}

PutBack ReadPutBack(const PutBackRecord& record) {
    if (record.Kind() == "job") return CAutotuneRun::ReadInstrumentBack(record);
    if (record.Kind() == "detector gain") return detgain::ReadPutBack(record);
    return {};
}

std::string PendingPutBackPath() {
    std::string install;
    CMSStrings::GetInstallPath(install);
    return install + "\\cali\\methods\\operator.putback";
}

// ---- the put-back that waits ------------------------------------------------------------

namespace {

std::string copyName() { return zx::mapPath(OperatorTuneCopyPath()); }
std::string recordName() { return zx::mapPath(PendingPutBackPath()); }

// The record on the disk, whole or not at all; why not, or "".
std::string writeRecord(const PutBackRecord& record) {
    const std::string path = recordName(), part = path + ".part";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << record.Format();
        out.flush();
        if (!out) {
            std::filesystem::remove(part, ec);
            return "the file cannot be written";
        }
    }
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::filesystem::remove(part, ec);
        return "the file cannot be written";
    }
    return {};
}

void removeRecord() {
    std::error_code ec;
    std::filesystem::remove(recordName(), ec);
}

struct State {
    std::mutex lock;
    PutBack waiting;  // until the host run has left the instrument
    bool onDisk = false;   // its record is kept for the next start
    bool resumed = false;  // the program's last end left it undone
    bool looked = false;
    uint64_t lookedAt = 0;
    int freeLooks = 0;  // looks in a row that found no host run
    std::thread making;
    std::atomic<bool> made{false};
    std::string said;  // for the operator, once a resumed one is made

    ~State() {
        if (making.joinable()) making.join();
    }
    void forget() {
        waiting = nullptr;
        onDisk = false;
        resumed = false;
        looked = false;
        freeLooks = 0;
    }
};

State& state() {
    static State s;
    return s;
}

// On a thread of its own, with a job's waits for the server. Once made,
// its record goes (whatever could be put back: what could not is said).
void make(const PutBack& putBack, bool resumed) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::vector<std::string> logged;
    putBack([&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            LogServerErrorOnce(logged, e);
        }
    });
    const char* when = resumed ? "no host run holds the instrument (the program's last end left the put-back undone)"
                               : "the host run has ended";
    if (logged.empty())
        CMSStrings::WriteLog(0, "Autotune: %s: the operator's tune and the settings the job changed are back on the "
                                "instrument.",
                             when);
    else
        CMSStrings::WriteLog(0, "Autotune: %s, but not every setting the job changed could be put back; the "
                                "operator's tune is kept in %s.",
                             when, copyName().c_str());
    {
        State& s = state();
        std::lock_guard lk(s.lock);
        if (!s.waiting) removeRecord();
        if (resumed)
            s.said = logged.empty()
                         ? zx::cformat("The operator's tune and the settings the last job changed are back on the "
                                       "instrument.\n\nThe program ended last time while a host run held the "
                                       "instrument; they were kept in %s and are put back now that no host run "
                                       "holds it.",
                                       copyName().c_str())
                         : zx::cformat("Not every setting the last job changed could be put back on the "
                                       "instrument (the error log says why).\n\nThe operator's tune is kept in %s.",
                                       copyName().c_str());
    }
    CoUninitialize();
}

}  // namespace

bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded, const PutBackRecord& record) {
    bool held = false;
    guarded([&] { held = HostRunHolds(); });
    if (!held) {
        putBack(guarded);
        return true;
    }
    CMSStrings::WriteLog(0, "Autotune: a host run holds the instrument: the job leaves it the instrument as it is, "
                            "and puts the operator's tune (kept in %s) and the settings it changed back when the "
                            "run has ended.",
                         copyName().c_str());
    PendingPutBack::Keep(std::move(putBack), record);
    return false;
}

void PendingPutBack::Keep(PutBack putBack, const PutBackRecord& record) {
    State& s = state();
    std::lock_guard lk(s.lock);
    if (s.waiting) return;
    s.forget();
    s.waiting = std::move(putBack);
    if (record.Kind().empty()) return;
    const std::string why = writeRecord(record);
    s.onDisk = why.empty();
    if (!s.onDisk)
        CMSStrings::WriteLog(0, "Autotune: the job's put-back cannot be kept in %s (%s): a program that ends before "
                                "the host run does leaves it undone.",
                             recordName().c_str(), why.c_str());
}

void PendingPutBack::Resume() {
    std::string text;
    {
        std::ifstream in(recordName(), std::ios::binary);
        if (!in) return;
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::optional<PutBackRecord> record = PutBackRecord::Parse(text);
    PutBack putBack = record ? ReadPutBack(*record) : PutBack();
    if (!putBack) {
        CMSStrings::WriteLog(0, "Autotune: %s holds no put-back this program knows; it is removed. The operator's "
                                "tune of the last job is kept in %s.",
                             recordName().c_str(), copyName().c_str());
        removeRecord();
        return;
    }
    State& s = state();
    std::lock_guard lk(s.lock);
    if (s.waiting) return;
    s.forget();
    s.waiting = std::move(putBack);
    s.onDisk = true;
    s.resumed = true;
    CMSStrings::WriteLog(0, "Autotune: the program's last end left a job's put-back undone: it is made once no host "
                            "run holds the instrument; the operator's tune is kept in %s.",
                         copyName().c_str());
}

std::string PendingPutBack::TakeSaid() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return std::exchange(s.said, {});
}

bool PendingPutBack::Pending() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return s.waiting || (s.making.joinable() && !s.made.load());
}

void PendingPutBack::Look(uint64_t nowMs) {
    State& s = state();
    std::unique_lock lk(s.lock);
    if (s.making.joinable() && s.made.load()) s.making.join();
    if (!s.waiting || s.making.joinable()) return;
    if (s.looked && nowMs - s.lookedAt < kEveryMs) return;
    s.looked = true;
    s.lookedAt = nowMs;
    // The look calls the server: a job's end that keeps its put-back
    // meanwhile does not wait for it.
    lk.unlock();
    bool held = true;
    try {
        WindowUpkeepScope brief;
        held = HostRunHolds();
    } catch (const std::exception& e) {
        const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
        if (com && com->Error() == RPC_E_TIMEOUT) return;  // asked again at the next look
        lk.lock();
        const bool onDisk = s.onDisk;
        s.forget();
        if (onDisk)
            CMSStrings::WriteLog(0, "Autotune: the instrument server has gone before the host run ended (%s): the "
                                    "operator's tune (kept in %s) and the settings the job changed are put back by "
                                    "the program's next start.",
                                 e.what(), copyName().c_str());
        else
            CMSStrings::WriteLog(0, "Autotune: the instrument server has gone before the host run ended (%s): the "
                                    "operator's tune is not put back; it is kept in %s.",
                                 e.what(), copyName().c_str());
        return;
    }
    lk.lock();
    if (!s.waiting) return;
    if (held) {
        s.freeLooks = 0;
        return;
    }
    if (++s.freeLooks < 2) return;
    PutBack putBack = std::move(s.waiting);
    const bool resumed = s.resumed;
    s.forget();
    s.made = false;
    s.making = std::thread([putBack = std::move(putBack), resumed] {
        make(putBack, resumed);
        state().made = true;
    });
}

void PendingPutBack::Abandon() {
    State& s = state();
    std::thread making;
    bool dropped = false, onDisk = false;
    {
        std::lock_guard lk(s.lock);
        making = std::move(s.making);
        dropped = bool(s.waiting);
        onDisk = s.onDisk;
        s.forget();
        s.said.clear();
    }
    if (making.joinable()) making.join();
    if (dropped && onDisk)
        CMSStrings::WriteLog(0, "Autotune: the program ended before the host run did: its next start puts the "
                                "operator's tune (kept in %s) and the settings the job changed back once no host "
                                "run holds the instrument.",
                             copyName().c_str());
    else if (dropped)
        CMSStrings::WriteLog(0, "Autotune: the program ended before the host run did: the operator's tune is not "
                                "put back; it is kept in %s.",
                             copyName().c_str());
}

}  // namespace autotune
