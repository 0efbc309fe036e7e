/*
 * Turns a failed HRESULT into an exception with a readable message. raiseError takes the thread's
 * error information and builds a ComError, which keeps both and settles its message once, on
 * construction. errorMessageOf supplies the text when no description came with the failure.
 */
#include "platform/com/comerror.h"

#include <array>
#include <cstdio>
#include <utility>

namespace zx::com {

namespace {

struct Text {
    uint32_t code;
    const char* text;
};

// The common codes a user meets; the others show their number.
constexpr std::array kTexts{
    Text{0x00000000u, "The operation completed successfully."},
    Text{0x80004001u, "Not implemented"},
    Text{0x80004002u, "No such interface supported"},
    Text{0x80004003u, "Invalid pointer"},
    Text{0x80004004u, "Operation aborted"},
    Text{0x80004005u, "Unspecified error"},
    Text{0x8000FFFFu, "Catastrophic failure"},
    Text{0x80070005u, "Access is denied."},
    Text{0x80070006u, "The handle is invalid."},
    Text{0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    Text{0x80070057u, "The parameter is incorrect."},
    Text{0x80040154u, "Class not registered"},
    Text{0x800401F3u, "Invalid class string"},
    Text{0x800401FBu, "Object is already registered"},
    Text{0x800401FDu, "Object is not connected to server"},
    Text{0x80080005u, "Server execution failed"},
    Text{0x80004028u, "Object server is stopping when OLE service contacts it"},
    Text{0x80010105u, "The server threw an exception."},
    Text{0x80010108u, "The object invoked has disconnected from its clients."},
    Text{0x8001011Fu, "This operation returned because the timeout period expired."},
    Text{0x80020003u, "Member not found."},
    Text{0x80020005u, "Type mismatch."},
    Text{0x80020006u, "Unknown name."},
    Text{0x80020009u, "Exception occurred."},
};

}  // namespace

std::string errorMessageOf(HRESULT hr) {
    for (const Text& t : kTexts)
        if (t.code == static_cast<uint32_t>(hr)) return t.text;
    char buf[40];
    // The longest result needs 25 bytes with its zero, so buf is large enough. A code absent from
    // the table, such as 0x80070002, gives "Unknown error 0x80070002".
    std::snprintf(buf, sizeof buf, "Unknown error 0x%08X", static_cast<unsigned>(hr));
    return buf;
}

ComError::ComError(HRESULT hr, ErrorInfo info) : hr_(hr), info_(std::move(info)) {
    // Reads info_ because the parameter has already been moved from. Storing the text lets what()
    // return a pointer without allocating.
    what_ = info_.description.empty() ? errorMessageOf(hr_) : info_.description;
}

std::string ComError::ErrorMessage() const { return errorMessageOf(hr_); }

// Does not test hr, so a success code would throw as well; checkResult lets only failures through
// to here.
void raiseError(HRESULT hr) {
    ErrorInfo info;
    takeErrorInfo(&info);
    throw ComError(hr, std::move(info));
}

}  // namespace zx::com
