#include "platform/com/unknown.h"

namespace zx::com {

ComObjectBase::ComObjectBase(IUnknown* outer, ModuleLock* module)
    : outer_(outer ? outer : &inner_), module_(module) {
    inner_.owner = this;
    if (module_) module_->lock();
}

ComObjectBase::~ComObjectBase() {
    if (module_) module_->unlock();
}

HRESULT ComObjectBase::Inner::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComObjectBase* s = self();
    if (riid == IUnknown::iid) {
        *ppv = this;
    } else {
        void* p = nullptr;
        try {
            p = s->findInterface(riid);
        } catch (...) {
            return E_UNEXPECTED;
        }
        if (!p) return E_NOINTERFACE;
        *ppv = p;
        // The interface's AddRef goes to the outer object for an aggregate.
        static_cast<IUnknown*>(p)->AddRef();
        return S_OK;
    }
    AddRef();
    return S_OK;
}

ULONG ComObjectBase::Inner::AddRef() {
    return self()->refs_.fetch_add(1) + 1;
}

ULONG ComObjectBase::Inner::Release() {
    ComObjectBase* s = self();
    ULONG left = s->refs_.fetch_sub(1) - 1;
    if (left == 0) {
        // Guard against re-entry while the object winds down (a member that
        // takes and drops a reference during finalRelease).
        s->refs_.store(1);
        s->finalRelease();
        delete s;
    }
    return left;
}

}  // namespace zx::com
