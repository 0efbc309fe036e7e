// The put-back of a job's end, at once or once a host run has left the
// instrument.
#include "velorin/autotune/PutBack.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/autotune/AutotuneRun.h"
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

namespace {

std::string copyName() { return zx::mapPath(OperatorTuneCopyPath()); }

struct State {
    std::mutex lock;
    PutBack waiting;  // until the host run has left the instrument
    bool looked = false;
    uint64_t lookedAt = 0;
    int freeLooks = 0;  // looks in a row that found no host run
    std::thread making;
    std::atomic<bool> made{false};

    ~State() {
        if (making.joinable()) making.join();
    }
    void forget() {
        waiting = nullptr;
        looked = false;
        freeLooks = 0;
    }
};

State& state() {
    static State s;
    return s;
}

// On a thread of its own, with a job's waits for the server.
void make(const PutBack& putBack) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::vector<std::string> logged;
    putBack([&](const std::function<void()>& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            LogServerErrorOnce(logged, e);
        }
    });
    if (logged.empty())
        CMSStrings::WriteLog(0, "Autotune: the host run has ended: the operator's tune and the settings the job "
                                "changed are back on the instrument.");
    else
        CMSStrings::WriteLog(0, "Autotune: the host run has ended, but not every setting the job changed could be "
                                "put back; the operator's tune is kept in %s.",
                             copyName().c_str());
    CoUninitialize();
}

}  // namespace

bool PutBackUnlessHostRunHolds(PutBack putBack, const Guard& guarded) {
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
    PendingPutBack::Keep(std::move(putBack));
    return false;
}

void PendingPutBack::Keep(PutBack putBack) {
    State& s = state();
    std::lock_guard lk(s.lock);
    if (s.waiting) return;
    s.forget();
    s.waiting = std::move(putBack);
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
        s.forget();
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
    s.forget();
    s.made = false;
    s.making = std::thread([putBack = std::move(putBack)] {
        make(putBack);
        state().made = true;
    });
}

void PendingPutBack::Abandon() {
    State& s = state();
    std::thread making;
    bool dropped = false;
    {
        std::lock_guard lk(s.lock);
        making = std::move(s.making);
        dropped = bool(s.waiting);
        s.forget();
    }
    if (making.joinable()) making.join();
    if (dropped)
        CMSStrings::WriteLog(0, "Autotune: the program ended before the host run did: the operator's tune is not "
                                "put back; it is kept in %s.",
                             copyName().c_str());
}

}  // namespace autotune
