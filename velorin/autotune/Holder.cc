// Who holds the instrument: the server's answer and the tune program's own.
#include "velorin/autotune/Holder.h"

#include <unistd.h>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/com/comerror.h"
#include "platform/kobj/process.h"
#include "velorin/autotune/PutBack.h"
#include "velorin/link/ServerLink.h"

namespace autotune {

namespace {
// How much of words the server sent that are not a process in words, and
// of a program's path, is shown.
constexpr size_t kHolderShownChars = 80, kPathShownChars = 80;
}  // namespace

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

std::string HostInWords(const std::string& hostHolder, const std::string& ownName) {
    if (hostHolder.empty()) return {};
    std::string name;
    uint32_t pid = 0;
    // Words of another form are shown as data all the same.
    if (!zx::parseProcessInWords(hostHolder, name, pid))
        return zx::nameAsData(hostHolder, kHolderShownChars);
    const std::string process = "process " + std::to_string(pid);
    name = zx::nameAsData(name);
    if (name.empty()) return process;
    if (pid == static_cast<uint32_t>(::getpid()) || !zx::sameExecutableName(name, ownName))
        return name + " (" + process + ")";
    // Its path, when it can be read and is still the program of that name.
    std::string path = zx::executablePathOf(pid);
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || !zx::sameExecutableName(path.substr(slash + 1), name))
        path.clear();
    return "another program named " + name + " (" + process +
           (path.empty() ? std::string() : ", " + zx::nameAsData(path, kPathShownChars)) + ")";
}

std::string HostInWords(const std::string& hostHolder) {
    return HostInWords(hostHolder, zx::currentExecutableName());
}

std::string HeldByText(const std::string& hostHolder) {
    if (hostHolder.empty()) return {};
    return "The instrument is held by " + HostInWords(hostHolder) +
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
