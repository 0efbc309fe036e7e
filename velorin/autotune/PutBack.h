// What a job of the wizard puts back onto the instrument at its end (the
// operator's tune from its copy, the switches no tune file carries, the
// acquisition file name, ...), and the put-back that waits for a host run.
//
// A job that ends while a host run holds the instrument (another program
// took it: the server runs in acquisition mode from the run's preparation
// on) writes nothing onto it then: what it would write would change the
// run's method (the operator's switches off would stop it). When the run
// ends the server takes back what the instrument held at the run's
// preparation, which is the job's settings; so the job hands its put-back
// to the program (PendingPutBack), which makes it once the run has left the
// instrument, with no operator's action. Everything else of the job's end
// (the settings, the calibration, the report, the title) is done at once.
//
// One put-back waits at a time: the wizard starts no job that changes the
// instrument while one does (the job would keep the run's method as the
// operator's tune). While it waits, what it writes is kept on the disk
// beside the operator's tune copy (PendingPutBackPath, with the copy
// OperatorTuneCopyPath): a program that ends first (or is ended) leaves it
// to its next start, which makes it once no host run holds the instrument
// and says so, in the error log and to the operator.
//
// The server refuses every change while a host run holds the instrument
// (IsHostRunRefusal): a run that comes while a put-back is being made ends
// it at the first step refused, and the put-back waits again, whole, for
// the run to leave. A put-back is said made ("back") only when every step
// of it was made; otherwise the operator is told what was not put back and
// where their tune is kept, and its record stays (the next start tries it
// again, unless the operator's tune is taken anew first). A record is read whole or not at all:
// every field its kind needs, each in range.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace autotune {

// A step of a put-back: runs fn, one group of server calls (what names what
// the step puts back, for the operator; null for a step of no name). A
// failure is noted and the put-back goes on with its next step; once the
// server has refused a step because a host run holds the instrument, no
// further step is tried.
class Guard {
  public:
    using Step = std::function<void()>;
    template <class F>
    requires std::is_invocable_v<F, const char*, const Step&> Guard(F fn) : m_Fn(std::move(fn)) {}
    template <class F>
    requires(std::is_invocable_v<F, const Step&> &&
             !std::is_invocable_v<F, const char*, const Step&>) Guard(F fn)
        : m_Fn([fn = std::move(fn)](const char*, const Step& step) { fn(step); }) {}
    void operator()(const Step& step) const { m_Fn(nullptr, step); }
    void operator()(const char* what, const Step& step) const { m_Fn(what, step); }

  private:
    std::function<void(const char*, const Step&)> m_Fn;
};
// A put-back, made of copies of what the job saved: it outlives the job.
using PutBack = std::function<void(const Guard& guarded)>;

// What a step raises when it could not put back what it names, though the
// server answered (the operator's tune copy that cannot be loaded): its
// text says what and why.
class NotPutBack : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The name of the step that loads the operator's tune from its copy: until
// it is made the instrument keeps the job's settings.
extern const char* const kOperatorTuneStep;

// Notes a server error in the error log once for its cause (a ComError's
// code, another error's text); logged holds the causes said. A step's
// NotPutBack is said as it is.
void LogServerErrorOnce(std::vector<std::string>& logged, const std::exception& e);

// A put-back as text, for the program's next start: its kind and its
// values, a "name=value" line each (numbers in the "C" locale to their
// full precision). Each kind of job reads its own (ReadPutBack).
class PutBackRecord {
public:
  // The longest record read (a job's holds some kilobytes).
  static constexpr size_t kMaxBytes = 64 * 1024;

  explicit PutBackRecord(std::string kind = {}) : m_Kind(std::move(kind)) {}
  // A record's text as Format gives it, whole: nullopt (why says what is
  // wrong) for a text longer than kMaxBytes, a line that is no
  // "name=value", a name given twice, or no kind.
  static std::optional<PutBackRecord> Parse(const std::string& text, std::string* why = nullptr);
  std::string Format() const;
  const std::string& Kind() const { return m_Kind; }

  void SetText(const std::string& name, const std::string& value) { m_Values[name] = value; }
  void SetNumber(const std::string& name, double value);
  void SetFlag(const std::string& name, bool value) { m_Values[name] = value ? "1" : "0"; }
  void SetNumbers(const std::string& name, const std::vector<double>& values);
  // The value as it was written; nullopt when it is missing.
  std::optional<std::string> Find(const std::string& name) const;

private:
    std::string m_Kind;
    std::map<std::string, std::string> m_Values;
};

// Reads the fields of a record for its kind: each one asked for must be
// there and in range, or the record is refused (Ok false; Why names the
// first field that is not). After a refusal the reads answer 0, false or
// nothing.
class RecordFields {
  public:
    explicit RecordFields(const PutBackRecord& record) : m_Record(record) {}
    // "0" or "1".
    bool Flag(const char* name);
    // A finite number within [min, max].
    double Number(const char* name, double min, double max);
    // A value of a control-block member, within the member's limits.
    double Member(const char* name, int member);
    // Numbers separated by one blank, each finite and within [min, max],
    // between minCount and maxCount of them.
    std::vector<double> Numbers(const char* name, size_t minCount, size_t maxCount, double min,
                                double max);
    // Any text (one line).
    std::string Text(const char* name);
    bool Ok() const { return m_strWhy.empty(); }
    const std::string& Why() const { return m_strWhy; }

  private:
    std::optional<std::string> take(const char* name);
    void refuse(const char* name, const char* what);
    const PutBackRecord& m_Record;
    std::string m_strWhy;
};

// The lowest and the highest value of a control-block member.
std::pair<double, double> MemberLimits(int member);

// The put-back a record describes (a job of the wizard's, the detector gain
// calibration's); an empty function for a record of no kind known or one
// that cannot be read whole (why says why).
PutBack ReadPutBack(const PutBackRecord& record, std::string* why = nullptr);

// Where a put-back that waits is kept ("cali\methods\operator.putback"
// under the install path, beside the operator's tune copy).
std::string PendingPutBackPath();

// A job's end (its worker): runs putBack with guarded at once, unless a
// host run holds the instrument; then the error log says once that the job
// leaves the instrument to the run and puts the operator's tune back when
// the run has ended, and PendingPutBack keeps putBack. A look at the
// server that fails goes on as if no run held the instrument (the
// put-back's calls then fail as the look did, noted by guarded). A host run
// that comes while the put-back is made (the server refuses a step) makes
// it wait the same way, whole. Whether it was made at once. record: the
// put-back as text, kept while it waits.
//
// tookOver: a host run took the instrument from the job (the job ended
// saying so, its page still up). The put-back then always waits for
// PendingPutBack, which makes it once no host run holds the instrument
// (after the host's own steps that follow its run), with nobody's action,
// says so in the error log and on the job's page (TakePageNote), whether
// the run still holds the instrument now or has already left it.
bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded, const PutBackRecord& record,
                               bool tookOver = false);

// What a job's page says when a host run took the instrument from it: its
// put-back waits for the run's end.
std::string PutBackAfterTheRunText();

// Where the operator's tune of before a job is, for an operator who is to
// open it: a copy of the jobs' copy (OperatorTuneCopyPath, which every
// job's start writes) that no job writes, made now beside it
// ("cali\methods\operator.kept.tune", or "operator.kept-N.tune" when that
// one holds another tune: a kept copy is never written over). path: that
// copy, as this machine names it; empty when none was made: then the jobs'
// copy still holds the tune (copyThere) and why says why no copy was made,
// or why says what is wrong with the jobs' copy ("is missing", "cannot be
// read").
struct KeptTune {
    std::string path;
    bool copyThere = false;
    std::string why;
};
KeptTune KeepTuneForTheOperator();

// The put-back of a job that ended while a host run held the instrument,
// kept for the program (any thread may ask).
class PendingPutBack {
public:
    // The server is looked at no more often than this.
    static constexpr uint64_t kEveryMs = 1000;

    // Keeps putBack until the host run has left, and its record on the
    // disk (PendingPutBackPath) until it is made; one that waits already
    // stays (it holds what the operator had before either job).
    // (A record of no kind is not kept.)
    static void Keep(PutBack putBack, const PutBackRecord& record = PutBackRecord());
    // The program's start: a put-back that its last end left undone (its
    // record on the disk) waits again, said in the error log; it is made as
    // any other, once no host run holds the instrument, and then its record
    // goes and the operator is told (TakeSaid). A record that cannot be read
    // whole is kept, and the operator told (TakeSaid, the error log) that
    // nothing of it was put back and where their tune is kept.
    static void Resume();
    // Whether a put-back waits, or is being made.
    static bool Pending();
    // The main window's upkeep (its thread; nowMs on a steady clock of
    // milliseconds): while a put-back waits, asks the server, at most once
    // every kEveryMs, whether a host run holds the instrument (one call,
    // with the upkeep's brief wait; a server that does not answer is asked
    // again later). Once two looks in a row found no host run (the host's
    // own steps after its run, as its standby that takes back what the
    // server kept for the run, come at once after the run's end), the
    // put-back is made on a thread of its own, so the window never waits
    // for it. Made whole, its record goes and the error log says that the
    // operator's tune is back; refused by the server (a host run came
    // meanwhile), it waits again; otherwise its record stays and the
    // operator is told what was not put back (TakeSaid, the error log). A
    // server that has gone (a look that fails otherwise) leaves it to the
    // program's next start, said once in the error log. Without a put-back
    // it does nothing.
    static void Look(uint64_t nowMs);
    // What the operator is told once a put-back that the program's last end
    // left undone has been made, or once one could not be made whole or
    // read (empty otherwise, and after it was taken).
    static std::string TakeSaid();
    // What the page of the job whose put-back waited says once it has been
    // made (the program's own put-back, not one its last end left undone):
    // that the operator's tune and the job's settings are back, or what is
    // not; empty otherwise, and after it was taken. The main window hands it
    // to the job's page while that page is up.
    static std::string TakePageNote();
    // Whether the instrument may still hold a job's settings that were not
    // put back (a record that cannot be read, or a put-back whose load of
    // the operator's tune failed): until the operator's tune is taken anew
    // (ForgetUndone) or a later put-back is made whole.
    static bool JobSettingsRemain();
    // The operator's tune was taken anew (why: they opened or saved a tune
    // file, or a job kept the tune that runs in its copy again): a put-back
    // left undone would put an older one back, and is no longer made (its
    // record goes, said in the error log with why); one that waits for a
    // host run is not touched.
    static void ForgetUndone(const char* why);
    // Called on the thread that makes a put-back that waited, before its
    // first step (empty: nothing): a test holds the making there.
    static void SetStartHook(std::function<void()> hook);
    // The program ends: a put-back that is being made is waited for; one
    // that still waits is left to the next start (its record stays on the
    // disk), the error log saying so and where the operator's tune is kept.
    static void Abandon();
};

}  // namespace autotune
