/*
 * Gives callers the link in force and keeps state that goes with it: the silence boxes, the latest
 * server messages and the per-thread marks of window calls. MSIOHelper() looks for a replacement
 * on each call and falls back to the real link. Boxes and messages have a lock each.
 */
#include "velorin/link/ServerLink.h"

#include <algorithm>
#include <atomic>

#include "acqhost/objects/TuneProxyTypes.h"
#include "platform/com/comerror.h"
#include "velorin/link/MSIOHelper.h"

namespace {

// Never deleted, so no destructor runs at exit while other threads may still call the link.
CMSIOHelper& realLink() {
    static CMSIOHelper* link = new CMSIOHelper;  // lives for the whole program
    return *link;
}

std::atomic<IMSIOHelper*> g_replacement{nullptr};
thread_local bool t_bUpkeep = false;
thread_local bool t_bWindowWork = false;

}  // namespace

IMSIOHelper& MSIOHelper() {
    IMSIOHelper* p = g_replacement.load(std::memory_order_acquire);
    return p ? *p : realLink();
}

ScopedServerLink::ScopedServerLink(IMSIOHelper& link)
    : m_pPrevious(g_replacement.exchange(&link, std::memory_order_acq_rel)) {}

// Scopes must end in reverse order: with B opened inside an outermost A, B's end restores A and
// A's end the real link.
ScopedServerLink::~ScopedServerLink() { g_replacement.store(m_pPrevious, std::memory_order_release); }

void IMSIOHelper::SetSilenceBoxes(SilenceBoxes boxes) {
    std::lock_guard lock(m_SilenceBoxesLock);
    m_SilenceBoxes = std::move(boxes);
}

IMSIOHelper::SilenceBoxes IMSIOHelper::GetSilenceBoxes() const {
    std::lock_guard lock(m_SilenceBoxesLock);
    return m_SilenceBoxes;
}

void IMSIOHelper::NoteServerMessage(const std::string& text) {
    std::lock_guard lock(m_MessageLock);
    m_ServerMessages.push_back(text);
    if (m_ServerMessages.size() > kServerMessagesKept) m_ServerMessages.pop_front();
    ++m_nServerMessages;
}

uint64_t IMSIOHelper::ServerMessageCount() const {
    std::lock_guard lock(m_MessageLock);
    return m_nServerMessages;
}

std::vector<std::string> IMSIOHelper::ServerMessagesSince(uint64_t count) const {
    std::lock_guard lock(m_MessageLock);
    const uint64_t first = m_nServerMessages - m_ServerMessages.size();  // the first one kept
    std::vector<std::string> since;
    // With 20 noted and 16 kept, first is 4: a count of 18 gives indexes 14 and 15, a count of 2
    // starts at message 4.
    for (uint64_t i = std::max(count, first); i < m_nServerMessages; ++i) since.push_back(m_ServerMessages[size_t(i - first)]);
    return since;
}

bool IsHostRunRefusal(const std::exception& e) {
    const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
    return com && com->Error() == acqhost::kHostRunHoldsInstrument;
}

std::string TuneFileRefusal(const std::exception& e) {
    const auto* com = dynamic_cast<const zx::com::ComError*>(&e);
    if (!com || com->Error() != acqhost::kTuneFileNotWritten) return {};
    // Falls back to the error's own text, since an empty answer means another failure.
    return com->Description().empty() ? com->ErrorMessage() : com->Description();
}

// Restoring the earlier value, not false, keeps an outer scope in force when an inner one ends.
WindowUpkeepScope::WindowUpkeepScope() : m_bPrevious(t_bUpkeep) { t_bUpkeep = true; }
WindowUpkeepScope::~WindowUpkeepScope() { t_bUpkeep = m_bPrevious; }
bool WindowUpkeepScope::Active() { return t_bUpkeep; }

WindowWorkScope::WindowWorkScope() : m_bPrevious(t_bWindowWork) { t_bWindowWork = true; }
WindowWorkScope::~WindowWorkScope() { t_bWindowWork = m_bPrevious; }
bool WindowWorkScope::Active() { return t_bWindowWork; }
