// A row of small lamps (LEDs). Each LED has a list of states, each with a
// tool-tip text, a lamp mode (0 off, 1 on, 2 flashing; others draw off) and
// an image number 0 to 7 that picks the lamp's colour. Lamps in flashing
// mode blink every 500 ms; each LED's tool tip is its current state's text.
//
// The panel is built from a description: fields ended by '|', numbers in
// decimal: the LED count, then per LED its state count and current state,
// then per state its text, mode and image. A description whose counts, state
// or image numbers do not fit (a current state not below its state count, an
// image above 7, a count larger than the text could hold) is refused whole.
// Per-LED calls with an LED or state number outside the panel do nothing.
#pragma once
#include <string>
#include <vector>

#include "platform/gui/window.h"

class CLEDArray : public zx::gui::Wnd {
public:
    struct tagLEDSTATEINFO {
        std::string text;
        DWORD mode = 0;   // 0 off, 1 on, 2 flashing
        DWORD image = 0;  // 0 to 7
    };
    static constexpr int s_nBmpSizeX = 16, s_nBmpSizeY = 16, s_nGapX = 2;
    static constexpr UINT kFlashTimer = 100;
    static constexpr UINT kFlashPeriodMs = 500;
    // The lit colours of images 0 to 7 (COLORREF), at each image's centre.
    static const zx::gui::COLORREF s_crLit[8];

    explicit CLEDArray(QWidget* parent = nullptr);
    ~CLEDArray() override;

    bool Create(DWORD style, const zx::gui::Rect& rect, QWidget* parent, UINT id, DWORD exStyle = 0);
    virtual bool Initialise(const char* description);
    virtual bool Initialise(DWORD count);
    void InitLED(DWORD led, DWORD stateCount);
    void InitState(DWORD led, DWORD state, const tagLEDSTATEINFO& info);
    void SetState(DWORD led, DWORD state);
    DWORD GetState(DWORD led) const;
    DWORD GetStateCount(DWORD led) const;
    DWORD GetLEDCount() const { return m_nLEDs; }
    zx::gui::Size GetIdealSize() const;
    bool IsFlashing() const { return m_nTimer != 0; }
    // The tool tip's text at a client point (empty: none).
    std::string ToolTipAt(const zx::gui::Point& p) const;

    // The lamp pictures: lit images, unlit images and the one-bit mask
    // (white where a lamp is), eight 16 x 16 images side by side.
    static const zx::gui::Bitmap& OnImages();
    static const zx::gui::Bitmap& OffImages();
    static const zx::gui::Bitmap& MaskImage();

protected:
    virtual void DoPainting(zx::gui::DC* dc, const zx::gui::Rect& rect);
    virtual void DrawData(zx::gui::DC* dc, const zx::gui::Rect& rect);
    virtual void OnImageChange(DWORD led) { (void)led; }
    void DrawOnOff(zx::gui::DC* dc, int x, int y, bool lit, DWORD image);
    void StartFlashing(bool start);
    bool GetTTT(DWORD led, std::string& text) const;
    bool anyFlashing() const;
    void Release();

    void OnPaint(zx::gui::DC& dc) override;
    bool OnEraseBkgnd(zx::gui::DC&) override { return true; }
    void OnTimer(UINT id) override;
    bool event(QEvent* e) override;

    DWORD m_nLEDs = 0;
    bool m_bFlashOn = false;
    std::vector<DWORD> m_States;
    std::vector<std::vector<tagLEDSTATEINFO>> m_Tables;
    DWORD m_nImages = 0;
    UINT m_nTimer = 0;
};
