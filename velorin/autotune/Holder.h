// Who holds the instrument, as the tune program sees it: the one question
// that every command of the tune window and the tray, every route to it
// (menu, shortcut, tool bar, tray, grid, its questions), every wait of a
// job and every put-back asks before it acts on the instrument or on a
// tune file.
//
//   Nobody           the operator's tune runs; every command acts
//   TuneAcquisition  the tune program acquires (File > Start Acquiring)
//   Job              a job of the wizard runs, or waits for Finish or Cancel
//   HostRunWaiting   a host run is set up on the server (its method is on the
//                    instrument) and waits for the tune program to end
//   HostRunRunning   a host run records (or is ending)
//   PutBackWaiting   a job ended while a host run held the instrument; its
//                    put-back of the operator's values waits for the run to
//                    leave the instrument
//   HostSession      the host holds the instrument for a run it has not set
//                    up yet (its Lock or its Operate came): the server
//                    refuses this program's changes as during the run, but
//                    the stop of its own acquisition
//
// The server's share is read from control block 0: a host run is in
// acquisition mode from its preparation on (MCBAcquMode 2); its control
// state tells waiting (downloading, preparing, ready) from running. Before
// that the server's gate says whether the host holds the instrument all
// the same (HostHoldsInstrument). The tune program's share (a job, a
// waiting put-back) is its own.
#pragma once
#include <cstdint>
#include <string>

class CMSIOControlBlock;

namespace autotune {

enum class Holder : int32_t {
    Nobody = 0,
    TuneAcquisition,
    Job,
    HostRunWaiting,
    HostRunRunning,
    PutBackWaiting,
    HostSession,
};

// The server's holder by a control block of its (a scan's control block as
// it was uploaded, or control block 0 read now): a host run (waiting or
// running), a tune acquisition, or nobody.
Holder ServerHolder(const CMSIOControlBlock& block);
// The same from the two values it reads (MCBAcquMode, MCBAcquControl).
Holder ServerHolder(double acquMode, double acquControl);
// The server's holder, asked now (two reads of control block 0, or one and
// the gate's answer; a server error propagates as the link raises it).
Holder ServerHolder();

// The whole answer: a job of this program first (jobRuns), then a host run
// on the server, then a put-back that waits for one to leave
// (PendingPutBack), then a tune acquisition. Asks the server once.
Holder WhoHolds(bool jobRuns);
// The same from the server's answer already read.
Holder WhoHolds(bool jobRuns, Holder server);
// What the instrument runs, for the window's title: a host run's method
// first (it holds the instrument whether or not a job's page is still up:
// a job it took ended, one waiting for its decision left it the
// instrument), then the last job's settings waiting to be put back, then a
// job, then the server's own. The server's answer already read.
Holder ShownHolder(bool jobRuns, Holder server);

// Whether the host holds the instrument (its run waiting or running, or
// its session before the run).
constexpr bool IsHostRun(Holder h) {
    return h == Holder::HostRunWaiting || h == Holder::HostRunRunning || h == Holder::HostSession;
}
// Whether the operator's commands that act on the instrument or its tune
// (and the tune files) must wait: anyone but nobody and the operator's own
// tune acquisition.
constexpr bool KeepsOperatorOut(Holder h) { return h != Holder::Nobody && h != Holder::TuneAcquisition; }
// A short name of the holder, for logs and tests ("nobody", "a job", ...).
const char* HolderName(Holder h);

// Who holds the instrument for a host run, as the server words it (the
// program and its process: "zorvex-host (process 1234)"), asked now; empty
// while nobody holds it, or when the server does not say.
std::string HostHolderNow();
// The host that holds the instrument as the operator is told of it, from
// the server's words for it (HostHolderNow): the one wording of the title
// and of every box that names it. The name is shown as data (control
// characters replaced, a long name shortened in its middle, the pid kept).
// A host whose program is named as this one (ownName, this process's
// executable name) is another program of that name, with its path when it
// can be read: the operator is never told to close the tune program itself
// for a host that it is not.
std::string HostInWords(const std::string& hostHolder, const std::string& ownName);
std::string HostInWords(const std::string& hostHolder);
// What the operator is told of the host that holds the instrument, so
// named: who it is (HostInWords) and how to get the instrument back (empty
// for no name).
std::string HeldByText(const std::string& hostHolder);

}  // namespace autotune
