/*
 * Carries the tune program's requests to the instrument server over COM and keeps the window
 * usable while that server is silent. Connect creates the server object and stores a marshalled
 * record of it in a stream; Call unmarshals a proxy from that record, picks a deadline by thread
 * and kind of work, and turns a failed HRESULT into a ComError. A call that times out starts a
 * silence, which a watch thread follows until the server answers or is gone. Meanwhile the window
 * gets simple values from a cache of earlier reads and writes. m_Lock guards the connection,
 * m_SilenceLock the silence and the cache.
 */
#include "velorin/link/MSIOHelper.h"

#include <chrono>
#include <optional>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/bus/bus.h"
#include "platform/bus/marshal.h"
#include "platform/com/bstr.h"
#include "platform/com/comerror.h"
#include "platform/com/server.h"
#include "velorin/link/FrameRegistry.h"
#include "velorin/link/ServerEventSink.h"
#include "velorin/link/TuneProxyClient.h"

using namespace zx::com;
using acqhost::IDualTuneProxy;

namespace {

constexpr const char* kCaption = "Velorin";
constexpr const char* kTitleSuffix = " - Velorin";

// Reconnect and NoteAnswer read this code as a lost server, unlike RPC_E_TIMEOUT, which means a
// slow one.
[[noreturn]] void notConnected() { throw ComError(RPC_E_DISCONNECTED); }

// VARIANT_TRUE is -1; a bool converted directly would be sent as 1.
VARIANT_BOOL vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// A new stream over memory for a record the server writes.
ComPtr<zx::IStream> newStream() {
    ComPtr<zx::IStream> s;
    // TRUE makes the stream free its memory on its last release, so the ComPtr is all the
    // ownership needed.
    checkResult(CreateStreamOnHGlobal(nullptr, TRUE, s.put()));
    return s;
}

// The title names the file as this machine does (a path built the Windows
// way, "...\methods\default.tune", shows with this machine's separators).
void retitle(const std::string& path) {
    // The result is dropped: an import or export that worked still counts when no frame is
    // registered.
    velorin::SetFrameTitle(velorin::kMainFrameClass, zx::mapPath(path) + kTitleSuffix);
}

}  // namespace

// Serves as a key as well as a text: EndSilence finds the default notice box by this string and
// kCaption.
const char* const CMSIOHelper::kNotAnsweringText =
    "The instrument server does not answer. The tune program waits for it and shows what it last sent; a job "
    "fails when the server does not answer within a minute.";

CMSIOHelper::CMSIOHelper() : m_pSink(new CServerEventSink(this)) {}

CMSIOHelper::~CMSIOHelper() {
    if (IsConnected()) Disconnect();
    // Needed even after Disconnect, which clears m_bWatchStop at its end, and when there was no
    // connection to drop. A std::thread member still joinable at destruction would terminate the
    // program.
    StopWatch();
    m_pSink->Detach();  // events still queued for it do nothing now
    m_pSink->Release();
}

// ---- connection ------------------------------------------------------------------------

bool CMSIOHelper::Connect() {
    {
        std::lock_guard lock(m_Lock);
        // Recorded first because OnUIReady below already goes through Call, which asks
        // OnWindowThread. The thread that connects counts as the window's thread.
        m_ConnectThread = std::this_thread::get_id();
    }
    zx::IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) {
        zx::prompt::messageBox("CreateStreamOnHGlobal failed", kCaption, zx::prompt::MB_OK);
        return false;
    }
    {
        std::lock_guard lock(m_Lock);
        // An earlier attempt that failed at createInstance leaves its stream here without a
        // server; the retry replaces it.
        if (m_pMarshalStream) m_pMarshalStream->Release();
        m_pMarshalStream = stream;
    }
    // The server answers the dual interface through the bus's proxy.
    zx::bus::installActivator();
    velorin::registerTuneProxyClient();
    ComPtr<IDualTuneProxy> server;
    if (FAILED(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_ALL, acqhost::kIidTuneProxyDual,
                              server.putVoid())) ||
        !server)
        return false;
    {
        std::lock_guard lock(m_Lock);
        // From here IsConnected is true, even when Advise or the marshalling below fails and
        // Connect returns false; Disconnect, or the destructor through it, then still cleans up.
        m_pServer = server;
    }
    const bool advised = m_pSink->Advise(server.get());
    HRESULT marshalled;
    {
        std::lock_guard lock(m_Lock);
        // A table-weak record can be unmarshalled any number of times, which GetTuneProxy relies
        // on. It holds no reference to the object, so m_pServer must keep that alive.
        marshalled = CoMarshalInterface(m_pMarshalStream, acqhost::kIidTuneProxyDual, server.get(), MSHCTX_INPROC,
                                        nullptr, MSHLFLAGS_TABLEWEAK);
    }
    // OnUIReady unmarshals the record like other calls, so it has to wait until the marshalling
    // has succeeded.
    if (SUCCEEDED(marshalled)) OnUIReady(true);  // its error reaches the caller
    return marshalled == S_OK && advised;
}

void CMSIOHelper::Disconnect() {
    // The watch uses the connection: it ends first and starts no more until
    // the connection has gone (a silence found stays known until then).
    StopWatch();
    // Each step is taken whatever the one before did: the server may be gone,
    // or not answer (then, as while the program ends, no step waits long).
    std::optional<zx::bus::CallTimeoutScope> brief;
    // Also covers Unadvise and the releases below, which do not go through Call and so get no
    // deadline from it.
    if (IsEnding() || IsSilent()) brief.emplace(kWindowWaitMs);
    try {
        OnUIReady(false);
    } catch (const ComError&) {
    }
    m_pSink->Unadvise();
    ComPtr<IDualTuneProxy> server;
    zx::IStream* stream = nullptr;
    {
        std::lock_guard lock(m_Lock);
        // The pointers leave the members under the lock, so a GetTuneProxy on another thread finds
        // null and raises instead of reading a stream that is being released.
        stream = std::exchange(m_pMarshalStream, nullptr);
        if (stream) {
            // The record points at the object without holding it: it goes
            // before the object does.
            stream->Seek(0, zx::STREAM_SEEK_SET, nullptr);
            CoReleaseMarshalData(stream);
        }
        server = std::move(m_pServer);
        m_pServer = nullptr;
    }
    server.reset();
    if (stream) stream->Release();
    // Passing false counts the silence up to now but neither logs that the server answers again
    // nor closes a box.
    EndSilence(Now(), false);
    std::lock_guard lock(m_SilenceLock);
    // Values from this server must not be shown for the next one. Clearing the stop flag below
    // lets MarkSilent start a watch again.
    m_Known.clear();
    m_bWatchStop = false;
}

// True means a usable connection, kept or new. An existing one is probed: an answer or a
// server-side error keeps it and returns true, a time-out keeps it and returns false, and only
// RPC_E_DISCONNECTED goes on to replace it.
bool CMSIOHelper::Reconnect() {
    if (IsConnected()) {
        // A server that is slow to answer is not a lost one: the connection
        // (and the calls the jobs make on it meanwhile) goes only when its
        // server has gone. One known not to answer is not asked again here:
        // the watch sees it answer.
        if (IsSilent()) return false;
        try {
            // On the window's thread Call normally sets no deadline of its own, so this scope is
            // what bounds the probe. The flag's value is unused; only how the call ends matters.
            zx::bus::CallTimeoutScope probe(kWindowWaitMs);
            GetInstrumentIdentifiedFlag();
            return true;  // it answers again
        } catch (const ComError& e) {
            if (e.Error() == RPC_E_TIMEOUT) return false;  // busy: kept, asked again later
            if (e.Error() != RPC_E_DISCONNECTED) return true;  // it answered, with an error of its own
        }
    }
    CLSID clsid{};
    // Asked before anything is torn down, so a retry while no server serves the class leaves the
    // old state untouched.
    if (FAILED(clsidFromProgId(acqhost::kProgIdTuneProxy, &clsid)) || !zx::bus::isServed(clsid)) return false;
    if (IsConnected()) Disconnect();
    try {
        return Connect();
    } catch (const ComError&) {
        return false;  // the new server went again before it answered
    }
}

bool CMSIOHelper::IsConnected() const {
    std::lock_guard lock(m_Lock);
    return bool(m_pServer);
}

// Unmarshals a new proxy from the stored record, so a thread calls through one made for itself.
// Both members are tested because a stream can exist before its server does. The lock is held
// throughout, since the stream has one position shared by all callers and is rewound before each
// read.
ComPtr<IDualTuneProxy> CMSIOHelper::GetTuneProxy() {
    std::lock_guard lock(m_Lock);
    if (!m_pMarshalStream || !m_pServer) notConnected();
    m_pMarshalStream->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    ComPtr<IDualTuneProxy> proxy;
    if (FAILED(CoUnmarshalInterface(m_pMarshalStream, acqhost::kIidTuneProxyDual, proxy.putVoid())) || !proxy)
        notConnected();
    return proxy;
}

// Runs call on its own proxy and raises ComError on failure. The deadline is chosen in this order:
// files work gets kCallFilesWaitMs unless the program is ending, a job thread gets
// kJobCallTimeoutMs, and the window gets kWindowWaitMs during upkeep or while ending. A window
// call outside these cases keeps whatever time-out its thread already has.
template <class F>
void CMSIOHelper::Call(F&& call, bool files) {
    const bool window = OnWindowThread();
    // A server known not to answer: the window waits for nothing, and a job
    // no longer once it has waited its deadline for it, or the program ends.
    if (IsSilent() && (window || IsEnding() || ServerSilentForMs() >= uint64_t(kJobCallTimeoutMs))) NotAnswering();
    std::optional<zx::bus::CallTimeoutScope> deadline;
    if (files && !IsEnding())
        deadline.emplace(acqhost::kCallFilesWaitMs);  // the server answers within its bound on the files
    else if (!window)
        deadline.emplace(kJobCallTimeoutMs);
    else if (WindowUpkeepScope::Active() || IsEnding())
        deadline.emplace(kWindowWaitMs);
    // Read after the deadline is set, so the message below names the limit in force: 2500 ms
    // prints as 2.5 s.
    const int waitMs = zx::bus::callTimeout();
    ComPtr<IDualTuneProxy> proxy = GetTuneProxy();
    // Error info is kept per thread; a leftover from an earlier call could otherwise be taken for
    // this one's.
    clearErrorInfo();
    // Taken before the call, so a silence is dated from when the waiting began and not from when
    // the time-out struck.
    const uint64_t start = Now();
    const HRESULT hr = call(proxy.get());
    proxy.reset();  // released when the call is done, failed or not
    // Must come before the throws below: a time-out starts the watch here, and another result ends
    // a known silence.
    NoteAnswer(hr, start);
    if (hr == RPC_E_TIMEOUT) {
        clearErrorInfo();
        throw ComError(hr, ErrorInfo{acqhost::kIidTuneProxyDual, kCaption,
                                     zx::cformat("The instrument server did not answer within %g s.", waitMs / 1000.0)});
    }
    checkResult(hr);
}

// Gives the call the files deadline even on the window's thread, unless the program is ending.
template <class F>
void CMSIOHelper::FilesCall(F&& call) {
    Call(std::forward<F>(call), true);
}

// Reads a value and caches it as a double under its kind and two indexes. Only the window's thread
// during a silence gets the cached value; with no entry yet it goes on to read, where Call raises
// at once. The bool, 32-bit integer and double values used here pass through a double unchanged; a
// 64-bit integer might not.
template <class T, class F>
T CMSIOHelper::Remember(Known kind, uint32_t a, uint32_t b, F&& read) {
    const auto key = std::make_tuple(kind, a, b);
    if (IsSilent() && OnWindowThread()) {
        std::lock_guard lock(m_SilenceLock);
        if (auto it = m_Known.find(key); it != m_Known.end()) return static_cast<T>(it->second);
    }
    // Runs with m_SilenceLock released, because Call takes that lock itself and may wait long for
    // the server.
    const T value = read();  // (never answered: raises while the server does not answer)
    std::lock_guard lock(m_SilenceLock);
    m_Known[key] = static_cast<double>(value);
    return value;
}

// Called after the write's Call has returned, so a write that raised leaves the cached value as it
// was.
void CMSIOHelper::Learn(Known kind, uint32_t a, uint32_t b, double value) {
    // What was written is what the server holds as far as the window can
    // know (it may hold a value written outside its limits at the limit).
    std::lock_guard lock(m_SilenceLock);
    m_Known[std::make_tuple(kind, a, b)] = value;
}

// False means the server succeeded but gave a null string, and text is then unchanged; a failed
// call raises. Texts are not cached, so the window gets the error during a silence.
template <class F>
bool CMSIOHelper::CallForText(std::string& text, F&& call) {
    Bstr answer;
    Call([&](IDualTuneProxy* p) { return call(p, answer.put()); });
    if (!answer.get()) return false;
    text = answer.utf8();
    return true;
}

// Hands the server an empty stream to write into and lets the record read itself from it. A false
// ok is a plain no and leaves record untouched, whereas a failed call or an unreadable stream
// raises.
template <class Record, class F>
bool CMSIOHelper::Transfer(Record& record, F&& call) {
    ComPtr<zx::IStream> stream = newStream();
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return call(p, stream.get(), &ok); });
    if (!ok) return false;
    // A stream that holds no record is the call's failure, never a record
    // of zeros.
    if (!record.OnConvert(stream.get()))
        throw ComError(E_FAIL, ErrorInfo{acqhost::kIidTuneProxyDual, kCaption,
                                          "The record the server sent could not be read."});
    return true;
}

// Shows the box on the main window's thread and waits for it there; without a live window it
// appears on the calling thread.
void CMSIOHelper::ShowBox(const std::string& text) {
    zx::msg::MessageTarget* window = GetMainWindow();
    auto show = [text] { zx::prompt::messageBox(text, kCaption, zx::prompt::MB_OK); };
    if (!window || !zx::msg::isTarget(window)) show();
    else zx::msg::callOnThread(window->ownerThreadId(), show);
}

// ---- the server's answering ------------------------------------------------------------

bool CMSIOHelper::OnWindowThread() const {
    if (WindowWorkScope::Active()) return true;  // the window's work, on a thread of its own
    std::lock_guard lock(m_Lock);
    // Before the first Connect the stored id is a default one, which equals no running thread.
    return std::this_thread::get_id() == m_ConnectThread;
}

// Milliseconds of the steady clock, which setting the system time does not move. Only differences
// between two readings mean anything.
uint64_t CMSIOHelper::Now() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Sorts a call's result into silence or answer. A failure code other than a time-out or a
// disconnection still counts as an answer, since the server had to send it.
void CMSIOHelper::NoteAnswer(HRESULT hr, uint64_t start) {
    if (hr == RPC_E_TIMEOUT) {
        MarkSilent(start);
        return;
    }
    // Answered, or gone (its calls fail at once): no silence now.
    const uint64_t now = Now();
    const bool answered = hr != RPC_E_DISCONNECTED;
    EndSilence(now, answered);
    // A slow answer that beat its deadline counts as silence too: if kSlowAnswerMs were 1000, a
    // call begun at 5000 and answered at 8000 would add up to 3000 ms. AddSilence leaves out what
    // EndSilence has just counted.
    if (answered && now - start > uint64_t(kSlowAnswerMs)) {
        std::lock_guard lock(m_SilenceLock);
        AddSilence(start, now);
    }
}

// Dates a silence from the first time-out reported and starts the watch when none is running.
void CMSIOHelper::MarkSilent(uint64_t since) {
    std::thread ended;
    {
        std::lock_guard lock(m_SilenceLock);
        // Zero stands for no silence, so a start of 0 is stored as 1. Later time-outs do not move
        // the start.
        if (m_nSilentSince == 0) m_nSilentSince = std::max<uint64_t>(since, 1);
        // The watch comes here too after its own time-outs; m_bWatching is then set, so it neither
        // starts a second watch nor joins itself.
        if (m_bWatching || m_bWatchStop) return;
        m_bWatching = true;
        ended = std::move(m_Watcher);  // a watch that found the last silence over
        m_Watcher = std::thread([this] { Watch(); });
    }
    // Joined outside the lock. That thread has cleared m_bWatching and is only leaving Watch, so
    // the wait is short. Assigning over a joinable std::thread would have terminated the program,
    // hence the move before the new one starts.
    if (ended.joinable()) ended.join();
}

// Ends the current silence, if there is one. The start is tested and reset under one lock, so when
// several calls are answered at once only one of them goes on to log and close boxes.
void CMSIOHelper::EndSilence(uint64_t now, bool answered) {
    bool told = false;
    {
        std::lock_guard lock(m_SilenceLock);
        if (m_nSilentSince == 0) return;
        AddSilence(m_nSilentSince, now);
        m_nSilentSince = 0;
        // Cleared together with the silence so that the next one can be announced; told keeps
        // whether this one was.
        told = std::exchange(m_bNoticed, false);
    }
    // Cuts short the pause in Watch, which then finds no silence and ends.
    m_WatchWake.notify_all();
    if (!answered) return;
    if (told) CMSStrings::WriteLog(0, "Velorin: the instrument server answers again.");
    // Every box that the silence was the cause of no longer stands: each
    // closes (on the window's thread, which shows them), the link's notice
    // and the box of a command that failed for it alike.
    const SilenceBoxes boxes = GetSilenceBoxes();
    // Boxes of failed commands can stand even when no notice was given, so closeAll runs either
    // way; the default box exists only after a notice.
    if (!boxes.closeAll && !told) return;
    zx::msg::MessageTarget* window = GetMainWindow();
    if (!window || !zx::msg::isTarget(window)) return;
    // Posted, so the thread that noted the answer does not wait for the window.
    zx::msg::postCall(window->ownerThreadId(), [boxes] {
        if (boxes.closeAll)
            boxes.closeAll();
        else
            zx::prompt::closeMessageBox(kNotAnsweringText, kCaption);
    });
}

// The caller holds m_SilenceLock. With m_nSilenceEnd at 5000, a span from 3000 to 8000 is cut to
// start at 5000 and adds 3000, while one from 3000 to 4500 adds nothing.
void CMSIOHelper::AddSilence(uint64_t from, uint64_t to) {
    // Silences found by several calls at once overlap: each counts once.
    from = std::max(from, m_nSilenceEnd);
    if (to <= from) return;
    m_nSilenceTotal += to - from;
    m_nSilenceEnd = to;
}

bool CMSIOHelper::IsSilent() const {
    std::lock_guard lock(m_SilenceLock);
    return m_nSilentSince != 0;
}

// Length of the current silence alone, 0 when there is none; Call compares it with the job
// deadline.
uint64_t CMSIOHelper::ServerSilentForMs() const {
    std::lock_guard lock(m_SilenceLock);
    const uint64_t now = Now();
    return m_nSilentSince != 0 && now > m_nSilentSince ? now - m_nSilentSince : 0;
}

// Sum of the counted silences plus the uncounted part of the current one. With a total of 4000,
// m_nSilenceEnd at 9000, a silence since 8000 and now at 12000, counting starts at 9000 and the
// result is 7000.
uint64_t CMSIOHelper::ServerSilenceMs() const {
    std::lock_guard lock(m_SilenceLock);
    const uint64_t now = Now(), from = std::max(m_nSilentSince, m_nSilenceEnd);
    return m_nSilenceTotal + (m_nSilentSince != 0 && now > from ? now - from : 0);
}

// Raises the code of a real time-out, so callers treat a refused call like one that was waited
// for. It does not pass through NoteAnswer, so the silence stays as it is.
void CMSIOHelper::NotAnswering() const {
    throw ComError(RPC_E_TIMEOUT, ErrorInfo{acqhost::kIidTuneProxyDual, kCaption,
                                            "The instrument server does not answer."});
}

// Asks the server for one flag under a time-out of its own, gives the result to NoteAnswer, and
// pauses before asking again while it times out. It calls the proxy directly because Call refuses
// once a silence has lasted the job deadline, and the watch would then not see the server answer.
void CMSIOHelper::Watch() {
    // A thread must initialise COM before it unmarshals an interface; CoUninitialize at the end
    // balances this.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        {
            std::lock_guard lock(m_SilenceLock);
            if (m_bWatchStop || m_nSilentSince == 0) {
                // Cleared under the same lock as the test. A time-out noted before it keeps this
                // watch going; one noted after it finds m_bWatching false and starts a new watch.
                m_bWatching = false;
                break;
            }
        }
        const uint64_t start = Now();
        HRESULT hr = S_OK;
        try {
            zx::bus::CallTimeoutScope wait(kWatchCallMs);
            ComPtr<IDualTuneProxy> proxy = GetTuneProxy();
            VARIANT_BOOL identified = VARIANT_FALSE;
            hr = proxy->get_InstrumentIdentifiedFlag(&identified);
        } catch (const ComError& e) {
            hr = e.Error();
        }
        clearErrorInfo();
        NoteAnswer(hr, start);
        // NoteAnswer has ended the silence for these results, so the check at the top leaves the
        // loop unless another call has timed out since.
        if (hr != RPC_E_TIMEOUT) continue;
        Notice();
        std::unique_lock lock(m_SilenceLock);
        // The condition is also tested before sleeping, so a stop or an answer that came just
        // before the wait is not missed.
        m_WatchWake.wait_for(lock, std::chrono::milliseconds(kWatchPauseMs),
                             [&] { return m_bWatchStop || m_nSilentSince == 0; });
    }
    CoUninitialize();
}

// Ends the watch and bars a new one until m_bWatchStop is cleared, which Disconnect does as its
// last step. A second call finds no joinable thread and returns.
void CMSIOHelper::StopWatch() {
    std::thread watcher;
    {
        std::lock_guard lock(m_SilenceLock);
        m_bWatchStop = true;
        watcher = std::move(m_Watcher);
    }
    m_WatchWake.notify_all();
    // Joined with the lock released, since Watch needs it to see the stop flag.
    if (watcher.joinable()) watcher.join();  // within its call's time-out
    std::lock_guard lock(m_SilenceLock);
    m_bWatching = false;
}

void CMSIOHelper::Notice() {
    {
        std::lock_guard lock(m_SilenceLock);
        // Lets one pass through per silence, once it has lasted kNotAnsweringNoticeMs. Test and
        // mark share the lock, and EndSilence clears the mark.
        if (m_nSilentSince == 0 || m_bNoticed || Now() - m_nSilentSince < uint64_t(kNotAnsweringNoticeMs)) return;
        m_bNoticed = true;
    }
    CMSStrings::WriteLog(0, "Velorin: %s", kNotAnsweringText);
    // A box, once, shown when the window's thread next looks at its queue;
    // the watch goes on meanwhile. A program that ends tells nothing.
    zx::msg::MessageTarget* window = GetMainWindow();
    if (IsEnding() || !window || !zx::msg::isTarget(window)) return;
    // The call carries its own copy of the box callbacks and no pointer to this object, so it can
    // still run after the object has gone.
    zx::msg::postCall(window->ownerThreadId(), [boxes = GetSilenceBoxes()] {
        if (boxes.show)
            boxes.show(kNotAnsweringText);
        else
            zx::prompt::messageBox(kNotAnsweringText, kCaption, zx::prompt::MB_OK);
    });
}

// ---- local state -----------------------------------------------------------------------

void CMSIOHelper::SetSingleStepMode(bool on) { ::SetSingleStepMode(on ? TRUE : FALSE); }
// The leading :: picks the global function; without it the member would call itself.
bool CMSIOHelper::GetSingleStepMode() { return ::GetSingleStepMode(); }

// ---- server operations -------------------------------------------------------------------

bool CMSIOHelper::GetModifiedFlag() {
    // The getters below follow this pattern: the local holds a default, Call fills it or raises,
    // and Remember stores the result for a later silence.
    return Remember<bool>(Known::Modified, 0, 0, [&] {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->get_ModifiedFlag(&v); });
        return v != 0;
    });
}
void CMSIOHelper::SetModifiedFlag(bool modified) {
    Call([&](IDualTuneProxy* p) { return p->put_ModifiedFlag(vb(modified)); });
    Learn(Known::Modified, 0, 0, modified ? 1 : 0);
}
void CMSIOHelper::SetStopUploads() {
    Call([](IDualTuneProxy* p) { return p->SetStopUploads(); });
}
// The result is true whenever the call returns; failure arrives as a ComError and leaves value
// unchanged. The read starts from the caller's value, which therefore stays if the server succeeds
// without writing one.
bool CMSIOHelper::GetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double& value) {
    value = Remember<double>(Known::SEValue, scanEvent, uint32_t(member), [&] {
        double v = value;
        Call([&](IDualTuneProxy* p) { return p->get_ScanEventValue(scanEvent, member, &v); });
        return v;
    });
    return true;
}
bool CMSIOHelper::SetScanEventValue(uint32_t scanEvent, MSIOSEDataMember member, double value) {
    Call([&](IDualTuneProxy* p) { return p->put_ScanEventValue(scanEvent, member, value); });
    Learn(Known::SEValue, scanEvent, uint32_t(member), value);
    return true;
}
bool CMSIOHelper::GetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double& value) {
    value = Remember<double>(Known::CBValue, controlBlock, uint32_t(member), [&] {
        double v = value;
        Call([&](IDualTuneProxy* p) { return p->get_ControlBlockValue(controlBlock, member, &v); });
        return v;
    });
    return true;
}
bool CMSIOHelper::SetControlBlockValue(uint32_t controlBlock, MSIOCBDataMember member, double value) {
    Call([&](IDualTuneProxy* p) { return p->put_ControlBlockValue(controlBlock, member, value); });
    Learn(Known::CBValue, controlBlock, uint32_t(member), value);
    return true;
}
uint32_t CMSIOHelper::GetCurrentUploadTransferSpeed() {
    return Remember<uint32_t>(Known::Speed, 0, 0, [&] {
        ULONG v = 0;
        Call([&](IDualTuneProxy* p) { return p->get_CurrentUploadTransferSpeed(&v); });
        return uint32_t(v);
    });
}
bool CMSIOHelper::GetInstrumentIdentifiedFlag() {
    return Remember<bool>(Known::Identified, 0, 0, [&] {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->get_InstrumentIdentifiedFlag(&v); });
        return v != 0;
    });
}
bool CMSIOHelper::GetAcquisitionFilename(std::string& name) {
    return CallForText(name, [](IDualTuneProxy* p, BSTR* out) { return p->get_AcquisitionFilename(out); });
}
bool CMSIOHelper::SetAcquisitionFilename(const std::string& name) {
    // A named Bstr keeps the string alive until the call has returned.
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_AcquisitionFilename(text.get()); });
    return true;
}
void CMSIOHelper::UpdateCalibration() {
    Call([](IDualTuneProxy* p) { return p->UpdateCalibration(); });
}
void CMSIOHelper::UpdateScanSpeedCompensation() {
    Call([](IDualTuneProxy* p) { return p->UpdateScanSpeedCompensation(); });
}
bool CMSIOHelper::GetSingleStepUpload() {
    return Remember<bool>(Known::StepUpload, 0, 0, [&] {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->get_SingleStepUpload(&v); });
        return v != 0;
    });
}
void CMSIOHelper::SetSingleStepUpload(bool on) {
    Call([&](IDualTuneProxy* p) { return p->put_SingleStepUpload(vb(on)); });
    Learn(Known::StepUpload, 0, 0, on ? 1 : 0);
}
bool CMSIOHelper::GetSingleStepDownload() {
    return Remember<bool>(Known::StepDownload, 0, 0, [&] {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->get_SingleStepDownload(&v); });
        return v != 0;
    });
}
void CMSIOHelper::SetSingleStepDownload(bool on) {
    Call([&](IDualTuneProxy* p) { return p->put_SingleStepDownload(vb(on)); });
    Learn(Known::StepDownload, 0, 0, on ? 1 : 0);
}
void CMSIOHelper::HardwareResetRequest() {
    Call([](IDualTuneProxy* p) { return p->HardwareResetRequest(); });
}
double CMSIOHelper::GetGCInletConfig() {
    return Remember<double>(Known::Inlet, 0, 0, [&] {
        double v = 0;
        Call([&](IDualTuneProxy* p) { return p->get_GCInletConfig(&v); });
        return v;
    });
}
void CMSIOHelper::SetGCInletConfig(double value) {
    Call([&](IDualTuneProxy* p) { return p->put_GCInletConfig(value); });
    Learn(Known::Inlet, 0, 0, value);
}
bool CMSIOHelper::GetControlBlockName(uint32_t controlBlock, std::string& name) {
    return CallForText(name, [&](IDualTuneProxy* p, BSTR* out) { return p->get_ControlBlockName(controlBlock, out); });
}
bool CMSIOHelper::SetControlBlockName(uint32_t controlBlock, const std::string& name) {
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_ControlBlockName(controlBlock, text.get()); });
    return true;
}
bool CMSIOHelper::GetScanEventName(uint32_t scanEvent, std::string& name) {
    return CallForText(name, [&](IDualTuneProxy* p, BSTR* out) { return p->get_ScanEventName(scanEvent, out); });
}
bool CMSIOHelper::SetScanEventName(uint32_t scanEvent, const std::string& name) {
    Bstr text(name);
    Call([&](IDualTuneProxy* p) { return p->put_ScanEventName(scanEvent, text.get()); });
    return true;
}
bool CMSIOHelper::CheckCalibrationIsValidForSE(uint32_t scanEvent, double& calMin, double& calMax) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Call([&](IDualTuneProxy* p) { return p->CheckCalibrationIsValidForSE(scanEvent, &calMin, &calMax, &ok); });
    return ok != 0;
}
bool CMSIOHelper::GetControlBlock(uint32_t controlBlock, CMSIOControlBlock& block) {
    return Transfer(block, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetControlBlock(controlBlock, s, ok);
    });
}
bool CMSIOHelper::GetScanEvent(uint32_t scanEvent, CMSIOScanEvent& event) {
    return Transfer(event, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetScanEvent(scanEvent, s, ok);
    });
}
// scanEvent is both the index passed to the server and the one it gives back, and it changes even
// when no event was fetched. A negative index becomes 0; converted directly, -1 would be
// 4294967295.
bool CMSIOHelper::FetchNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) {
    LONG index = static_cast<LONG>(scanEvent);
    const bool got = Transfer(event, [&](IDualTuneProxy* p, IUnknown* s, VARIANT_BOOL* ok) {
        return p->GetNextUploadDirtyScanEvent(&index, s, ok);
    });
    scanEvent = index < 0 ? 0u : static_cast<uint32_t>(index);
    return got;
}
// The code is printed as eight hex digits, so E_FAIL reads 80004005.
std::string CMSIOHelper::UploadFailureText(const ComError& e) {
    return zx::cformat("CMSIOHelper::GetNextUploadDirtyScanEvent() failed.%s\n%08x\n", e.ErrorMessage().c_str(),
                       static_cast<unsigned>(e.Error()));
}
// The form for polling: it catches what FetchNextUploadDirtyScanEvent raises, so false means
// either no event or a failure.
bool CMSIOHelper::GetNextUploadDirtyScanEvent(uint32_t& scanEvent, CMSIOScanEvent& event) {
    try {
        return FetchNextUploadDirtyScanEvent(scanEvent, event);
    } catch (const ComError& e) {
        // A server that does not answer is no failure: the link says so
        // once (the watch), not with every poll.
        if (e.Error() != RPC_E_TIMEOUT) ShowBox(UploadFailureText(e));
        return false;
    } catch (...) {
        return false;
    }
}
bool CMSIOHelper::ImportTuneFile(const std::string& path, bool saveCurrentTune) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    FilesCall([&](IDualTuneProxy* p) { return p->ImportTuneFile(text.get(), vb(saveCurrentTune), &ok); });
    // The title changes only on success, so a refused import leaves it naming the previous file.
    if (ok) retitle(path);
    return ok != 0;
}
bool CMSIOHelper::ExportTuneFile(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    FilesCall([&](IDualTuneProxy* p) { return p->ExportTuneFile(text.get(), &ok); });
    if (ok) retitle(path);
    return ok != 0;
}
// Makes the same server call as ExportTuneFile but leaves the title alone, so the window goes on
// naming the file it had.
bool CMSIOHelper::ExportTuneCopy(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    FilesCall([&](IDualTuneProxy* p) { return p->ExportTuneFile(text.get(), &ok); });
    return ok != 0;
}
// Imports without saving the current tune first and without touching the title.
bool CMSIOHelper::ImportTuneCopy(const std::string& path) {
    Bstr text(path);
    VARIANT_BOOL ok = VARIANT_FALSE;
    FilesCall([&](IDualTuneProxy* p) { return p->ImportTuneFile(text.get(), VARIANT_FALSE, &ok); });
    return ok != 0;
}
void CMSIOHelper::LockInstMethod() {
    Call([](IDualTuneProxy* p) { return p->LockInstMethod(); });
}
void CMSIOHelper::UnLockInstMethod() {
    Call([](IDualTuneProxy* p) { return p->UnLockInstMethod(); });
}
// Goes through FilesCall, as do the three resets below, so it gets the files deadline even on the
// window's thread.
void CMSIOHelper::ApplyTuneMasses(uint32_t numTuneMasses, uint32_t currentControlBlock) {
    FilesCall([&](IDualTuneProxy* p) { return p->ApplyTuneMasses(numTuneMasses, currentControlBlock); });
}
void CMSIOHelper::RestoreDefaultMethod() {
    FilesCall([](IDualTuneProxy* p) { return p->RestoreDefaultMethod(); });
}
void CMSIOHelper::DetectorTuningMethodReset() {
    FilesCall([](IDualTuneProxy* p) { return p->DetectorTuningMethodReset(); });
}
void CMSIOHelper::AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                                      bool lowMassOption, double pressuriseTime, double injectionTime) {
    FilesCall([&](IDualTuneProxy* p) {
        return p->AutoTuneMethodReset(loMass, hiMass, probeTemp, detectorVoltage, vb(lowMassOption), pressuriseTime,
                                      injectionTime);
    });
}
std::string CMSIOHelper::GetTuneReport() {
    std::string text;
    // The result can be dropped: when the server has no text, the string is still empty.
    CallForText(text, [](IDualTuneProxy* p, BSTR* out) { return p->get_TuneReport(out); });
    return text;
}
void CMSIOHelper::SetTuneReport(const std::string& report) {
    Bstr text(report);
    Call([&](IDualTuneProxy* p) { return p->put_TuneReport(text.get()); });
}
int32_t CMSIOHelper::GetInstrumentTypeID() {
    return Remember<int32_t>(Known::TypeId, 0, 0, [&] {
        // Returned as -1 if the server succeeds without setting a type.
        LONG v = -1;
        Call([&](IDualTuneProxy* p) { return p->get_InstrumentTypeID(&v); });
        return int32_t(v);
    });
}
// Unlike GetAcquisitionFilename, a null answer empties name and still returns true; a failed call
// leaves name as it was.
bool CMSIOHelper::GetDiskRawFileName(std::string& name) {
    std::string text;
    CallForText(text, [](IDualTuneProxy* p, BSTR* out) { return p->get_DiskRawFileName(out); });
    name = text;
    return true;
}
// Neither limit is cached, so during a silence both this and GetValueMin raise on the window's
// thread.
double CMSIOHelper::GetValueMax(MSIOCBDataMember member) {
    double v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_ValueMax(member, &v); });
    return v;
}
double CMSIOHelper::GetValueMin(MSIOCBDataMember member) {
    double v = 0;
    Call([&](IDualTuneProxy* p) { return p->get_ValueMin(member, &v); });
    return v;
}
void CMSIOHelper::UpdateGainEqualisation() {
    Call([](IDualTuneProxy* p) { return p->UpdateGainEqualisation(); });
}
// Needs a standing connection: Connect sends true once the record is marshalled, and Disconnect
// sends false before it takes the connection down.
void CMSIOHelper::OnUIReady(bool ready) {
    Call([&](IDualTuneProxy* p) { return p->OnUIReady(vb(ready)); });
}
bool CMSIOHelper::HostHoldsInstrument() {
    return Remember<bool>(Known::HostHolds, 0, 0, [&] {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->get_HostHoldsInstrument(&v); });
        return v != 0;
    });
}
std::string CMSIOHelper::HostHolder() {
    std::string text;
    if (IsConnected()) {
        CallForText(text, [](IDualTuneProxy* p, BSTR* out) { return p->get_HostHolder(out); });
        return text;
    }
    // Not connected yet (the program's start, which the server's
    // tune/acquisition mutex kept out): a tune object for the one question,
    // without the program's connection and its report of the window, given
    // back at once.
    zx::bus::installActivator();
    velorin::registerTuneProxyClient();
    // This path does not use Call, so the wait is bounded here; its failures raise to the caller
    // and do not start a silence.
    zx::bus::CallTimeoutScope brief(kWindowWaitMs);
    ComPtr<IDualTuneProxy> server;
    checkResult(createInstance(acqhost::kProgIdTuneProxy, nullptr, CLSCTX_ALL, acqhost::kIidTuneProxyDual,
                               server.putVoid()));
    if (!server) notConnected();
    Bstr answer;
    checkResult(server->get_HostHolder(answer.put()));
    return answer.get() ? answer.utf8() : std::string();
}
bool CMSIOHelper::CanTuneExit() {
    try {
        VARIANT_BOOL v = VARIANT_FALSE;
        Call([&](IDualTuneProxy* p) { return p->CanTuneExit(&v); });
        return v == -1;  // exactly VARIANT_TRUE
    } catch (...) {
        // A failed question counts as yes, so a lost or silent server cannot keep the program from
        // closing.
        return true;
    }
}
