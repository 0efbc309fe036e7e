// The product's about box: a caption-less dialog drawn on a picture, with up
// to five lines of text (missing lines close up), a warning line and a
// button that opens the licence agreement; and the licence dialog itself.
#pragma once
#include <QWidget>
#include <array>
#include <string>

#include "platform/gui/dc.h"
#include "platform/gui/window.h"

class QLabel;
class QFont;
class QTextEdit;

namespace creditpanel {

// Name of the library's resource module (strings, the licence text).
inline constexpr const char* kModule = "creditpanel";

// Control ids of the about dialog.
enum : int {
    IDC_APPNAME = 201,
    IDC_VERSION = 202,
    IDC_RELEASEDATE = 203,
    IDC_COPYRIGHT = 204,
    IDC_PRODUCTINFO = 205,
    IDC_WARNING = 206,
    IDC_AGREEMENT = 207,
    IDC_CLOSE = 210,
};
// The licence dialog's text control and its text resource.
enum : int { IDC_EULA_TEXT = 2001, IDR_EULA = 2008 };
// String of the warning line.
enum : int { IDS_WARNING = 2000 };

// Dialog units of the dialogs' font in pixels: x * 6 / 4, y * 13 / 8.
zx::gui::Rect dluRect(int x, int y, int w, int h);

// The five text lines' rectangles as the template lays them out (pixels).
std::array<zx::gui::Rect, 5> templateLineRects();

// Closing the gaps of missing lines: for each of the five lines, where it
// goes (present) or that it is hidden. A missing first line lifts the rest
// by the distance to the second line's top (or its own height when the
// second is missing too); each later missing line except the last adds the
// distance from the previous line's bottom to its own bottom.
struct LinePlace {
    bool visible;
    zx::gui::Rect rect;
};
std::array<LinePlace, 5> closeLineGaps(const std::array<zx::gui::Rect, 5>& rects,
                                       const std::array<bool, 5>& present);

class CValdorAboutDlg : public zx::gui::Dialog {
public:
    // Each non-null text is shown (even when empty); a null text hides its line.
    CValdorAboutDlg(QWidget* parent, const char* appName, const char* version, const char* releaseDate,
                    const char* copyright, const char* productInfo);
    ~CValdorAboutDlg() override;

    void SetAgreement(int32_t flag) { m_nAgreement = flag; }
    // Loads the picture; false (and no picture) when the file cannot be read.
    bool LoadPicture(const std::string& path);
    const zx::gui::Bitmap& Picture() const { return m_bmpPicture; }
    QFont* WarningFont() const { return m_pWarningFont; }

    bool OnInitDialog() override;
    bool OnEraseBkgnd(zx::gui::DC& dc) override;
    void OnLButtonDown(UINT flags, zx::gui::Point p) override;
    void OnLButtonUp(UINT flags, zx::gui::Point p) override;
    void OnMouseMove(UINT flags, zx::gui::Point p) override;
    bool OnToolTipNeedText(int ctrlId, std::string& text) override;
    void OnCommand(int id) override;
    void OnDestroy() override;

    // Opens the licence dialog modally (the agreement button).
    virtual void OnAgreement();

private:
    void CloseGaps();

    std::array<std::string, 5> m_strText;
    std::array<bool, 5> m_bPresent{};
    int32_t m_nAgreement = 0;
    zx::gui::Bitmap m_bmpPicture;
    QFont* m_pWarningFont = nullptr;
    bool m_bDragging = false;
    QPoint m_ptGrab;  // where the press took the dialog (window coordinates)
};

class CEULADlg : public zx::gui::Dialog {
public:
    explicit CEULADlg(QWidget* parent = nullptr);
    bool OnInitDialog() override;
    QTextEdit* RichEdit() const { return m_pRichEdit; }

private:
    QTextEdit* m_pRichEdit = nullptr;
};

// The product's fixed copyright line.
inline constexpr const char* kCopyright = "Copyright \xc2\xa9 1999-2026 Valdor Instruments. All rights reserved.";

}  // namespace creditpanel

// Shows the about dialog modally; returns when it is closed. Texts are UTF-8
// and stay the caller's; a null text hides its line.
void LaunchAboutBox(const char* picturePath, QWidget* parent, const char* appName,
                                 const char* version, const char* releaseDate, const char* copyright,
                                 const char* productInfo, int agreement);
// The product's about box: its picture, its version from the settings and
// its copyright line, with the licence agreement.
void LaunchZorvexAboutBox(const char* appName, const char* productInfo);
