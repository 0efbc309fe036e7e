// The plotting engine's lower layers.
//
// CAxis: one linear axis that maps values to pixels, chooses its tick
// spacing (a decade divided by 5, 4, 2 or 1, no closer than two annotations'
// worth of pixels) and draws its line, ticks, annotations and the triangles
// that mark a zoomed end. It remembers its unzoomed ("full") extents while
// zoomed.
//
// CAxes: a grid of axes, horizontal ones side by side along the bottom and
// vertical ones stacked on the left, with an X label, a turned Y label and a
// header band above each vertical axis; it places the data rectangles.
//
// Pens and fonts are values kept with the axis and rebuilt only when a
// colour, font or size changed; tick spacing is recalculated only when the
// extents, orientation or length changed. Nothing throws; bad sizes and
// indexes answer false or empty results. Objects are never copied.
#pragma once
#include <memory>
#include <string>

#include "platform/gui/dc.h"
#include "widgetry/core/AxesDataset.h"

class CAxis {
public:
    enum AxisOrient { eHorizontal = 0, eVertical = 1 };
    enum AxisFormat { eFixed = 0, eExponential = 1 };

    static const double s_lfErr;           // tolerance of tick placement
    static const double s_lfMinimumRange;  // smallest range of extents
    static const int s_nAxisWidth;
    static const int s_nTickWidth;
    static const int s_nTickToFontGap;
    static const int s_nMinimumLength;  // smallest usable length after the annotation allowance

    CAxis();
    virtual ~CAxis();

    // zoomMode 0 is a plain setting (the new extents become the full ones);
    // any other value zooms and keeps the full extents. dp < 0 chooses the
    // decimal places from the range.
    bool SetExtents(double start, double end, int decimalPlaces, int zoomMode);
    void ResetZoomed();
    bool IsZoomed() const;
    void SetOrientation(AxisOrient o);
    void SetAnnoFormat(AxisFormat f);
    void ForceMinAnnoIncrement(double inc);
    void EnableMinorTicks(bool on) { m_bMinorTicks = on; }
    void SetAxisColor(unsigned long c);
    void SetTextColor(unsigned long c);
    void SetFont(const char* face);
    void SetFontSize(int points);
    void SetDrawObjDirty() { m_bDrawObjDirty = true; }

    // Measures the annotations and answers the band width.
    int Prepare(zx::gui::DC* dc);
    // Places the axis and draws it. Horizontal: (x, y) is the left end on
    // the axis line; vertical: x is the axis line and y the bottom end. The
    // length includes the annotation allowance.
    bool Draw(zx::gui::DC* dc, int x, int y, int length);
    bool IsLengthValid(int length) const;

    int GetPixelPosOfValue(double v) const;
    int GetPixelPosOfValue(double v, double start, double range) const;
    double GetValueOfPixelPos(int p) const;

    double GetStart() const { return m_lfStart; }
    double GetEnd() const { return m_lfEnd; }
    double GetRange() const { return m_lfRange; }
    int GetLength() const { return m_nLength; }
    int GetWidth() const { return m_nWidth; }
    zx::gui::Point GetPixelPosOfTopLeft() const { return zx::gui::Point{m_nOriginX, m_nOriginY}; }
    zx::gui::Size GetAnnoMaxSize() const { return zx::gui::Size{m_nAnnoMaxWidth, m_nAnnoMaxHeight}; }
    // Tick spacing of the last calculation.
    double GetMajorIncrement() const { return m_lfMajorIncrement; }
    int GetMinorSubdivisions() const { return m_nMinorSubdivisions; }
    int GetMajorTickCount() const { return m_nMajorTickCount; }
    int GetDecimalPlaces() const { return m_nDecimalPlaces; }
    AxisOrient GetOrientation() const { return m_eOrient; }
    // The mapping between values and pixels as it stands.
    zx::plot::AxisScale GetScale() const;

protected:
    int GetPixelPosOfValueX(double v) const;
    int GetPixelPosOfValueX(double v, double start, double range) const;
    int GetPixelPosOfValueY(double v) const;
    int GetPixelPosOfValueY(double v, double start, double range) const;
    double GetValueOfPixelPosX(int p) const;
    double GetValueOfPixelPosY(int p) const;

    bool SetOriginPosAndLength(int x, int y, int length);
    void CalcAnnotationMaxSize(zx::gui::DC* dc, int decimalPlaces);
    void CalcAxisInfo(zx::gui::DC* dc);
    void CreateDrawingObjects(zx::gui::DC* dc);
    void DrawAxis(zx::gui::DC* dc);
    void DrawTicksX(zx::gui::DC* dc);
    void DrawTicksY(zx::gui::DC* dc);

private:
    CAxis(const CAxis&);
    CAxis& operator=(const CAxis&);
    bool operator==(const CAxis&) const { return true; }
    bool operator!=(const CAxis&) const { return false; }

    std::string Annotation(double v) const;

    bool m_bAxisInfoDirty = true;
    AxisOrient m_eOrient = eHorizontal;
    double m_lfStart = 0;
    double m_lfEnd = 100;
    double m_lfRange = 100;
    int m_nDecimalPlaces = 0;
    double m_lfFullStart = 0;
    double m_lfFullEnd = 100;
    int m_nOriginX = 0;
    int m_nOriginY = 0;
    int m_nLength = 100;
    double m_lfForcedMinAnnoIncrement = -1.0;
    double m_lfFirstMajorTick = 0;
    double m_lfLastMajorTick = 100;
    double m_lfMajorIncrement = 1;
    int m_nMinorSubdivisions = 0;
    int m_nMajorTickCount = 0;
    AxisFormat m_eAnnoFormat = eFixed;
    int m_nWidth = 0;
    int m_nAnnoMaxWidth = 0;
    int m_nAnnoMaxHeight = 0;
    bool m_bDrawObjDirty = true;
    zx::gui::COLORREF m_crAxis = zx::gui::rgb(0, 128, 0);
    zx::gui::Pen m_penAxis;
    zx::gui::Pen m_penTick;
    zx::gui::COLORREF m_crText = zx::gui::rgb(128, 0, 0);
    std::string m_strFontFace = "Arial";
    int m_nFontSize = 9;
    zx::gui::Font m_font;
    bool m_bMinorTicks = true;
    int m_nMajorTickLength = 5;
    int m_nMinorTickLength = 3;
};

class CAxes {
public:
    CAxes();
    virtual ~CAxes();

    virtual bool Initialise(int nX, int nY);
    virtual void SetDrawObjDirty();
    virtual bool Draw(zx::gui::DC* dc, const zx::gui::Rect& rect);

    bool SetXExtents(int index, double start, double end, int decimalPlaces, int zoomMode);
    bool SetYExtents(int index, double start, double end, int decimalPlaces, int zoomMode);
    void GetDataRect(int xIndex, int yIndex, zx::gui::Rect& rect) const;
    void GetHeaderRect(int xIndex, int yIndex, zx::gui::Rect& rect) const;
    bool GetPixelPosOfValue(int xIndex, int yIndex, double x, double y, zx::gui::Point& pt) const;
    // The values under a pixel and the axes it lies on; false when it lies
    // beside every axis.
    bool GetPointInfo(const zx::gui::Point& pt, double& x, double& y, int* xIndex, int* yIndex) const;
    void GetRect(zx::gui::Rect& rect) const { rect = m_rcRender; }
    const zx::gui::Rect* GetRenderRect() const { return &m_rcRender; }

    const CAxis* GetXAxis() const { return m_pXAxes.get(); }
    const CAxis* GetYAxis() const { return m_pYAxes.get(); }
    // Mutable access for configuring an axis (annotation format, forced increments).
    CAxis* GetXAxis(int index);
    CAxis* GetYAxis(int index);
    int GetXAxisCount() const { return m_nXAxes; }
    int GetYAxisCount() const { return m_nYAxes; }

    void SetXLabel(const char* text) { m_strXLabel = text ? text : ""; }
    void SetYLabel(const char* text) { m_strYLabel = text ? text : ""; }
    std::string GetXLabel() const { return m_strXLabel; }
    std::string GetYLabel() const { return m_strYLabel; }
    void SetFont(const char* face) { m_strFontFace = face ? face : ""; }
    void SetFontSize(int points) { m_nFontSize = points; }
    void SetAxisColor(unsigned long c) { m_crAxis = zx::gui::COLORREF(c); }
    void SetTextColor(unsigned long c) { m_crText = zx::gui::COLORREF(c); }
    std::string GetFont() const { return m_strFontFace; }
    int GetFontSize() const { return m_nFontSize; }
    unsigned long GetAxisColor() const { return m_crAxis; }
    unsigned long GetTextColor() const { return m_crText; }
    void SetHeaderHeight(int h) { m_nHeaderHeight = h; }
    int GetHeaderHeight() const { return m_nHeaderHeight; }

    // The plot's font recipe: a face at a size in points on the device,
    // normal weight, upright.
    static zx::gui::Font StandardFont(zx::gui::DC* dc, const std::string& face, int points);

protected:
    virtual void Release();
    // Draws the labels and answers the rectangle left for the axes.
    zx::gui::Rect DrawLabels(zx::gui::DC* dc, const zx::gui::Rect& rect);

    zx::gui::Rect m_rcRender;
    int m_nXAxes = 0;
    std::unique_ptr<CAxis[]> m_pXAxes;
    int m_nYAxes = 0;
    std::unique_ptr<CAxis[]> m_pYAxes;
    int m_nHeaderHeight = 0;
    std::string m_strXLabel;
    std::string m_strYLabel;
    zx::gui::COLORREF m_crAxis = zx::gui::rgb(0, 128, 0);
    zx::gui::COLORREF m_crText = zx::gui::rgb(128, 0, 0);
    std::string m_strFontFace = "MS Sans Serif";
    int m_nFontSize = 9;

private:
    CAxes(const CAxes&);
    CAxes& operator=(const CAxes&);
    bool operator==(const CAxes&) const { return true; }
    bool operator!=(const CAxes&) const { return false; }

    zx::gui::COLORREF m_crLabelText = zx::gui::rgb(128, 0, 0);  // the text colour of the current draw
};
