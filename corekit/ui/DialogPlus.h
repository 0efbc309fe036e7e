// Dialog bases of the programs: CDialogPlus draws an optional tiled
// wallpaper and a banner strip and answers tool tips with the string of the
// control's id; CDialogPlusEx adds a remembered window position (in the
// program's profile), a minimum size, hooks to create and lay out controls,
// and a modeless mode (hidden by OK and Cancel, deleted when destroyed).
#pragma once
#include <string>
#include <string_view>

#include "corekit/WinGeometry.h"
#include "platform/gui/dc.h"
#include "platform/gui/window.h"

class CDialogPlus : public zx::gui::Dialog {
public:
    // Bits of tagDPEXTRA::flags.
    static constexpr UINT DPEXTRA_WALLPAPER = 0x1;
    static constexpr UINT DPEXTRA_BANNER = 0x2;
    // The default wallpaper bitmap.
    static constexpr UINT IDB_DEFAULT_WALLPAPER = 12000;

    struct tagDPEXTRA {
        UINT flags = 0;
        UINT wallpaperId = 0;    // 0: the bitmap 12000
        UINT bannerFillId = 0;   // repeated to the right of the banner bitmap
        UINT bannerId = 0;       // at the left end; its size is the banner's
        std::string bannerText;  // may be empty
    };

    CDialogPlus(UINT templateId, QWidget* parent = nullptr);
    ~CDialogPlus() override;

    // Sets up the decorations from a resource module (before the dialog is
    // shown); no record: no decorations.
    virtual void Initialise(std::string_view module, const tagDPEXTRA* extra);
    // A subclass answers a control's tool tip itself: true with text set
    // (result tells the notification's answer). The default passes.
    virtual bool HandleOnToolTipNeedText(UINT id, std::string& text, int& result);
    virtual void Release();

    // The client rectangle below the banner.
    void CalcClientRect(zx::gui::Rect& rect) const;
    // Moves the controls below the banner and makes the dialog that much taller.
    void RepositionControls();

    void OnSize(UINT type, int cx, int cy) override;
    UINT GetTemplateId() const { return m_nIDTemplate; }
    int GetBannerHeight() const { return m_nBannerHeight; }
    int GetBannerWidth() const { return m_nBannerWidth; }

protected:
    bool OnEraseBkgnd(zx::gui::DC& dc) override;
    bool OnToolTipNeedText(int ctrlId, std::string& text) override;
    bool OnInitDialog() override;
    // With the wallpaper, the dialog's labels, buttons and group boxes stand
    // transparent on it in the window-text colour (edits and lists do not).
    void OnCtlColor();

    UINT m_nIDTemplate;
    bool m_bInitialised = false;
    std::string m_hResInstance;  // module of the bitmaps and tool-tip strings
    tagDPEXTRA m_sExtra;
    zx::gui::Bitmap m_bmpWallpaper;
    zx::gui::Bitmap m_bmpBannerFill;
    zx::gui::Bitmap m_bmpBanner;
    int m_nBannerWidth = 0;
    int m_nBannerHeight = 0;
    zx::gui::Brush m_brWallpaper = zx::gui::Brush::null();
};

class CDialogPlusEx : public CDialogPlus {
public:
    CDialogPlusEx(UINT templateId, QWidget* parent = nullptr);
    ~CDialogPlusEx() override;

    using CDialogPlus::Initialise;
    virtual void Initialise(std::string_view module, std::string_view profileSection, const tagDPEXTRA* extra);
    // Hooks: the rectangle is the client area below the banner less 5 pixels
    // on every side.
    virtual void CreateControls(const zx::gui::Rect& rect);
    virtual void ResizeControls(const zx::gui::Rect& rect);

    // Makes the dialog modeless and shows it.
    virtual bool Create(UINT templateId, QWidget* parent = nullptr);

    // Whether the user can resize the dialog (a resizing frame).
    void SetResizable(bool on) { m_bResizable = on; }
    bool IsResizable() const { return m_bResizable; }
    // The normal rectangle of the window in screen coordinates.
    bool GetWindowPlacement(WINDOWPLACEMENT& wp) const;
    const zx::gui::Rect& GetInitialWindowRect() const { return m_rcInitialWindow; }

    void OnSize(UINT type, int cx, int cy) override;
    void OnOK() override;
    void OnCancel() override;
    void OnClose() override;
    void OnDestroy() override;
    void PostNcDestroy() override;

protected:
    bool OnInitDialog() override;
    bool DoDataExchange(bool save) override;
    zx::gui::Rect LayoutRect() const;

    std::string m_strProfileSection;
    bool m_bModeless = false;
    zx::gui::Rect m_rcInitialWindow;
    bool m_bResizable = false;
};
