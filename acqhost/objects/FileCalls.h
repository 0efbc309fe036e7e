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
//
// A file the call writes is written beside its target (CTuneCallFiles):
// when the answer asks for it (placeFirst), it is put in the target's place
// on the files' thread before the call is answered, the answer made again
// then; it stays there only when the call is answered done. A call
// answered otherwise (failed past the bound, refused by the gate, FALSE)
// has its files' thread take back what it wrote once the disk lets go: the
// target as it was, no file of the call beside it.
//
// Each client (the bus's key of its process) has a share of such calls in
// hand at once (CCallFiles::kShare): one more of its calls is refused at
// once with the reason (kCallFilesBusy), and no other client's call is.
// The calls of the virtual instrument that owns the host's session (as the
// engine says, CMSIO::HostOwnsSession) have room of their own among the
// threads the disk keeps (CCallFiles::kRoom): no number of other clients'
// calls refuses them; a full bound of the others' refuses another client's
// call, with the reason (kCallFilesBusy).
#pragma once
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// Why a call that needs files was not started, in words for its client.
std::string callFilesRefusalText(CCallFiles::Refusal why);

namespace detail {

// A member's answer: its HRESULT, its result, and the error information of
// a failure.
struct Reply {
    HRESULT hr = S_OK;
    zx::com::Variant result;
    zx::com::ErrorInfo error;
    bool said = false;
    void send(zx::bus::LaterAnswer& later) { later.answer(hr, &result, said ? &error : nullptr); }
};

// What make answers, run as the caller's call: a change the gate refused
// anywhere in it answers with the refusal.
template <class Dual, class Make>
Reply asCall(CMSIO::HostId host, Make&& make) {
    Reply reply;
    HRESULT hr = S_OK;
    {
        CMSIO::CallerScope call(callerOf<Dual>(), host);
        zx::com::clearErrorInfo();
        try {
            hr = make(reply.result);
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
    reply.said = FAILED(hr) && zx::com::takeErrorInfo(&reply.error);
    zx::com::clearErrorInfo();
    if (FAILED(hr)) reply.result.clear();
    reply.hr = hr;
    return reply;
}

// Files that a call writes beside their targets, to be put in place.
template <class Files>
concept WritesBeside = requires(Files& f) {
    f.Place();
    f.Keep();
    f.TakeBack();
    { f.placeFirst } -> std::convertible_to<bool>;
    { f.done } -> std::convertible_to<bool>;
};

// A call answered later from its files: each step the files' thread has
// done in time is answered, or (the answer asks for it) followed by the
// put in place and answered again.
template <class Dual, class Files>
struct LaterFiles : std::enable_shared_from_this<LaterFiles<Dual, Files>> {
    CMSIO::HostId host = 0;
    std::shared_ptr<Files> files;
    std::function<HRESULT(Files&, zx::com::Variant&)> answer;
    std::function<HRESULT(zx::com::Variant&)> late;
    zx::bus::LaterAnswer later;

    void told(bool inTime, CCallFiles::Next& next) {
        if (!inTime) {
            asCall<Dual>(host, [&](zx::com::Variant& r) { return late(r); }).send(later);
            return;
        }
        Reply reply = asCall<Dual>(host, [&](zx::com::Variant& r) { return answer(*files, r); });
        if constexpr (WritesBeside<Files>) {
            if (std::exchange(files->placeFirst, false) && SUCCEEDED(reply.hr)) {
                next.Then([f = files] { f->Place(); },
                          [self = this->shared_from_this()](bool t, CCallFiles::Next& n) { self->told(t, n); });
                return;
            }
            if (files->done && SUCCEEDED(reply.hr)) next.End([f = files] { f->Keep(); });
        }
        reply.send(later);
    }
};

}  // namespace detail

// The member's answer from its files. work: the file work (its own thread;
// it touches only files). answer: the member's HRESULT and result from what
// work did (the serving thread); for files that it writes beside their
// targets it may ask for them to be put in place first (placeFirst), and
// says whether the call is done. late: the answer when the disk held the
// work past the bound. give: puts a result into the member's own out value
// (a call in process). host: the virtual instrument the call came through
// (0 for another object's): its calls are the holder's while it owns the
// host's session.
template <class Dual, class Files>
HRESULT answerWithFiles(CMSIO::HostId host, std::shared_ptr<Files> files, std::function<void(Files&)> work,
                        std::function<HRESULT(Files&, zx::com::Variant&)> answer,
                        std::function<HRESULT(zx::com::Variant&)> late,
                        std::function<void(const zx::com::Variant&)> give) {
    zx::bus::LaterAnswer later = zx::bus::answerLater();
    if (!later) {
        // In process: the caller waits for its files itself.
        work(*files);
        for (;;) {
            zx::com::Variant result;
            const HRESULT hr = answer(*files, result);
            if constexpr (detail::WritesBeside<Files>) {
                if (std::exchange(files->placeFirst, false) && SUCCEEDED(hr)) {
                    files->Place();
                    continue;
                }
                if (files->done && SUCCEEDED(hr))
                    files->Keep();
                else
                    files->TakeBack();
            }
            if (SUCCEEDED(hr)) give(result);
            return hr;
        }
    }
    // The work's log lines are its client's, as the call's are.
    work = [inner = std::move(work), client = zx::bus::currentCaller().pid](Files& f) {
        zx::logs::ClientScope lines(client);
        inner(f);
    };
    auto call = std::make_shared<detail::LaterFiles<Dual, Files>>();
    call->host = host;
    call->files = files;
    call->answer = std::move(answer);
    call->late = std::move(late);
    call->later = std::move(later);
    std::function<void()> takeBack;
    if constexpr (detail::WritesBeside<Files>) takeBack = [files] { files->TakeBack(); };
    const CCallFiles::Holding holding =
        host != 0 && engine().HostOwnsSession(host) ? CCallFiles::Holding(host) : CCallFiles::kNoHolding;
    const CCallFiles::Refusal refused =
        callFiles().Start(zx::bus::currentCaller().process, holding, [files, work] { work(*files); },
                          std::move(takeBack),
                          [call](bool inTime, CCallFiles::Next& next) { call->told(inTime, next); });
    if (refused != CCallFiles::Refusal::kNone)
        detail::asCall<Dual>(host, [&](zx::com::Variant&) {
            return zx::com::reportError(Dual::iid, "Acqhost", callFilesRefusalText(refused), kCallFilesBusy);
        }).send(call->later);
    return S_OK;
}

}  // namespace acqhost
