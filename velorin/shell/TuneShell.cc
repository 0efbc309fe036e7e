/*
 * Hands out registered message numbers, bounds instrument readings, and holds one process-wide
 * instrument id override. The two scoped classes swap a shared setting on construction and put the
 * old one back on destruction, so nested scopes must end in reverse order.
 */
#include "velorin/shell/TuneShell.h"

#include <atomic>
#include <cmath>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/gui/messages.h"
#include "widgetry/ui/Cell.h"

namespace {
constexpr int kNoOverride = -1000;
std::atomic<int> g_nInstrumentId{kNoOverride};
}  // namespace

UINT WM_MSIO_SETTRAYICON() {
    static const UINT msg = zx::gui::registerWindowMessage("WM_MSIO_SETTRAYICON");
    return msg;
}

UINT WM_TUNETRAY_NOTIFICATION() {
    static const UINT msg = zx::gui::registerWindowMessage("WM_TUNETRAY_NOTIFICATION");
    return msg;
}

int TuneInstrumentId() {
    const int id = g_nInstrumentId.load();
    return id == kNoOverride ? CMSStrings::GetInstrumentId() : id;
}

ScopedTuneInstrumentId::ScopedTuneInstrumentId(int id) : m_nPrevious(g_nInstrumentId.exchange(id)) {}
ScopedTuneInstrumentId::~ScopedTuneInstrumentId() { g_nInstrumentId.store(m_nPrevious); }

uint32_t ToIndex(double value) {
    // Written as a negated comparison so that NaN, which fails every ordered comparison, returns 0
    // here and does not reach the cast, where its result would be undefined.
    if (!(value >= 0)) return 0;
    if (value >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

uint32_t LastScanEventOf(const CMSIOControlBlock& block) {
    const uint32_t last = ToIndex(block.GetValue(MCBLastScanEvent));
    return last > 510 ? 510 : last;
}

QuietCells::QuietCells() : m_bPrevious(CCell::EnableBeep(false)) {}
QuietCells::~QuietCells() { CCell::EnableBeep(m_bPrevious); }
