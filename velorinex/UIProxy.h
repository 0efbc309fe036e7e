// The tune program launcher: a local server whose one object, UIProxy,
// starts the tune program (velorin, in the launcher's own folder) unless it
// runs already. The launcher ends by itself 5 s after its last object is
// released.
#pragma once
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/msg/handle.h"

namespace velorinex {

inline constexpr GUID LIBID_VELORINEXLib = zx::com::guid("{F9DD3DAA-ADB5-4FC2-B3FB-11F17DDA2CD5}");
inline constexpr CLSID CLSID_UIProxy = zx::com::guid("{DC793CB9-F401-4BFE-833D-3A92427A46F6}");
inline constexpr GUID APPID_VelorinEx = zx::com::guid("{83A7504E-BF48-4E24-B032-84C17424005B}");
inline constexpr const char* kProgId = "VelorinEx.UIProxy";

struct IUIProxy : IDispatch {
    static constexpr IID iid = zx::com::guid("{ED8DA8FD-37FF-4AC6-BDC1-59D7B3E193C7}");
    static constexpr DISPID DISPID_LaunchUI = 1;
    // Starts the tune program; vbSuccess tells whether it runs. Always S_OK.
    virtual HRESULT LaunchUI(VARIANT_BOOL* vbSuccess) = 0;
    static std::span<const zx::com::DispMember> dispatchMembers();
};

// Whether a process named "Velorin.exe" runs (names compare without case
// and ".exe") in this machine root, as this user; false when the processes
// cannot be listed.
bool IsVelorinRunning();

// Starts program file (no arguments) detached from this process, so it
// outlives the launcher; the system error code on failure, else 0.
int startDetached(const std::string& file);

// The program's module: counts the live objects and ends the main thread's
// message loop once nothing was in use for the idle time.
class CExeModule {
public:
    static constexpr DWORD kIdleMs = 5000;

    LONG Lock() { return ++m_nLockCnt; }
    // The last unlock starts the idle wait.
    LONG Unlock();
    LONG LockCount() const { return m_nLockCnt.load(); }

    // Creates the shutdown event and starts the monitor thread; false (no
    // automatic end) when either fails. The main thread is the caller.
    bool StartMonitor();
    // Ends the monitor thread (when the loop ended some other way).
    void StopMonitor();
    ~CExeModule();

private:
    void MonitorShutdown();

    std::atomic<LONG> m_nLockCnt{0};
    std::atomic<bool> m_bActivity{false};
    std::atomic<bool> m_bStopping{false};
    HANDLE m_hEventShutdown = nullptr;
    DWORD m_dwThreadID = 0;
    std::thread m_monitor;
};

CExeModule& module();

// What the command line asks for: a switch after '-' or '/' whose whole
// remaining text is "RegServer" or "UnregServer" (any case).
enum class Switch { None, RegServer, UnregServer };
Switch parseCommandLine(std::string_view commandLine);

// The program: registration switches, else serving until idle. The exit code.
int velorinexMain(int argc, char** argv);

}  // namespace velorinex
