// Members whose answer needs files: a host's method validation (its method
// file, the tune file it names), a tune file imported or exported, the
// default tune file a method is made from. The thread that serves the calls
// never waits for them: the files are read or written on a thread of their
// own (CCallFiles), with no lock of the engine held, and the member's
// answer is made from what was done there on the serving thread, between
// other calls, as the caller's call (the engine's gate as in
// invokeGuarded). Over the bus the member returns at once and its call is
// answered then (zx::bus::LaterAnswer); a call in process does the work
// within the call. The disk has the call's files a minute at most
// (CCallFiles::kBoundMs): past that the call is answered with the disk's
// reason (kCallFilesHeld) and nothing of it is taken. Its clients wait for
// it up to kCallFilesWaitMs.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "acqhost/engine/CallFiles.h"
#include "acqhost/objects/AcqhostObjects.h"
#include "platform/base/cnum.h"
#include "platform/bus/bus.h"
#include "platform/com/variant.h"

namespace acqhost {

// The calls' file work of this process (the application's).
CCallFiles& callFiles();

// "<what> could not be read: the disk took more than 60 s." (what names
// the file and what was done with it).
std::string diskHeldText(const std::string& what);

namespace detail {

// Answers later what make answers, run as the caller's call: a change the
// gate refused anywhere in it answers with the refusal.
template <class Dual, class Make>
void answerAsCall(CMSIO::HostId host, zx::bus::LaterAnswer& later, Make&& make) {
    zx::com::Variant result;
    HRESULT hr = S_OK;
    {
        CMSIO::CallerScope call(callerOf<Dual>(), host);
        zx::com::clearErrorInfo();
        try {
            hr = make(result);
        } catch (const std::bad_alloc&) {
            hr = zx::com::reportError(Dual::iid, "Acqhost", kOutOfMemoryText, E_OUTOFMEMORY);
        } catch (...) {
            hr = zx::com::reportError(Dual::iid, "Acqhost", kInternalFailureText, E_UNEXPECTED);
        }
        if (call.Refused())
            hr = zx::com::reportError(Dual::iid, "Acqhost",
                                      call.Refusal().empty() ? std::string(kHostRunHoldsText) : call.Refusal(),
                                      kHostRunHoldsInstrument);
    }
    zx::com::ErrorInfo error;
    const bool said = FAILED(hr) && zx::com::takeErrorInfo(&error);
    zx::com::clearErrorInfo();
    if (FAILED(hr)) result.clear();
    later.answer(hr, &result, said ? &error : nullptr);
}

}  // namespace detail

// The member's answer from its files. work: the file work (its own thread;
// it touches only files). answer: the member's HRESULT and result from what
// work did (the serving thread). late: the answer when the disk held the
// work past the bound. give: puts a result into the member's own out value
// (a call in process). host: the virtual instrument the call came through
// (0 for another object's).
template <class Dual, class Files>
HRESULT answerWithFiles(CMSIO::HostId host, std::shared_ptr<Files> files, std::function<void(Files&)> work,
                        std::function<HRESULT(Files&, zx::com::Variant&)> answer,
                        std::function<HRESULT(zx::com::Variant&)> late,
                        std::function<void(const zx::com::Variant&)> give) {
    zx::bus::LaterAnswer later = zx::bus::answerLater();
    if (!later) {
        // In process: the caller waits for its files itself.
        work(*files);
        zx::com::Variant result;
        const HRESULT hr = answer(*files, result);
        if (SUCCEEDED(hr)) give(result);
        return hr;
    }
    auto pending = std::make_shared<zx::bus::LaterAnswer>(std::move(later));
    const bool started = callFiles().Start([files, work] { work(*files); },
                                           [host, files, answer, late, pending](bool inTime) {
                                               detail::answerAsCall<Dual>(host, *pending, [&](zx::com::Variant& r) {
                                                   return inTime ? answer(*files, r) : late(r);
                                                });
                                           });
    if (!started)
        detail::answerAsCall<Dual>(host, *pending, [](zx::com::Variant&) {
            return zx::com::reportError(
                Dual::iid, "Acqhost",
                zx::cformat("The disk holds the files of %zu calls already: the server starts no more until it lets "
                            "them go.",
                            CCallFiles::kMostAtOnce),
                kCallFilesBusy);
        });
    return S_OK;
}

}  // namespace acqhost
