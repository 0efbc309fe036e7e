// A block of text lines drawn centred on a point, aligned left, centred or
// right, and turned by an angle (tenths of a degree, counter-clockwise).
// Carriage returns are dropped and every line feed ends a line; the text
// after the last line feed is the last line, even when it is empty.
#pragma once
#include <string>
#include <vector>

#include "platform/gui/dc.h"

class CMultiLineString {
public:
    enum Align { Left = 0, Centre = 1, Right = 2 };
    struct LineData {
        std::string text;
        int x = 0, y = 0;
    };

    CMultiLineString() = default;
    virtual ~CMultiLineString() = default;

    void SetText(const std::string& text);
    void CalcLinePositions(zx::gui::DC* dc, int alignment, int angle);
    void Draw(zx::gui::DC* dc, const zx::gui::Rect& rect, int alignment, int angle);
    const std::vector<LineData>& Lines() const { return m_Lines; }

private:
    std::vector<LineData> m_Lines;
};
