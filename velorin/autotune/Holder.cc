// Who holds the instrument: the server's answer and the tune program's own.
#include "velorin/autotune/Holder.h"

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/com/comerror.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/ServerLink.h"

namespace autotune {

Holder ServerHolder(double acquMode, double acquControl) {
    const int mode = int(acquMode);
    if (mode == MSIO_ACQU_ACQUISITION) {
        switch (int(acquControl)) {
        case MSIO_VI_WAITINGFORCONTACTCLOSURE:
        case MSIO_VI_RUNNING:
        case MSIO_VI_POSTRUN: return Holder::HostRunRunning;
        default: return Holder::HostRunWaiting;
        }
    }
    if (mode == MSIO_ACQU_TUNEFILE) return Holder::TuneAcquisition;
    return Holder::Nobody;
}

Holder ServerHolder(const CMSIOControlBlock& block) {
    return ServerHolder(block.GetValue(MCBAcquMode), block.GetValue(MCBAcquControl));
}

Holder ServerHolder() {
    IMSIOHelper& link = MSIOHelper();
    double mode = 0, control = 0;
    link.GetControlBlockValue(0, MCBAcquMode, mode);
    if (int(mode) == MSIO_ACQU_ACQUISITION) {
        link.GetControlBlockValue(0, MCBAcquControl, control);
        return ServerHolder(mode, control);
    }
    // Before its run is set up the host may hold the instrument all the
    // same: the server's gate says so.
    if (link.HostHoldsInstrument()) return Holder::HostSession;
    return ServerHolder(mode, control);
}

Holder WhoHolds(bool jobRuns, Holder server) {
    if (jobRuns) return Holder::Job;
    if (IsHostRun(server)) return server;
    if (PendingPutBack::Pending()) return Holder::PutBackWaiting;
    return server;
}

Holder WhoHolds(bool jobRuns) { return WhoHolds(jobRuns, ServerHolder()); }

Holder ShownHolder(bool jobRuns, Holder server) {
    if (IsHostRun(server)) return server;
    if (PendingPutBack::Pending()) return Holder::PutBackWaiting;
    return jobRuns ? Holder::Job : server;
}

std::string HostHolderNow() {
    try {
        return MSIOHelper().HostHolder();
    } catch (const zx::com::ComError&) {
        return {};
    }
}

std::string HeldByText(const std::string& hostHolder) {
    if (hostHolder.empty()) return {};
    return "The instrument is held by " + hostHolder +
           ": to get it back, end its acquisition, or close that program.";
}

const char* HolderName(Holder h) {
    switch (h) {
    case Holder::Nobody: return "nobody";
    case Holder::TuneAcquisition: return "a tune acquisition";
    case Holder::Job: return "a job";
    case Holder::HostRunWaiting: return "a host run waiting";
    case Holder::HostRunRunning: return "a host run running";
    case Holder::PutBackWaiting: return "a put-back waiting";
    case Holder::HostSession: return "a host holding the instrument";
    }
    return "unknown";
}

}  // namespace autotune
