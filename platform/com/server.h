// Activation and in-process servers.
//
// Classes are registered in HKEY_CLASSES_ROOT of the registry store:
//   <ProgID>\CLSID = "{clsid}"  (and <ProgID>\CurVer = versioned ProgID)
//   CLSID\{clsid}\InprocServer32 = path of the module, ThreadingModel
// CoCreateInstance finds the module of a class there, loads it by file name
// (dlopen) and asks its DllGetClassObject export for the class object.
// Out-of-process servers are reached through a separate activator that
// another layer installs (setLocalServerActivator); until one is installed a
// CLSCTX_LOCAL_SERVER request answers REGDB_E_CLASSNOTREG.
//
// A server module builds a ServerModule over its class table and forwards
// its four exports to it.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

#ifndef SELFREG_E_TYPELIB
#define SELFREG_E_TYPELIB ZX_HR(0x80040200)
#endif
#ifndef SELFREG_E_CLASS
#define SELFREG_E_CLASS ZX_HR(0x80040201)
#endif

// The thread's use of the layer. Calls do not need it (there are no
// apartments to enter); the count is kept so that the first call answers
// S_OK and later ones S_FALSE, as callers expect.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
// Unloads the loaded server modules that answer S_OK to DllCanUnloadNow.
void CoFreeUnusedLibraries();

// Class objects that this process serves itself (its own local server
// classes); they take precedence over the registry.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// ProgID to CLSID, following CurVer to the current version;
// CO_E_CLASSSTRING for an unknown ProgID.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// The ProgID of a class, in task memory; REGDB_E_CLASSNOTREG when unknown.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

namespace zx::com {

HRESULT clsidFromProgId(std::string_view progId, CLSID* clsid);
// Creates an object by ProgID or by the braced CLSID text.
HRESULT createInstance(std::string_view progIdOrClsid, IUnknown* outer, DWORD context, REFIID riid,
                       void** ppv);

// The seam for out-of-process servers: asked for CLSCTX_LOCAL_SERVER
// requests (class object of clsid, interface riid). Empty to remove.
using LocalServerActivator = std::function<HRESULT(REFCLSID clsid, REFIID riid, void** ppv)>;
void setLocalServerActivator(LocalServerActivator activator);

// The shared-library file of a module named the Windows way ("Hostbridge.dll",
// "Rawscribe.DLL", or a path ending in such a name): lib<name>.so or <name>.so,
// found without case in the program's folder or in the folder of this
// layer's own library. Empty when there is none.
std::string moduleFilePath(std::string_view dllName);
// The folder of this layer's library.
std::string comLibraryDir();
// Registers an in-process server module found as moduleFilePath finds it:
// loads it (it stays loaded) and calls its DllRegisterServer.
// CO_E_DLLNOTFOUND when there is no such module or it cannot be loaded,
// E_NOTIMPL when it has no DllRegisterServer; else what that answers.
HRESULT registerModule(std::string_view dllName);

// ----------------------------------------------------------- server side

enum class ThreadingModel { Apartment, Both, Free };

using CreatorFn = HRESULT (*)(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv);

// One class of a server module and its registry entries.
struct ClassEntry {
    const CLSID* clsid;
    const char* progId;             // versioned ProgID ("Lib.Class.1")
    const char* viProgIdKey;        // key written for the version-independent ProgID
    const char* viProgIdValue;      // "VersionIndependentProgID" under the class key
    const char* description;        // "Class Class"
    ThreadingModel threading;
    bool aggregatable;
    CreatorFn create;
};

struct TypeLibEntry {
    GUID libid;
    WORD major;
    WORD minor;
    const char* helpString;
};

// A class of the module that a host places as a control: beside its class
// entry it carries the control keys (Control, Insertable when insertable,
// MiscStatus with the OLE miscellaneous status of the content aspect,
// ToolboxBitmap32 as "<module path>, <toolboxBitmap>", Version 1.0).
struct ControlEntry {
    const CLSID* clsid;
    int toolboxBitmap;
    bool insertable;
};
// Recompose on resize, cannot link inside, inside-out, activate when
// visible, set client site first.
constexpr DWORD kControlMiscStatus = 0x20191;

// The creator of a control's property page that exchanges no data (it only
// shows a line of text): the object is only its identity.
HRESULT createPlainPropPage(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv);

class ServerModule {
public:
    // anchor: any address inside the server module (to find its file).
    ServerModule(std::span<const ClassEntry> classes, const TypeLibEntry* typeLib, const void* anchor);

    // DllGetClassObject: CLASS_E_CLASSNOTAVAILABLE for a class not in the table.
    HRESULT getClassObject(REFCLSID clsid, REFIID riid, void** ppv);
    // DllCanUnloadNow: S_OK when no object or class object lives and no
    // lock is held.
    HRESULT canUnloadNow() const;
    HRESULT registerServer();
    HRESULT unregisterServer();
    // Writes the control keys of controls (classes of this module, already
    // registered); SELFREG_E_CLASS when one cannot be written.
    HRESULT registerControls(std::span<const ControlEntry> controls);

    ModuleLock& lock() { return lock_; }
    std::span<const ClassEntry> classes() const { return classes_; }
    std::string modulePath() const;

private:
    std::span<const ClassEntry> classes_;
    const TypeLibEntry* typeLib_;
    const void* anchor_;
    ModuleLock lock_;
};

}  // namespace zx::com

// The exports of an in-process server module (each module defines them).
extern "C" {
HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}
