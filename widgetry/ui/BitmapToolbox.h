// A tool panel drawn from pictures: a background picture of the whole panel
// and four more of the same size in other looks (disabled, hot, pressed,
// checked). Rectangular regions act as buttons: each shows its rectangle
// copied from the picture of its current look and catches the mouse in its
// hot spot (a rectangle or a circle). A derived class acts on clicks and
// drags through the four notification operations; a stay-pressed region
// keeps its pressed look while the button is held and reports the drag
// distance (right and up positive).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/window.h"

class CBitmapToolboxRgn {
public:
    CBitmapToolboxRgn() = default;
    CBitmapToolboxRgn(const CBitmapToolboxRgn&) = default;
    CBitmapToolboxRgn& operator=(const CBitmapToolboxRgn&) = default;
    virtual ~CBitmapToolboxRgn() = default;

    void Initialise(DWORD id, const zx::gui::Rect& pictureRect, const char* toolTip, bool stayPressed);
    void SetHotspot(const zx::gui::Rect& r);
    void SetHotspot(const zx::gui::Point& centre, int radius);
    bool IsPointInHotspot(const zx::gui::Point& p) const;
    const zx::gui::Rect& GetBlitRect() const { return m_rcBlit; }
    DWORD GetID() const { return m_nID; }
    bool GetStayPressed() const { return m_bStayPressed; }
    const std::string& GetTTT() const { return m_strTTT; }
    bool IsChecked() const { return m_bChecked; }
    bool IsEnabled() const { return m_bEnabled; }
    void SetChecked(bool on) { m_bChecked = on; }
    void SetEnable(bool on) { m_bEnabled = on; }

private:
    bool operator==(const CBitmapToolboxRgn&) const { return true; }
    bool operator!=(const CBitmapToolboxRgn&) const { return false; }

    DWORD m_nID = 0;
    zx::gui::Rect m_rcBlit;
    std::string m_strTTT;
    bool m_bStayPressed = false;
    int m_nHotspotKind = 0;  // 0 none, 1 rectangle, 2 circle
    bool m_bEnabled = true;
    bool m_bChecked = false;
    zx::gui::Rect m_rcHotspot;
    int m_nCx = 0, m_nCy = 0, m_nRadius = 0;
};

class CBitmapToolbox : public zx::gui::Wnd {
public:
    enum Look { Background, Disabled, Hot, Pressed, Checked };

    explicit CBitmapToolbox(QWidget* parent = nullptr);
    ~CBitmapToolbox() override;

    bool Create(DWORD style, const zx::gui::Rect& rect, QWidget* parent, UINT id, DWORD exStyle = 0);
    virtual bool Initialise(std::string_view module, DWORD backgroundId, DWORD disabledId, DWORD hotId,
                            DWORD pressedId, DWORD checkedId, bool resize);
    // The same from pictures at hand (as the resource loading hands them over).
    bool Initialise(const zx::gui::Bitmap pictures[5], bool resize);
    void AddRegion(const CBitmapToolboxRgn& r) { m_Regions.push_back(r); }
    CBitmapToolboxRgn* GetRegion(DWORD id);
    std::string HandleOnToolTipNeedText(const zx::gui::Point& p) const;

    int GetHotRegion() const { return m_nHot; }
    int GetPressedRegion() const { return m_nPressed; }
    // The look each region shows now.
    Look GetRegionLook(int region) const;

    virtual void OnMouseLeftClick(int region) { (void)region; }
    virtual void OnMouseLeftRoll(int region, const zx::gui::Point& distance, const zx::gui::Point& point) {
        (void)region, (void)distance, (void)point;
    }
    virtual void OnMouseLeftDown(int region) { (void)region; }
    virtual void OnMouseLeftUp(int region) { (void)region; }

    void OnLButtonDown(UINT flags, zx::gui::Point p) override;
    void OnLButtonUp(UINT flags, zx::gui::Point p) override;
    void OnMouseMove(UINT flags, zx::gui::Point p) override;
    void OnMouseLeave();

protected:
    virtual void DoPainting(zx::gui::DC* dc, const zx::gui::Rect& rect);
    int CheckHotspots(const zx::gui::Point& p) const;
    void UpdatePicture(int region);
    void Release();
    void setLook(int region, Look look);
    void restore(int region);

    void OnPaint(zx::gui::DC& dc) override;
    bool OnEraseBkgnd(zx::gui::DC&) override { return true; }
    bool event(QEvent* e) override;

private:
    CBitmapToolbox(const CBitmapToolbox&);
    CBitmapToolbox& operator=(const CBitmapToolbox&);

    int m_nWidth = 0, m_nHeight = 0;
    zx::gui::Bitmap m_Pictures[5];
    std::vector<CBitmapToolboxRgn> m_Regions;
    std::vector<Look> m_Looks;  // set by UpdatePicture, cleared by painting the whole panel
    int m_nHot = -1, m_nPressed = -1, m_nTip = -1;
    zx::gui::Point m_ptPress;
};
