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
// operator's tune). A program that ends first leaves it undone: the
// operator's tune stays in its copy (OperatorTuneCopyPath), and the error
// log says so.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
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

// A job's end (its worker): runs putBack with guarded at once, unless a
// host run holds the instrument; then the error log says once that the job
// leaves the instrument to the run and puts the operator's tune back when
// the run has ended, and PendingPutBack keeps putBack. A look at the
// server that fails goes on as if no run held the instrument (the
// put-back's calls then fail as the look did, noted by guarded). Whether
// it was made at once.
bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded);

// The put-back of a job that ended while a host run held the instrument,
// kept for the program (any thread may ask).
class PendingPutBack {
public:
    // The server is looked at no more often than this.
    static constexpr uint64_t kEveryMs = 1000;

    // Keeps putBack until the host run has left; one that waits already
    // stays (it holds what the operator had before either job).
    static void Keep(PutBack putBack);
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
    // server that has gone (a look that fails otherwise) drops it, said
    // once in the error log. Without a put-back it does nothing.
    static void Look(uint64_t nowMs);
    // The program ends: a put-back that is being made is waited for; one
    // that still waits is dropped, the error log saying that the
    // operator's tune stays in its copy.
    static void Abandon();
};

}  // namespace autotune
