/*
 * Plays one-shot animations, either as frames cut from a bitmap strip or as a list of icon ids set
 * on a window. Neither class keeps a timer: the strip advances by one frame per Render call that
 * is not still, the icon by one per Update, so the caller sets the pace. Both stop by themselves
 * after the last frame, PlayOnceRewind going back to the first and PlayOnceStop staying on the
 * last.
 */
#include "widgetry/ui/AnimBitmap.h"

#include <QPixmap>

#include "platform/gui/app.h"

using namespace zx::gui;

// ---- CAnimBitmap -----------------------------------------------------------------------

void CAnimBitmap::Release() {
    m_Strip = Bitmap();
    m_nPerRow = m_nRows = 0;
    m_nFrames = 0;
    m_nFrameW = m_nFrameH = 0;
    m_eState = Stopped;
    m_nCurrent = 0;
}

bool CAnimBitmap::Initialise(std::string_view module, DWORD bitmapId, DWORD frameCount, const Size& frame) {
    Bitmap strip;
    {
        ResourceModuleScope scope(module);
        strip = loadBitmap(resourceModule(), bitmapId);
    }
    return Initialise(strip, frameCount, frame);
}

bool CAnimBitmap::Initialise(const Bitmap& strip, DWORD frameCount, const Size& frame) {
    Release();
    if (strip.isNull()) return false;
    m_Strip = strip;
    // A frame without size has no place in the strip: nothing to play.
    if (frame.cx > 0 && frame.cy > 0) {
        m_nPerRow = strip.width() / frame.cx;
        m_nRows = strip.height() / frame.cy;
        m_nFrames = frameCount;
    }
    m_nFrameW = frame.cx;
    m_nFrameH = frame.cy;
    return true;
}

void CAnimBitmap::RenderFrame(DC* dc, const Rect& rect, DWORD i) {
    // Zero when the frame has no size or is wider than the strip; returning here also keeps the
    // divisions below from dividing by zero.
    if (m_nPerRow <= 0) return;
    const int w = std::min(rect.width(), m_nFrameW), h = std::min(rect.height(), m_nFrameH);
    if (w <= 0 || h <= 0) return;
    // Frames run left to right, then down. With 5 frames of 20 x 20 per row, frame 7 is column 2,
    // row 1, at (40, 20).
    const int sx = m_nFrameW * int(i % DWORD(m_nPerRow)), sy = m_nFrameH * int(i / DWORD(m_nPerRow));
    // Source and target sizes match, so nothing is scaled: a larger rectangle centres the frame, a
    // smaller one shows its top-left part.
    const int dx = rect.left + (rect.width() - w) / 2, dy = rect.top + (rect.height() - h) / 2;
    dc->stretchBitmap(m_Strip, Rect{dx, dy, dx + w, dy + h}, Rect{sx, sy, sx + w, sy + h});
}

void CAnimBitmap::Render(DC* dc, const Rect& rect, bool still) {
    if (m_nFrames == 0) return;
    if (still || m_eState == Stopped) {
        RenderFrame(dc, rect, m_nCurrent);
        return;
    }
    if (m_eState == PlayOnceRewind) {
        RenderFrame(dc, rect, m_nCurrent);
        if (++m_nCurrent >= m_nFrames) m_nCurrent = 0, m_eState = Stopped;
    } else if (m_eState == PlayOnceStop) {
        RenderFrame(dc, rect, m_nCurrent);
        if (++m_nCurrent >= m_nFrames) m_nCurrent = m_nFrames - 1, m_eState = Stopped;
    }
}

// ---- CAnimIcon --------------------------------------------------------------------------

void CAnimIcon::Release() {
    m_Ids.clear();
    m_pWnd = nullptr;
    m_eState = Stopped;
    m_nIndex = 0;
}

bool CAnimIcon::Initialise(QWidget* window, std::string_view module, const std::vector<DWORD>& ids) {
    Release();
    if (ids.empty()) return false;
    m_pWnd = window;
    m_strModule = module;
    m_Ids = ids;
    return true;
}

void CAnimIcon::Play(eAnimState state) {
    // Ignored without ids, since Update indexes the list as soon as a state is playing.
    if (!m_Ids.empty()) m_eState = state;
}

void CAnimIcon::Update() {
    bool end = false;
    if (m_eState == PlayOnceRewind)
        end = PlayNext();
    else if (m_eState == PlayOnceStop)
        end = PlayPrev();
    else
        return;
    if (end) m_eState = Stopped;
}

bool CAnimIcon::PlayNext() {
    SetWindowIcon(m_Ids[size_t(m_nIndex)]);
    if (++m_nIndex >= int(m_Ids.size())) {
        m_nIndex = 0;
        return true;
    }
    return false;
}

// Steps forward just as PlayNext does; only the end differs, with the index held on the last icon.
bool CAnimIcon::PlayPrev() {
    SetWindowIcon(m_Ids[size_t(m_nIndex)]);
    if (++m_nIndex >= int(m_Ids.size())) {
        m_nIndex = int(m_Ids.size()) - 1;
        return true;
    }
    return false;
}

void CAnimIcon::SetWindowIcon(DWORD id) {
    // Repeated ids in the list skip the reload.
    if (id == m_nShown) return;
    m_nShown = id;
    if (!m_pWnd) return;
    const Bitmap b = loadBitmap(m_strModule, id);
    m_pWnd->setWindowIcon(b.isNull() ? QIcon() : QIcon(QPixmap::fromImage(*b.image())));
}
