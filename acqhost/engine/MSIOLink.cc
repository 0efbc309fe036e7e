// The link's two channels and its I/O thread.
//
// Each channel (read: instrument to server, write: server to instrument)
// moves whole packets in chunks of at most 64000 bytes with overlapped
// transfers on the data handles its transport opened. One I/O thread serves
// both: each service step holds the data lock; waits happen outside it. A
// transfer the thread waits for is cancelled when the link stops, so the
// thread ends in every state.
#include <algorithm>
#include <cstring>
#include <utility>

#include "acqhost/engine/MSIO.h"
#include "platform/kobj/kobj.h"
#include "acqhost/engine/VelorinMethod.h"
#include "acqhost/link/LinkTransport.h"
#include "acqhost/link/Packet.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "instlink/SharedSettings.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"

using namespace zx::link;

namespace {

// How long a stop may take before the thread is given up on.
constexpr DWORD kStopTimeoutMs = 5000;
// A channel that could not be opened or issue its transfer (no peer yet)
// tries again after this long.
constexpr DWORD kRetryPauseMs = 20;
// The longest quiet wait of a pipe link: a read that waits for its packet,
// a write's completion and another thread's change wake the thread, so
// the idle processing needs no faster pace than a USB link's.
constexpr DWORD kQuietWaitMs = 20;

bool readDisconnects(DWORD e) {
    return e == ERROR_CRC || e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED;
}
bool writeDisconnects(DWORD e) {
    return e == ERROR_CRC || e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE ||
           e == ERROR_PIPE_NOT_CONNECTED;
}

uint32_t tickDistance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

// ---- lifecycle ----------------------------------------------------------------------

void CMSIO::SetLinkMode(int mode) {
    if (mode < kLinkUsb || mode > kLinkDevice) mode = kLinkUsb;
    SetMSIOType(mode);
    CLightWeightCS data(m_DataLock);
    m_nGivenLinkMode = mode;
    m_nLinkMode = mode;
}

void CMSIO::SetRunHooks(MSIORunHooks hooks) {
    CLightWeightCS data(m_DataLock);
    m_Hooks = std::move(hooks);
}

bool CMSIO::IsLinkActive() {
    CLightWeightCS link(m_LinkLock);
    return m_hThread != nullptr;
}

DWORD CMSIO::WaitForStop(DWORD ms) { return WaitForSingleObject(m_hStop, ms); }

DWORD CMSIO::WaitForLinkEvents(DWORD ms) {
    const HANDLE events[4] = {m_hStop, m_Overlapped[kReadChannel].hEvent,
                              m_Overlapped[kWriteChannel].hEvent, m_hWake};
    return WaitForMultipleObjects(m_hWake ? 4 : 3, events, FALSE, ms);
}

DWORD CMSIO::ThreadProc(CMSIO* engine) {
    zx::debugOutput("Thread entry.\n");
    engine->m_IoThread = std::this_thread::get_id();
    bool finished[2] = {false, false};
    for (;;) {
        const int r = finished[kReadChannel] ? 0 : engine->ServiceRead();
        const int w = finished[kWriteChannel] ? 0 : r == 2 ? 1 : engine->ServiceWrite();
        bool pause = false;
        DWORD interval = 1;
        {
            CLightWeightCS data(engine->m_DataLock);
            // What came of the raw output's writing is taken as soon as it
            // is there (its writer wakes this thread).
            engine->serviceRawOutput();
            // A run's end on another thread let go of the tune/acquisition
            // mutex this thread took.
            engine->releaseTuneMutexDue();
            pause = std::exchange(engine->m_bUsbPause, false);
            interval = std::min(engine->m_Channel[kReadChannel].minInterval,
                                engine->m_Channel[kWriteChannel].minInterval);
            // A quiet pipe link waits for its events rather than polling
            // every millisecond; the simulated instrument paces itself.
            if (engine->m_nLinkMode == kLinkClient)
                interval = engine->linkIdleWait(std::max(interval, kQuietWaitMs));
        }
        DWORD wait;
        if (pause) {
            // Outside the data lock, so component calls go on meanwhile.
            wait = engine->WaitForStop(engine->m_dwUsbReconnectPauseMs);
        } else if (r == 2 || w == 2) {
            // After progress the next chunk follows at once; only a stop
            // is looked for.
            wait = engine->WaitForStop(0);
        } else {
            wait = engine->WaitForLinkEvents(interval);
        }
        if (wait == WAIT_TIMEOUT && !pause) {
            if (engine->GetLinkMode() == kLinkDevice) {
                engine->SimulateInstrument();
            } else {
                engine->RunIdleProcessing();
                engine->watchRunLink();
            }
        } else if (wait == WAIT_OBJECT_0) {
            {
                CLightWeightCS data(engine->m_DataLock);
                engine->m_bStopping = true;
                // A transfer the thread waits for (a read the instrument
                // never answers) ends now, so the loop can finish.
                for (int ch = 0; ch < 2; ++ch)
                    if (engine->m_bIssued[ch] && engine->m_hData[ch] != INVALID_HANDLE_VALUE)
                        CancelIoEx(engine->m_hData[ch], &engine->m_Overlapped[ch]);
            }
            if (r != 0) finished[kReadChannel] = true;
            if (w != 0) finished[kWriteChannel] = true;
            if (finished[kReadChannel] && finished[kWriteChannel]) break;
            if (r == 0 && w == 0) engine->WaitForLinkEvents(10);
        }
    }
    {
        // What this thread holds of the tune/acquisition mutex goes with
        // it (a host run's next turn takes it again).
        CLightWeightCS data(engine->m_DataLock);
        if (engine->m_pTuneMutex)
            while (engine->m_pTuneMutex->release()) {
            }
        engine->m_bTuneMutexHeld = false;
        engine->m_bTuneMutexReleaseDue = false;
    }
    engine->m_IoThread = std::thread::id{};
    zx::debugOutput("Thread exit.\n");
    return 0;
}

void CMSIO::closeLinkHandles() {
    for (int ch = 0; ch < 2; ++ch) {
        if (m_hControl[ch] != INVALID_HANDLE_VALUE) CloseHandle(m_hControl[ch]);
        m_hControl[ch] = INVALID_HANDLE_VALUE;
        if (m_hData[ch] != INVALID_HANDLE_VALUE) {
            if (m_pTransport) m_pTransport->Disconnect(ch, m_hData[ch]);
            CloseHandle(m_hData[ch]);
        }
        m_hData[ch] = INVALID_HANDLE_VALUE;
        if (m_Overlapped[ch].hEvent) CloseHandle(m_Overlapped[ch].hEvent);
        m_Overlapped[ch] = OVERLAPPED{};
        m_bIssued[ch] = false;
    }
    if (m_hStop) CloseHandle(m_hStop);
    m_hStop = nullptr;
}

void CMSIO::KillThread() {
    CLightWeightCS link(m_LinkLock);
    if (m_hThread) {
        SetEvent(m_hStop);
        ResumeThread(m_hThread);  // a thread that never ran ends at once
        if (WaitForSingleObject(m_hThread, kStopTimeoutMs) == WAIT_TIMEOUT) {
            zx::debugOutput("Acqhost::Killing the USB read/write thread due to 5 second timeout\n");
            // A thread cannot be killed: its transfers are cancelled again
            // and it is waited for, since it still uses the engine.
            {
                CLightWeightCS data(m_DataLock);
                for (int ch = 0; ch < 2; ++ch)
                    if (m_hData[ch] != INVALID_HANDLE_VALUE) CancelIoEx(m_hData[ch], nullptr);
            }
            WaitForSingleObject(m_hThread, INFINITE);
        }
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    // The raw output is closed and its writer waited for with no engine
    // lock held.
    MSIORunHooks hooks;
    {
        CLightWeightCS data(m_DataLock);
        hooks = m_Hooks;
    }
    if (hooks.flushAndCloseRawFile) hooks.flushAndCloseRawFile();
    if (hooks.unloadRawDataWriter) hooks.unloadRawDataWriter();
    CLightWeightCS data(m_DataLock);
    closeLinkHandles();
    m_bStopping = false;
    m_bUsbPause = false;
    const uint32_t now = GetTickCount();
    for (int ch = 0; ch < 2; ++ch) {
        m_dwLastError[ch] = 0;
        m_nChannelState[ch] = 0;
        m_nReconnectState[ch] = 1;
        TransferChannel& c = m_Channel[ch];
        c.buffer.clear();
        c.buffer.shrink_to_fit();
        c.total = c.done = c.capacity = c.chunkLength = c.chunkDone = 0;
        c.lastStart = now;
        c.accumulatedBytes = c.accumulatedTicks = c.speed = 0;
    }
}

// Starts the I/O thread; the caller holds the link lock and has set up the
// engine for the link mode.
bool CMSIO::startLink() {
    m_hStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    for (int ch = 0; ch < 2; ++ch)
        m_Overlapped[ch].hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!m_hStop || !m_Overlapped[0].hEvent || !m_Overlapped[1].hEvent) return false;
    m_pTransport = MakeLinkTransport(m_nLinkMode);
    m_hThread = zx::msg::createThread([this] { return ThreadProc(this); }, true);
    return m_hThread != nullptr;
}

// ---- channels -------------------------------------------------------------------------

void CMSIO::printError(int slot, DWORD error, const char* what) {
    if (slot < 0 || slot >= 6 || m_dwLastError[slot] == error) return;
    m_dwLastError[slot] = error;
    zx::debugOutput(zx::cformat("%s: error %u\n", what, unsigned(error)));
}

void CMSIO::ResetTransfer(int ch) {
    TransferChannel& c = m_Channel[ch];
    c.total = c.done = c.chunkLength = c.chunkDone = 0;
}

bool CMSIO::isPending(int ch) {
    if (!m_bIssued[ch] || m_hData[ch] == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    if (GetOverlappedResult(m_hData[ch], &m_Overlapped[ch], &n, FALSE)) return false;
    return ::GetLastError() == ERROR_IO_INCOMPLETE;
}

bool CMSIO::CompleteTransfer(int ch) {
    if (!m_bIssued[ch]) return false;
    DWORD n = 0;
    const bool ok = GetOverlappedResult(m_hData[ch], &m_Overlapped[ch], &n, FALSE);
    const DWORD err = ok ? 0 : ::GetLastError();
    if (err == ERROR_IO_INCOMPLETE) return false;
    TransferChannel& c = m_Channel[ch];
    // Never more than was asked for.
    n = std::min<DWORD>(n, c.chunkLength - std::min(c.chunkLength, c.chunkDone));
    c.done += n;
    c.chunkDone += n;
    m_bIssued[ch] = false;
    m_dwLastTransferError[ch] = err;
    ResetEvent(m_Overlapped[ch].hEvent);
    const HANDLE ev = m_Overlapped[ch].hEvent;
    m_Overlapped[ch] = OVERLAPPED{};
    m_Overlapped[ch].hEvent = ev;
    return true;
}

bool CMSIO::OpenChannel(int ch) {
    if (m_hData[ch] != INVALID_HANDLE_VALUE) return true;
    if (!m_pTransport) return false;
    const DWORD err = m_pTransport->Open(ch, &m_hData[ch], &m_hControl[ch]);
    if (ch == kReadChannel) {
        m_bReadsEnabled = true;
        m_bIdentified = m_nLinkMode == kLinkDevice;
    }
    if (err) {
        m_hData[ch] = m_hControl[ch] = INVALID_HANDLE_VALUE;
        printError(ch, err, ch == kReadChannel ? "Open read channel" : "Open write channel");
        return false;
    }
    ResetTransfer(ch);
    m_nChannelState[ch] = m_nReconnectState[ch];
    zx::debugOutput("Pipe connected.\n");
    m_dwLastError[ch] = 0;
    return true;
}

// Both channels go down together, whichever broke: the peer that left one
// has left the other too (a server that died, an instrument that restarted),
// and a channel kept open to it would take the next peer's packets nowhere.
bool CMSIO::DisconnectChannel(int) {
    const bool usb = m_pTransport && m_pTransport->IsUsb();
    bool anyOpen = false;
    for (int k = 0; k < 2; ++k) {
        if (m_hControl[k] != INVALID_HANDLE_VALUE) {
            CloseHandle(m_hControl[k]);
            m_hControl[k] = INVALID_HANDLE_VALUE;
            anyOpen = true;
        }
        if (m_hData[k] != INVALID_HANDLE_VALUE) {
            anyOpen = true;
            if (m_bIssued[k]) CancelIoEx(m_hData[k], &m_Overlapped[k]);
            if (m_pTransport) m_pTransport->Disconnect(k, m_hData[k]);
            if (m_nLinkMode != kLinkDevice && k == kReadChannel) m_bReadsEnabled = true;
            CloseHandle(m_hData[k]);
            m_hData[k] = INVALID_HANDLE_VALUE;
            m_bIssued[k] = false;
            if (m_Overlapped[k].hEvent) ResetEvent(m_Overlapped[k].hEvent);
        }
        // Its values go out again after the reconnection.
        if (!m_ControlBlocks.empty())
            m_ControlBlocks[0].SetFlags(CMSIOControlBlock::kFlagValueChanged |
                                        CMSIOControlBlock::kFlagUpdated |
                                        CMSIOControlBlock::kFlagMasterChanged);
        if (m_nChannelState[k] != 0) {
            m_nChannelState[k] = 0;
            m_nReconnectState[k] = 1;
        }
        m_bRetryDue[k] = false;
        ResetTransfer(k);
    }
    // The simulated instrument's next host gets the read-backs of every
    // block. The pause before reopening is taken by the thread outside the
    // lock.
    if (m_nLinkMode == kLinkDevice) sendWholeStateAgain();
    if (usb && anyOpen) m_bUsbPause = true;
    if (anyOpen) instrumentLost("the link to the instrument broke");
    return true;
}

DWORD CMSIO::linkIdleWait(DWORD wanted) const {
    DWORD wait = wanted;
    for (int ch = 0; ch < 2; ++ch) {
        if (m_bIssued[ch]) continue;  // its completion wakes the thread
        if (m_nChannelState[ch] == 0 || m_bRetryDue[ch])
            wait = std::min(wait, kRetryPauseMs);  // reopened or issued again then
        else if (m_nChannelState[ch] == 2 ||
                 (ch == kReadChannel && m_bReadsEnabled && !m_bStopUploads && !m_bStopping))
            wait = std::min<DWORD>(wait, 1);  // the next read, or chunk, starts now
    }
    return wait;
}

// Issues the rest of the current chunk (or a new chunk) of channel ch.
bool CMSIO::issue(int ch, bool read) {
    TransferChannel& c = m_Channel[ch];
    if (c.done == 0 || c.chunkDone >= c.chunkLength) {
        c.chunkLength = std::min(c.total - c.done, c.maxChunk);
        c.chunkDone = 0;
    }
    const uint32_t length = c.chunkLength - c.chunkDone;
    if (m_pTransport->IsUsb()) {
        // The announcement has 24 bits for the offset.
        if (c.done > kMaxOffset) {
            printError(ch + 4, ERROR_INVALID_PARAMETER, "Chunk offset beyond 24 bits");
            DisconnectChannel(ch);
            return false;
        }
        const DWORD err = m_pTransport->Announce(m_hControl[ch], c.done, length, read);
        if (err) {
            printError(ch + 4, err, "Announce chunk");
            if (err == ERROR_CRC) DisconnectChannel(ch);
            return false;
        }
    }
    DWORD n = 0;
    m_bIssued[ch] = true;
    m_bRetryDue[ch] = false;
    const BOOL ok =
        read ? ReadFile(m_hData[ch], c.buffer.data() + c.done, length, &n, &m_Overlapped[ch])
             : WriteFile(m_hData[ch], c.buffer.data() + c.done, length, &n, &m_Overlapped[ch]);
    if (ok) {
        CompleteTransfer(ch);
        return true;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) return true;
    m_bIssued[ch] = false;
    m_bRetryDue[ch] = true;
    printError(ch + 2, err, read ? "ReadFile" : "WriteFile");
    if (read ? readDisconnects(err) : writeDisconnects(err)) DisconnectChannel(ch);
    return false;
}

int CMSIO::ServiceRead() {
    CLightWeightCS data(m_DataLock);
    if (isPending(kReadChannel)) return 0;
    switch (m_nChannelState[kReadChannel]) {
        case 1:
            if (!StartRead()) return 1;
            [[fallthrough]];
        case 2:
            if (m_bStopping && !m_bIssued[kReadChannel] && m_Channel[kReadChannel].done == 0)
                return 1;
            {
                // A chunk that moved at once is progress too: the next one
                // follows without a wait.
                const uint32_t before = m_Channel[kReadChannel].done;
                if (ContinueRead())
                    return ProcessRead() || m_Channel[kReadChannel].done != before ? 2 : 1;
            }
            return 1;
        case 0:
            // Not before a USB disconnect's pause (the thread takes it once
            // both channels are serviced).
            if (m_bStopping || m_bUsbPause) return 1;
            return OpenChannel(kReadChannel) ? 2 : 1;
        default:
            return 2;
    }
}

int CMSIO::ServiceWrite() {
    CLightWeightCS data(m_DataLock);
    if (isPending(kWriteChannel)) return 0;
    if (m_pTransport && m_pTransport->IsUsb() && isPending(kReadChannel)) return 0;
    switch (m_nChannelState[kWriteChannel]) {
        case 1:
            // Nothing of a host run's preparation goes to the instrument
            // before its raw file is made (the instrument is read
            // meanwhile): one whose file cannot be made is taken back
            // before the instrument has seen any of it.
            if (m_bStopping || m_bRunFilePending || !BuildPacket()) return 1;
            [[fallthrough]];
        case 2: {
            const uint32_t before = m_Channel[kWriteChannel].done;
            if (ContinueWrite())
                return CompleteWrite() || m_Channel[kWriteChannel].done != before ? 2 : 1;
            return 1;
        }
        case 0:
            // Not before a USB disconnect's pause: a broken read channel
            // took the write channel down with it in this same turn.
            if (m_bStopping || m_bUsbPause) return 1;
            return OpenChannel(kWriteChannel) ? 2 : 1;
        default:
            return 2;
    }
}

bool CMSIO::StartRead() {
    if (!m_bReadsEnabled || m_bStopUploads || m_bStopping) return false;
    TransferChannel& c = m_Channel[kReadChannel];
    const uint32_t now = GetTickCount();
    if (!GetSingleStepMode()) {
        if (tickDistance(now, c.lastStart) < c.minInterval) return false;
    } else {
        if (!m_bSingleStepUpload) return false;
        m_bSingleStepUpload = false;
    }
    c.lastStart = now;
    ResetTransfer(kReadChannel);
    c.total = kHeaderSize;
    m_nChannelState[kReadChannel] = 2;
    return true;
}

bool CMSIO::ContinueRead() {
    TransferChannel& c = m_Channel[kReadChannel];
    CompleteTransfer(kReadChannel);
    if (m_dwLastTransferError[kReadChannel]) {
        const DWORD err = std::exchange(m_dwLastTransferError[kReadChannel], 0);
        printError(2, err, "ReadFile");
        if (readDisconnects(err)) {
            DisconnectChannel(kReadChannel);
            return false;
        }
    }
    if (c.done >= c.total) return true;
    if (m_bStopping) return false;
    if (c.buffer.size() < c.total) {
        try {
            c.buffer.resize(c.total);
        } catch (const std::bad_alloc&) {
            return false;
        }
        c.capacity = static_cast<uint32_t>(c.buffer.size());
    }
    return issue(kReadChannel, true);
}

uint32_t CMSIO::largestPayload() const {
    // The largest scan: the scan-event mass range at the highest profile
    // resolution, or the finest sampling over the longest scan time.
    const double range = GetSharedSEMassRange();
    const double res = CMSIOControlBlock::GetMax(CBProfileRes);
    const double byRange = range * std::max(res, 1.0) + 1;
    const double byTime = 100000.0 * CMSIOControlBlock::GetMax(CBScanTime) + 1;
    const double points = std::min(std::max(byRange, byTime), double(kLengthMask));
    return LargestValidPayload(static_cast<uint32_t>(range) + 1, static_cast<uint32_t>(points));
}

bool CMSIO::ProcessRead() {
    TransferChannel& c = m_Channel[kReadChannel];
    if (c.done != c.total) return false;
    if (c.total == kHeaderSize) {
        const uint32_t length = GetWord(c.buffer.data() + 8) & kLengthMask;
        if (length > largestPayload()) {
            // The stream's framing cannot be trusted any more: the packet
            // is dropped and the channel reconnects.
            ++m_nPacketsDropped;
            CMSStrings::WriteLog(
                0, "CMSIO: packet of %u bytes dropped (at most %u expected); reconnecting.",
                unsigned(length), unsigned(largestPayload()));
            DisconnectChannel(kReadChannel);
            return true;
        }
        c.total += length;
        if (length > 0) return true;
    }
    const uint32_t length = c.total - kHeaderSize;
    m_dwLastPacket = GetTickCount();
    m_bLinkBackAfterFailure = true;  // the status line no longer says the link is lost
    ApplyPacket(c.buffer.data(), length ? c.buffer.data() + kHeaderSize : nullptr);
    accountSpeed(kReadChannel, length);
    ResetTransfer(kReadChannel);
    m_nChannelState[kReadChannel] = 1;
    return true;
}

bool CMSIO::ContinueWrite() {
    TransferChannel& c = m_Channel[kWriteChannel];
    CompleteTransfer(kWriteChannel);
    if (m_dwLastTransferError[kWriteChannel]) {
        const DWORD err = std::exchange(m_dwLastTransferError[kWriteChannel], 0);
        printError(3, err, "WriteFile");
        if (writeDisconnects(err)) {
            DisconnectChannel(kWriteChannel);
            return false;
        }
    }
    if (c.done >= c.total) return true;
    if (c.buffer.size() < c.total) return false;
    return issue(kWriteChannel, false);
}

bool CMSIO::CompleteWrite() {
    TransferChannel& c = m_Channel[kWriteChannel];
    if (c.done != c.total || c.total < kHeaderSize) return false;
    const uint32_t flags = GetWord(c.buffer.data() + 4);
    accountSpeed(kWriteChannel, c.total - kHeaderSize);
    ++m_nPacketsSent;
    ResetTransfer(kWriteChannel);
    m_nChannelState[kWriteChannel] = 1;
    if ((flags & kBootImage) && !m_bReadsEnabled) {
        c.buffer.clear();
        c.buffer.shrink_to_fit();
        c.capacity = 0;
        m_bReadsEnabled = true;
        zx::debugOutput("Boot image sent.\n");  // the beeps of a workstation
        DisconnectChannel(kReadChannel);
        DisconnectChannel(kWriteChannel);
    }
    return true;
}

void CMSIO::accountSpeed(int ch, uint32_t payloadLength) {
    TransferChannel& c = m_Channel[ch];
    const uint32_t now = GetTickCount();
    c.lastEnd = now;
    c.accumulatedBytes += payloadLength + kHeaderSize;
    c.accumulatedTicks += now - c.previousEnd;
    const uint32_t window = static_cast<uint32_t>(1100.0 * CMSIOControlBlock::GetMax(CBScanTime));
    if (c.accumulatedTicks > window) {
        // In 64 bits: bytes x 1000 passes 2^32 above 4.29 MB a window.
        c.speed = static_cast<uint32_t>(uint64_t(c.accumulatedBytes) * 1000 / c.accumulatedTicks);
        c.accumulatedBytes = c.accumulatedTicks = 0;
    }
    c.previousEnd = c.lastEnd;
}
