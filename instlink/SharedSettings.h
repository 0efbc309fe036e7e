// The settings block shared by the instrument server and the tune program,
// its mutex, the library's per-process setup and per-process modes, and the
// dated log file.
//
// The block is the named mapping "Global\Zorvex_Shared_Memory" (576 bytes)
// guarded by the named mutex "Global\Zorvex_Shared_Memory_Mutex". Every
// write holds the mutex and advances the block's change count; readers work
// on a private copy and fall back to a field's start value when the block
// cannot be read. A process keeps the copy it read last while the change
// count stays (so that the settings read for every scan cost no lock), and
// reads afresh, under the mutex, once another process (or this one) wrote.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "instlink/MSIOTypes.h"
#include "platform/base/wintypes.h"

struct SharedSettingsBlock {
    uint32_t valueSource[CBMembers];  // low byte: eMSIOValueSource; bits 8-9: attributes
    uint32_t linkType;                // eMSIO_LinkType
    uint8_t singleStep;               // 0 off, 1 on
    uint8_t reserved1[7];
    double widthHalfHeight;  // of the latest scan
    uint32_t sourceMode;     // of the control block last set
    uint32_t cbMassRange;    // highest control-block mass plus one
    uint32_t seMassRange;    // highest scan-event mass plus one
    uint8_t boardTestMode;   // DigiBoardTestModeEnabled
    uint8_t reserved2[3];
    int32_t instrumentTypeId;  // eMSIO_InstrumentTypeID
    uint32_t gcPumpRefTime;    // SEQGCPumpRefTime, seconds
    uint32_t gcPumpRef;        // SEQGCPumpRef
    uint32_t gcInletConfig;    // GCInletConfig
    uint32_t gcProbeRamp;      // SEQGCProbeRamp
    uint32_t changeCount;      // advanced by every write (was reserved)
};
static_assert(sizeof(SharedSettingsBlock) == 576);
static_assert(offsetof(SharedSettingsBlock, linkType) == 516);
static_assert(offsetof(SharedSettingsBlock, singleStep) == 520);
static_assert(offsetof(SharedSettingsBlock, widthHalfHeight) == 528);
static_assert(offsetof(SharedSettingsBlock, sourceMode) == 536);
static_assert(offsetof(SharedSettingsBlock, cbMassRange) == 540);
static_assert(offsetof(SharedSettingsBlock, seMassRange) == 544);
static_assert(offsetof(SharedSettingsBlock, boardTestMode) == 548);
static_assert(offsetof(SharedSettingsBlock, instrumentTypeId) == 552);
static_assert(offsetof(SharedSettingsBlock, gcPumpRefTime) == 556);
static_assert(offsetof(SharedSettingsBlock, gcPumpRef) == 560);
static_assert(offsetof(SharedSettingsBlock, gcInletConfig) == 564);
static_assert(offsetof(SharedSettingsBlock, gcProbeRamp) == 568);
static_assert(offsetof(SharedSettingsBlock, changeCount) == 572);

inline constexpr const char* kSharedMemoryName = "Global\\Zorvex_Shared_Memory";
inline constexpr const char* kSharedMemoryMutexName = "Global\\Zorvex_Shared_Memory_Mutex";
inline constexpr uint32_t kSharedMemoryMutexTimeoutMs = 5000;

// ---- Set-up of the library in a process ---------------------------------

// The library's load-time set-up, called once by each program before it
// uses the library: decides from the process role whether the block is
// created (server), opened (tune program) or not used (other), sets the
// start values and the value sources. False when the load must fail; the
// reason is then in InstlinkLoadError().
bool InstlinkInit();
// Unmaps the block and closes the mutex.
void InstlinkTerm();
const std::string& InstlinkLoadError();
// Receives the texts that the library shows as message boxes (the default
// writes them to the debugger output and standard error).
void SetInstlinkMessageBoxHandler(std::function<void(const std::string&)> handler);

// ---- Block access ---------------------------------------------------------

bool GetSharedMemoryMutex();
void ReleaseSharedMemoryMutex();
bool ReadSharedBlock(SharedSettingsBlock& image);
bool WriteSharedBlock(const SharedSettingsBlock& image);
// Holds the mutex from the copy-out to the copy-in: change() edits the image
// and answers whether it changed anything; only then is it written back.
// False when the block could not be read or written, or nothing changed.
bool UpdateSharedBlock(const std::function<bool(SharedSettingsBlock&)>& change);
// Stores one 32-bit field under the mutex; true when its value changed.
bool SetSharedBlockWord(uint32_t SharedSettingsBlock::*field, uint32_t value);
// The start values of offsets 516 to 571 (the value-source words untouched);
// massRange is the instrument mass range.
void SetSharedBlockStartValues(SharedSettingsBlock& image, uint32_t massRange);
// Whether this process has a block (roles server and tune program).
bool HasSharedBlock();

// ---- Exported settings ----------------------------------------------------

int SetMSIOType(int type);
int GetMSIOType();
void SetSingleStepMode(BOOL on);
bool GetSingleStepMode();
bool SetSuperUserMode(bool on);
bool GetSuperUserMode();
int SetMasterUserTuneViewMode(int mode);
int SetCurrentUserTuneViewMode(int mode);
int GetMasterUserTuneViewMode();
int GetCurrentUserTuneViewMode();

// Peak width at half height of the latest scan (written by the scan events;
// the block is written only when the width differs from what it holds).
bool SetSharedWidthHalfHeight(double width);
double GetSharedWidthHalfHeight();
// Mass ranges (highest mass plus one) of control blocks and scan events.
uint32_t GetSharedCBMassRange();
uint32_t GetSharedSEMassRange();

// ---- Process role ---------------------------------------------------------

// Role of this process among the system's programs, by the file name of its
// executable compared without case: 0 the instrument server
// ("Acqhost.exe"), 1 the tune program ("Velorin.exe"), 2 any other.
enum HostProcessRole : int { kRoleServer = 0, kRoleTuneProgram = 1, kRoleOther = 2 };
int HostProcessRoleOf(std::string_view exeName);
// The role of this process: the override when one is set, else by name.
int GetHostProcessRole();
// Sets the role this process reports (tests run as any role); -1 clears it.
void SetHostProcessRoleOverride(int role);

// ---- Dated log file -------------------------------------------------------

// Creates prefix + "yymmddHHMMSS.log" (the name mapped as every path of the
// system is) and writes its heading.
bool OpenMSLogFile(const std::string& prefix);
void WriteMSLogFile(const std::string& text);
void CloseMSLogFile();

// ---- Small helpers --------------------------------------------------------

void OutputDebugWin32Error(DWORD error);
double Round(double x, double digits);
