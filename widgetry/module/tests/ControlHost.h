// Test host of the controls: the module loaded and registered as a host's
// machine would have it, controls created by ProgID, called by name through
// IDispatch, their events recorded by a sink, their windows made offscreen.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <string>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/gui/control.h"
#include "platform/gui/guitest.h"

namespace ctltest {

using zx::com::Bstr;
using zx::com::ComPtr;
using zx::com::Variant;

// Loads the control module once and registers it into the current root.
inline HRESULT registerControls() {
    CoInitialize(nullptr);
    // The static keeps the one load for the process; a failed load is remembered too and not tried
    // again. Registration itself runs anew on later calls, so each test's root gets its own keys.
    static void* lib = dlopen((std::string(ZX_BIN_DIR) + "/libwidgetryctl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return E_FAIL;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(lib, "DllRegisterServer"));
    return reg ? reg() : E_FAIL;
}

template <class Fn>
Fn moduleExport(const char* name) {
    // RTLD_NOLOAD finds the module just when it is already in the process, so registerControls has
    // to come first; otherwise the result is null.
    void* lib = dlopen((std::string(ZX_BIN_DIR) + "/libwidgetryctl.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

// The C++ type of the argument picks the VARTYPE, so a literal may need a cast to reach the wanted
// one: v(int16_t(9)) gives VT_I2.
inline Variant v(int16_t x) {
    Variant r;
    r.vt = VT_I2;
    r.iVal = x;
    return r;
}
inline Variant v(LONG x) {
    Variant r;
    r.vt = VT_I4;
    r.lVal = x;
    return r;
}
inline Variant v(double x) {
    Variant r;
    r.vt = VT_R8;
    r.dblVal = x;
    return r;
}
inline Variant v(const char* s) {
    Variant r;
    r.vt = VT_BSTR;
    r.bstrVal = zx::com::allocBstr(std::string_view(s));
    return r;
}
inline Variant v(const std::string& s) {
    return v(s.c_str());
}

// One call's outcome.
struct Outcome {
    HRESULT hr = S_OK;
    Variant result;
    EXCEPINFO excep{};
    // excep owns strings, so an Outcome must not be copied, or they would be freed twice; invoke
    // hands it out by unique_ptr.
    ~Outcome() { ClearExcepInfo(&excep); }
    std::string description() const { return zx::com::bstrToUtf8(excep.bstrDescription); }
    // Converts whatever numeric type the control returned, so a test compares VT_I2 3 and VT_R8
    // 3.0 alike.
    double num() const {
        Variant d;
        VariantChangeType(&d, &result, 0, VT_R8);
        return d.dblVal;
    }
    std::string text() const { return result.vt == VT_BSTR ? zx::com::bstrToUtf8(result.bstrVal) : std::string(); }
};

// A control created by ProgID, driven by name as a script drives it.
class Control {
public:
    explicit Control(const char* progId) {
        HRESULT hr = zx::com::createInstance(progId, nullptr, CLSCTX_INPROC_SERVER, IDispatch::iid, disp_.putVoid());
        // A constructor cannot use the fatal ASSERT macros, so a failure leaves disp_ null and the
        // test has to check the bool before it calls on.
        EXPECT_EQ(hr, S_OK) << progId;
    }
    ~Control() {
        // Ends the connection while sink_ still exists, since the control was given its address.
        if (point_) point_->Unadvise(cookie_);
    }
    IDispatch* get() const { return disp_.get(); }
    explicit operator bool() const { return bool(disp_); }

    DISPID id(const char* name) const {
        Bstr n{std::string_view(name)};
        LPOLESTR names[] = {n.get()};
        // Stays DISPID_UNKNOWN if the control writes no id; the HRESULT is dropped.
        DISPID d = DISPID_UNKNOWN;
        disp_->GetIDsOfNames(IUnknown::iid, names, 1, 0, &d);
        return d;
    }
    // args in natural order.
    std::unique_ptr<Outcome> invoke(const char* name, WORD flags, std::vector<Variant> args = {}) const {
        auto o = std::make_unique<Outcome>();
        std::vector<VARIANT> rev;
        // IDispatch takes arguments last first: call(name, {a, b}) passes b in slot 0. rev holds
        // plain VARIANT copies that free nothing; args keeps owning the values until the call is
        // over.
        for (auto it = args.rbegin(); it != args.rend(); ++it) rev.push_back(*it);
        DISPID put = DISPID_PROPERTYPUT;
        // A property put must name its value DISPID_PROPERTYPUT and has no result.
        DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), flags == DISPATCH_PROPERTYPUT ? &put : nullptr,
                      UINT(rev.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        o->hr = disp_->Invoke(id(name), IUnknown::iid, 0, flags, &dp, flags == DISPATCH_PROPERTYPUT ? nullptr : &o->result,
                              &o->excep, nullptr);
        return o;
    }
    std::unique_ptr<Outcome> call(const char* name, std::vector<Variant> args = {}) const {
        return invoke(name, DISPATCH_METHOD, std::move(args));
    }
    std::unique_ptr<Outcome> get(const char* name) const { return invoke(name, DISPATCH_PROPERTYGET); }
    std::unique_ptr<Outcome> put(const char* name, Variant value) const {
        return invoke(name, DISPATCH_PROPERTYPUT, {std::move(value)});
    }

    template <class I>
    ComPtr<I> as() const {
        // Stays null when the interface is not offered, which tests use as the answer.
        ComPtr<I> p;
        disp_->QueryInterface(I::iid, p.putVoid());
        return p;
    }
    // The control's window, made top-level offscreen at w x h.
    QWidget* window(int w, int h) {
        QWidget* wnd = nullptr;
        auto ctl = as<IWidgetControl>();
        EXPECT_TRUE(ctl);
        if (!ctl) return nullptr;
        EXPECT_EQ(ctl->CreateControlWindow(nullptr, &wnd), S_OK);
        wnd->resize(w, h);
        wnd->show();
        return wnd;
    }

    // Records the events fired from now on.
    struct Event {
        DISPID id;
        std::vector<Variant> args;
    };
    const std::vector<Event>& events() const { return sink_.events; }
    // Keeps one connection point and one cookie, so call it once per Control. The asserts return
    // from this function alone, not from the test.
    void advise(const IID& eventIid) {
        auto cpc = as<IConnectionPointContainer>();
        ASSERT_TRUE(cpc);
        ASSERT_EQ(cpc->FindConnectionPoint(eventIid, point_.put()), S_OK);
        ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);
    }

private:
    struct Sink final : IDispatch {
        std::vector<Event> events;
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            *ppv = (riid == IUnknown::iid || riid == IDispatch::iid) ? static_cast<IDispatch*>(this) : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        // The counts are constant because the sink lives inside its Control and is never deleted
        // through Release.
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
        HRESULT GetTypeInfoCount(UINT* c) override { *c = 0; return S_OK; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
            Event e{id, {}};
            // Undoes the reversed order; counting down this way also copes with no arguments, as i
            // is unsigned.
            for (UINT i = p->cArgs; i-- > 0;) {
                Variant a;
                // A copy of its own, because the arguments belong to the caller and may be freed
                // after the call.
                VariantCopy(&a, &p->rgvarg[i]);
                e.args.push_back(a);
            }
            events.push_back(std::move(e));
            return S_OK;
        }
    };
    ComPtr<IDispatch> disp_;
    Sink sink_;
    ComPtr<IConnectionPoint> point_;
    DWORD cookie_ = 0;
};

inline zx::gui::COLORREF pixel(const QImage& img, int x, int y) {
    const QRgb c = img.pixel(x, y);
    return zx::gui::rgb(qRed(c), qGreen(c), qBlue(c));
}

// Pixels of one colour: their count and horizontal centre.
struct ColourSpot {
    int count = 0;
    double meanX = 0;
    // Start values that a first matching pixel replaces; with no match the minimums stay above the
    // maximums, so test count first.
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};
inline ColourSpot findColour(const QImage& img, zx::gui::COLORREF c) {
    ColourSpot s;
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (pixel(img, x, y) == c) {
                ++s.count;
                sum += x;
                s.minX = std::min(s.minX, x);
                s.maxX = std::max(s.maxX, x);
                s.minY = std::min(s.minY, y);
                s.maxY = std::max(s.maxY, y);
            }
    // Pixels at x 2, 3 and 7 give 12 / 3 = 4; with no match meanX stays 0 and nothing is divided
    // by zero.
    if (s.count) s.meanX = sum / s.count;
    return s;
}

}  // namespace ctltest
