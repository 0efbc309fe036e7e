// A failed call on a component object, raised as an exception where the
// caller works that way (a link whose operations answer values, not
// HRESULTs): the call's HRESULT and the error information its member
// reported (source and description), taken from the calling thread.
#pragma once
#include <exception>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/hresult.h"

namespace zx::com {

class ComError : public std::exception {
public:
    explicit ComError(HRESULT hr, ErrorInfo info = {});

    HRESULT Error() const { return hr_; }
    // What the failing member reported; empty when it reported nothing.
    const std::string& Description() const { return info_.description; }
    const std::string& Source() const { return info_.source; }
    // The system's message text for the code ("Unspecified error", ...);
    // "Unknown error 0x%08x" for a code without one.
    std::string ErrorMessage() const;
    // The description when there is one, else the system's text.
    const char* what() const noexcept override { return what_.c_str(); }

private:
    HRESULT hr_;
    ErrorInfo info_;
    std::string what_;
};

// The system's message text for an HRESULT, as ComError::ErrorMessage.
std::string errorMessageOf(HRESULT hr);

// Raises ComError for hr with the calling thread's error information
// (which is taken, so it does not linger for the next call).
[[noreturn]] void raiseError(HRESULT hr);

// Raises when hr is a failure; answers hr otherwise.
inline HRESULT checkResult(HRESULT hr) {
    if (FAILED(hr)) raiseError(hr);
    return hr;
}

}  // namespace zx::com
