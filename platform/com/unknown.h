// Reference-counted interfaces.
//
// Every interface derives from IUnknown and names its interface id as a
// static member `iid`, so code asks for an interface by type:
//     ComPtr<IXRawStore> p; unk->QueryInterface(IXRawStore::iid, p.put());
//
// Objects are built on ComObjectBase, which keeps the reference count, the
// module lock and the outer object of an aggregate. A class that allows
// aggregation is created with an outer unknown: its interfaces then forward
// QueryInterface, AddRef and Release to the outer object, while the outer
// object holds the inner (non-delegating) unknown that controls its life.
#pragma once
#include <atomic>
#include <new>
#include <utility>

#include "platform/com/guid.h"

struct IUnknown {
    static constexpr IID iid = zx::com::guid("{00000000-0000-0000-C000-000000000046}");
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};

struct IClassFactory : IUnknown {
    static constexpr IID iid = zx::com::guid("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

namespace zx::com {

// An owning interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes a new reference on p.
    explicit ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }

    // Adopts a reference the caller already owns.
    static ComPtr adopt(T* p) {
        ComPtr c;
        c.p_ = p;
        return c;
    }
    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Releases what is held and answers a place for an out-parameter.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }
    // Hands the reference to the caller.
    T* detach() { return std::exchange(p_, nullptr); }

    template <class U>
    HRESULT as(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(U::iid, out->putVoid());
    }

private:
    T* p_ = nullptr;
};

// Module lock count of a server module: objects and class-factory locks keep
// the module loaded.
class ModuleLock {
public:
    void lock() { count_.fetch_add(1); }
    void unlock() { count_.fetch_sub(1); }
    LONG count() const { return count_.load(); }

private:
    std::atomic<LONG> count_{0};
};

// Base of every object of the layer and of the servers built on it. A class
// derives from its interfaces and from ComObjectBase, puts
// ZX_COM_DELEGATING_UNKNOWN in its body and implements findInterface.
class ComObjectBase {
public:
    ComObjectBase(IUnknown* outer, ModuleLock* module);
    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;

    // The object's identity: the non-delegating unknown. A creator hands this
    // one to the outer object of an aggregate.
    IUnknown* innerUnknown() { return &inner_; }
    bool aggregated() const { return outer_ != &inner_; }

    // The IUnknown members the interfaces use: they go to the outer object
    // when aggregated, else to the inner one.
    HRESULT outerQueryInterface(REFIID riid, void** ppv) { return outer_->QueryInterface(riid, ppv); }
    ULONG outerAddRef() { return outer_->AddRef(); }
    ULONG outerRelease() { return outer_->Release(); }

protected:
    virtual ~ComObjectBase();
    // The interface pointer for riid (not IUnknown), or null. No AddRef.
    virtual void* findInterface(REFIID riid) = 0;
    // Called once when the last reference goes, before the object is deleted.
    virtual void finalRelease() {}

private:
    struct Inner final : IUnknown {
        HRESULT QueryInterface(REFIID riid, void** ppv) override;
        ULONG AddRef() override;
        ULONG Release() override;
        ComObjectBase* self() const { return owner; }
        ComObjectBase* owner;
    } inner_;
    IUnknown* outer_;
    ModuleLock* module_;
    std::atomic<ULONG> refs_{0};
};

// Creates an object of class T (constructed with outer, module and args),
// answers the interface riid of it. For an aggregate riid must be IUnknown
// and the inner unknown is answered.
template <class T, class... Args>
HRESULT createObject(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv, Args&&... args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && !(riid == IUnknown::iid)) return CLASS_E_NOAGGREGATION;
    T* obj = nullptr;
    try {
        obj = new T(outer, module, std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    IUnknown* inner = obj->innerUnknown();
    inner->AddRef();
    HRESULT hr = inner->QueryInterface(riid, ppv);
    inner->Release();
    return hr;
}

}  // namespace zx::com

// The delegating IUnknown of a class built on ComObjectBase.
#define ZX_COM_DELEGATING_UNKNOWN                                                    \
    HRESULT QueryInterface(REFIID riid, void** ppv) override {                      \
        return outerQueryInterface(riid, ppv);                                      \
    }                                                                               \
    ULONG AddRef() override { return outerAddRef(); }                                \
    ULONG Release() override { return outerRelease(); }
