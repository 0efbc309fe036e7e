/*
 * Shows a row of picture buttons cut from up to five full-size bitmaps, one for each look, and
 * reports mouse actions on them. Mouse handlers turn a point into a region index with
 * CheckHotspots and pass it to UpdatePicture, which changes looks through setLook; that marks the
 * region for repainting, and DoPainting later copies the matching part of the look's bitmap over
 * the background. The hot, pressed and tip members are indexes into the region list, with -1 for
 * none, so they must be reset whenever the list is cleared.
 */
#include "widgetry/ui/BitmapToolbox.h"

#include <QHelpEvent>
#include <QToolTip>
#include <cmath>

#include "corekit/ui/DblBufferDC.h"
#include "platform/gui/app.h"
#include "platform/gui/capture.h"
#include "widgetry/ui/Keys.h"

using namespace zx::gui;

void CBitmapToolboxRgn::Initialise(DWORD id, const Rect& pictureRect, const char* toolTip, bool stayPressed) {
    m_nID = id;
    m_rcBlit = pictureRect;
    m_strTTT = toolTip ? toolTip : "";
    m_bStayPressed = stayPressed;
}

void CBitmapToolboxRgn::SetHotspot(const Rect& r) {
    m_nHotspotKind = 1;
    m_rcHotspot = r;
}

void CBitmapToolboxRgn::SetHotspot(const Point& c, int radius) {
    m_nHotspotKind = 2;
    m_nCx = c.x, m_nCy = c.y, m_nRadius = radius;
}

// The distance is cut to a whole number, so the circle reaches to just under radius + 1: with
// radius 5, an offset of (4, 4) is 5.66 away and still hits. The wide type keeps the squares from
// overflowing. A region with neither kind of hotspot is not hit.
bool CBitmapToolboxRgn::IsPointInHotspot(const Point& p) const {
    if (m_nHotspotKind == 1) return m_rcHotspot.contains(p);
    if (m_nHotspotKind == 2) {
        const long long dx = p.x - m_nCx, dy = p.y - m_nCy;
        return int(std::sqrt(double(dx * dx + dy * dy))) <= m_nRadius;
    }
    return false;
}

CBitmapToolbox::CBitmapToolbox(QWidget* parent) : Wnd(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt reports moves only while a button is held, and hovering would not light
    // up a region.
    setMouseTracking(true);
}

CBitmapToolbox::~CBitmapToolbox() = default;

bool CBitmapToolbox::Create(DWORD style, const Rect& rect, QWidget* parent, UINT id, DWORD) {
    zx::widgetry::CreateChildWindow(this, "BITMAPTOOLBOX", style, rect, parent, id);
    return true;
}

void CBitmapToolbox::Release() {
    m_nHot = m_nPressed = m_nTip = -1;
    m_Regions.clear();
    m_Looks.clear();
    m_nWidth = m_nHeight = 0;
    for (auto& b : m_Pictures) b = Bitmap();
}

bool CBitmapToolbox::Initialise(std::string_view module, DWORD bg, DWORD disabled, DWORD hot, DWORD pressed,
                                DWORD checked, bool resize) {
    Bitmap pics[5];
    {
        ResourceModuleScope scope(module);
        // The order must match the values of Look, because the pictures are indexed by look when
        // painting.
        const DWORD ids[5] = {bg, disabled, hot, pressed, checked};
        for (int i = 0; i < 5; ++i) pics[i] = loadBitmap(resourceModule(), ids[i]);
    }
    return Initialise(pics, resize);
}

// Clears the regions too, so add them after this call. One usable picture is enough for true, but
// the size comes from the background alone; without it the size stays 0 and nothing is painted.
bool CBitmapToolbox::Initialise(const Bitmap pictures[5], bool resize) {
    Release();
    bool any = false;
    for (int i = 0; i < 5; ++i) {
        m_Pictures[i] = pictures[i];
        any |= !pictures[i].isNull();
    }
    if (any && !m_Pictures[Background].isNull()) {
        m_nWidth = m_Pictures[Background].width();
        m_nHeight = m_Pictures[Background].height();
    }
    if (resize && m_nWidth > 0) this->resize(m_nWidth, m_nHeight);
    return any;
}

// The first region with the id wins if there are duplicates. The pointer refers into the list and
// must not be kept across Release.
CBitmapToolboxRgn* CBitmapToolbox::GetRegion(DWORD id) {
    for (auto& r : m_Regions)
        if (r.GetID() == id) return &r;
    return nullptr;
}

// Where hotspots overlap, the earliest enabled region wins; a disabled one lets those after it be
// hit.
int CBitmapToolbox::CheckHotspots(const Point& p) const {
    for (size_t i = 0; i < m_Regions.size(); ++i)
        if (m_Regions[i].IsEnabled() && m_Regions[i].IsPointInHotspot(p)) return int(i);
    return -1;
}

// Looks are stored only once setLook has run. Regions without a stored look get one from their own
// flags; a stored look takes precedence over the flags.
CBitmapToolbox::Look CBitmapToolbox::GetRegionLook(int region) const {
    if (region < 0 || region >= int(m_Regions.size())) return Background;
    if (size_t(region) < m_Looks.size()) return m_Looks[size_t(region)];
    const auto& r = m_Regions[size_t(region)];
    if (!r.IsEnabled()) return Disabled;
    return r.IsChecked() ? Checked : Background;
}

void CBitmapToolbox::setLook(int region, Look look) {
    if (region < 0 || region >= int(m_Regions.size())) return;
    // Regions may have been added since the last call, so the new ones get a look from their flags
    // first. With three regions and no looks yet, setting region 1 to Hot fills in all three and
    // then changes the second.
    if (m_Looks.size() < m_Regions.size()) {
        const size_t from = m_Looks.size();
        m_Looks.resize(m_Regions.size());
        for (size_t i = from; i < m_Regions.size(); ++i) {
            m_Looks[i] = Background;
            m_Looks[i] = m_Regions[i].IsEnabled() ? (m_Regions[i].IsChecked() ? Checked : Background) : Disabled;
        }
    }
    m_Looks[size_t(region)] = look;
    const Rect& r = m_Regions[size_t(region)].GetBlitRect();
    InvalidateRect(r);
}

void CBitmapToolbox::restore(int region) {
    if (region < 0 || region >= int(m_Regions.size())) return;
    setLook(region, m_Regions[size_t(region)].IsChecked() ? Checked : Background);
}

// Takes the region under the mouse, or -1. With nothing pressed, the hot look moves along, and a
// checked region shows Pressed instead of Hot. During a press no other region lights up: leaving
// region 2 for 3 restores 2, and coming back presses it again. A region that stays pressed keeps
// its look wherever the mouse goes.
void CBitmapToolbox::UpdatePicture(int a) {
    if (m_nPressed < 0) {
        if (m_nHot >= 0 && m_nHot != a) restore(m_nHot);
        if (a >= 0 && a != m_nHot) setLook(a, m_Regions[size_t(a)].IsChecked() ? Pressed : Hot);
        m_nHot = a;
    } else if (a != m_nPressed && !m_Regions[size_t(m_nPressed)].GetStayPressed()) {
        restore(m_nPressed);
        m_nHot = a;
    } else {
        setLook(m_nPressed, Pressed);
        m_nHot = a;
    }
}

void CBitmapToolbox::OnLButtonDown(UINT, Point p) {
    const int region = CheckHotspots(p);
    m_ptPress = p;
    // Set before UpdatePicture, which would otherwise treat the region as merely hovered and not
    // show it pressed.
    m_nPressed = region;
    UpdatePicture(region);
    if (region >= 0) {
        OnMouseLeftDown(region);
        // Capture brings the moves and the release here even when the mouse leaves the window
        // during the press.
        SetCapture(this);
    }
}

void CBitmapToolbox::OnMouseMove(UINT, Point p) {
    const int region = CheckHotspots(p);
    if (region < 0 || region != m_nTip) QToolTip::hideText();
    if (region >= 0) m_nTip = region;
    if (m_nPressed >= 0 && m_Regions[size_t(m_nPressed)].GetStayPressed())
        OnMouseLeftRoll(m_nPressed, Point{p.x - m_ptPress.x, m_ptPress.y - p.y}, p);
    UpdatePicture(region);
}

// The release is reported for the pressed region wherever the mouse is, the click only when it is
// still over that region. The checked state is read after the click handler, which may have
// changed it.
void CBitmapToolbox::OnLButtonUp(UINT, Point p) {
    const int region = CheckHotspots(p);
    if (m_nPressed >= 0) {
        const int pressed = m_nPressed;
        OnMouseLeftUp(pressed);
        if (region == pressed) {
            OnMouseLeftClick(pressed);
            setLook(pressed, m_Regions[size_t(pressed)].IsChecked() ? Pressed : Hot);
        } else {
            restore(pressed);
        }
    }
    // Forgetting the hot region as well makes UpdatePicture treat the one under the mouse as newly
    // entered, so it gets its look even if it was passed over during the press.
    m_nPressed = m_nHot = -1;
    UpdatePicture(region);
    if (GetCapture() == this) ReleaseCapture();
}

void CBitmapToolbox::OnMouseLeave() { UpdatePicture(-1); }

std::string CBitmapToolbox::HandleOnToolTipNeedText(const Point& p) const {
    if (!GetClientRect().contains(p)) return {};
    return m_nTip >= 0 && m_nTip < int(m_Regions.size()) ? m_Regions[size_t(m_nTip)].GetTTT() : std::string();
}

void CBitmapToolbox::OnPaint(DC& dc) {
    CDblBufferDC buffer;
    DC* mem = buffer.Initialise(&dc, nullptr, false);
    // Without a buffer the painting goes straight to the window.
    DoPainting(mem ? mem : &dc, GetClientRect());
    buffer.Release();
}

void CBitmapToolbox::DoPainting(DC* dc, const Rect&) {
    if (m_nWidth <= 0 || m_nHeight <= 0) return;
    dc->drawBitmap(m_Pictures[Background], 0, 0);
    for (size_t i = 0; i < m_Regions.size(); ++i) {
        const Look look = GetRegionLook(int(i));
        // The background already shows this look, and a look without a picture falls back to it as
        // well.
        if (look == Background || m_Pictures[look].isNull()) continue;
        const Rect& r = m_Regions[i].GetBlitRect();
        // Source and target are the same rectangle, so each look's bitmap must have the layout of
        // the background.
        dc->stretchBitmap(m_Pictures[look], r, r);
    }
}

bool CBitmapToolbox::event(QEvent* e) {
    // Leaving does not end the handling; the event still goes on to the tool tip code and the base
    // class.
    if (e->type() == QEvent::Leave) OnMouseLeave();
    if (zx::widgetry::HandleToolTipEvent(this, e, [this](const Point& p) { return HandleOnToolTipNeedText(p); }))
        return true;
    return Wnd::event(e);
}
