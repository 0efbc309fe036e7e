// Axes with measured data: one dataset per pair of X and Y axis (the trace
// of X axis c and Y axis r is dataset c + r * X axis count), each drawn
// clipped to its data rectangle and normalised to its visible base peak, so
// that the Y axes read in percent. Profiles are drawn as a line (or filled
// down to the axis), centroids as sticks. However long a trace, it is drawn
// with at most two points per pixel column: the minimum and maximum of the
// points that fall in it.
//
// A trace whose visible intensities are all 0 or below has nothing to
// normalise to; it is drawn with its intensities as they are.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "widgetry/core/AxesDataset.h"
#include "widgetry/ui/Axes.h"

class CDataAxes : public CAxes {
public:
    CDataAxes();
    ~CDataAxes() override;

    bool Initialise(int nX, int nY) override;
    void SetDrawObjDirty() override;
    bool Draw(zx::gui::DC* dc, const zx::gui::Rect& rect) override;
    virtual void EnableShowFullYData(bool on) { m_bShowFullYData = on; }

    // The dataset of X axis x and Y axis y; the indexes must be valid.
    CAxesDataset& Dataset(int x, int y) { return m_pDatasets[size_t(GetDatasetIndex(x, y))]; }

    void SetDataColor(unsigned long c);
    void SetHdrFont(const char* face);
    void SetHdrFontSize(int points);
    void SetHdrTextColor(unsigned long c);
    unsigned long GetDataColor() const { return m_crData; }
    std::string GetHdrFont() const { return m_strHdrFontFace; }
    int GetHdrFontSize() const { return m_nHdrFontSize; }
    unsigned long GetHdrTextColor() const { return m_crHdrText; }
    void SetHeaderLines(int lines) { m_nHeaderLines = lines; }
    void EnableTraceFill(bool on) { m_bTraceFill = on; }
    // The base peak of a trace as the last draw found it (0, 0 for a bad index).
    void GetTraceBasePeak(int x, int y, double& px, double& py) const;

protected:
    void Release() override;
    // The intensity that is 100 % for a trace: its base peak.
    virtual double GetYNormValue(int trace);
    // Header text above a trace; nothing here.
    virtual void DrawHeader(zx::gui::DC* dc, const zx::gui::Rect& headerRect, int trace);

    int GetDatasetIndex(int x, int y) const { return x + y * m_nXAxes; }
    void DrawAllData(zx::gui::DC* dc, const zx::gui::Rect& rect);
    void DrawData(zx::gui::DC* dc, int trace, const CAxis& xAxis, const CAxis& yAxis, const zx::gui::Rect& rect);
    // The column reduction of one dataset (see zx::plot::ReduceToColumns);
    // answers the number of points.
    int PrepareData(zx::gui::DC* dc, const CAxesDataset& data, const CAxis& xAxis, const zx::gui::Rect& rect,
                    std::vector<zx::plot::ColumnPoint>& points, double& bpX, double& bpY);
    void CreateDrawingObjects(zx::gui::DC* dc);

    int m_nDatasets = 0;
    std::unique_ptr<CAxesDataset[]> m_pDatasets;
    std::unique_ptr<double[]> m_pBasePeakX;
    std::unique_ptr<double[]> m_pBasePeakY;
    int m_nHeaderLines = 0;
    bool m_bDrawObjDirty = true;
    zx::gui::COLORREF m_crHdrText = zx::gui::rgb(128, 0, 0);
    std::string m_strHdrFontFace = "Arial";
    int m_nHdrFontSize = 9;
    zx::gui::Font m_fontHdr;
    zx::gui::COLORREF m_crData = zx::gui::rgb(0, 128, 128);
    zx::gui::Pen m_penData;
    zx::gui::Brush m_brData;
    bool m_bTraceFill = false;
    bool m_bShowFullYData = false;

private:
    CDataAxes(const CDataAxes&);
    CDataAxes& operator=(const CDataAxes&);
    bool operator==(const CDataAxes&) const { return true; }
    bool operator!=(const CDataAxes&) const { return false; }

    bool m_bObjectsForPrinting = false;  // the pen and brush were made black for a printer
    std::vector<zx::plot::ColumnPoint> m_columns;  // reused by every draw
    std::vector<zx::gui::Point> m_points;
};
