// Animation helpers and the animated bitmap control.
//
// CAnimBitmap plays frames laid out as a grid in one bitmap, one frame per
// Render call; CAnimIcon steps a window's icon through a list of icon
// pictures, one step per Update. Play states: 0 stopped; 1 play to the end,
// then rewind to the first frame and stop; 2 play to the end and stop on the
// last frame.
//
// CAnimateBitmapCtrlCtrl is the animated bitmap control's window: a white
// area with the text "Animate Bitmap" and the standard about box. Its
// component registration (the identities below) is made by the control
// module with the library's other controls.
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

class CAnimateBitmapCtrlCtrl : public zx::gui::Wnd {
public:
    static constexpr const char* kClsid = "{2511250C-9A20-4032-8B92-F332463E1DFF}";
    static constexpr const char* kProgId = "WIDGETRY.AnimateBitmapCtrlCtrl.1";
    static constexpr const char* kTypeName = "AnimateBitmapCtrl Control";
    static constexpr const char* kTypeLib = "{EBDEBBDD-E586-445F-A9CF-B39A44FAC280}";
    static constexpr const char* kDispatchIid = "{8368AE3C-1DF3-4B20-9C03-A166F146B575}";
    static constexpr const char* kEventIid = "{E1FAAA9F-D949-41D4-B202-F69C666C9665}";
    static constexpr const char* kPropPageClsid = "{FF6E8788-1DE8-4973-A08F-2D518533A672}";
    static constexpr const char* kPropPageProgId = "WIDGETRY.AnimateBitmapCtrlPropPage.1";
    static constexpr DWORD kMiscStatus = 0x20191;
    static constexpr int DISPID_ABOUTBOX = -552;

    explicit CAnimateBitmapCtrlCtrl(QWidget* parent = nullptr);
    void AboutBox();
    void OnDraw(zx::gui::DC* dc, const zx::gui::Rect& bounds);

protected:
    void OnPaint(zx::gui::DC& dc) override;
};
