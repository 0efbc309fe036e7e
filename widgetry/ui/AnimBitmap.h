// Animation helpers: frames of a bitmap and steps of a window's icon.
//
// CAnimBitmap plays frames laid out as a grid in one bitmap, one frame per
// Render call; CAnimIcon steps a window's icon through a list of icon
// pictures, one step per Update. Play states: 0 stopped; 1 play to the end,
// then rewind to the first frame and stop; 2 play to the end and stop on the
// last frame.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window.h"

class CAnimBitmap {
public:
    enum eAnimState { Stopped = 0, PlayOnceRewind = 1, PlayOnceStop = 2 };

    CAnimBitmap() = default;
    virtual ~CAnimBitmap() = default;

    bool Initialise(std::string_view module, DWORD bitmapId, DWORD frameCount, const zx::gui::Size& frame);
    bool Initialise(const zx::gui::Bitmap& strip, DWORD frameCount, const zx::gui::Size& frame);
    void Play(eAnimState state) { m_eState = state; }
    void Render(zx::gui::DC* dc, const zx::gui::Rect& rect, bool still);

    eAnimState GetState() const { return m_eState; }
    DWORD GetCurrentFrame() const { return m_nCurrent; }
    int GetFramesPerRow() const { return m_nPerRow; }
    int GetRows() const { return m_nRows; }

protected:
    void RenderFrame(zx::gui::DC* dc, const zx::gui::Rect& rect, DWORD frame);
    virtual void Release();

private:
    CAnimBitmap(const CAnimBitmap&);
    CAnimBitmap& operator=(const CAnimBitmap&);

    zx::gui::Bitmap m_Strip;
    int m_nPerRow = 0, m_nRows = 0;
    DWORD m_nFrames = 0;
    int m_nFrameW = 0, m_nFrameH = 0;
    eAnimState m_eState = Stopped;
    DWORD m_nCurrent = 0;
};

class CAnimIcon {
public:
    enum eAnimState { Stopped = 0, PlayOnceRewind = 1, PlayOnceStop = 2 };

    CAnimIcon() = default;
    virtual ~CAnimIcon() = default;

    // The icons are pictures of the module, by id.
    bool Initialise(QWidget* window, std::string_view module, const std::vector<DWORD>& iconIds);
    void Play(eAnimState state);
    void Update();
    eAnimState GetState() const { return m_eState; }
    int GetIndex() const { return m_nIndex; }
    DWORD GetShownIcon() const { return m_nShown; }

protected:
    bool PlayNext();
    bool PlayPrev();
    void SetWindowIcon(DWORD id);
    virtual void Release();

private:
    CAnimIcon(const CAnimIcon&);
    CAnimIcon& operator=(const CAnimIcon&);

    QWidget* m_pWnd = nullptr;
    std::string m_strModule;
    std::vector<DWORD> m_Ids;
    eAnimState m_eState = Stopped;
    int m_nIndex = 0;
    DWORD m_nShown = 0;
};
