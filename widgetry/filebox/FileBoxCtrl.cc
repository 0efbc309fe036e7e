/*
 * Shows the .xml files of a templates folder as icons in a list, with a one-line status text
 * below, and reports clicks and double clicks to the host as events. Creating the window or
 * changing the display mode runs fillList, which rebuilds the list and paths_ together, so a row
 * number in the one is an index into the other. List signals come back through the On... handlers,
 * which update status_ and fire events. CurSelection is read back out of status_, so that text is
 * state and not just display.
 */
#include "widgetry/filebox/FileBoxCtrl.h"

#include <QIcon>
#include <QListWidget>
#include <QMenu>
#include <algorithm>
#include <filesystem>

#include "corekit/MSStrings.h"
#include "platform/base/paths.h"
#include "platform/com/bstr.h"
#include "widgetry/module/Module.h"

namespace widgetry {
namespace {

using namespace zx::gui;

constexpr int kListId = 6100;

// A press on the list's empty space is a click that hit no item.
class EmptyClickFilter final : public QObject {
public:
    // Making the list the parent ties the filter's life to the list, so list_ cannot dangle while
    // events arrive.
    EmptyClickFilter(QListWidget* list, CFileBoxCtrl* ctl) : QObject(list), list_(list), ctl_(ctl) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(e);
            if (!list_->itemAt(me->position().toPoint())) ctl_->OnClick(-1);
        }
        return false;
    }

private:
    QListWidget* list_;
    CFileBoxCtrl* ctl_;
};

class FileBoxWnd final : public Wnd {
public:
    FileBoxWnd(CFileBoxCtrl* ctl, QWidget* parent) : Wnd(parent), ctl_(ctl) {}
    bool OnEraseBkgnd(DC&) override { return true; }
    void OnPaint(DC& dc) override { ctl_->OnDraw(dc, GetClientRect()); }
    void OnSize(UINT, int cx, int cy) override { ctl_->OnSize(cx, cy); }
    void OnRButtonDown(UINT, Point) override {
        // The view menu; none of its commands is handled.
        QMenu menu(this);
        menu.addAction("Large Icons");
        menu.addAction("Small Icons");
        menu.addAction("List");
        menu.addSeparator();
        menu.addAction("Help");
        menu.popup(QCursor::pos());
        menu.close();
    }

private:
    CFileBoxCtrl* ctl_;
};

}  // namespace

CFileBoxCtrl::CFileBoxCtrl(IUnknown* outer, zx::com::ModuleLock* lock)
    : CControlBase(outer, lock, CLSID_FileBox, DIID__DFileBox, DIID__DFileBoxEvents, true) {}

std::span<const zx::com::DispMember> CFileBoxCtrl::Members() const {
    using zx::com::dispGet;
    using zx::com::dispPut;
    // Read-only properties still have a put entry under the same id, so a script's assignment gets
    // CTL_E_SETNOTSUPPORTED from put_ReadOnly.
    static const zx::com::DispMember table[] = {
        dispGet<&CFileBoxCtrl::get_DisplayMode>(1, "DisplayMode"),
        dispPut<&CFileBoxCtrl::put_DisplayMode>(1, "DisplayMode"),
        dispGet<&CFileBoxCtrl::get_CurSelection>(2, "CurSelection"),
        dispPut<&CFileBoxCtrl::put_ReadOnly>(2, "CurSelection"),
        dispGet<&CFileBoxCtrl::get_NumItems>(3, "NumItems"),
        dispPut<&CFileBoxCtrl::put_ReadOnly>(3, "NumItems"),
        dispGet<&CFileBoxCtrl::get_TemplateDir>(4, "TemplateDir"),
        dispPut<&CFileBoxCtrl::put_ReadOnly>(4, "TemplateDir"),
    };
    return table;
}

void CFileBoxCtrl::DoPropExchange(PropExchange& px) {
    px.Short("DisplayMode", displayMode_, 1);
}

std::string CFileBoxCtrl::TemplateDir() {
    std::string install;
    CMSStrings::GetInstallPath(install);
    return install + "\\methods\\templates";
}

HRESULT CFileBoxCtrl::put_ReadOnly(VARIANT) {
    return CTL_E_SETNOTSUPPORTED;
}

HRESULT CFileBoxCtrl::get_DisplayMode(int16_t* v) {
    *v = displayMode_;
    return S_OK;
}

HRESULT CFileBoxCtrl::put_DisplayMode(int16_t v) {
    displayMode_ = v;
    // fillList sets a text only when the list ends up empty, so the last chosen name must be
    // dropped here or it would outlive its list.
    status_.clear();
    InvalidateControl();
    fillList();
    SetModifiedFlag();
    return S_OK;
}

// The name is status_ without its leading space: " SIM" gives the folder plus "\SIM.xml". A
// message left by fillList is treated the same way.
HRESULT CFileBoxCtrl::get_CurSelection(BSTR* v) {
    // An empty status text (nothing chosen) gives the folder and ".xml".
    const std::string name = status_.empty() ? std::string() : status_.substr(1);
    *v = zx::com::allocBstr(TemplateDir() + "\\" + name + ".xml");
    return S_OK;
}

HRESULT CFileBoxCtrl::get_NumItems(int16_t* v) {
    *v = list_ ? static_cast<int16_t>(list_->count()) : 0;
    return S_OK;
}

HRESULT CFileBoxCtrl::get_TemplateDir(BSTR* v) {
    *v = zx::com::allocBstr(TemplateDir());
    return S_OK;
}

QWidget* CFileBoxCtrl::OnCreateWindow(QWidget* parent) {
    auto* w = new FileBoxWnd(this, parent);
    list_ = new QListWidget(w);
    setControlId(list_, kListId);
    list_->setViewMode(QListView::IconMode);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setResizeMode(QListView::Adjust);
    list_->setIconSize(QSize(32, 32));
    QObject::connect(list_, &QListWidget::currentRowChanged, w, [this](int row) { OnItemChanged(row); });
    QObject::connect(list_, &QListWidget::itemClicked, w, [this](QListWidgetItem* it) { OnClick(list_->row(it)); });
    QObject::connect(list_, &QListWidget::itemDoubleClicked, w,
                     [this](QListWidgetItem* it) { OnDoubleClick(list_->row(it)); });
    // Mouse events of an item view arrive at its viewport, so a filter on the list itself would
    // miss them.
    list_->viewport()->installEventFilter(new EmptyClickFilter(list_, this));
    QObject::connect(w, &QObject::destroyed, [this] { list_ = nullptr; });
    fillList();
    return w;
}

void CFileBoxCtrl::fillList() {
    // Cleared before the list, so that a row change signalled while the list empties finds no path
    // and OnItemChanged ignores it. Without a window only paths_ is cleared; OnCreateWindow fills
    // the list later.
    paths_.clear();
    if (!list_) return;
    list_->clear();
    if (displayMode_ == 0) {
        // Icon 210 (widgetry/filebox/res): a sheet of paper.
        static const QIcon icon(":/widgetry/filebox/template.png");
        std::error_code ec;
        // With ec, a folder that cannot be opened yields an empty range instead of an exception,
        // and the empty-list text below is set.
        for (const auto& e : std::filesystem::directory_iterator(zx::mapPath(TemplateDir()), ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() < 4 || !e.is_regular_file(ec)) continue;
            std::string ext = name.substr(name.size() - 4);
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            if (ext != ".xml") continue;
            paths_.push_back(TemplateDir() + "\\" + name);
            list_->addItem(new QListWidgetItem(icon, QString::fromStdString(name)));
        }
    }
    if (list_->count() == 0)
        status_ = displayMode_ == 0 ? " No templates are avaiable." : " No files have been recently opened.";
}

void CFileBoxCtrl::OnItemChanged(int index) {
    if (index < 0 || index >= static_cast<int>(paths_.size())) return;
    const std::string& p = paths_[size_t(index)];
    std::string file = p.substr(p.rfind('\\') + 1);
    file = file.size() >= 4 ? file.substr(0, file.size() - 4) : std::string();
    status_ = " " + file;
    InvalidateControl();
}

void CFileBoxCtrl::OnClick(int index) {
    const bool hit = index >= 0;
    // An empty list keeps its explanatory text; only a list with items loses its status text on a
    // miss.
    if (!hit && list_ && list_->count() > 0) {
        status_.clear();
        InvalidateControl();
    }
    FireEvent(2, {vBool(hit)});
}

void CFileBoxCtrl::OnDoubleClick(int index) {
    if (index < 0 || index >= static_cast<int>(paths_.size())) return;
    FireEvent(1, {vShort(static_cast<int16_t>(index)), vBstr(paths_[size_t(index)])});
}

void CFileBoxCtrl::OnSize(int cx, int cy) {
    // The strip at the bottom stays free: a height of 150 gives the list 135, and a height under
    // 15 gives it 0.
    if (list_) list_->setGeometry(0, 0, cx, std::max(0, cy - kStatusHeight));
}

void CFileBoxCtrl::OnDraw(DC& dc, const Rect& rc) {
    Font f;
    f.face = "MS Sans Serif";
    // A point is 1/72 inch, so 8 points at 96 dots per inch are about 10.7 pixels; the negative
    // sign asks for character height, as in a Windows font.
    f.height = -mulDiv(8, dc.deviceCaps(DeviceCap::LogPixelsY), 72);
    const Font old = dc.selectFont(f);
    dc.fillSolidRect(rc, sysColor(SysColor::Window));
    dc.setBkMode(BkMode::Transparent);
    Rect strip{rc.left, rc.bottom - kStatusHeight, rc.right, rc.bottom};
    dc.drawText(status_, strip, DT_SINGLELINE | DT_VCENTER);
    dc.selectFont(old);
}

}  // namespace widgetry
