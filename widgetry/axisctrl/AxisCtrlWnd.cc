// The axis control's window: painting of the strip, the plot, the solvent
// delays and the scan bars, and editing with the mouse.
#include <QApplication>
#include <algorithm>
#include <cmath>

#include "platform/gui/capture.h"
#include "platform/gui/prompts.h"
#include "widgetry/axisctrl/AxisCtrl.h"
#include "widgetry/navbar/DrawTransparentBitmap.h"

namespace widgetry {

using namespace zx::gui;

namespace {

class AxisWnd final : public Wnd {
public:
    AxisWnd(CAxisCtrlCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
    }
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }
    void OnLButtonDown(UINT, Point p) override { ctl_->OnLButtonDown(p); }
    void OnLButtonUp(UINT, Point p) override { ctl_->OnLButtonUp(p); }
    void OnLButtonDblClk(UINT, Point p) override { ctl_->OnLButtonDblClk(p); }
    void OnMouseMove(UINT, Point p) override { ctl_->OnMouseMove(p); }
    void OnSize(UINT, int, int) override { ctl_->OnSize(); }
    void focusInEvent(QFocusEvent* e) override {
        Wnd::focusInEvent(e);
        ctl_->FireEvent(3);  // GainFocus
    }

private:
    CAxisCtrlCtrl* ctl_;
};

// Bitmaps 212 and 213: the options toggle, a white triangle pointing down
// (panel hidden) or up (panel shown) on black, black being transparent.
Bitmap toggleBitmap(bool shown) {
    Bitmap b = Bitmap::create(9, 5, rgb(0, 0, 0));
    for (int row = 0; row < 5; ++row) {
        const int y = shown ? 4 - row : row;
        for (int x = row; x < 9 - row; ++x) b.setPixel(x, y, rgb(255, 255, 255));
    }
    return b;
}

Font verdana12() {
    Font f;
    f.face = "Verdana";
    f.height = 12;
    return f;
}

}  // namespace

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
    plot_ = std::make_unique<CDataAxes>();
    plot_->Initialise(1, 1);
    plot_->SetXExtents(0, xStart_, xEnd_, 1, 0);
    plot_->SetYExtents(0, yStart_, yEnd_, 0, 0);
    applyPlotProperties();
    auto* w = new AxisWnd(this, parent);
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

Rect CAxisCtrlCtrl::StripRect() const {
    const QWidget* w = Window();
    const int cx = w ? w->width() : 0, cy = w ? w->height() : 0;
    return configShown_ ? Rect{0, cy - kStripHeight, cx, cy} : Rect{0, 0, cx, kStripHeight};
}

int CAxisCtrlCtrl::pixelOf(double t) const {
    return plot_ ? plot_->GetXAxis()->GetPixelPosOfValue(t) : 0;
}

double CAxisCtrlCtrl::timeAt(int x) const {
    return plot_ ? plot_->GetXAxis()->GetValueOfPixelPos(x) : 0;
}

int CAxisCtrlCtrl::y0Pixel() const {
    return plot_ ? plot_->GetYAxis()->GetPixelPosOfValue(0) : 0;
}

void CAxisCtrlCtrl::OnSize() {
    barRectKnown_ = false;
}

void CAxisCtrlCtrl::OnDraw(DC& dc, const Rect& rc) {
    dc.fillSolidRect(rc, BackColor());
    dc.setBkMode(BkMode::Transparent);
    if (!plot_) return;

    const Rect strip = StripRect();
    dc.fillSolidRect(strip, rgb(90, 90, 90));
    static const Bitmap hidden = toggleBitmap(false), shown = toggleBitmap(true);
    DrawTransparentBitmap(dc, configShown_ ? shown : hidden, 10, static_cast<int16_t>(strip.top + 7), rgb(0, 0, 0));
    const Font oldFont = dc.selectFont(verdana12());
    const COLORREF oldText = dc.setTextColor(rgb(255, 255, 255));
    dc.textOut(25, strip.top + 3, configShown_ ? "Hide Method Options" : "Show Method Options");
    dc.setTextColor(oldText);
    dc.selectFont(oldFont);

    if (configShown_) {
        // The configuration panel's labels.
        dc.setTextColor(rgb(0, 0, 0));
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
        return;
    }

    const Rect plotRect{rc.left, rc.top + kStripHeight, rc.right, rc.bottom};
    plot_->Draw(&dc, plotRect);
    const CAxis* xa = plot_->GetXAxis();
    const CAxis* ya = plot_->GetYAxis();
    const int y0 = ya->GetPixelPosOfValue(0), y100 = ya->GetPixelPosOfValue(100);

    for (const auto& [s, e] : solvents_)
        dc.fillSolidRect(Rect{xa->GetPixelPosOfValue(s), y100, xa->GetPixelPosOfValue(e), y0 + 1}, rgb(213, 226, 216));

    auto drawBar = [&](const Rect& r, int type) {
        const COLORREF c = BarColour(type);
        const Pen oldPen = dc.selectPen(Pen{PenStyle::Solid, 1, c});
        const Brush oldBrush = dc.selectBrush(Brush::solid(c));
        dc.rectangle(r);
        dc.selectPen(oldPen);
        dc.selectBrush(oldBrush);
    };

    if (showPreviewBars_) {
        std::stable_sort(bars_.begin(), bars_.end(), [](const PreviewBar& a, const PreviewBar& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        int base = y0 + 1;
        for (size_t i = 0; i < bars_.size() && i < kMaxBarsDrawn; ++i) {
            const PreviewBar& b = bars_[i];
            drawBar(Rect{xa->GetPixelPosOfValue(b.start), base - (previewBarHeight_ - 2), xa->GetPixelPosOfValue(b.end),
                         base},
                    b.type);
            base -= previewBarHeight_;
        }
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
    xStartPx_ = xa->GetPixelPosOfValue(xa->GetStart());
    xEndPx_ = xa->GetPixelPosOfValue(xa->GetEnd());
    yStartPx_ = ya->GetPixelPosOfValue(ya->GetStart());
    yEndPx_ = ya->GetPixelPosOfValue(ya->GetEnd());
}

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
    if (configShown_ || !plot_) return;
    last_ = p;
    drag_ = None;
    if (barActive_ && barRectKnown_ && barRect_.contains(p) && !showPreviewBars_) {
        drag_ = p.x > barRect_.right - 5 ? BarRight : p.x < barRect_.left + 5 ? BarLeft : BarMove;
    } else if (!showPreviewBars_ && p.y >= y0Pixel() - (y0Pixel() - plot_->GetYAxis()->GetPixelPosOfValue(100)) &&
               p.y <= y0Pixel()) {
        for (int16_t closure : {int16_t(1), int16_t(2)}) {
            auto& list = contacts(closure);
            for (size_t i = 0; i < list.size() && drag_ == None; ++i) {
                if (std::abs(p.x - pixelOf(list[i].first)) <= 1) drag_ = ContactStartMode;
                else if (std::abs(p.x - pixelOf(list[i].second)) <= 1) drag_ = ContactEndMode;
                if (drag_ != None) {
                    dragIndex_ = int(i);
                    dragClosure_ = closure;
                }
            }
        }
        for (size_t i = 0; i < solvents_.size() && drag_ == None; ++i) {
            const int s = pixelOf(solvents_[i].first), e = pixelOf(solvents_[i].second);
            if (p.x >= e - 5 && p.x <= e) drag_ = DelayEnd;
            else if (p.x >= s && p.x <= s + 5) drag_ = DelayStart;
            else if (p.x > s + 5 && p.x < e - 5) drag_ = DelayMove;
            if (drag_ != None) dragIndex_ = int(i);
        }
    }
    if (drag_ != None && Window()) SetCapture(Window());
}

void CAxisCtrlCtrl::OnMouseMove(Point p) {
    if (contextHelp_) {
        if (Window()) Window()->setCursor(Qt::WhatsThisCursor);
        return;
    }
    if (drag_ == None) {
        if (Window()) {
            Qt::CursorShape c = Qt::ArrowCursor;
            if (StripRect().contains(p)) c = Qt::PointingHandCursor;
            else if (!showPreviewBars_ && barActive_ && barRectKnown_ && barRect_.contains(p))
                c = p.x > barRect_.right - 5 || p.x < barRect_.left + 5 ? Qt::SizeHorCursor : Qt::SizeAllCursor;
            Window()->setCursor(c);
        }
        return;
    }
    const int dx = p.x - last_.x, dy = p.y - last_.y;
    bool changed = false;
    switch (drag_) {
    case BarMove: {
        Rect r = barRect_;
        r.offset(dx, dy);
        if (r.left >= xStartPx_ && r.right <= xEndPx_ && r.top >= yEndPx_ && r.bottom <= yStartPx_ + 1) {
            barRect_ = r;
            changed = true;
        }
        break;
    }
    case BarRight:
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
    case ContactEndMode: {
        auto& item = drag_ == DelayEnd ? solvents_[size_t(dragIndex_)] : contacts(dragClosure_)[size_t(dragIndex_)];
        if (p.x <= xEndPx_ && p.x >= pixelOf(item.first)) {
            item.second = timeAt(p.x);
            changed = true;
        }
        break;
    }
    case DelayStart:
    case ContactStartMode: {
        auto& item = drag_ == DelayStart ? solvents_[size_t(dragIndex_)] : contacts(dragClosure_)[size_t(dragIndex_)];
        if (p.x >= xStartPx_ && p.x <= pixelOf(item.second)) {
            item.first = timeAt(p.x);
            changed = true;
        }
        break;
    }
    case DelayMove: {
        auto& item = solvents_[size_t(dragIndex_)];
        const int s = pixelOf(item.first) + dx, e = pixelOf(item.second) + dx;
        if (s >= xStartPx_ && e <= xEndPx_) {
            item.first = timeAt(s);
            item.second = timeAt(e);
            changed = true;
        }
        break;
    }
    case None: break;
    }
    last_ = p;
    if (changed) InvalidateControl();
}

void CAxisCtrlCtrl::OnLButtonUp(Point) {
    if (drag_ == None) return;
    ReleaseCapture();
    auto collapsed = [](const std::pair<double, double>& d) {
        return static_cast<long long>(d.first * 100) >= static_cast<long long>(d.second * 100);
    };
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
        activeBar_.start = timeAt(barRect_.left);
        activeBar_.end = timeAt(barRect_.right);
        FireEvent(1, {vDouble(activeBar_.start), vDouble(activeBar_.end)});
    }
    drag_ = None;
    dragIndex_ = -1;
    InvalidateControl();
}

void CAxisCtrlCtrl::OnLButtonDblClk(Point p) {
    if (configShown_ || contextHelp_ || !plot_) return;
    if (!showPreviewBars_) {
        LONG r = 0;
        zx::com::Bstr f{std::string_view(displayFile_)}, empty{std::string_view()};
        DisplayRawFile(f.get(), empty.get(), &r);
        return;
    }
    int base = y0Pixel() + 1;
    for (size_t i = 0; i < bars_.size() && i < kMaxBarsDrawn; ++i) {
        const PreviewBar& b = bars_[i];
        const Rect r{pixelOf(b.start), base - (previewBarHeight_ - 2), pixelOf(b.end), base};
        if (r.contains(p) || (p.x >= r.left && p.x < r.right && p.y == r.top)) {
            FireEvent(2, {vBstr(b.name)});
            return;
        }
        base -= previewBarHeight_;
    }
}

}  // namespace widgetry
