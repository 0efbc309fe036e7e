/*
 * Shows the about dialog and the licence dialog opened from it. The launch functions gather the
 * texts, picture and version, and run the about dialog modally. Its constructor places the
 * controls from dialog units and notes which of the five text lines were given; OnInitDialog then
 * fills in the texts, closes the gaps of absent lines, fits the window to the picture and centres
 * it. The strings and the licence text are registered during static initialisation and looked up
 * by id when a dialog opens or a tool tip is wanted.
 */
#include "creditpanel/AboutBox.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QGuiApplication>
#include <algorithm>

#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/base/resources.h"
#include "platform/base/strtable.h"
#include "platform/gui/app.h"

namespace creditpanel {

using zx::gui::Rect;

namespace {

// Tool tip strings are keyed by the id of their control, so OnToolTipNeedText can look them up
// directly.
constexpr zx::StringEntry kStrings[] = {
    {IDS_WARNING,
     "Warning: This computer program is protected by copyright law and international treaties. "
     "Unauthorized reproduction or distribution of this program, or any portion of it, may result in "
     "severe civil and criminal penalties."},
    {IDC_AGREEMENT, "Show the end user license agreement"},
    {IDC_CLOSE, "Close this window"},
};

// The licence agreement, kept as rich text the toolkit's text control renders.
constexpr char kLicence[] = R"(<html><body>
<h2>End User License Agreement</h2>
<p><b>Pathmere Zorvex instrument control software</b></p>
<p>This agreement is between you and Valdor Instruments. By installing or using the software
you agree to be bound by its terms.</p>
<ol>
<li><b>Licence.</b> You may install and use the software on the computer that controls the
instrument it was supplied with.</li>
<li><b>Restrictions.</b> You may not rent, lease or lend the software, nor reverse engineer,
decompile or disassemble it, except where the law expressly permits it.</li>
<li><b>Ownership.</b> The software is licensed, not sold. All rights not expressly granted are
reserved.</li>
<li><b>Limited warranty.</b> The software is provided as is. Valdor Instruments is not liable for
any damages arising from its use, to the extent the law permits.</li>
<li><b>Termination.</b> The licence ends when you fail to comply with its terms; you then destroy
every copy of the software.</li>
</ol>
</body></html>
)";

const bool kRegistered = [] {
    zx::registerStrings(kModule, kStrings);
    // The size less one leaves out the terminating zero, so the resource holds just the text. The
    // array is static and stays valid for the whole run.
    zx::registerResource(kModule, "Text", IDR_EULA,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kLicence), sizeof kLicence - 1));
    return true;
}();

QRect toQRect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

}  // namespace

// Converts dialog units to pixels with a base of 6 x 13: four horizontal units make 6 pixels and
// eight vertical units make 13. Position and size are rounded down separately, so (7, 46, 182, 9)
// gives left 10, top 74, width 273 and height 14.
Rect dluRect(int x, int y, int w, int h) {
    const int l = x * 6 / 4, t = y * 13 / 8;
    return Rect{l, t, l + w * 6 / 4, t + h * 13 / 8};
}

// The order matches the texts in the constructor and the control ids counted from IDC_APPNAME. In
// pixels the tops are 74, 89, 104, 133 and 167.
std::array<Rect, 5> templateLineRects() {
    return {dluRect(7, 46, 182, 9), dluRect(7, 55, 182, 9), dluRect(7, 64, 182, 9), dluRect(7, 82, 182, 9),
            dluRect(7, 103, 182, 54)};
}

// Moves each shown line up by the room of the absent lines above it. Absent lines keep their
// template rectangle and are only marked as not visible.
std::array<LinePlace, 5> closeLineGaps(const std::array<Rect, 5>& rects, const std::array<bool, 5>& present) {
    std::array<LinePlace, 5> out;
    int shift = 0;
    if (present[0]) {
        out[0] = {true, rects[0]};
    } else {
        out[0] = {false, rects[0]};
        // If the second line is shown, it takes the exact top of the first: 89 - 74 = 15.
        // Otherwise the first line's height of 14 counts, and the loop adds the rest.
        shift = present[1] ? rects[1].top - rects[0].top : rects[0].height();
    }
    for (size_t i = 1; i < 5; ++i) {
        if (present[i]) {
            Rect r = rects[i];
            r.offset(0, -shift);
            out[i] = {true, r};
        } else {
            out[i] = {false, rects[i]};
            // The step between the bottoms includes the blank space above the absent line. Without
            // the third line the shift grows by 118 - 103 = 15, and the fourth moves from 133 to
            // 118. Nothing follows the last line, so it adds nothing.
            if (i != 4) shift += rects[i].bottom - rects[i - 1].bottom;
        }
    }
    return out;
}

// ---- the about dialog ------------------------------------------------------------

CValdorAboutDlg::CValdorAboutDlg(QWidget* parent, const char* appName, const char* version,
                                 const char* releaseDate, const char* copyright, const char* productInfo)
    : zx::gui::Dialog(parent) {
    // A null pointer marks a line as absent and lets the lines below move up; an empty string
    // still counts as present and keeps its place.
    const char* texts[5] = {appName, version, releaseDate, copyright, productInfo};
    for (int i = 0; i < 5; ++i)
        if (texts[i]) {
            m_bPresent[i] = true;
            m_strText[i] = texts[i];
        }

    // Template: a caption-less popup of 344 x 227 dialog units.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    QFont font("Arial");
    font.setPointSize(8);
    setFont(font);
    const Rect size = dluRect(0, 0, 344, 227);
    resize(size.width(), size.height());

    auto button = [this](int id, const char* text, Rect r, bool isDefault) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        zx::gui::setControlId(b, id);
        b->setGeometry(toQRect(r));
        b->setDefault(isDefault);
        // Without this, Qt could make the agreement button the default one while it has the focus.
        b->setAutoDefault(isDefault);
    };
    button(IDC_CLOSE, "&Close", dluRect(212, 142, 73, 14), true);
    button(IDC_AGREEMENT, "&End User Agreement", dluRect(212, 124, 73, 14), false);
    const auto rects = templateLineRects();
    for (int i = 0; i < 5; ++i) {
        auto* l = new QLabel(this);
        // CloseGaps and OnInitDialog find the labels by these consecutive ids, so the five ids
        // must stay in a row.
        zx::gui::setControlId(l, IDC_APPNAME + i);
        l->setGeometry(toQRect(rects[i]));
        // The first line stays on one line, and CloseGaps therefore never grows it.
        l->setWordWrap(i != 0);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    auto* warning = new QLabel(this);
    zx::gui::setControlId(warning, IDC_WARNING);
    warning->setGeometry(toQRect(dluRect(7, 177, 182, 46)));
    warning->setWordWrap(true);
    warning->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// QLabel keeps its own copy of the font, so the dialog alone owns this object.
CValdorAboutDlg::~CValdorAboutDlg() { delete m_pWarningFont; }

// A failed load also drops an earlier picture; the dialog then keeps its template size and the
// base class's background.
bool CValdorAboutDlg::LoadPicture(const std::string& path) {
    QImage image;
    if (path.empty() || !image.load(QString::fromStdString(zx::mapPath(path))) || image.isNull()) {
        m_bmpPicture = {};
        return false;
    }
    m_bmpPicture = zx::gui::Bitmap::fromImage(image.convertToFormat(QImage::Format_RGB32));
    return true;
}

bool CValdorAboutDlg::OnInitDialog() {
    Dialog::OnInitDialog();
    EnableToolTips(true);

    auto* warning = static_cast<QLabel*>(GetDlgItem(IDC_WARNING));
    warning->setText(QString::fromStdString(zx::loadString(kModule, IDS_WARNING)));
    // Frees the font of an earlier initialisation before a new one is made.
    delete m_pWarningFont;
    m_pWarningFont = new QFont(font());
    // The pixel size replaces the 8-point size copied from the dialog's font.
    m_pWarningFont->setPixelSize(12);
    warning->setFont(*m_pWarningFont);

    for (int i = 0; i < 5; ++i)
        if (m_bPresent[i]) static_cast<QLabel*>(GetDlgItem(IDC_APPNAME + i))->setText(QString::fromStdString(m_strText[i]));
    // Needs the texts in place, because it measures how high each one wraps.
    CloseGaps();

    GetDlgItem(IDC_AGREEMENT)->setVisible(m_nAgreement != 0);
    // Must come before the centring below, which uses the final width and height.
    if (!m_bmpPicture.isNull()) resize(m_bmpPicture.width(), m_bmpPicture.height());

    // Centred over the parent (or the screen).
    QRect over;
    if (parentWidget()) over = parentWidget()->window()->geometry();
    else if (QScreen* s = QGuiApplication::primaryScreen()) over = s->availableGeometry();
    // With neither a parent nor a screen the rectangle is invalid and the window stays where it
    // is.
    if (over.isValid()) move(over.center() - QPoint(width() / 2, height() / 2));
    return true;
}

void CValdorAboutDlg::CloseGaps() {
    const auto places = closeLineGaps(templateLineRects(), m_bPresent);
    for (int i = 0; i < 5; ++i) {
        QWidget* w = GetDlgItem(IDC_APPNAME + i);
        w->setGeometry(toQRect(places[i].rect));
        w->setVisible(places[i].visible);
    }
    // A line whose text wraps to more than its box holds (the copyright
    // line is one line high) grows down to the next shown line, or to the
    // warning below the last, so that no word of it is cut off.
    for (int i = 0; i < 5; ++i) {
        auto* line = static_cast<QLabel*>(GetDlgItem(IDC_APPNAME + i));
        if (!places[i].visible || !line->wordWrap()) continue;
        // Used when no shown line follows; the warning itself does not move.
        int limit = GetDlgItem(IDC_WARNING)->geometry().top();
        for (int j = i + 1; j < 5; ++j)
            if (places[j].visible) {
                limit = places[j].rect.top;
                break;
            }
        QRect box = line->geometry();
        const int needed = line->heightForWidth(box.width());
        if (needed > box.height()) box.setHeight(std::max(box.height(), std::min(needed, limit - box.top())));
        line->setGeometry(box);
    }
}

bool CValdorAboutDlg::OnEraseBkgnd(zx::gui::DC& dc) {
    if (m_bmpPicture.isNull()) return Dialog::OnEraseBkgnd(dc);
    // The picture covers the whole client area, since OnInitDialog gave the window its size.
    dc.drawBitmap(m_bmpPicture, 0, 0);
    return true;
}

// The dialog has no caption: a press on its surface drags it.
void CValdorAboutDlg::OnLButtonDown(UINT, zx::gui::Point p) {
    m_bDragging = true;
    // Fixed for the whole drag. A press at (20, 10) followed by a move to (25, 12) shifts the
    // window by (5, 2), which puts the mouse at (20, 10) of the window again.
    m_ptGrab = QPoint(p.x, p.y);
}

void CValdorAboutDlg::OnMouseMove(UINT flags, zx::gui::Point p) {
    if (!m_bDragging) return;
    // The button can be released without OnLButtonUp arriving here; the missing flag then ends the
    // drag.
    if (!(flags & zx::gui::MK_LBUTTON)) {
        m_bDragging = false;
        return;
    }
    // Positions are in window coordinates: moving by the mouse's distance
    // from the grabbed point keeps that point under the mouse.
    move(pos() + QPoint(p.x, p.y) - m_ptGrab);
}

void CValdorAboutDlg::OnLButtonUp(UINT, zx::gui::Point) { m_bDragging = false; }

bool CValdorAboutDlg::OnToolTipNeedText(int ctrlId, std::string& text) {
    text = zx::loadString(kModule, uint32_t(ctrlId));
    // A control without a string of its own gets no tip.
    return !text.empty();
}

void CValdorAboutDlg::OnCommand(int id) {
    if (id == IDC_CLOSE) EndDialog(IDC_CLOSE);
    else if (id == IDC_AGREEMENT) OnAgreement();
}

void CValdorAboutDlg::OnAgreement() {
    // DoModal returns only when the licence dialog closes, so a local object is enough; the about
    // dialog stays open meanwhile.
    CEULADlg dlg(nullptr);
    dlg.DoModal();
}

void CValdorAboutDlg::OnDestroy() {
    m_bmpPicture = {};
}

// ---- the licence dialog --------------------------------------------------------------

CEULADlg::CEULADlg(QWidget* parent) : zx::gui::Dialog(parent) {
    setWindowTitle("End User License Agreement");
    QFont font("Arial");
    font.setPointSize(8);
    setFont(font);
    // Comes to 835 x 523 pixels, both rounded down.
    const Rect size = dluRect(0, 0, 557, 322);
    resize(size.width(), size.height());
    auto* ok = new QPushButton("OK", this);
    zx::gui::setControlId(ok, zx::gui::IDOK);
    ok->setGeometry(toQRect(dluRect(491, 301, 50, 14)));
    ok->setDefault(true);
    // Owned by the dialog through the Qt parent, so it is not deleted by hand.
    m_pRichEdit = new QTextEdit(this);
    zx::gui::setControlId(m_pRichEdit, IDC_EULA_TEXT);
    m_pRichEdit->setGeometry(toQRect(dluRect(16, 7, 525, 285)));
    m_pRichEdit->setReadOnly(true);
    m_pRichEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_pRichEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

bool CEULADlg::OnInitDialog() {
    Dialog::OnInitDialog();
    // The length is passed along because the resource has no terminating zero. If the lookup finds
    // nothing, the text control stays empty and the dialog still opens.
    if (auto bytes = zx::findResource(kModule, "TEXT", IDR_EULA))
        m_pRichEdit->setHtml(QString::fromUtf8(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size())));
    EnableToolTips(true);
    return true;
}

}  // namespace creditpanel

void LaunchAboutBox(const char* picturePath, QWidget* parent, const char* appName, const char* version,
                    const char* releaseDate, const char* copyright, const char* productInfo, int agreement) {
    // Declared before the dialog, so it is destroyed after it and spans its whole life.
    zx::gui::ResourceModuleScope scope(creditpanel::kModule);
    creditpanel::CValdorAboutDlg dlg(parent, appName, version, releaseDate, copyright, productInfo);
    // The agreement setting and the picture have to be set before DoModal, because OnInitDialog
    // reads both. A failed picture load is not an error here.
    dlg.SetAgreement(agreement);
    dlg.LoadPicture(picturePath ? picturePath : "");
    dlg.DoModal();
}

void LaunchZorvexAboutBox(const char* appName, const char* productInfo) {
    std::string install, key, version;
    CMSStrings::GetInstallPath(install);
    CMSStrings::GetRegistryKey(key);
    CRegistryKey reg;
    // If the key cannot be opened the version stays empty, and the dialog is shown all the same.
    if (reg.Open(HKEY_LOCAL_MACHINE, key, true) == ERROR_SUCCESS) {
        if (reg.Read("Version", version) != ERROR_SUCCESS) version.clear();
        reg.Close();
    }
    // Written as a Windows path; LoadPicture passes it through mapPath before opening the file.
    const std::string picture = install + "\\system\\programs\\About.bmp";
    // The strings behind these pointers outlive the call, which returns after the dialog has
    // closed. The final 1 makes the agreement button visible.
    LaunchAboutBox(picture.c_str(), nullptr, appName, version.c_str(), "", creditpanel::kCopyright, productInfo, 1);
}
