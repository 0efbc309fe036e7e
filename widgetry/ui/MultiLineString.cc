/*
 * Splits a text into lines and draws them as a block about a rectangle's centre. SetText fills the
 * list; Draw has CalcLinePositions store each line's offset from that centre, then adds the centre
 * to it.
 */
#include "widgetry/ui/MultiLineString.h"

#include <cmath>

using namespace zx::gui;

void CMultiLineString::SetText(const std::string& text) {
    m_Lines.clear();
    std::string line;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            m_Lines.push_back({line, 0, 0});
            line.clear();
        } else {
            line += c;
        }
    }
    m_Lines.push_back({line, 0, 0});
}

void CMultiLineString::CalcLinePositions(DC* dc, int alignment, int angle) {
    int W = 0, H = 0;
    std::vector<int> widths;
    for (const auto& l : m_Lines) {
        const Size s = dc->textExtent(l.text);
        widths.push_back(s.cx);
        W = std::max(W, s.cx);
        H = std::max(H, s.cy);
    }
    const int n = int(m_Lines.size());
    for (int i = 0; i < n; ++i) {
        LineData& l = m_Lines[size_t(i)];
        const int w = widths[size_t(i)];
        // With W 60 and w 20, x is -30, -10 or 10: the right-aligned line ends at 30, half the
        // block's width.
        if (alignment == Left) l.x = -W / 2;
        else if (alignment == Centre) l.x = -w / 2;
        else if (alignment == Right) l.x = (W - 2 * w) / 2;
        l.y = -(n * H) / 2 + i * H;
        const double a = angle * 0.0017453292519444446;  // the system's constant, a little under pi / 1800
        const double r = std::sqrt(double(l.x) * l.x + double(l.y) * l.y);
        // Screen y grows downward, so taking the angle away turns the offsets counter-clockwise;
        // the radius stays the same.
        const double theta = std::atan2(double(l.y), double(l.x)) - a;
        l.x = int(std::cos(theta) * r);
        l.y = int(std::sin(theta) * r);
    }
}

void CMultiLineString::Draw(DC* dc, const Rect& rect, int alignment, int angle) {
    CalcLinePositions(dc, alignment, angle);
    const int cx = (rect.left + rect.right) / 2, cy = (rect.top + rect.bottom) / 2;
    for (const auto& l : m_Lines) dc->textOut(cx + l.x, cy + l.y, l.text);
}
