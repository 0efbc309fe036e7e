// The axis control's window: painting of the strip, the plot, the solvent
// delays and the scan bars, and editing with the mouse.
#include <QApplication>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "platform/gui/capture.h"
#include "widgetry/axisctrl/AxisCtrl.h"
#include "widgetry/axisctrl/TipDlg.h"
#include "widgetry/module/Strings.h"
#include "widgetry/navbar/DrawTransparentBitmap.h"

namespace widgetry {

using namespace zx::gui;

namespace {

// Paints the axis control and turns mouse input into edits of the solvent delays, contact closures
// and the active scan bar. AxisWnd only forwards window events; the control holds the state.
// OnDraw has two layouts, panel or plot, and in the plot layout it stores the axis limits in
// pixels that later bound a drag. A press picks an item by hit test, moves shift it in pixels and
// convert back to times through the X axis, and the release removes collapsed periods or reports
// the bar.
class AxisWnd final : public Wnd {
public:
    AxisWnd(CAxisCtrlCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {
        // Without tracking, moves would arrive only while a button is down, and the hover cursors
        // and tool tips would not work.
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
    }
    // Claims the erase as done, because OnDraw fills the whole area itself; a separate erase would
    // only add flicker.
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }
    void OnLButtonDown(UINT, Point p) override { ctl_->OnLButtonDown(p); }
    void OnLButtonUp(UINT, Point p) override { ctl_->OnLButtonUp(p); }
    void OnLButtonDblClk(UINT, Point p) override { ctl_->OnLButtonDblClk(p); }
    void OnMouseMove(UINT, Point p) override { ctl_->OnMouseMove(p); }
    void OnRButtonDown(UINT, Point p) override { ctl_->OnRButtonDown(p); }
    void OnRButtonUp(UINT, Point p) override { ctl_->OnRButtonUp(p); }
    void OnSize(UINT, int, int) override { ctl_->OnSize(); }
    void leaveEvent(QEvent* e) override {
        Wnd::leaveEvent(e);
        ctl_->OnMouseLeave();
    }
    void focusInEvent(QFocusEvent* e) override {
        Wnd::focusInEvent(e);
        ctl_->FireEvent(3);  // GainFocus
    }

private:
    // Not owned. The control must outlive this window, as every handler goes through the pointer.
    CAxisCtrlCtrl* ctl_;
};

// Bitmaps 212 and 213 (widgetry/axisctrl/res): the options toggle, a white
// triangle pointing down (panel hidden) or up (panel shown) on black, black
// being transparent.
const Bitmap& toggleBitmap(bool shown) {
    // Loaded at the first paint and kept for the rest of the process.
    static const Bitmap down = Bitmap::fromFile(":/widgetry/axisctrl/options-hidden.png");
    static const Bitmap up = Bitmap::fromFile(":/widgetry/axisctrl/options-shown.png");
    return shown ? up : down;
}

// Bitmaps 216 and 217: the browse image (a folder), enabled and disabled
// look, on blue, blue being transparent.
const Bitmap& browseBitmap(bool enabled) {
    static const Bitmap on = Bitmap::fromFile(":/widgetry/axisctrl/browse.png");
    static const Bitmap off = Bitmap::fromFile(":/widgetry/axisctrl/browse-disabled.png");
    return enabled ? on : off;
}

// Matches the face and 12 pixel size that createPanel gives the edits, so painted labels and typed
// text look alike.
Font verdana12() {
    Font f;
    f.face = "Verdana";
    f.height = 12;
    return f;
}

}  // namespace

// Type 1 is the one the drag tip titles "Full Scan"; the others are titled "SIM Scan". A type not
// listed here is drawn black.
COLORREF CAxisCtrlCtrl::BarColour(int type) {
    switch (type) {
    case 0: return rgb(165, 222, 148);
    case 1: return rgb(255, 221, 87);
    case 2: return rgb(142, 255, 87);
    case 99: return rgb(115, 87, 255);
    default: return rgb(0, 0, 0);
    }
}

QWidget* CAxisCtrlCtrl::OnCreateWindow(QWidget* parent) {
    // The plot is made before the window, so the axes exist when the first event arrives.
    plot_ = std::make_unique<CDataAxes>();
    plot_->Initialise(1, 1);
    plot_->SetXExtents(0, xStart_, xEnd_, 1, 0);
    plot_->SetYExtents(0, yStart_, yEnd_, 0, 0);
    applyPlotProperties();
    auto* w = new AxisWnd(this, parent);
    createPanel(w);
    // Qt emits destroyed from the base destructor, when the window is no longer an AxisWnd, so the
    // handler touches only the control's own members. Resetting the plot makes the null tests in
    // the other methods take over.
    QObject::connect(w, &QObject::destroyed, [this] {
        // The window's end drops what was loaded and every list.
        dropLoadedScans();
        bars_.clear();
        solvents_.clear();
        contact1_.clear();
        contact2_.clear();
        displayFile_.clear();
        tuneFile_.clear();
        plot_.reset();
    });
    return w;
}

// The strip lies at the top while the plot is shown and at the bottom under the panel. It is
// computed from the current window size on each call, so painting and hit tests agree after a
// resize.
Rect CAxisCtrlCtrl::StripRect() const {
    const QWidget* w = Window();
    const int cx = w ? w->width() : 0, cy = w ? w->height() : 0;
    return configShown_ ? Rect{0, cy - kStripHeight, cx, cy} : Rect{0, 0, cx, kStripHeight};
}

// Answers 0 without a plot, as do timeAt and y0Pixel, so callers that need a real position test
// plot_ first.
int CAxisCtrlCtrl::pixelOf(double t) const {
    return plot_ ? plot_->GetXAxis()->GetPixelPosOfValue(t) : 0;
}

// Inverse of pixelOf, but in steps of whole pixels: a time that has been through a drag is the
// time of a pixel column, not an arbitrary value.
double CAxisCtrlCtrl::timeAt(int x) const {
    return plot_ ? plot_->GetXAxis()->GetValueOfPixelPos(x) : 0;
}

int CAxisCtrlCtrl::y0Pixel() const {
    return plot_ ? plot_->GetYAxis()->GetPixelPosOfValue(0) : 0;
}

// The bar's rectangle is in pixels and is wrong once the width changes. Clearing the flag makes
// the next paint rebuild it from the bar's times.
void CAxisCtrlCtrl::OnSize() {
    barRectKnown_ = false;
}

void CAxisCtrlCtrl::OnDraw(DC& dc, const Rect& rc) {
    dc.fillSolidRect(rc, BackColor());
    dc.setBkMode(BkMode::Transparent);
    if (!plot_) return;

    const Rect strip = StripRect();
    dc.fillSolidRect(strip, rgb(90, 90, 90));
    DrawTransparentBitmap(dc, toggleBitmap(configShown_), 10, static_cast<int16_t>(strip.top + 7), rgb(0, 0, 0));
    const Font oldFont = dc.selectFont(verdana12());
    const COLORREF oldText = dc.setTextColor(rgb(255, 255, 255));
    dc.textOut(25, strip.top + 3, configShown_ ? "Hide Method Options" : "Show Method Options");
    dc.setTextColor(oldText);
    dc.selectFont(oldFont);

    if (configShown_) {
        // The configuration panel's labels.
        dc.setTextColor(rgb(0, 0, 0));
        // These positions go with the widget geometry in createPanel: the label at y 31 belongs to
        // the edit at 28, 84 to the check box at 83, 104 to the edit at 101, and 157 to the check
        // box at 156.
        dc.textOut(5, 5, "Display");
        dc.moveTo(50, 12);
        dc.lineTo(rc.right, 12);
        dc.textOut(45, 31, "Rawfile: (optional)");
        dc.textOut(5, 58, "Tune Options");
        dc.moveTo(78, 65);
        dc.lineTo(rc.right, 65);
        dc.textOut(45, 84, "Use current tune file");
        dc.textOut(45, 104, "Use selected tune file:");
        dc.textOut(5, 131, "Event Control");
        dc.moveTo(80, 138);
        dc.lineTo(rc.right, 138);
        dc.textOut(45, 157, LoadString(CMSStrings::GetInstrumentId() == 1 ? 20 : 19));
        const Rect raw = RawBrowseRect(), tune = TuneBrowseRect();
        // The looks follow the click rules in OnLButtonDown. The raw-file image stays enabled when
        // the alternative host supplies the file, because a click then asks that host.
        DrawTransparentBitmap(dc, browseBitmap(!contextHelp_), int16_t(raw.left), int16_t(raw.top), rgb(0, 0, 255));
        DrawTransparentBitmap(dc, browseBitmap(!contextHelp_ && !useDefaultTuneFile_), int16_t(tune.left),
                              int16_t(tune.top), rgb(0, 0, 255));
        // The plot is not drawn under the panel, so the pixel limits saved at the end keep their
        // values from the last plot paint.
        return;
    }

    const Rect plotRect{rc.left, rc.top + kStripHeight, rc.right, rc.bottom};
    // The plot is drawn again at the end, so that its lines lie over the solvent areas and bars
    // painted in between.
    plot_->Draw(&dc, plotRect);
    const CAxis* xa = plot_->GetXAxis();
    const CAxis* ya = plot_->GetYAxis();
    const int y0 = ya->GetPixelPosOfValue(0), y100 = ya->GetPixelPosOfValue(100);

    for (const auto& [s, e] : solvents_)
        dc.fillSolidRect(Rect{xa->GetPixelPosOfValue(s), y100, xa->GetPixelPosOfValue(e), y0 + 1}, rgb(213, 226, 216));

    auto drawBar = [&](const Rect& r, int type) {
        const COLORREF c = BarColour(type);
        // Pen and brush share one colour, so the bar shows no outline; the previous ones are put
        // back for the drawing that follows.
        const Pen oldPen = dc.selectPen(Pen{PenStyle::Solid, 1, c});
        const Brush oldBrush = dc.selectBrush(Brush::solid(c));
        dc.rectangle(r);
        dc.selectPen(oldPen);
        dc.selectBrush(oldBrush);
    };

    if (showPreviewBars_) {
        // Sorts the control's own list by start, with the longer bar first on a tie: (1,5), (0,2),
        // (1,9) becomes (0,2), (1,9), (1,5). The index decides a bar's row here and in
        // previewBarRect, so both must use this order.
        std::stable_sort(bars_.begin(), bars_.end(), [](const PreviewBar& a, const PreviewBar& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        // Bars are stacked upwards from the zero line, each 2 pixels lower than its row. With y0
        // at 200 and a row height of 6, the first spans 197 to 201 and the second 191 to 195.
        int base = y0 + 1;
        for (size_t i = 0; i < bars_.size() && i < kMaxBarsDrawn; ++i) {
            const PreviewBar& b = bars_[i];
            drawBar(Rect{xa->GetPixelPosOfValue(b.start), base - (previewBarHeight_ - 2), xa->GetPixelPosOfValue(b.end),
                         base},
                    b.type);
            base -= previewBarHeight_;
        }
        // The message states the limit in words, so it has to be changed along with kMaxBarsDrawn.
        if (bars_.size() > kMaxBarsDrawn) {
            const Font f = dc.selectFont(verdana12());
            const COLORREF t = dc.setTextColor(rgb(150, 0, 0));
            dc.textOut(40, 30,
                       "Is it currently only possible to preview the first 50 scans, this DOES NOT alter the number "
                       "of scans acquired.");
            dc.setTextColor(t);
            dc.selectFont(f);
        }
    } else if (barActive_) {
        // On the first paint after the flag is cleared the times give the rectangle. From then on
        // the rectangle leads and the times are read back from it, which is how a drag reaches
        // activeBar_ while the button is still down.
        if (!barRectKnown_) {
            barRect_ = Rect{xa->GetPixelPosOfValue(activeBar_.start), y0 - 13, xa->GetPixelPosOfValue(activeBar_.end),
                            y0 + 1};
            barRectKnown_ = true;
        } else {
            activeBar_.start = xa->GetValueOfPixelPos(barRect_.left);
            activeBar_.end = xa->GetValueOfPixelPos(barRect_.right);
        }
        drawBar(barRect_, activeBar_.type);
    }

    plot_->Draw(&dc, plotRect);
    // Saved for OnMouseMove, which compares drag positions with these limits rather than asking
    // the axes again.
    xStartPx_ = xa->GetPixelPosOfValue(xa->GetStart());
    xEndPx_ = xa->GetPixelPosOfValue(xa->GetEnd());
    yStartPx_ = ya->GetPixelPosOfValue(ya->GetStart());
    yEndPx_ = ya->GetPixelPosOfValue(ya->GetEnd());
}

// Repeats the stacking of OnDraw for one row: with y0 at 200 and a height of 6, index 1 has its
// base at 195. The index must be below the size of bars_.
Rect CAxisCtrlCtrl::previewBarRect(size_t i) const {
    const int base = y0Pixel() + 1 - int(i) * previewBarHeight_;
    return Rect{pixelOf(bars_[i].start), base - (previewBarHeight_ - 2), pixelOf(bars_[i].end), base};
}

// Answers the index into bars_, or -1 when no bar is hit or the preview is off. Bars beyond the
// drawing limit are not on screen and so cannot be hit.
int CAxisCtrlCtrl::previewBarAt(Point p) const {
    if (!plot_ || !showPreviewBars_) return -1;
    for (size_t i = 0; i < bars_.size() && i < kMaxBarsDrawn; ++i) {
        const Rect r = previewBarRect(i);
        if (p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom) return int(i);
    }
    return -1;
}

// Finds the item under the pointer, in a fixed priority: contact closure 1, closure 2, then
// solvent delays. Within a list the first match wins.
CAxisCtrlCtrl::Hit CAxisCtrlCtrl::overlayAt(Point p) const {
    Hit hit;
    if (!plot_) return hit;
    const int y0 = y0Pixel(), y100 = plot_->GetYAxis()->GetPixelPosOfValue(100);
    // Pixel rows grow downwards, so the value 100 normally has the smaller y; min and max make the
    // test independent of the direction.
    if (p.y < std::min(y0, y100) || p.y > std::max(y0, y100)) return hit;
    for (int16_t closure : {int16_t(1), int16_t(2)}) {
        const auto& list = closure == 1 ? contact1_ : contact2_;
        for (size_t i = 0; i < list.size(); ++i) {
            // Contact closures are caught only within one pixel of a boundary. The start is tested
            // first, so it wins when both ends share a column.
            if (std::abs(p.x - pixelOf(list[i].first)) <= 1) hit.mode = ContactStartMode;
            else if (std::abs(p.x - pixelOf(list[i].second)) <= 1) hit.mode = ContactEndMode;
            if (hit.mode != None) {
                hit.index = int(i);
                hit.closure = closure;
                return hit;
            }
        }
    }
    for (size_t i = 0; i < solvents_.size(); ++i) {
        const int s = pixelOf(solvents_[i].first), e = pixelOf(solvents_[i].second);
        // For a delay from pixel 100 to 120, x 115 to 120 takes the end, 100 to 105 the start, and
        // 106 to 114 moves it whole. The end is tested first, so a delay only 4 pixels wide is
        // always caught by its end and can be widened again.
        if (p.x >= e - 5 && p.x <= e) hit.mode = DelayEnd;
        else if (p.x >= s && p.x <= s + 5) hit.mode = DelayStart;
        else if (p.x > s + 5 && p.x < e - 5) hit.mode = DelayMove;
        if (hit.mode != None) {
            hit.index = int(i);
            return hit;
        }
    }
    return hit;
}

void CAxisCtrlCtrl::setToolTip(const std::string& text, Point p) {
    QWidget* w = Window();
    // Every mouse move calls this, so an unchanged text returns early; otherwise the tip would be
    // shown anew with each pixel.
    if (!w || text == toolTip_) return;
    toolTip_ = text;
    w->setToolTip(QString::fromStdString(text));
    if (text.empty()) QToolTip::hideText();
    else QToolTip::showText(w->mapToGlobal(QPoint(p.x, p.y)), QString::fromStdString(text), w);
}

// The tests run in order of precedence: context help swallows the click, then the strip toggles
// the panel, then the panel's browse images, and only after that the plot's items.
void CAxisCtrlCtrl::OnLButtonDown(Point p) {
    if (contextHelp_) {
        FireEvent(4);
        if (Window()) Window()->setCursor(Qt::ArrowCursor);
        return;
    }
    if (StripRect().contains(p)) {
        ShowConfigControls(configShown_ ? 0 : 1);
        return;
    }
    if (configShown_) {
        if (RawBrowseRect().contains(p)) browseRawFile();
        else if (TuneBrowseRect().contains(p) && !useDefaultTuneFile_) browseTuneFile();
        return;
    }
    if (!plot_) return;
    // The drag state is reset before the hit test, so a press on empty plot area leaves no item
    // from an earlier drag.
    last_ = p;
    drag_ = None;
    dragIndex_ = -1;
    // The active bar wins over any delay or closure beneath it. Its rectangle is valid only after
    // a paint has set barRectKnown_.
    if (!showPreviewBars_ && barActive_ && barRectKnown_ && barRect_.contains(p)) {
        // With the bar from 100 to 120, x above 115 resizes the right edge, below 105 the left
        // one, and anything between moves it.
        drag_ = p.x > barRect_.right - 5 ? BarRight : p.x < barRect_.left + 5 ? BarLeft : BarMove;
        if (Window()) Window()->setCursor(drag_ == BarMove ? Qt::SizeAllCursor : Qt::SizeHorCursor);
        showScanTip(activeBar_.type == 1 ? "Full Scan" : "SIM Scan", activeBar_.name, timeAt(barRect_.left),
                    timeAt(barRect_.right));
    } else if (!showPreviewBars_) {
        const Hit hit = overlayAt(p);
        drag_ = hit.mode;
        dragIndex_ = hit.index;
        dragClosure_ = hit.closure;
        if (drag_ == ContactStartMode || drag_ == ContactEndMode) {
            const auto& c = contacts(dragClosure_)[size_t(dragIndex_)];
            showScanTip(dragClosure_ == 1 ? "Contact Closure 1" : "Contact Closure 2", "", c.first, c.second);
        } else if (drag_ != None) {
            const auto& d = solvents_[size_t(dragIndex_)];
            showScanTip("Solvent Delay", "", d.first, d.second);
        }
    }
    // Capture brings moves and the release here even outside the window. It is taken only when an
    // item was picked, matching the releases in OnLButtonUp and endDrag.
    if (drag_ != None && Window()) SetCapture(Window());
}

// Without a drag it only sets the cursor and tool tip; during one it changes the picked item.
void CAxisCtrlCtrl::OnMouseMove(Point p) {
    QWidget* w = Window();
    if (contextHelp_) {
        if (w) w->setCursor(Qt::WhatsThisCursor);
        return;
    }
    if (drag_ == None) {
        Qt::CursorShape c = Qt::ArrowCursor;
        // Stays empty except over an item in preview mode, and setToolTip takes an empty text as
        // the order to hide the tip.
        std::string tip;
        if (StripRect().contains(p)) {
            c = Qt::PointingHandCursor;
        } else if (configShown_) {
            if (RawBrowseRect().contains(p) || (TuneBrowseRect().contains(p) && !useDefaultTuneFile_))
                c = Qt::PointingHandCursor;
        } else if (!showPreviewBars_) {
            if (barActive_ && barRectKnown_ && barRect_.contains(p)) {
                // The same 5 pixel edges as in OnLButtonDown, so the cursor foretells what a press
                // will do.
                c = p.x > barRect_.right - 5 || p.x < barRect_.left + 5 ? Qt::SizeHorCursor : Qt::SizeAllCursor;
            } else {
                switch (overlayAt(p).mode) {
                case DelayEnd: c = Qt::SizeHorCursor; break;
                case DelayStart: c = Qt::SizeHorCursor; break;
                case DelayMove:
                case ContactStartMode:
                case ContactEndMode: c = Qt::SplitHCursor; break;
                default: break;
                }
            }
        } else if (const int bar = previewBarAt(p); bar >= 0) {
            const PreviewBar& b = bars_[size_t(bar)];
            tip = zx::cformat("Name: %s\r\nStart Time: %0.2f\r\nEnd Time: %0.2f", b.name.c_str(), b.start, b.end);
        } else if (const Hit hit = overlayAt(p); hit.mode == ContactStartMode || hit.mode == ContactEndMode) {
            const auto& ct = contacts(hit.closure)[size_t(hit.index)];
            tip = zx::cformat("Contact Closure %d\r\nStart Time: %0.2f\r\nEnd Time: %0.2f", int(hit.closure), ct.first,
                              ct.second);
        } else if (hit.mode != None) {
            const auto& d = solvents_[size_t(hit.index)];
            tip = zx::cformat("Solvent Delay\r\nStart Time: %0.2f\r\nEnd Time: %0.2f", d.first, d.second);
        }
        if (w) w->setCursor(c);
        setToolTip(tip, p);
        return;
    }
    // The difference from the last position is used for moving whole items; edges follow the
    // pointer's own x.
    const int dx = p.x - last_.x, dy = p.y - last_.y;
    bool changed = false;
    std::pair<double, double>* item = nullptr;
    if (drag_ != BarMove && drag_ != BarRight && drag_ != BarLeft) {
        // The host may have emptied the list while the button was down.
        auto& list = drag_ == DelayEnd || drag_ == DelayStart || drag_ == DelayMove ? solvents_ : contacts(dragClosure_);
        if (dragIndex_ < 0 || size_t(dragIndex_) >= list.size()) return;
        item = &list[size_t(dragIndex_)];
    }
    switch (drag_) {
    case BarMove: {
        Rect r = barRect_;
        r.offset(dx, dy);
        // A step that would leave the plot is refused as a whole, not shortened. The extra pixel
        // at the bottom fits the resting bar, whose rectangle ends at y0 + 1.
        if (r.left >= xStartPx_ && r.right <= xEndPx_ && r.top >= yEndPx_ && r.bottom <= yStartPx_ + 1) {
            barRect_ = r;
            changed = true;
        }
        break;
    }
    case BarRight:
        // Both edge drags keep the bar at least 5 pixels wide, so it cannot turn inside out.
        if (p.x <= xEndPx_ && p.x >= barRect_.left + 5) {
            barRect_.right = p.x;
            changed = true;
        }
        break;
    case BarLeft:
        if (p.x >= xStartPx_ && p.x <= barRect_.right - 5) {
            barRect_.left = p.x;
            changed = true;
        }
        break;
    case DelayEnd:
    case ContactEndMode:
        // The end may reach the start but not pass it. Dragging the two together is how the user
        // deletes a period, which OnLButtonUp then removes.
        if (p.x <= xEndPx_ && p.x >= pixelOf(item->first)) {
            item->second = timeAt(p.x);
            changed = true;
        }
        break;
    case DelayStart:
    case ContactStartMode:
        if (p.x >= xStartPx_ && p.x <= pixelOf(item->second)) {
            item->first = timeAt(p.x);
            changed = true;
        }
        break;
    case DelayMove: {
        // Both ends are converted to pixels before either is written, and shifted by the same
        // amount, so the width in pixels stays the same.
        const int s = pixelOf(item->first) + dx, e = pixelOf(item->second) + dx;
        if (s >= xStartPx_ && e <= xEndPx_) {
            item->first = timeAt(s);
            item->second = timeAt(e);
            changed = true;
        }
        break;
    }
    case None: break;
    }
    // Advances after a refused step too, so the next difference covers only the latest movement.
    last_ = p;
    if (!changed) return;
    InvalidateControl();
    if (scanTip_) {
        // No item means that the bar is being dragged, whose current place is in the rectangle,
        // not yet in activeBar_.
        const double start = item ? item->first : timeAt(barRect_.left);
        const double end = item ? item->second : timeAt(barRect_.right);
        scanTip_->SetStartTime(start, 2);
        scanTip_->SetEndTime(end, 2);
    }
}

// Abandons a drag without the collapse test and without firing an event. Changes already made to a
// delay or closure stay.
void CAxisCtrlCtrl::endDrag() {
    if (drag_ == None) return;
    ReleaseCapture();
    if (scanTip_) scanTip_->hide();
    drag_ = None;
    dragIndex_ = -1;
}

void CAxisCtrlCtrl::OnLButtonUp(Point) {
    // Hidden before the drag test, so the tip goes away even if the drag was already ended
    // elsewhere.
    if (scanTip_) scanTip_->hide();
    if (drag_ == None) return;
    ReleaseCapture();
    // A period that no longer lasts a hundredth of a minute is removed.
    auto collapsed = [](const std::pair<double, double>& d) {
        // Compares whole hundredths: 1.234 and 1.239 both give 123, so the period goes, while
        // 1.239 and 1.241 give 123 and 124 and it stays.
        return static_cast<long long>(d.first * 100) >= static_cast<long long>(d.second * 100);
    };
    // The index is checked against the size again, since the list may have shrunk during the drag.
    if ((drag_ == DelayEnd || drag_ == DelayStart || drag_ == DelayMove) && dragIndex_ >= 0 &&
        size_t(dragIndex_) < solvents_.size() && collapsed(solvents_[size_t(dragIndex_)])) {
        solvents_.erase(solvents_.begin() + dragIndex_);
        QApplication::beep();
    } else if ((drag_ == ContactStartMode || drag_ == ContactEndMode) && dragIndex_ >= 0) {
        auto& list = contacts(dragClosure_);
        if (size_t(dragIndex_) < list.size() && collapsed(list[size_t(dragIndex_)])) {
            list.erase(list.begin() + dragIndex_);
            QApplication::beep();
            FireEvent(6);
        }
    } else if (drag_ == BarMove || drag_ == BarRight || drag_ == BarLeft) {
        // Read from the rectangle once more, because the last move may not have been painted yet
        // and the event must carry the final times.
        activeBar_.start = timeAt(barRect_.left);
        activeBar_.end = timeAt(barRect_.right);
        FireEvent(1, {vDouble(activeBar_.start), vDouble(activeBar_.end)});
    }
    drag_ = None;
    dragIndex_ = -1;
    InvalidateControl();
}

// In edit mode it shows the raw file over the whole mass range, which returns at once if that was
// the last completed request. In preview mode it reports the name of the bar that was hit.
void CAxisCtrlCtrl::OnLButtonDblClk(Point p) {
    if (configShown_ || contextHelp_ || !plot_) return;
    if (!showPreviewBars_) {
        LONG r = 0;
        zx::com::Bstr f{std::string_view(displayFile_)}, empty{std::string_view()};
        DisplayRawFile(f.get(), empty.get(), &r);
        return;
    }
    if (const int bar = previewBarAt(p); bar >= 0) {
        FireEvent(2, {vBstr(bars_[size_t(bar)].name)});
        setToolTip("", p);
    }
}

// The spectrum plot lives only while the button is held: it is created here, before the spectrum
// nearest the work of the pointer's time is asked for, and deleted by OnRButtonUp.
void CAxisCtrlCtrl::OnRButtonDown(Point p) {
    if (configShown_ || !plot_ || !spectrumTip_) return;
    spectrumTip_->CreatePlot();
    spectrumTip_->show();
    spectrumTip_->raise();
    spectrumTip_->ShowSpectrum(displayFile_, timeAt(p.x));
}

// OnMouseLeave calls this as well, so it can run without a preceding press, and DeletePlot is then
// called with no plot created.
void CAxisCtrlCtrl::OnRButtonUp(Point) {
    if (!spectrumTip_) return;
    spectrumTip_->hide();
    spectrumTip_->DeletePlot();
}

// Takes down both tips when the pointer leaves, but leaves the drag state alone, so a captured
// drag goes on.
void CAxisCtrlCtrl::OnMouseLeave() {
    if (scanTip_) scanTip_->hide();
    OnRButtonUp(Point{});
}

}  // namespace widgetry
