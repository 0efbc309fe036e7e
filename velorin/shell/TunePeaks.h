// The peak displays of the tune view: one plot per displayed scan event,
// side by side in the order of their indexes, each with the latest spectrum
// of its scan event over its mass range and a two-line header (width at
// half height, zoom factor or relative intensity; base peak intensity and
// mass).
//
// The document decides which scan events are displayed and where; the view
// draws the plots (CAxes::Draw) into its own area.
//
// Feeding: the view's fan-out calls OnScanEventData for every uploaded scan
// event; the plots are set up again when the number of displayed scan
// events changed. Instrument values that size or divide are bounded: the
// method's last scan event is taken within 0 to 510, a zoom factor below 1
// counts as 1.
#pragma once
#include <array>
#include <cstdint>

#include "widgetry/ui/DataAxes.h"

class CMSIOControlBlock;
class CMSIOScanEvent;
class CVelorinDoc;

class CTunePeaks : public CDataAxes {
public:
    // The largest count of the instrument (2^27 - 1): full scale of the
    // absolute display.
    static constexpr double kFullScale = 134217727.0;
    static constexpr int kPositions = 511;

    CTunePeaks();
    ~CTunePeaks() override;

    // Drops the plots, takes the document, sets every zoom factor to 1 and
    // asks for two header lines per plot. Always true.
    bool Initialise(CVelorinDoc* doc);
    using CDataAxes::Initialise;

    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block);

    // Zooming of a plot's mass axis by display position; false for a
    // position without a plot. ResetZoom goes back to the scan event's range
    // with its next scan.
    bool SetXExtents(int position, double low, double high);
    bool ResetZoom(int position);
    bool IsZoomed(int position) const;

    // Absolute (full-scale counts divided by the zoom factor, the start) or
    // relative display (percent of the largest base peak of all plots).
    void EnableShowFullYData(bool absolute) override;
    bool IsAbsolute() const { return m_bAbsolute; }

    unsigned GetZoomFactor(int position) const;
    double GetWidthHalfHeight(int position) const;

protected:
    double GetYNormValue(int trace) override;
    void DrawHeader(zx::gui::DC* dc, const zx::gui::Rect& rect, int trace) override;
    void ApplyIntensityMode();

private:
    CVelorinDoc* m_pDoc = nullptr;
    bool m_bAbsolute = true;
    std::array<unsigned, kPositions> m_nZoom;
    std::array<double, kPositions> m_dWidth;
};
