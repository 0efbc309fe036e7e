// The tune program's document: it connects the program to the instrument
// server when it is made, remembers which scan event (and its control
// block) the panes follow, and keeps the display list, the scan events
// whose spectra the peak displays and the peak list show, in a fixed order.
// It holds no instrument data of its own.
//
// Views: a view registers with AddView and is refreshed by UpdateScanEvent
// (the tune view registers itself when it is made and leaves with
// RemoveView before it goes; tests register a recording view). The
// document does not own its views.
//
// Indexes: 512 (kNone) means "none" in every answer; both lists have 511
// slots (a method has at most 511 scan events), used entries packed at the
// front in the order they were added.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CMSIOControlBlock;
class CMSIOScanEvent;

class CVelorinDoc {
public:
    static constexpr uint32_t kNone = 512;
    static constexpr int kSlots = 511;
    // The highest display limit (the last scan event of the largest method).
    static constexpr uint32_t kMaxLimit = 510;
    // The title a document has until the link type names one.
    static constexpr const char* kDefaultTitle = "Untitled";

    // What the document refreshes: the display fan-out of the tune view.
    class View {
    public:
        virtual ~View() = default;
        virtual void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) = 0;
    };

    CVelorinDoc();
    virtual ~CVelorinDoc();
    CVelorinDoc(const CVelorinDoc&) = delete;
    CVelorinDoc& operator=(const CVelorinDoc&) = delete;

    // The new-document step: connects the server link unless it is
    // connected (a failed connection leaves the program without data), titles
    // the document "Client" or "Device" by the settings block's link type
    // (1, 2; any other keeps the title), and sets the current scan event and
    // control block, the display limit and the sorted count to 0 (the lists
    // keep their entries). Always true.
    virtual bool OnNewDocument();

    const std::string& GetTitle() const { return m_strTitle; }
    void SetTitle(const std::string& title) { m_strTitle = title; }

    void AddView(View* view);
    void RemoveView(View* view);
    const std::vector<View*>& GetViews() const { return m_Views; }

    // Adds a scan event to the display list or removes it. Answers the
    // scan event evicted from a full list to make room (the oldest), or
    // kNone; an index of 512 or more changes nothing.
    uint32_t SetDisplayed(uint32_t index, bool add);
    // The position of a scan event among the displayed ones in ascending
    // order (kNone when it is not displayed); count receives how many are
    // displayed. A limit that differs from the stored one (the highest scan
    // event that may be shown, held to kMaxLimit) is stored first and the
    // sorted list rebuilt; empty slots never count as displayed.
    uint32_t GetDisplayPosition(uint32_t index, uint32_t limit, uint32_t& count);

    // Makes the scan event current: reads its control block number from the
    // server, stores both, and hands every view the scan event and its
    // control block fetched afresh from the server (only when both were
    // fetched). A server error leaves the control block as it was and the
    // views unrefreshed; the scan event is current all the same.
    void UpdateScanEvent(uint32_t index);

    uint32_t GetCurrentScanEvent() const { return m_nCurrentScanEvent; }
    uint32_t GetCurrentControlBlock() const { return m_nCurrentControlBlock; }
    uint32_t GetDisplayLimit() const { return m_nDisplayLimit; }
    uint32_t GetSortedCount() const { return m_nSortedCount; }
    const std::array<uint32_t, kSlots>& GetDisplayList() const { return m_DisplayList; }
    const std::array<uint32_t, kSlots>& GetSortedDisplayList() const { return m_SortedList; }

private:
    void RebuildSortedList();

    std::array<uint32_t, kSlots> m_DisplayList;
    std::array<uint32_t, kSlots> m_SortedList;
    uint32_t m_nCurrentScanEvent = 0;
    uint32_t m_nCurrentControlBlock = 0;
    uint32_t m_nDisplayLimit = 0;
    uint32_t m_nSortedCount = 0;
    std::string m_strTitle = kDefaultTitle;
    std::vector<View*> m_Views;
};
