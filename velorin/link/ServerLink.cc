#include "velorin/link/ServerLink.h"

#include <atomic>

#include "velorin/link/MSIOHelper.h"

namespace {

CMSIOHelper& realLink() {
    static CMSIOHelper* link = new CMSIOHelper;  // lives for the whole program
    return *link;
}

std::atomic<IMSIOHelper*> g_replacement{nullptr};
thread_local bool t_bUpkeep = false;

}  // namespace

IMSIOHelper& MSIOHelper() {
    IMSIOHelper* p = g_replacement.load(std::memory_order_acquire);
    return p ? *p : realLink();
}

ScopedServerLink::ScopedServerLink(IMSIOHelper& link)
    : m_pPrevious(g_replacement.exchange(&link, std::memory_order_acq_rel)) {}

ScopedServerLink::~ScopedServerLink() { g_replacement.store(m_pPrevious, std::memory_order_release); }

WindowUpkeepScope::WindowUpkeepScope() : m_bPrevious(t_bUpkeep) { t_bUpkeep = true; }
WindowUpkeepScope::~WindowUpkeepScope() { t_bUpkeep = m_bPrevious; }
bool WindowUpkeepScope::Active() { return t_bUpkeep; }
