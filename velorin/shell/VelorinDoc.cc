/*
 * Keeps the shared state behind the tune panes: a display list in order of adding, and a sorted
 * copy cut at the display limit. Each successful add or removal rebuilds the copy, as does a
 * changed limit, so position lookups read it directly. Separately, a scan event made current is
 * fetched from the server and handed to the registered views.
 */
#include "velorin/shell/VelorinDoc.h"

#include <algorithm>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/com/comerror.h"
#include "velorin/link/ServerLink.h"
#include "velorin/shell/TuneShell.h"

CVelorinDoc::CVelorinDoc() {
    // Zero is a valid scan event, so unused slots must hold 512: the first one marks the end of
    // the used part.
    m_DisplayList.fill(kNone);
    m_SortedList.fill(kNone);
}

CVelorinDoc::~CVelorinDoc() = default;

bool CVelorinDoc::OnNewDocument() {
    try {
        IMSIOHelper& link = MSIOHelper();
        if (!link.IsConnected()) link.Connect();
    } catch (const zx::com::ComError&) {
        // Without a connection the program runs without data.
    }
    const int type = GetMSIOType();
    if (type == 1) m_strTitle = "Client";
    else if (type == 2) m_strTitle = "Device";
    m_nCurrentScanEvent = 0;
    m_nCurrentControlBlock = 0;
    m_nDisplayLimit = 0;
    m_nSortedCount = 0;
    return true;
}

void CVelorinDoc::AddView(View* view) {
    // A null or repeated view is ignored, so a view is called once per refresh.
    if (view && std::find(m_Views.begin(), m_Views.end(), view) == m_Views.end()) m_Views.push_back(view);
}

void CVelorinDoc::RemoveView(View* view) { std::erase(m_Views, view); }

uint32_t CVelorinDoc::SetDisplayed(uint32_t index, bool add) {
    if (index >= kNone) return kNone;
    int used = 0, at = -1;
    while (used < kSlots && m_DisplayList[size_t(used)] < kNone) {
        if (m_DisplayList[size_t(used)] == index) at = used;
        ++used;
    }
    if (add) {
        // An event already listed keeps its place and so its age for eviction.
        if (at >= 0) return kNone;
        uint32_t evicted = kNone;
        if (used == kSlots) {
            evicted = m_DisplayList[0];
            std::move(m_DisplayList.begin() + 1, m_DisplayList.end(), m_DisplayList.begin());
            m_DisplayList[kSlots - 1] = index;
        } else {
            m_DisplayList[size_t(used)] = index;
        }
        RebuildSortedList();
        return evicted;
    }
    if (at < 0) return kNone;
    // Closes the gap so that used entries stay packed: removing 2 from 5, 2, 9 leaves 5, 9, 512.
    std::move(m_DisplayList.begin() + at + 1, m_DisplayList.end(), m_DisplayList.begin() + at);
    m_DisplayList[kSlots - 1] = kNone;
    RebuildSortedList();
    return kNone;
}

void CVelorinDoc::RebuildSortedList() {
    m_nSortedCount = 0;
    for (size_t i = 0; i < size_t(kSlots); ++i) {
        const uint32_t e = m_DisplayList[i];
        // Empty slots (512) are never shown, whatever the limit.
        if (e < kNone && e <= m_nDisplayLimit) {
            m_SortedList[i] = e;
            ++m_nSortedCount;
        } else {
            m_SortedList[i] = kNone;
        }
    }
    // Sorting moves the 512s behind the shown events: with limit 5, the list 5, 2, 9 becomes 2, 5,
    // 512, count 2.
    std::sort(m_SortedList.begin(), m_SortedList.end());
}

uint32_t CVelorinDoc::GetDisplayPosition(uint32_t index, uint32_t limit, uint32_t& count) {
    // Clamping before the comparison means that repeated calls with 600 store 510 once and rebuild
    // once.
    limit = std::min(limit, kMaxLimit);
    if (limit != m_nDisplayLimit) {
        m_nDisplayLimit = limit;
        RebuildSortedList();
    }
    count = m_nSortedCount;
    if (index >= kNone) return kNone;
    for (uint32_t i = 0; i < m_nSortedCount; ++i)
        if (m_SortedList[i] == index) return i;
    return kNone;
}

void CVelorinDoc::UpdateScanEvent(uint32_t index) {
    IMSIOHelper& link = MSIOHelper();
    m_nCurrentScanEvent = index;
    try {
        double control = 0;
        link.GetScanEventValue(index, SEControl, control);
        m_nCurrentControlBlock = ToIndex(control);
    } catch (const zx::com::ComError&) {
        return;
    }
    // A view may leave while the others are refreshed.
    const std::vector<View*> views = m_Views;
    for (View* view : views) {
        // Compares pointers only, so a view removed by an earlier callback is skipped without
        // being touched.
        if (std::find(m_Views.begin(), m_Views.end(), view) == m_Views.end()) continue;
        try {
            CMSIOScanEvent event;
            CMSIOControlBlock block;
            if (link.GetScanEvent(index, event) && link.GetControlBlock(m_nCurrentControlBlock, block))
                view->OnScanEventData(index, event, block);
        } catch (const zx::com::ComError&) {
            // This view keeps what it showed.
        }
    }
}
