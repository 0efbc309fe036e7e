/*
 * Keeps a block of instrument settings in named shared memory, used by the server process and the
 * tune program, and holds some process-wide state beside it: tune views, super user flag, host
 * role and a log file. InstlinkInit must succeed in one of those two roles before the block can be
 * reached; without it the getters return fallback values. A named mutex guards copies to and from
 * the block, and a change count lets a process reuse its last copy without taking that mutex.
 * Setters go through UpdateSharedBlock, which reads, changes and writes the image as one step.
 */
#include "instlink/SharedSettings.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "corekit/MSStrings.h"
#include "instlink/MSIOControlBlock.h"
#include "platform/base/cnum.h"
#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/kobj/kobj.h"
#include "platform/kobj/process.h"

namespace {

// Null outside the two roles that use the block; GetSharedMemoryMutex then fails at once, which
// sends the getters to their fallbacks.
std::unique_ptr<zx::NamedMutex> g_mutex;
std::unique_ptr<zx::NamedMapping> g_mapping;
std::string g_loadError;
std::mutex g_handlerLock;
std::function<void(const std::string&)> g_messageBox;

// The tune views and the super user flag live in this process only and are not part of the shared
// block.
std::atomic<int> g_masterTuneView{MSIO_TUNEVIEW_STANDARD};
std::atomic<int> g_currentTuneView{MSIO_TUNEVIEW_STANDARD};
std::atomic<bool> g_superUser{false};

std::mutex g_logLock;
FILE* g_logFile = nullptr;

void showMessageBox(const std::string& text) {
    std::function<void(const std::string&)> handler;
    {
        // The handler is copied under the lock and called after its release, so a handler may
        // itself call SetInstlinkMessageBoxHandler without a deadlock, and an open message box
        // blocks nobody else.
        std::lock_guard lock(g_handlerLock);
        handler = g_messageBox;
    }
    if (handler) {
        handler(text);
        return;
    }
    zx::debugOutput(text);
    std::fputs(text.c_str(), stderr);
}

SharedSettingsBlock* blockView() {
    return g_mapping ? static_cast<SharedSettingsBlock*>(g_mapping->data()) : nullptr;
}

// The block's change count, read without the mutex.
uint32_t changeCountOf(SharedSettingsBlock* b) {
    // The acquire pairs with the release store in WriteSharedBlock: whoever sees the new count
    // also sees the fields written before it.
    return std::atomic_ref<uint32_t>(b->changeCount).load(std::memory_order_acquire);
}

// The copy of the block this process read last, valid while the block's
// change count is the one it was read with and the block is the same one
// (the generation moves whenever the block is mapped or unmapped).
std::mutex g_keptLock;
SharedSettingsBlock g_kept{};
bool g_keptValid = false;
uint64_t g_generation = 0;
uint64_t g_keptGeneration = 0;

// Moving the generation on also stops a ReadSharedBlock that is under way from keeping a copy of
// the earlier mapping.
void forgetKeptBlock() {
    std::lock_guard lock(g_keptLock);
    g_keptValid = false;
    ++g_generation;
}

std::string localTimeText(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[128];
    // The C locale keeps day and month names the same whatever the user's locale. A result that
    // does not fit the 128 bytes has length 0 and gives an empty string.
    size_t n = ::strftime_l(buf, sizeof buf, format, &tm, zx::cLocale());
    return std::string(buf, n);
}

// Writes text with "\n" turned into CR LF, as the log's readers expect.
void writeCrLf(FILE* f, const std::string& text) {
    const std::string out = zx::toCrLf(text);
    std::fwrite(out.data(), 1, out.size(), f);
}

}  // namespace

// ---- set-up ------------------------------------------------------------------

void SetSharedBlockStartValues(SharedSettingsBlock& b, uint32_t massRange) {
    // The change count is left out on purpose of this list: WriteSharedBlock advances it from the
    // block's own value.
    b.linkType = MSIO_LINK_USB;
    b.singleStep = 0;
    b.widthHalfHeight = 0.0;
    b.sourceMode = 0;
    b.cbMassRange = massRange;
    b.seMassRange = massRange;
    b.boardTestMode = 0;
    b.instrumentTypeId = 0;
    b.gcPumpRefTime = 10;
    b.gcPumpRef = 0;
    b.gcInletConfig = 0;
    b.gcProbeRamp = 0;
}

bool InstlinkInit() {
    // Ends an earlier set-up first, so calling this again starts from a clean state with new
    // handles.
    InstlinkTerm();
    g_loadError.clear();
    const int role = GetHostProcessRole();
    // Other processes succeed without a block and work with the fallbacks, such as the mass range
    // from CMSStrings.
    if (role != kRoleServer && role != kRoleTuneProgram) return true;

    g_mutex = zx::NamedMutex::open(kSharedMemoryMutexName, zx::OpenMode::OpenOrCreate);
    if (!g_mutex) {
        g_loadError = "INSTLINK.DLL Cannot create the shared memory mutex.\n";
        zx::debugOutput(g_loadError);
        return false;
    }
    forgetKeptBlock();
    // Only the server may create the block. The tune program opens an existing one, so it fails
    // here when no server has made it.
    g_mapping = zx::NamedMapping::open(
        kSharedMemoryName, sizeof(SharedSettingsBlock),
        role == kRoleServer ? zx::OpenMode::OpenOrCreate : zx::OpenMode::OpenExisting);
    if (!g_mapping) {
        // The server reports its failure as debug output only, while the tune program shows a
        // message, since its user can act on it by starting the service.
        if (role == kRoleServer) {
            g_loadError = "INSTLINK.DLL Failure in mapping shared memory.\n";
            zx::debugOutput(g_loadError);
        } else {
            g_loadError =
                "INSTLINK.DLL Cannot map the shared memory due to Acqhost.exe is not running.\n"
                " Make sure Zorvex is configured and Valdor Plinthos Acquisition Service is "
                "started.\n";
            showMessageBox(g_loadError);
        }
        // Set-up is all or nothing: with the mutex gone too, later calls fail directly instead of
        // locking for a block that is not there.
        g_mutex.reset();
        return false;
    }
    if (role == kRoleServer) {
        // Fetched before the update so that the shared mutex is not held during the lookup.
        const uint32_t massRange = CMSStrings::GetInstrumentMassRange();
        // The server writes the start values even into a block that already existed. The tune
        // program does not, so joining later leaves the settings in force alone.
        UpdateSharedBlock([&](SharedSettingsBlock& b) {
            SetSharedBlockStartValues(b, massRange);
            return true;
        });
    }
    CMSIOControlBlock::InitialiseSourceToDefaults();
    return true;
}

void InstlinkTerm() {
    // The kept copy is invalidated before the mapping goes, so no later read is answered from a
    // block that is no longer mapped.
    forgetKeptBlock();
    g_mapping.reset();
    g_mutex.reset();
}

const std::string& InstlinkLoadError() { return g_loadError; }

void SetInstlinkMessageBoxHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(g_handlerLock);
    g_messageBox = std::move(handler);
}

bool HasSharedBlock() { return g_mapping != nullptr; }

// ---- block access --------------------------------------------------------------

bool GetSharedMemoryMutex() {
    // A true result obliges the caller to call ReleaseSharedMemoryMutex, once for each successful
    // call.
    if (!g_mutex) return false;
    switch (g_mutex->wait(kSharedMemoryMutexTimeoutMs)) {
        case zx::WaitResult::Signaled:
            return true;
        case zx::WaitResult::Abandoned:
            // A holder ended without releasing it; the block may hold a half
            // written image, but every writer copies a whole image in, so going
            // on is safe. We own the mutex now.
            zx::debugOutput("INSTLINK.DLL GetSharedMemoryMutex took over an abandoned mutex.\n");
            return true;
        // A timeout and any other wait result both count as not owning the mutex, so the caller
        // must not touch the block.
        default:
            zx::debugOutput("INSTLINK.DLL GetSharedMemoryMutex Timed out.\n");
            return false;
    }
}

void ReleaseSharedMemoryMutex() {
    if (g_mutex) g_mutex->release();
}

bool ReadSharedBlock(SharedSettingsBlock& image) {
    uint64_t generation = 0;
    // The quick path takes no shared mutex. While a writer is still copying, the count is the old
    // one and the kept copy is returned, which is a complete earlier image.
    if (SharedSettingsBlock* b = blockView()) {
        // The copy kept from the last read while no write came since.
        const uint32_t now = changeCountOf(b);
        std::lock_guard lock(g_keptLock);
        if (g_keptValid && g_keptGeneration == g_generation && g_kept.changeCount == now) {
            image = g_kept;
            return true;
        }
        // Noted before waiting for the mutex, so that a block mapped anew during the wait is
        // noticed below. With no block it stays 0.
        generation = g_generation;
    }
    if (!GetSharedMemoryMutex()) return false;
    bool ok = false;
    if (SharedSettingsBlock* b = blockView()) {
        // The change count is copied along with the fields, and the quick path later compares it
        // with the block's.
        std::memcpy(&image, b, sizeof image);
        ok = true;
    }
    ReleaseSharedMemoryMutex();
    if (ok) {
        std::lock_guard lock(g_keptLock);
        // The copy is kept only if the block is still the one seen at the start; the caller gets
        // its image either way.
        if (generation == g_generation) {
            g_kept = image;
            g_keptGeneration = generation;
            g_keptValid = true;
        }
    }
    return ok;
}

bool WriteSharedBlock(const SharedSettingsBlock& image) {
    if (!GetSharedMemoryMutex()) return false;
    bool ok = false;
    if (SharedSettingsBlock* b = blockView()) {
        // The image in, with the change count advanced past the block's (not
        // taken from the image, which may be an old copy).
        const uint32_t count = b->changeCount;
        // Copies only what lies before changeCount, so a field meant to be shared has to be
        // declared ahead of it.
        std::memcpy(b, &image, offsetof(SharedSettingsBlock, changeCount));
        // The count is stored last, after the fields. It is only compared for equality, so the
        // step from 4294967295 to 0 still counts as a change.
        std::atomic_ref<uint32_t>(b->changeCount).store(count + 1, std::memory_order_release);
        ok = true;
    }
    ReleaseSharedMemoryMutex();
    return ok;
}

bool UpdateSharedBlock(const std::function<bool(SharedSettingsBlock&)>& change) {
    // ReadSharedBlock may, and WriteSharedBlock does, take the mutex again while it is held here,
    // so it has to be one that its owner can take repeatedly. This outer hold keeps another
    // process from writing between the read and the write, which would lose its change.
    if (!GetSharedMemoryMutex()) return false;
    bool written = false;
    SharedSettingsBlock image;
    // When change returns false nothing is written and the count stays. It runs with the mutex
    // held, so it should be short.
    if (ReadSharedBlock(image) && change(image)) written = WriteSharedBlock(image);
    ReleaseSharedMemoryMutex();
    return written;
}

bool SetSharedBlockWord(uint32_t SharedSettingsBlock::*field, uint32_t value) {
    bool changed = false;
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        // An equal value skips the write, which leaves the change count alone and the copies kept
        // by other processes valid. The result tells whether the word differed.
        changed = b.*field != value;
        b.*field = value;
        return changed;
    });
    return changed;
}

// ---- exported settings -----------------------------------------------------------

int SetMSIOType(int type) {
    // Types 1 and 2 select client and device, and any other value falls back to USB. The result is
    // the stored link constant, not the argument, and is returned even when there is no block to
    // store it in.
    uint32_t stored = MSIO_LINK_USB;
    if (type == 1) {
        stored = MSIO_LINK_CLIENT;
        zx::debugOutput("INSTLINK.DLL configured for Client!\n");
    } else if (type == 2) {
        stored = MSIO_LINK_DEVICE;
        zx::debugOutput("INSTLINK.DLL configured for Device!\n");
    } else {
        zx::debugOutput("INSTLINK.DLL configured for USB!\n");
    }
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.linkType = stored;
        return true;
    });
    return static_cast<int>(stored);
}

int GetMSIOType() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? static_cast<int>(b.linkType) : 0;
}

void SetSingleStepMode(BOOL on) {
    UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.singleStep = static_cast<uint8_t>(on & 0xFF);
        return true;
    });
}

bool GetSingleStepMode() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) && b.singleStep != 0;
}

bool SetSuperUserMode(bool on) {
    g_superUser = on;
    return on;
}
bool GetSuperUserMode() { return g_superUser; }

int SetMasterUserTuneViewMode(int mode) {
    g_masterTuneView = mode;
    // A new master view also resets the current one, while SetCurrentUserTuneViewMode leaves the
    // master as it is. A mode outside the three cases is stored too, only without a message.
    g_currentTuneView = mode;
    switch (mode) {
        case MSIO_TUNEVIEW_ENGINEER:
            zx::debugOutput("INSTLINK.DLL configuring for Engineer Master Tune View!\n");
            break;
        case MSIO_TUNEVIEW_ADVANCED:
            zx::debugOutput("INSTLINK.DLL configuring for Advanced Master Tune View!\n");
            break;
        case MSIO_TUNEVIEW_STANDARD:
            zx::debugOutput("INSTLINK.DLL configuring for Standard Master Tune View!\n");
            break;
        default:
            break;
    }
    return mode;
}

int SetCurrentUserTuneViewMode(int mode) {
    g_currentTuneView = mode;
    return mode;
}
int GetMasterUserTuneViewMode() { return g_masterTuneView; }
int GetCurrentUserTuneViewMode() { return g_currentTuneView; }

bool SetSharedWidthHalfHeight(double width) {
    // Written for every scan, mostly with the width it already holds.
    SharedSettingsBlock now;
    // Comparing bytes instead of values lets a NaN match itself, so it is not written again for
    // each scan. An unchanged width usually costs no mutex either, as the read is answered from
    // the kept copy.
    if (ReadSharedBlock(now) && std::memcmp(&now.widthHalfHeight, &width, sizeof width) == 0) return true;
    return UpdateSharedBlock([&](SharedSettingsBlock& b) {
        b.widthHalfHeight = width;
        return true;
    });
}

double GetSharedWidthHalfHeight() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? b.widthHalfHeight : 0.0;
}

uint32_t GetSharedCBMassRange() {
    SharedSettingsBlock b;
    // Without a block the instrument's own range is used, the same value the server starts the
    // block with.
    return ReadSharedBlock(b) ? b.cbMassRange : CMSStrings::GetInstrumentMassRange();
}

uint32_t GetSharedSEMassRange() {
    SharedSettingsBlock b;
    return ReadSharedBlock(b) ? b.seMassRange : CMSStrings::GetInstrumentMassRange();
}

// ---- process role ------------------------------------------------------------

namespace {
// -1 means no override. It has to be set before InstlinkInit to matter there, since the role
// decides how the block is opened.
std::atomic<int> g_roleOverride{-1};
}  // namespace

int HostProcessRoleOf(std::string_view exeName) {
    if (zx::sameExecutableName(exeName, "Acqhost.exe")) return kRoleServer;
    if (zx::sameExecutableName(exeName, "Velorin.exe")) return kRoleTuneProgram;
    return kRoleOther;
}

int GetHostProcessRole() {
    const int o = g_roleOverride.load();
    return o >= 0 ? o : HostProcessRoleOf(zx::currentExecutableName());
}

void SetHostProcessRoleOverride(int role) { g_roleOverride.store(role < 0 ? -1 : role); }

// ---- dated log file ------------------------------------------------------------

bool OpenMSLogFile(const std::string& prefix) {
    std::lock_guard lock(g_logLock);
    // One log is open at a time: a second call closes the first file before it opens its own.
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
    // The stamp is twelve digits, two each for year, month, day, hour, minute and second, so names
    // with the same prefix sort by time within a century.
    const std::string name = zx::mapPath(prefix + localTimeText("%y%m%d%H%M%S") + ".log");
    g_logFile = std::fopen(name.c_str(), "wb");
    // The file pointer stays null on failure, which turns later writes and the close into calls
    // that do nothing.
    if (!g_logFile) return false;
    writeCrLf(g_logFile, "File created at : " + localTimeText("%A, %B %d, %Y   %H:%M.%S") + "\n\n");
    std::fflush(g_logFile);
    return true;
}

void WriteMSLogFile(const std::string& text) {
    std::lock_guard lock(g_logLock);
    if (!g_logFile) return;
    writeCrLf(g_logFile, text);
    // Flushed after each write, so that the text has left the process even if it ends abruptly. No
    // line end is added; the caller supplies it.
    std::fflush(g_logFile);
}

void CloseMSLogFile() {
    std::lock_guard lock(g_logLock);
    if (!g_logFile) return;
    writeCrLf(g_logFile, "\nFile closed at : " + localTimeText("%A, %B %d, %Y   %H:%M.%S"));
    std::fclose(g_logFile);
    g_logFile = nullptr;
}

// ---- helpers -----------------------------------------------------------------------

void OutputDebugWin32Error(DWORD error) {
    const char* text = nullptr;
    switch (static_cast<LONG>(error)) {
        case ERROR_SUCCESS:
            text = "The operation completed successfully.";
            break;
        case ERROR_FILE_NOT_FOUND:
            text = "The system cannot find the file specified.";
            break;
        case ERROR_PATH_NOT_FOUND:
            text = "The system cannot find the path specified.";
            break;
        case ERROR_ACCESS_DENIED:
            text = "Access is denied.";
            break;
        case ERROR_INVALID_HANDLE:
            text = "The handle is invalid.";
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
            text = "Not enough memory resources are available.";
            break;
        case ERROR_WRITE_FAULT:
            text = "The system cannot write to the specified device.";
            break;
        case ERROR_INVALID_PARAMETER:
            text = "The parameter is incorrect.";
            break;
        case ERROR_MORE_DATA:
            text = "More data is available.";
            break;
        case ERROR_NO_MORE_ITEMS:
            text = "No more data is available.";
            break;
        case ERROR_TIMEOUT:
            text = "This operation returned because the timeout period expired.";
            break;
        default:
            break;
    }
    // A code without a text here is printed as its number: 1234 gives "Error 1234.".
    zx::debugOutput(text ? std::string(text) + "\r\n" : zx::cformat("Error %u.\r\n", error));
}

double Round(double x, double digits) {
    // Scales by a power of ten, rounds and scales back: 3.14159 with 2 digits becomes 314.159,
    // then 314, then 3.14. Halves go up, so with 0 digits 2.5 gives 3 and -2.5 gives -2. Negative
    // digits round before the point: 1234 with -2 gives 1200.
    const double p = std::pow(10.0, digits);
    return std::floor(x * p + 0.5) / p;
}
