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
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace autotune {

// A step of a put-back: runs fn, one group of server calls; a server error
// is noted (the error log gets its cause once) and the put-back goes on
// with its next step.
using Guard = std::function<void(const std::function<void()>& fn)>;
// A put-back, made of copies of what the job saved: it outlives the job.
using PutBack = std::function<void(const Guard& guarded)>;

// Notes a server error in the error log once for its cause (a ComError's
// code, another error's text); logged holds the causes said.
void LogServerErrorOnce(std::vector<std::string>& logged, const std::exception& e);

// A put-back as text, for the program's next start: its kind and its
// values, a "name=value" line each (numbers in the "C" locale to their
// full precision). Each kind of job reads its own (ReadPutBack).
class PutBackRecord {
public:
    explicit PutBackRecord(std::string kind = {}) : m_Kind(std::move(kind)) {}
    // A record's text as Format gives it; nullopt when it holds no kind.
    static std::optional<PutBackRecord> Parse(const std::string& text);
    std::string Format() const;
    const std::string& Kind() const { return m_Kind; }

    void SetText(const std::string& name, const std::string& value) { m_Values[name] = value; }
    void SetNumber(const std::string& name, double value);
    void SetFlag(const std::string& name, bool value) { m_Values[name] = value ? "1" : "0"; }
    void SetNumbers(const std::string& name, const std::vector<double>& values);
    // A value that is missing reads as empty, 0, false or none.
    std::string Text(const std::string& name) const;
    double Number(const std::string& name) const;
    bool Flag(const std::string& name) const { return Text(name) == "1"; }
    std::vector<double> Numbers(const std::string& name) const;

private:
    std::string m_Kind;
    std::map<std::string, std::string> m_Values;
};

// The put-back a record describes (a job of the wizard's, the detector gain
// calibration's); an empty function for a record of no kind known.
PutBack ReadPutBack(const PutBackRecord& record);

// Where a put-back that waits is kept ("cali\methods\operator.putback"
// under the install path, beside the operator's tune copy).
std::string PendingPutBackPath();

// A job's end (its worker): runs putBack with guarded at once, unless a
// host run holds the instrument; then the error log says once that the job
// leaves the instrument to the run and puts the operator's tune back when
// the run has ended, and PendingPutBack keeps putBack. A look at the
// server that fails goes on as if no run held the instrument (the
// put-back's calls then fail as the look did, noted by guarded). Whether
// it was made at once. record: the put-back as text, kept while it waits.
bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded, const PutBackRecord& record);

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
    // is said and removed.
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
    // for it; the error log then says that the operator's tune is back. A
    // server that has gone (a look that fails otherwise) leaves it to the
    // program's next start, said once in the error log. Without a put-back
    // it does nothing.
    static void Look(uint64_t nowMs);
    // What the operator is told once a put-back that the program's last end
    // left undone has been made (empty otherwise, and after it was taken).
    static std::string TakeSaid();
    // The program ends: a put-back that is being made is waited for; one
    // that still waits is left to the next start (its record stays on the
    // disk), the error log saying so and where the operator's tune is kept.
    static void Abandon();
};

}  // namespace autotune
