/*
 * Provides the property pages of the controls with a single class, CPropPage, whose instances
 * differ only in the kPages row they point to. A control's GetPages finds its page id through
 * PropertyPageOf, and CreatePropPage later turns that id into an object bound to the matching row.
 * The page's window exists from Activate until Deactivate and is rebuilt on the next activation.
 */
#include "widgetry/module/PropPage.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/variant.h"
#include "widgetry/module/Module.h"
#include "widgetry/module/Strings.h"

namespace widgetry {
namespace {

struct PageEntry {
    const CLSID* control;
    const CLSID* page;
    unsigned dialogId;
    unsigned captionId;  // "General"
    const char* text;    // the page's one line of static text
};

// Pages keep a pointer to their row, which stays valid because the table has static storage.
constexpr PageEntry kPages[] = {
    {&CLSID_AnimateBitmapCtrl, &CLSID_AnimateBitmapCtrlPropPage, 200, 200,
     "The AnimateBitmapCtrl Control has no settings on this page."},
    {&CLSID_AxisCtrl, &CLSID_AxisCtrlPropPage, 201, 201, "The AxisCtrl Control has no settings on this page."},
    {&CLSID_ListEditorCtrl, &CLSID_ListEditorCtrlPropPage, 202, 200,
     "The ListEditorCtrl Control has no settings on this page."},
    {&CLSID_FileBox, &CLSID_FileBoxPropPage, 209, 200, "The FileBox Control has no settings on this page."},
    {&CLSID_NavBar, &CLSID_NavBarPropPage, 210, 204, "The NavBar Control has no settings on this page."},
};

// A copy of text in task memory.
LPOLESTR taskString(std::string_view text) {
    const std::u16string w = zx::toUtf16(text);
    // One extra unit holds the terminating zero: "General" needs 8 units, or 16 bytes. The
    // receiver frees the block with CoTaskMemFree.
    auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
    if (!out) return nullptr;
    std::char_traits<OLECHAR>::copy(out, w.c_str(), w.size() + 1);
    return out;
}

// GetPageInfo reports this size and Activate applies it, so the host reserves the space the window
// takes. With a margin of 10 on each side the label gets 230 by 42.
constexpr int kPageWidth = 250, kPageHeight = 62;

class CPropPage final : public IPropertyPage, public zx::com::ComObjectBase {
public:
    CPropPage(IUnknown* outer, zx::com::ModuleLock* lock, const PageEntry* entry)
        : ComObjectBase(outer, lock), entry_(entry) {}
    ~CPropPage() override { delete window_.data(); }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT SetObjects(ULONG count, IUnknown** objects) override {
        if (count && !objects) return E_POINTER;
        // The previous objects are dropped before the new ones are stored, so a call with count 0
        // simply detaches the page.
        objects_.clear();
        for (ULONG i = 0; i < count; ++i) objects_.emplace_back(objects[i]);
        return S_OK;
    }
    HRESULT GetPageInfo(PROPPAGEINFO* info) override {
        if (!info) return E_POINTER;
        info->cb = sizeof(PROPPAGEINFO);
        info->pszTitle = taskString(LoadString(entry_->captionId));
        info->cx = kPageWidth;
        info->cy = kPageHeight;
        return S_OK;
    }
    HRESULT Activate(QWidget* parent, QWidget** window) override {
        if (!window) return E_POINTER;
        if (!window_) {
            auto* w = new QWidget(parent);
            w->resize(kPageWidth, kPageHeight);
            const std::string_view caption = LoadString(entry_->captionId);
            w->setWindowTitle(QString::fromUtf8(caption.data(), qsizetype(caption.size())));
            // The label is a child of the page widget and is destroyed with it.
            auto* text = new QLabel(QString::fromUtf8(entry_->text), w);
            text->setGeometry(10, 10, kPageWidth - 20, kPageHeight - 20);
            text->setWordWrap(true);
            window_ = w;
        } else if (window_->parentWidget() != parent) {
            window_->setParent(parent);
        }
        // Needed on every path: a new child widget starts hidden, and changing the parent hides an
        // existing one.
        window_->show();
        *window = window_.data();
        return S_OK;
    }
    HRESULT Deactivate() override {
        // Deleting the widget resets the QPointer, so a second Deactivate or the destructor finds
        // null and does nothing.
        delete window_.data();
        return S_OK;
    }
    // The page binds no property: nothing waits, nothing is applied.
    HRESULT IsPageDirty() override { return S_FALSE; }
    HRESULT Apply() override { return S_OK; }

protected:
    void* findInterface(REFIID riid) override {
        return riid == IPropertyPage::iid ? static_cast<IPropertyPage*>(this) : nullptr;
    }

private:
    const PageEntry* entry_;
    std::vector<zx::com::ComPtr<IUnknown>> objects_;
    QPointer<QWidget> window_;
};

}  // namespace

// Returns a pointer to a constant that the caller must not free, or null for a class without a
// page.
const CLSID* PropertyPageOf(const CLSID& control) {
    for (const PageEntry& e : kPages)
        if (*e.control == control) return e.page;
    return nullptr;
}

HRESULT CreatePropPage(const CLSID& page, IUnknown* outer, zx::com::ModuleLock* lock, REFIID riid, void** ppv) {
    // Aggregation is refused before the lookup, so an outer object gives this error even for an
    // unknown page id.
    if (outer) return CLASS_E_NOAGGREGATION;
    for (const PageEntry& e : kPages)
        if (*e.page == page) return zx::com::createObject<CPropPage>(nullptr, lock, riid, ppv, &e);
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace widgetry
