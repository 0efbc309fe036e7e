// The calling frame of every member of the bridge's objects.
//
// A member states its checks and then runs its work:
//     return Frame()
//         .state(file_ != nullptr, HB_E_NO_RAWFILE)
//         .selection(controller_ != nullptr, HB_E_NO_CONTROLLER)
//         .out(pbstrText)
//         .value(scan >= first && scan <= last)
//         .run([&] { ...; return S_OK; });
// Whatever order the checks are written in, the first failure is answered
// in the order state, selection, out-pointers, values. A null out-pointer
// answers E_POINTER; a text out-parameter must arrive pointing to NULL, or
// E_INVALIDARG (and the text there is left untouched): a member that wrote
// over it would lose the caller's string. The work runs inside a handler
// that answers E_FAIL for any exception, so none leaves the library.
#pragma once
#include <string_view>
#include <utility>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace hostbridge {

class Frame {
public:
    // The object's state (for example no file open).
    Frame& state(bool ok, HRESULT code) { return check(kState, ok, code); }
    // The state of a current selection (for example no current controller).
    Frame& selection(bool ok, HRESULT code) { return check(kSelection, ok, code); }
    // An out-pointer.
    template <class T>
    Frame& out(T* p) {
        return check(kOut, p != nullptr, E_POINTER);
    }
    // A text out-parameter: not null, and empty on entry.
    Frame& out(BSTR* p) {
        check(kOut, p != nullptr, E_POINTER);
        return check(kValue, !p || *p == nullptr, E_INVALIDARG);
    }
    // A value (an index in its range, a count, a flag).
    Frame& value(bool ok) { return check(kValue, ok, E_INVALIDARG); }
    // A text that names a file: not null (E_POINTER) and not empty.
    Frame& fileName(const OLECHAR* name) {
        check(kValue, name != nullptr, E_POINTER);
        return check(kValue, !name || name[0] != 0, E_INVALIDARG);
    }

    // The first failing check, or S_OK.
    HRESULT checks() const {
        for (HRESULT hr : failure_)
            if (FAILED(hr)) return hr;
        return S_OK;
    }

    template <class Work>
    HRESULT run(Work&& work) noexcept {
        HRESULT hr = checks();
        if (FAILED(hr)) return hr;
        try {
            return std::forward<Work>(work)();
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    enum Stage { kState, kSelection, kOut, kValue, kStages };
    Frame& check(Stage stage, bool ok, HRESULT code) {
        if (!ok && failure_[stage] == S_OK) failure_[stage] = code;
        return *this;
    }
    HRESULT failure_[kStages] = {S_OK, S_OK, S_OK, S_OK};
};

}  // namespace hostbridge
