// The probe ramp plot: steps held for a time, ramps between them at a rate,
// drawn as a red curve over two labelled axes; and the static control that
// shows it.
#pragma once
#include <string>
#include <vector>

#include "platform/gui/dc.h"
#include "platform/gui/window.h"

class CRampDisplay {
public:
    CRampDisplay() = default;
    virtual ~CRampDisplay() = default;

    // count entries, all off and zero (none for a count below 1).
    void SetSize(int count);
    // Ignored outside 0 to count - 1.
    void SetStep(int index, bool on, double value, double time, double rate);
    void Clear();
    void SetYUnit(std::string unit) { m_yUnit = std::move(unit); }

    struct Extents {
        double startTime = 0, endTime = 0, lowest = 0, highest = 0;
    };
    Extents GetExtents() const;
    // Draws the axes with their labels; answers the plot rectangle.
    zx::gui::Rect DrawAxes(zx::gui::DC& dc, const zx::gui::Rect& rect, double timeFrom, double timeTo,
                           double valueFrom, double valueTo) const;
    void Draw(zx::gui::DC& dc, const zx::gui::Rect& rect) const;

    int StepCount() const { return m_count; }

private:
    int m_count = 0;
    std::vector<unsigned char> m_on;
    std::vector<double> m_values, m_times, m_rates;
    std::string m_xUnit = "Mins";
    std::string m_yUnit = "°C";
};

class CStaticRamp : public zx::gui::Wnd {
public:
    explicit CStaticRamp(QWidget* parent = nullptr);
    CRampDisplay& Display() { return m_display; }

protected:
    void OnPaint(zx::gui::DC& dc) override;

private:
    CRampDisplay m_display;
};
