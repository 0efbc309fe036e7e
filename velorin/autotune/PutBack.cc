// The put-back of a job's end, at once or once a host run has left the
// instrument.
#include "velorin/autotune/PutBack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/autotune/AutotuneRun.h"
#include "velorin/autotune/DetectorGain.h"
#include "velorin/link/ServerLink.h"

namespace autotune {

const char* const kOperatorTuneStep = "the operator's tune";

void LogServerErrorOnce(std::vector<std::string>& logged, const std::exception& e) {
    // A server that has gone, or does not answer, fails every call the same
    // way: its cause is said once.
    const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
    const std::string cause = com ? zx::cformat("0x%08X", unsigned(com->Error())) : std::string(e.what());
    if (std::find(logged.begin(), logged.end(), cause) != logged.end()) return;
    logged.push_back(cause);
    if (dynamic_cast<const NotPutBack*>(&e))
        CMSStrings::WriteLog(0, "Autotune: %s", e.what());
    else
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

// A number as the record writes it ("%.17g" at most): the whole text, no
// longer than such a number is.
constexpr size_t kLongestNumber = 32;
std::optional<double> numberOf(const std::string& text) {
    if (text.empty() || text.size() > kLongestNumber) return std::nullopt;
    char* end = nullptr;
    const double v = zx::cstrtod(text.c_str(), &end);
    if (!end || *end != 0 || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

std::optional<PutBackRecord> PutBackRecord::Parse(const std::string& text, std::string* why) {
    auto refuse = [&](const std::string& reason) -> std::optional<PutBackRecord> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (text.size() > kMaxBytes)
        return refuse(zx::cformat("it is longer than %zu bytes", kMaxBytes));
    PutBackRecord r;
    bool kind = false;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return refuse(zx::cformat("line %d is no \"name=value\"", number));
        const std::string name = line.substr(0, eq), value = unescaped(line.substr(eq + 1));
        if (name == "kind") {
            if (std::exchange(kind, true)) return refuse("it names its kind twice");
            r.m_Kind = value;
        } else if (!r.m_Values.emplace(name, value).second) {
            return refuse("it gives \"" + name + "\" twice");
        }
    }
    if (!kind || r.m_Kind.empty()) return refuse(text.empty() ? "it is empty" : "it names no kind");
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

std::optional<std::string> PutBackRecord::Find(const std::string& name) const {
    const auto it = m_Values.find(name);
    if (it == m_Values.end()) return std::nullopt;
    return it->second;
}

// ---- reading a record's fields -----------------------------------------------------------

void RecordFields::refuse(const char* name, const char* what) {
    if (m_strWhy.empty()) m_strWhy = zx::cformat("\"%s\" %s", name, what);
}

std::optional<std::string> RecordFields::take(const char* name) {
    if (!Ok()) return std::nullopt;
    std::optional<std::string> v = m_Record.Find(name);
    if (!v) refuse(name, "is missing");
    return v;
}

bool RecordFields::Flag(const char* name) {
    const std::optional<std::string> v = take(name);
    if (!v) return false;
    if (*v != "0" && *v != "1") refuse(name, "is neither 0 nor 1");
    return Ok() && *v == "1";
}

double RecordFields::Number(const char* name, double min, double max) {
    const std::optional<std::string> v = take(name);
    if (!v) return 0;
    const std::optional<double> n = numberOf(*v);
    if (!n || *n < min || *n > max) {
        refuse(name, zx::cformat("is no number from %g to %g", min, max).c_str());
        return 0;
    }
    return *n;
}

double RecordFields::Member(const char* name, int member) {
    const auto [min, max] = MemberLimits(member);
    return Number(name, min, max);
}

std::pair<double, double> MemberLimits(int member) {
    // (A member shown from its highest value down has them the other way.)
    const double a = CMSIOControlBlock::GetMin(member), b = CMSIOControlBlock::GetMax(member);
    return {std::min(a, b), std::max(a, b)};
}

std::vector<double> RecordFields::Numbers(const char* name, size_t minCount, size_t maxCount,
                                          double min, double max) {
    const std::optional<std::string> v = take(name);
    std::vector<double> out;
    if (!v) return out;
    size_t at = 0;
    while (at < v->size() && out.size() <= maxCount) {
        const size_t blank = std::min(v->find(' ', at), v->size());
        const std::optional<double> n = numberOf(v->substr(at, blank - at));
        if (!n || *n < min || *n > max) {
            refuse(name,
                   zx::cformat("holds a value that is no number from %g to %g", min, max).c_str());
            return {};
        }
        out.push_back(*n);
        at = blank + 1;
    }
    if (out.size() < minCount || out.size() > maxCount) {
        refuse(name, zx::cformat("holds %s numbers than it must (%zu to %zu)",
                                 out.size() < minCount ? "fewer" : "more", minCount, maxCount)
                         .c_str());
        return {};
    }
    return out;
}

std::string RecordFields::Text(const char* name) { return take(name).value_or(std::string()); }

PutBack ReadPutBack(const PutBackRecord& record, std::string* why) {
    std::string reason;
    PutBack back;
    if (record.Kind() == "job")
        back = CAutotuneRun::ReadInstrumentBack(record, reason);
    else if (record.Kind() == "detector gain")
        back = detgain::ReadPutBack(record, reason);
    else
        reason = "its kind \"" + record.Kind() + "\" is none this program knows";
    if (!back && why) *why = reason;
    return back;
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

// The operator's tune file, as this machine names it.
std::string tuneFileName() {
    std::string file;
    CMSStrings::GetDefaultStorage(file);
    return zx::mapPath(file);
}

// The copies of the operator's tune that no job writes: at most this many
// beside the jobs' copy, each no larger than a tune file is.
constexpr int kMostKeptTunes = 99;
constexpr std::uintmax_t kLargestTuneFile = 64u << 20;

std::string keptTuneName(int n) {
    std::string install;
    CMSStrings::GetInstallPath(install);
    return zx::mapPath(install + (n == 1 ? std::string("\\cali\\methods\\operator.kept.tune")
                                         : zx::cformat("\\cali\\methods\\operator.kept-%d.tune", n)));
}

// The bytes of a file no larger than kLargestTuneFile; false when it cannot
// be read whole.
bool readTuneBytes(const std::string& path, std::string& bytes) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kLargestTuneFile) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(size_t(size), '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    return in.gcount() == std::streamsize(bytes.size());
}

// The bytes of the jobs' copy of the operator's tune: what is wrong with it
// ("is missing", "cannot be read"), or empty when it was read whole.
std::string readCopy(std::string& bytes) {
    const std::string copy = copyName();
    std::error_code ec;
    if (!std::filesystem::exists(copy, ec)) return "is missing";
    if (!readTuneBytes(copy, bytes)) return "cannot be read";
    return {};
}

// Where the operator's tune is (KeepTuneForTheOperator), for the error log:
// a clause.
std::string keptForTheLog(const KeptTune& kept) {
    if (!kept.path.empty())
        return "the operator's tune of before the job is kept in " + kept.path + " (a copy no job writes)";
    if (kept.copyThere)
        return "the operator's tune of before the job is in " + copyName() +
               ", which the next job's start writes over (no copy of it could be made: " + kept.why + ")";
    return "the copy of the operator's tune made before the job (" + copyName() + ") " + kept.why +
           ": the changes not saved before the job are lost; the tune file " + tuneFileName() +
           " holds the tune as it was last saved";
}

// The same for the operator: a sentence.
std::string keptForTheOperator(const KeptTune& kept) {
    if (!kept.path.empty())
        return "Your tune, as it was before the job, is kept in " + kept.path + ", a copy that no job writes.";
    if (kept.copyThere)
        return "Your tune, as it was before the job, is in " + copyName() +
               ", which the next job's start writes over: copy it into a folder of your own before you open "
               "it.";
    return "The copy of your tune made before the job (" + copyName() + ") " + kept.why +
           ": the changes you had not saved before the job are lost. Your tune file " + tuneFileName() +
           " holds your tune as it was last saved.";
}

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
    std::string said;  // for the operator, once
    std::string pageNote;  // for the job's page, once
    // A put-back was left undone (its record stays for the next start),
    // and whether the instrument may keep the job's settings meanwhile.
    bool undone = false;
    bool jobSettingsRemain = false;
    std::function<void()> startHook;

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

// What the making of a put-back came to.
struct Outcome {
    bool refused = false;              // the server refused a step: a host run holds the instrument
    std::vector<std::string> notBack;  // what the steps that failed put back
    std::vector<std::string> logged;   // the causes said in the error log
    bool operatorTuneFailed = false;   // the load of the operator's tune raised
    bool tuneNotLoaded = false;        // the server could not load the operator's tune copy
};

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// Runs the steps of putBack, noting what each that failed puts back.
Outcome runSteps(const PutBack& putBack) {
    Outcome o;
    putBack(Guard([&](const char* what, const Guard::Step& step) {
        if (o.refused) return;
        try {
            step();
        } catch (const std::exception& e) {
            if (IsHostRunRefusal(e)) {
                o.refused = true;
                return;
            }
            const std::string name = what ? what : "a setting";
            if (std::find(o.notBack.begin(), o.notBack.end(), name) == o.notBack.end())
                o.notBack.push_back(name);
            if (what == kOperatorTuneStep && !dynamic_cast<const NotPutBack*>(&e))
                o.operatorTuneFailed = true;
            if (what == kOperatorTuneStep && dynamic_cast<const NotPutBack*>(&e)) o.tuneNotLoaded = true;
            LogServerErrorOnce(o.logged, e);
        }
    }));
    return o;
}

// On a thread of its own, with a job's waits for the server. Made whole,
// its record goes; refused by the server (a host run came), it waits again
// with its record; otherwise its record stays for the next start and the
// operator is told what was not put back.
void make(const PutBack& putBack, bool onDisk, bool resumed) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::function<void()> hook;
    {
        State& s = state();
        std::lock_guard lk(s.lock);
        hook = s.startHook;
    }
    if (hook) hook();
    const Outcome o = runSteps(putBack);
    // Where the operator's tune is, said as it is when not every step was
    // made: a copy they may open that no job writes, or the copy that is
    // gone (or that the server could not load: no copy of it is offered).
    // (Its files are written before the put-backs' lock is taken.)
    KeptTune kept;
    if (!o.refused && !o.notBack.empty()) {
        if (!o.tuneNotLoaded) {
            kept = KeepTuneForTheOperator();
        } else {
            std::error_code ec;
            kept.why = std::filesystem::exists(copyName(), ec) ? "cannot be loaded" : "is missing";
        }
    }
    const char* when = resumed ? "no host run holds the instrument (the program's last end left the put-back undone)"
                               : "the host run has ended";
    State& s = state();
    std::lock_guard lk(s.lock);
    if (o.refused) {
        // Whatever steps were made before it, the run holds the instrument
        // now: the whole put-back is made once it has left.
        CMSStrings::WriteLog(
            0,
            "Autotune: a host run took the instrument while the operator's tune was being put "
            "back: it is put back, whole, once the run has ended; the operator's tune is kept "
            "in %s.",
            copyName().c_str());
        if (!s.waiting) {
            s.forget();
            s.waiting = putBack;
            s.onDisk = onDisk;
            s.resumed = resumed;
        }
    } else if (o.notBack.empty()) {
        CMSStrings::WriteLog(
            0,
            "Autotune: %s: the operator's tune and the settings the job changed are back on the "
            "instrument.",
            when);
        if (!s.waiting) removeRecord();
        s.undone = s.jobSettingsRemain = false;
        if (resumed)
            s.said = zx::cformat(
                "The operator's tune and the settings the last job changed are back on the "
                "instrument.\n\nThe program ended last time while a host run held the "
                "instrument; they were kept in %s and are put back now that no host run "
                "holds it.",
                copyName().c_str());
        else
            s.pageNote =
                "Your tune and the settings the job changed are back on the instrument: the host "
                "run has ended.";
    } else {
        const std::string what = listed(o.notBack);
        const std::string again =
            onDisk ? zx::cformat("; the program's next start tries again (it is kept in %s)",
                                 recordName().c_str())
                   : std::string();
        CMSStrings::WriteLog(
            0,
            "Autotune: %s, but not every setting the job changed could be put back: not %s; %s%s.",
            when, what.c_str(), keptForTheLog(kept).c_str(), again.c_str());
        s.undone = onDisk;
        s.jobSettingsRemain = o.operatorTuneFailed;
        s.said = zx::cformat(
            "Not every setting the last job changed is back on the instrument: %s could not be put "
            "back (the error log says why).\n\n%s%s",
            what.c_str(), keptForTheOperator(kept).c_str(),
            onDisk ? "\n\nThe program tries again at its next start, unless you open or save a "
                     "tune file before."
                   : "");
        if (!resumed)
            s.pageNote = zx::cformat(
                "The host run has ended, but not every setting the job changed is back on the "
                "instrument: %s could not be put back (a box says more).",
                what.c_str());
    }
    CoUninitialize();
}

}  // namespace

KeptTune KeepTuneForTheOperator() {
    KeptTune kept;
    std::string bytes;
    kept.why = readCopy(bytes);
    if (!kept.why.empty()) return kept;
    kept.copyThere = true;
    std::error_code ec;
    for (int n = 1; n <= kMostKeptTunes; ++n) {
        const std::string path = keptTuneName(n);
        if (std::filesystem::exists(path, ec)) {
            // One made before of the same tune serves again; one of another
            // tune (the operator may have opened it) stays as it is.
            std::string other;
            if (std::filesystem::file_size(path, ec) == bytes.size() && readTuneBytes(path, other) &&
                other == bytes) {
                kept.path = path;
                return kept;
            }
            continue;
        }
        // Whole or not at all.
        const std::string part = path + ".part";
        bool written = false;
        {
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), std::streamsize(bytes.size()));
            out.flush();
            written = bool(out);
        }
        if (written) std::filesystem::rename(part, path, ec);
        if (!written || ec) {
            std::filesystem::remove(part, ec);
            kept.why = path + " cannot be written";
            return kept;
        }
        kept.path = path;
        return kept;
    }
    kept.why = zx::cformat("its folder holds %d such copies already", kMostKeptTunes);
    return kept;
}

std::string PutBackAfterTheRunText() {
    return "Your tune and the settings the job changed are put back on the instrument once the host run has "
           "ended.";
}

bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded, const PutBackRecord& record,
                               bool tookOver) {
    bool held = false;
    guarded([&] { held = HostRunHolds(); });
    if (!held && !tookOver) {
        // A run that comes meanwhile: the server refuses the step, and the
        // put-back waits for the run, whole.
        bool refused = false;
        putBack(Guard([&](const char* what, const Guard::Step& step) {
            if (refused) return;
            guarded(what, [&] {
                try {
                    step();
                } catch (const std::exception& e) {
                    if (!IsHostRunRefusal(e)) throw;
                    refused = true;
                }
            });
        }));
        if (!refused) return true;
    }
    if (held || !tookOver)
        CMSStrings::WriteLog(0, "Autotune: a host run holds the instrument: the job leaves it the instrument as it is, "
                                "and puts the operator's tune (kept in %s) and the settings it changed back when the "
                                "run has ended.",
                             copyName().c_str());
    else
        // Gone already: its host's own steps after it may still come.
        CMSStrings::WriteLog(0, "Autotune: the host run that took the instrument has left it: the job puts the "
                                "operator's tune (kept in %s) and the settings it changed back once no host run "
                                "holds the instrument.",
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
    // (Its record takes the place of one left undone.)
    s.undone = false;
    if (record.Kind().empty()) return;
    const std::string why = writeRecord(record);
    s.onDisk = why.empty();
    if (!s.onDisk)
        CMSStrings::WriteLog(0, "Autotune: the job's put-back cannot be kept in %s (%s): a program that ends before "
                                "the host run does leaves it undone.",
                             recordName().c_str(), why.c_str());
}

void PendingPutBack::Resume() {
    std::string text, why;
    {
        std::ifstream in(recordName(), std::ios::binary);
        if (!in) return;
        // No more than a record can hold, and one byte to tell a longer one.
        text.resize(PutBackRecord::kMaxBytes + 1);
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(size_t(in.gcount()));
    }
    const std::optional<PutBackRecord> record = PutBackRecord::Parse(text, &why);
    PutBack putBack = record ? ReadPutBack(*record, &why) : PutBack();
    // Nothing of one that cannot be read can be put back: the operator has
    // their tune in a copy that no job writes (a job's start writes the
    // jobs' own).
    KeptTune kept;
    if (!putBack) {
        kept = KeepTuneForTheOperator();
    } else {
        std::string bytes;
        kept.why = readCopy(bytes);
        kept.copyThere = kept.why.empty();
    }
    State& s = state();
    std::lock_guard lk(s.lock);
    if (!putBack) {
        // It stays for whoever looks into it.
        CMSStrings::WriteLog(
            0,
            "Autotune: the put-back the program's last end left undone (kept in %s) cannot be "
            "read: %s. Nothing of it was put back; %s.",
            recordName().c_str(), why.c_str(), keptForTheLog(kept).c_str());
        s.undone = s.jobSettingsRemain = true;
        s.said = zx::cformat(
            "The settings the last job changed could not be put back on the instrument: the "
            "program ended last time while a host run held the instrument, and what it kept to "
            "put back (%s) cannot be read: %s.\n\nThe instrument may still hold the job's "
            "settings. %s%s",
            recordName().c_str(), why.c_str(), keptForTheOperator(kept).c_str(),
            kept.path.empty() ? "" : " Open it to go on with it.");
        return;
    }
    if (s.waiting) return;
    s.forget();
    s.waiting = std::move(putBack);
    s.onDisk = true;
    s.resumed = true;
    // Where the operator's tune is, as it is: a copy that is gone is not
    // said to keep it.
    const std::string where = kept.copyThere ? "the operator's tune is kept in " + copyName() : keptForTheLog(kept);
    CMSStrings::WriteLog(0, "Autotune: the program's last end left a job's put-back undone: it is made once no host "
                            "run holds the instrument; %s.",
                         where.c_str());
}

std::string PendingPutBack::TakeSaid() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return std::exchange(s.said, {});
}

std::string PendingPutBack::TakePageNote() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return std::exchange(s.pageNote, {});
}

bool PendingPutBack::Pending() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return s.waiting || (s.making.joinable() && !s.made.load());
}

bool PendingPutBack::JobSettingsRemain() {
    State& s = state();
    std::lock_guard lk(s.lock);
    return s.jobSettingsRemain && !s.waiting;
}

void PendingPutBack::ForgetUndone(const char* why) {
    State& s = state();
    std::lock_guard lk(s.lock);
    s.jobSettingsRemain = false;
    if (!std::exchange(s.undone, false) || s.waiting || s.making.joinable()) return;
    removeRecord();
    CMSStrings::WriteLog(
        0, "Autotune: %s: the put-back the last job left undone is no longer made.", why);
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
        lk.unlock();
        if (onDisk)
            CMSStrings::WriteLog(0, "Autotune: the instrument server has gone before the host run ended (%s): the "
                                    "operator's tune (kept in %s) and the settings the job changed are put back by "
                                    "the program's next start.",
                                 e.what(), copyName().c_str());
        else
            CMSStrings::WriteLog(0, "Autotune: the instrument server has gone before the host run ended (%s): the "
                                    "job's put-back is not made; %s.",
                                 e.what(), keptForTheLog(KeepTuneForTheOperator()).c_str());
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
    const bool onDisk = s.onDisk, resumed = s.resumed;
    s.forget();
    s.made = false;
    s.making = std::thread([putBack = std::move(putBack), onDisk, resumed] {
        make(putBack, onDisk, resumed);
        state().made = true;
    });
}

void PendingPutBack::SetStartHook(std::function<void()> hook) {
    State& s = state();
    std::lock_guard lk(s.lock);
    s.startHook = std::move(hook);
}

void PendingPutBack::Abandon() {
    State& s = state();
    std::thread making;
    {
        std::lock_guard lk(s.lock);
        making = std::move(s.making);
    }
    // (One being made may wait again: a host run came meanwhile.)
    if (making.joinable()) making.join();
    bool dropped = false, onDisk = false;
    {
        std::lock_guard lk(s.lock);
        dropped = bool(s.waiting);
        onDisk = s.onDisk;
        s.forget();
        s.said.clear();
    }
    if (dropped && onDisk)
        CMSStrings::WriteLog(0, "Autotune: the program ended before the host run did: its next start puts the "
                                "operator's tune (kept in %s) and the settings the job changed back once no host "
                                "run holds the instrument.",
                             copyName().c_str());
    else if (dropped)
        CMSStrings::WriteLog(0, "Autotune: the program ended before the host run did: the job's put-back is not "
                                "made; %s.",
                             keptForTheLog(KeepTuneForTheOperator()).c_str());
}

}  // namespace autotune
