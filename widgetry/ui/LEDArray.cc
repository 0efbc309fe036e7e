/*
 * Draws a row of lamps and blinks the flashing ones from a single timer. A description is parsed
 * into local tables and taken over once it proves whole; InitLED and InitState fill the same
 * tables piece by piece. m_States holds for each LED an index into its row of m_Tables, and
 * painting, flashing and tips check that index first, because an LED may have no states. SetState
 * and painting start or stop the timer to match the current modes.
 */
#include "widgetry/ui/LEDArray.h"

#include <QHelpEvent>
#include <QToolTip>

#include "corekit/ui/DblBufferDC.h"
#include "platform/base/cnum.h"
#include "widgetry/ui/Keys.h"
#include "platform/base/text.h"

using namespace zx::gui;

const COLORREF CLEDArray::s_crLit[8] = {rgb(0x00, 0xFF, 0x00), rgb(0xFF, 0xFF, 0x00), rgb(0xFF, 0x00, 0x00),
                                       rgb(0x00, 0xB5, 0xFF), rgb(0xEF, 0x00, 0xFF), rgb(0xFF, 0xCE, 0x00),
                                       rgb(0x00, 0x00, 0xFF), rgb(0x00, 0xFF, 0xCE)};

namespace {

constexpr size_t kMaxTipChars = 159;
constexpr COLORREF kKey = rgb(0xFF, 0x00, 0xFE);  // the strips' ground, outside the lamps

// Reads the fields of a description, each ended by '|'.
class Fields {
public:
    explicit Fields(std::string_view s) : s_(s) {}
    // A field counts only with its closing bar: "a|b" gives "a", then false. On failure out and
    // the position stay as they were.
    bool text(std::string& out) {
        const size_t bar = s_.find('|', pos_);
        if (bar == std::string_view::npos) return false;
        out = s_.substr(pos_, bar - pos_);
        pos_ = bar + 1;
        return true;
    }
    bool number(DWORD& out) {
        std::string t;
        // Ten digits are enough for the largest DWORD, 4294967295, and cannot overflow the 64-bit
        // v; 4294967296 passes this test and is refused by the range test below.
        if (!text(t) || t.empty() || t.size() > 10) return false;
        for (char c : t)
            if (c < '0' || c > '9') return false;
        const unsigned long long v = zx::cstrtoull(t.c_str());
        if (v > 0xFFFFFFFFull) return false;
        out = DWORD(v);
        return true;
    }
    // How many more fields there are at most.
    size_t left() const { return size_t(std::count(s_.begin() + long(pos_), s_.end(), '|')); }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

// The library's bitmaps 131, 133 and 132 (widgetry/ui/res): each lamp a disc
// of radius 6.5 around its image's centre with a dark rim, on magenta; the
// mask white on the discs, black around them.
const Bitmap& CLEDArray::OnImages() {
    static const Bitmap b = Bitmap::fromFile(":/widgetry/ui/led-on.png");
    return b;
}
const Bitmap& CLEDArray::OffImages() {
    static const Bitmap b = Bitmap::fromFile(":/widgetry/ui/led-off.png");
    return b;
}
const Bitmap& CLEDArray::MaskImage() {
    static const Bitmap b = Bitmap::fromFile(":/widgetry/ui/led-mask.png");
    return b;
}

CLEDArray::CLEDArray(QWidget* parent) : Wnd(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
}

CLEDArray::~CLEDArray() { StartFlashing(false); }

bool CLEDArray::Create(DWORD style, const Rect& rect, QWidget* parent, UINT id, DWORD) {
    zx::widgetry::CreateChildWindow(this, "LEDARRAY", style, rect, parent, id);
    return true;
}

void CLEDArray::Release() {
    StartFlashing(false);
    m_nLEDs = 0;
    m_States.clear();
    m_Tables.clear();
}

bool CLEDArray::Initialise(DWORD count) {
    Release();
    if (count == 0) return true;
    m_nImages = DWORD(MaskImage().width() / s_nBmpSizeX);
    m_nLEDs = count;
    m_States.assign(count, 0);
    m_Tables.assign(count, {});
    return true;
}

bool CLEDArray::Initialise(const char* description) {
    Fields f(description ? description : "");
    DWORD count = 0;
    // Every LED needs at least two fields: the count is bounded by the text.
    if (!f.number(count) || count > f.left() / 2) return false;
    // Filled as locals, so that a description refused halfway leaves the panel as it was.
    std::vector<std::vector<tagLEDSTATEINFO>> tables(count);
    std::vector<DWORD> current(count, 0);
    for (DWORD led = 0; led < count; ++led) {
        DWORD states = 0;
        if (!f.number(states) || !f.number(current[led])) return false;
        // Each state takes three fields, so a huge count is refused before resize allocates for
        // it. A count of 0 is refused too, as no current state lies below it. "1|1|0|Ready|1|0|"
        // passes: after its three numbers three bars are left, enough for one state.
        if (states > f.left() / 3 || current[led] >= states) return false;
        tables[led].resize(states);
        for (auto& s : tables[led])
            if (!f.text(s.text) || !f.number(s.mode) || !f.number(s.image) || s.image > 7) return false;
    }
    // Clears and sizes the panel, so it has to come before the parsed tables are moved in.
    if (!Initialise(count)) return false;
    m_Tables = std::move(tables);
    m_States = std::move(current);
    if (anyFlashing()) StartFlashing(true);
    Invalidate();
    return true;
}

void CLEDArray::InitLED(DWORD led, DWORD stateCount) {
    if (led >= m_nLEDs) return;
    m_Tables[led].assign(stateCount, tagLEDSTATEINFO{});
    // A current state that no longer exists falls back to 0. With stateCount 0 even that is out of
    // range, and the LED's place is drawn blank.
    if (m_States[led] >= stateCount) m_States[led] = 0;
}

void CLEDArray::InitState(DWORD led, DWORD state, const tagLEDSTATEINFO& info) {
    if (led >= m_nLEDs || state >= m_Tables[led].size()) return;
    m_Tables[led][state] = info;
    // An image above 7 becomes 0 here, where a description would be refused.
    if (m_Tables[led][state].image > 7) m_Tables[led][state].image = 0;
}

void CLEDArray::SetState(DWORD led, DWORD state) {
    // Setting the current state again ends here, without a repaint or a call of OnImageChange. A
    // real change is stored before that call, so an override can read it with GetState.
    if (led >= m_nLEDs || state >= m_Tables[led].size() || state == m_States[led]) return;
    m_States[led] = state;
    Invalidate();
    OnImageChange(led);
    StartFlashing(anyFlashing());
}

DWORD CLEDArray::GetState(DWORD led) const { return led < m_nLEDs ? m_States[led] : 0; }
DWORD CLEDArray::GetStateCount(DWORD led) const { return led < m_nLEDs ? DWORD(m_Tables[led].size()) : 0; }

Size CLEDArray::GetIdealSize() const {
    if (m_nLEDs == 0) return {0, 0};
    // A lamp takes 16 pixels and a gap of 2, with no gap after the last: three lamps need 52.
    return {int(18 * m_nLEDs - 2), 20};
}

bool CLEDArray::anyFlashing() const {
    for (DWORD i = 0; i < m_nLEDs; ++i)
        if (m_States[i] < m_Tables[i].size() && m_Tables[i][m_States[i]].mode == 2) return true;
    return false;
}

void CLEDArray::StartFlashing(bool start) {
    // m_nTimer tells whether the timer runs. Repeated calls with the same value change nothing, so
    // painting may call this without disturbing the blink.
    if (start && m_nTimer == 0)
        m_nTimer = SetTimer(kFlashTimer, kFlashPeriodMs);
    else if (!start && m_nTimer != 0) {
        KillTimer(kFlashTimer);
        m_nTimer = 0;
    }
}

void CLEDArray::OnTimer(UINT id) {
    if (id != kFlashTimer) return;
    m_bFlashOn = !m_bFlashOn;
    Invalidate();
    for (DWORD i = 0; i < m_nLEDs; ++i)
        if (m_States[i] < m_Tables[i].size() && m_Tables[i][m_States[i]].mode == 2) OnImageChange(i);
}

void CLEDArray::OnPaint(DC& dc) {
    CDblBufferDC buffer;
    DC* mem = buffer.Initialise(&dc, nullptr, false);
    DoPainting(mem ? mem : &dc, GetClientRect());
    buffer.Release();
}

void CLEDArray::DoPainting(DC* dc, const Rect& rect) {
    const int saved = dc->saveDC();
    dc->fillSolidRect(rect, sysColor(SysColor::BtnFace));
    DrawData(dc, rect);
    dc->restoreDC(saved);
}

void CLEDArray::DrawOnOff(DC* dc, int x, int y, bool lit, DWORD image) {
    const Bitmap& strip = lit ? OnImages() : OffImages();
    // Image 3 starts at 48 in the strip. Pixels in kKey are left out, so the button-face ground
    // shows around the disc.
    const int sx = int(image) * s_nBmpSizeX;
    dc->transparentBlt(strip, Rect{x, y, x + s_nBmpSizeX, y + s_nBmpSizeY},
                       Rect{sx, 0, sx + s_nBmpSizeX, s_nBmpSizeY}, kKey);
}

void CLEDArray::DrawData(DC* dc, const Rect& rect) {
    dc->setBkMode(BkMode::Transparent);
    // A window lower than a lamp shows none.
    if (rect.height() >= s_nBmpSizeY) {
        const int y = rect.top + (rect.height() - s_nBmpSizeY) / 2;
        for (DWORD i = 0; i < m_nLEDs; ++i) {
            // An LED without a valid state keeps its place in the row but shows nothing.
            if (m_States[i] >= m_Tables[i].size()) continue;
            const tagLEDSTATEINFO& s = m_Tables[i][m_States[i]];
            const bool lit = s.mode == 1 || (s.mode == 2 && m_bFlashOn);
            DrawOnOff(dc, rect.left + 18 * int(i), y, lit, s.image);
        }
    }
    // InitLED and InitState leave the timer alone; the next paint sets it to match the modes.
    StartFlashing(anyFlashing());
}

bool CLEDArray::GetTTT(DWORD led, std::string& text) const {
    if (led >= m_nLEDs || m_States[led] >= m_Tables[led].size()) return false;
    text = m_Tables[led][m_States[led]].text;
    return true;
}

std::string CLEDArray::ToolTipAt(const Point& p) const {
    if (!GetClientRect().contains(p) || p.x < 0) return {};
    const DWORD led = DWORD(p.x / 18);
    // Of each 18 pixels the last two are gap: x = 35 falls in LED 1 at offset 17 and has no tip.
    if (p.x % 18 >= s_nBmpSizeX) return {};
    std::string text;
    // The limit counts UTF-16 units; a longer text is dropped, not cut.
    if (!GetTTT(led, text) || zx::toUtf16(text).size() > kMaxTipChars) return {};
    return text;
}

bool CLEDArray::event(QEvent* e) {
    if (zx::widgetry::HandleToolTipEvent(this, e, [this](const Point& p) { return ToolTipAt(p); })) return true;
    return Wnd::event(e);
}
