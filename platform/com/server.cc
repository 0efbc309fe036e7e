/*
 * Finds and starts component classes and type libraries: the keys under HKEY_CLASSES_ROOT lead
 * from an id to a module file, loadModule opens that file and enters it in a process-wide table,
 * and the module's exported functions answer the class object or library. ServerModule is the
 * other side, with which a module hands out its class factories, counts its locks and writes or
 * removes its own keys. One mutex guards the module table, the registered factories and the local
 * activator. A reference from loadModule must be held until the call into the module has returned.
 */
#include "platform/com/server.h"

#include "platform/com/categories.h"
#include "platform/com/typeinfo.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/debug.h"
#include "platform/base/paths.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace zx::com {
namespace {

// ------------------------------------------------------------ registry

// A key of HKEY_CLASSES_ROOT, closed with the object.
class Key {
public:
    // h_ is null until a key is opened, so an object whose open was never tried closes nothing.
    ~Key() {
        if (h_) reg::closeKey(h_);
    }
    // Use one open or create per object: a second one would overwrite h_ and lose the earlier
    // handle.
    LONG open(std::string_view path) { return reg::openKey(HKEY_CLASSES_ROOT, path, &h_); }
    LONG create(std::string_view path) { return reg::createKey(HKEY_CLASSES_ROOT, path, &h_); }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

// Reads the default value when name is empty, else the named one. A missing key and a missing
// value both give false, while a value that is present but empty gives true, so callers that need
// text test for that too.
bool readDefault(const std::string& path, std::string* value, std::string_view name = {}) {
    Key k;
    if (k.open(path) != ERROR_SUCCESS) return false;
    return reg::getString(k.get(), name, value) == ERROR_SUCCESS;
}

// With hasValue false the key is created bare, for markers such as Programmable whose mere
// presence counts. The result is zero on success, which lets callers chain steps with "if (!r)".
LONG writeKey(const std::string& path, std::string_view value, bool hasValue = true) {
    Key k;
    LONG r = k.create(path);
    if (r == ERROR_SUCCESS && hasValue) r = reg::setString(k.get(), "", value);
    return r;
}

LONG writeNamed(const std::string& path, std::string_view name, std::string_view value) {
    Key k;
    LONG r = k.create(path);
    if (r == ERROR_SUCCESS) r = reg::setString(k.get(), name, value);
    return r;
}

// ------------------------------------------------------ loaded modules

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();
using GetTypeLibFn = decltype(&DllGetTypeLib);

// The copy in the process table owns one dlopen reference; the copy loadModule fills in for a
// caller carries a second one, which that caller closes.
struct LoadedModule {
    void* handle = nullptr;
    GetClassObjectFn getClassObject = nullptr;  // null: the module serves no class
    CanUnloadNowFn canUnloadNow = nullptr;
    GetTypeLibFn getTypeLib = nullptr;          // null: the module holds no type library
};

// The mutex guards all the other fields. Each entry in registered owns a reference to its factory,
// taken by CoRegisterClassObject and given up by CoRevokeClassObject.
struct Process {
    std::mutex lock;
    std::map<std::string, LoadedModule> modules;  // by real path
    struct Registered {
        DWORD cookie;
        CLSID clsid;
        IUnknown* factory;
        DWORD flags;
    };
    std::vector<Registered> registered;
    DWORD nextCookie = 1;
    LocalServerActivator localActivator;
};

Process& process() {
    static Process* p = new Process;  // never destroyed: modules may outlive static destruction
    return *p;
}

// stat follows symbolic links, so a link to a regular file passes, while a directory does not.
bool fileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads the module (once per process) and answers it with a reference of
// the caller's own in out->handle, taken under the lock, so that a
// concurrent CoFreeUnusedLibraries cannot unload it while the caller calls
// into it; the caller drops that reference with dlclose.
HRESULT loadModule(const std::string& path, LoadedModule* out) {
    Process& p = process();
    std::lock_guard g(p.lock);
    auto it = p.modules.find(path);
    if (it != p.modules.end()) {
        *out = it->second;
        // RTLD_NOLOAD adds a reference to the module already in memory and maps nothing new. It
        // replaces the handle copied from the table, because a caller closing on the table's
        // account would use up the reference that keeps the module loaded.
        out->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        return out->handle ? S_OK : CO_E_DLLNOTFOUND;
    }
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call;
    // RTLD_LOCAL keeps each module's exports out of the global scope, since modules export the
    // same names.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        debugOutput(std::string("component layer: cannot load ") + path + ": " + dlerror());
        return CO_E_DLLNOTFOUND;
    }
    LoadedModule m;
    m.handle = h;
    m.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
    m.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(h, "DllCanUnloadNow"));
    m.getTypeLib = reinterpret_cast<GetTypeLibFn>(dlsym(h, "DllGetTypeLib"));
    // One of the two entry points is enough: a module may hold just classes or just a type
    // library.
    if (!m.getClassObject && !m.getTypeLib) {
        dlclose(h);
        return CO_E_ERRORINDLL;
    }
    p.modules[path] = m;
    *out = m;
    // The first dlopen reference now belongs to the table, so the caller gets another. With both
    // held, a dlclose by the caller still leaves the module loaded.
    out->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return out->handle ? S_OK : CO_E_DLLNOTFOUND;
}

// The file of a module as the registry names it: a path, or a
// Windows-style module name.
HRESULT registeredModulePath(const std::string& value, std::string* path) {
    // The value is tried as it stands, then as translated by mapPath, and last by its bare name
    // through moduleFilePath. The first regular file wins, and *path is written only on success.
    if (fileExists(value)) {
        *path = value;
        return S_OK;
    }
    // A Windows-style module name: find its shared library.
    std::string mapped = mapPath(value);
    if (fileExists(mapped)) {
        *path = mapped;
        return S_OK;
    }
    mapped = moduleFilePath(value);
    if (mapped.empty()) return CO_E_DLLNOTFOUND;
    *path = mapped;
    return S_OK;
}

// The module file of a registered in-process class.
HRESULT inprocServerPath(REFCLSID clsid, std::string* path) {
    std::string value;
    // A missing key and an empty value are treated alike: neither names a server.
    if (!readDefault("CLSID\\" + formatGuid(clsid) + "\\InprocServer32", &value) || value.empty())
        return REGDB_E_CLASSNOTREG;
    return registeredModulePath(value, path);
}

// Counts the open CoInitializeEx calls of this thread; other threads have counts of their own.
thread_local int tInitCount = 0;

// The key of one version of a type library; the numbers in hexadecimal.
std::string typeLibKey(REFGUID libid) { return "TypeLib\\" + formatGuid(libid); }
// The registry names versions in hexadecimal, so version 1.10 becomes "1.a". The longest result,
// "ffff.ffff", fits the buffer with its terminator.
std::string versionName(WORD major, WORD minor) {
    char text[16];
    std::snprintf(text, sizeof text, "%x.%x", unsigned(major), unsigned(minor));
    return text;
}
// Reverses versionName: "1.a" gives {1, 10}. Names such as "1", "1." or "1.0x", and numbers that
// do not fit a WORD, give nothing, so other subkeys of a library are passed over.
std::optional<std::pair<WORD, WORD>> parseVersion(const std::string& name) {
    WORD major = 0, minor = 0;
    const char *p = name.data(), *end = p + name.size();
    auto r = std::from_chars(p, end, major, 16);
    // The test against end comes before the read of *r.ptr, since a name like "1" stops right at
    // its end.
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, minor, 16);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return std::pair{major, minor};
}

std::string dirOf(const std::string& file) {
    auto slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// -------------------------------------------------------- class factory

class ClassFactory final : public IClassFactory, public ComObjectBase {
public:
    // module counts the factory object itself, through its base; serverLock is what LockServer
    // changes and what new instances receive. getClassObject passes the same lock for both, so a
    // held factory, an instance or an explicit lock can each keep the module in use.
    ClassFactory(IUnknown* outer, ModuleLock* module, const ClassEntry* entry, ModuleLock* serverLock)
        : ComObjectBase(outer, module), entry_(entry), serverLock_(serverLock) {}
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer && !entry_->aggregatable) return CLASS_E_NOAGGREGATION;
        // Exceptions must not leave through a COM method, whose callers expect an HRESULT, so they
        // are turned into one here.
        try {
            return entry_->create(outer, serverLock_, riid, ppv);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
    // Every lock must be matched by an unlock: while the count is not zero, canUnloadNow answers
    // S_FALSE and the module stays loaded.
    HRESULT LockServer(BOOL lock) override {
        if (lock) serverLock_->lock();
        else serverLock_->unlock();
        return S_OK;
    }

protected:
    void* findInterface(REFIID riid) override {
        // The cast is needed because the class has two bases: the void pointer must address the
        // IClassFactory part, as the caller will use it as such.
        return riid == IClassFactory::iid ? static_cast<IClassFactory*>(this) : nullptr;
    }

private:
    const ClassEntry* entry_;
    ModuleLock* serverLock_;
};

const char* threadingText(ThreadingModel m) {
    switch (m) {
    case ThreadingModel::Apartment: return "Apartment";
    case ThreadingModel::Both: return "Both";
    case ThreadingModel::Free: return "Free";
    }
    // Reached for a value that is none of the enumerators, which then registers as
    // apartment-threaded.
    return "Apartment";
}

}  // namespace

// ------------------------------------------------------------- helpers

std::string comLibraryDir() {
    // dladdr looks up the address of this very function, which yields the file that contains the
    // component layer; if that fails, the program's directory stands in.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&comLibraryDir), &info) && info.dli_fname)
        return dirOf(info.dli_fname);
    return programDir();
}

// Maps a Windows-style name to a shared library. "C:\Dir\MyCtl.DLL" loses its directory, is folded
// to "myctl.dll", loses the extension and is then sought as "libmyctl.so" or "myctl.so". An empty
// string means that nothing was found.
std::string moduleFilePath(std::string_view dllName) {
    std::string name(dllName);
    auto sep = name.find_last_of("\\/");
    if (sep != std::string::npos) name = name.substr(sep + 1);
    std::string folded = foldCase(name);
    for (std::string_view ext : {".dll", ".so"}) {
        // The strict size test keeps a name that consists of the extension alone from becoming
        // empty. At most one extension is removed.
        if (folded.size() > ext.size() && folded.ends_with(ext)) {
            folded.resize(folded.size() - ext.size());
            break;
        }
    }
    if (folded.empty()) return {};
    const std::string wanted[2] = {"lib" + folded + ".so", folded + ".so"};
    for (const std::string& dir : {programDir(), comLibraryDir()}) {
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        std::string found;
        // The directory is read entry by entry, since opening a guessed name would miss files
        // whose case differs. The path returned uses the name as stored on disk.
        while (dirent* e = readdir(d)) {
            std::string entry = foldCase(e->d_name);
            if (entry == wanted[0] || entry == wanted[1]) {
                found = dir + "/" + e->d_name;
                if (entry == wanted[0]) break;  // prefer the lib-prefixed name
            }
        }
        closedir(d);
        // found may be empty or name something other than a regular file; in both cases the search
        // goes on in the next directory.
        if (fileExists(found)) return found;
    }
    return {};
}

HRESULT registerModule(std::string_view dllName) {
    const std::string path = moduleFilePath(dllName);
    void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return CO_E_DLLNOTFOUND;
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    // The module writes its own registry keys; without the export there is nothing to run, hence
    // E_NOTIMPL.
    return reg ? reg() : E_NOTIMPL;
}

// Replaces any earlier activator. With an empty one, CoGetClassObject answers REGDB_E_CLASSNOTREG
// once its search reaches local servers.
void setLocalServerActivator(LocalServerActivator activator) {
    Process& p = process();
    std::lock_guard g(p.lock);
    p.localActivator = std::move(activator);
}

HRESULT clsidFromProgId(std::string_view progId, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = GUID_NULL;
    if (progId.empty()) return CO_E_CLASSSTRING;
    std::string name(progId);
    // The loop below follows CurVer from, say, "Lib.Thing" to "Lib.Thing.2". It ends at a name
    // without CurVer or one that points to itself, and the limit of four hops stops longer cycles
    // such as A to B to A.
    std::string curVer;
    // A version-independent ProgID leads to its current version.
    for (int hops = 0; hops < 4 && readDefault(name + "\\CurVer", &curVer) && !curVer.empty() &&
                       !equalsNoCase(curVer, name);
         ++hops)
        name = curVer;
    std::string text;
    // If the version that CurVer led to has no class id, the ProgID as the caller gave it is tried
    // before giving up.
    if (!readDefault(name + "\\CLSID", &text) && !readDefault(std::string(progId) + "\\CLSID", &text))
        return CO_E_CLASSSTRING;
    auto g = parseGuid(text);
    // Here the ProgID exists but its class id is malformed, so the answer differs from the one for
    // an unknown ProgID.
    if (!g) return REGDB_E_CLASSNOTREG;
    *clsid = *g;
    return S_OK;
}

HRESULT createInstance(std::string_view progIdOrClsid, IUnknown* outer, DWORD context, REFIID riid,
                       void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    CLSID clsid{};
    // The opening brace decides: "{...}" is parsed as a class id, anything else is looked up as a
    // ProgID, including a class id written without braces.
    if (!progIdOrClsid.empty() && progIdOrClsid.front() == '{') {
        auto g = parseGuid(progIdOrClsid);
        if (!g) return CO_E_CLASSSTRING;
        clsid = *g;
    } else {
        HRESULT hr = clsidFromProgId(progIdOrClsid, &clsid);
        if (FAILED(hr)) return hr;
    }
    return CoCreateInstance(clsid, outer, context, riid, ppv);
}

// --------------------------------------------------------- server module

ServerModule::ServerModule(std::span<const ClassEntry> classes, const TypeLibEntry* typeLib,
                           const void* anchor)
    : classes_(classes), typeLib_(typeLib), anchor_(anchor) {}

// anchor_ must be an address inside the module, from which dladdr finds its file. realpath turns a
// relative or linked name into the absolute path that the registry needs, as another process may
// read it from a different directory; if it fails, the name is used as reported.
std::string ServerModule::modulePath() const {
    Dl_info info{};
    if (dladdr(anchor_, &info) && info.dli_fname) {
        char real[4096];
        if (realpath(info.dli_fname, real)) return real;
        return info.dli_fname;
    }
    return {};
}

HRESULT ServerModule::getClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The factory keeps a pointer to its entry and classes_ is a span over the caller's table, so
    // that table must outlive every factory made from it.
    for (const ClassEntry& e : classes_) {
        // A class object the caller holds keeps the module loaded, as a
        // lock does: releasing it after the module was unloaded would run
        // code that is gone.
        if (*e.clsid == clsid) return createObject<ClassFactory>(nullptr, &lock_, riid, ppv, &e, &lock_);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ServerModule::canUnloadNow() const {
    return lock_.count() == 0 ? S_OK : S_FALSE;
}

// Writes the ProgID keys, the class key and then the type library key. r holds the first error and
// each later step is skipped once it is set. Keys written before a failure stay; unregisterServer
// removes them.
HRESULT ServerModule::registerServer() {
    std::string path = modulePath();
    if (path.empty()) return SELFREG_E_CLASS;
    for (const ClassEntry& e : classes_) {
        std::string clsid = formatGuid(*e.clsid);
        std::string clsKey = "CLSID\\" + clsid;
        LONG r = writeKey(e.progId, e.description);
        if (!r) r = writeKey(std::string(e.progId) + "\\CLSID", clsid);
        if (!r) r = writeKey(e.viProgIdKey, e.description);
        if (!r) r = writeKey(std::string(e.viProgIdKey) + "\\CLSID", clsid);
        if (!r) r = writeKey(std::string(e.viProgIdKey) + "\\CurVer", e.progId);
        // The class key is written afresh.
        if (!r) {
            // Clearing the tree drops subkeys left by an earlier registration; on a first
            // registration there is none, so a missing key is no error. It also deletes what
            // registerControls wrote, so that method must run after this one.
            LONG d = reg::deleteTree(HKEY_CLASSES_ROOT, clsKey);
            if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) r = d;
        }
        if (!r) r = writeKey(clsKey, e.description);
        if (!r) r = writeKey(clsKey + "\\ProgID", e.progId);
        if (!r) r = writeKey(clsKey + "\\VersionIndependentProgID", e.viProgIdValue);
        if (!r) r = writeKey(clsKey + "\\Programmable", "", false);
        if (!r) r = writeKey(clsKey + "\\InprocServer32", path);
        if (!r) r = writeNamed(clsKey + "\\InprocServer32", "ThreadingModel", threadingText(e.threading));
        if (!r && typeLib_) r = writeKey(clsKey + "\\TypeLib", formatGuid(typeLib_->libid));
        if (r) return SELFREG_E_CLASS;
    }
    if (typeLib_) {
        const std::string ver = typeLibKey(typeLib_->libid) + "\\" + versionName(typeLib_->major, typeLib_->minor);
        LONG r = writeKey(ver, typeLib_->helpString);
        // The "0" is the entry for all locales, which LoadRegTypeLib tries last, and "linux" the
        // platform subkey it reads the path from.
        if (!r) r = writeKey(ver + "\\0\\linux", path);
        if (!r) r = writeKey(ver + "\\FLAGS", "0");
        if (!r) r = writeKey(ver + "\\HELPDIR", dirOf(path));
        if (r) return SELFREG_E_TYPELIB;
    }
    return S_OK;
}

namespace {
// A placeholder object that is counted by the module's lock but offers no interface of its own:
// findInterface answers null for every id.
class PlainPropPage final : public IUnknown, public ComObjectBase {
public:
    PlainPropPage(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN

protected:
    void* findInterface(REFIID) override { return nullptr; }
};
}  // namespace

HRESULT createPlainPropPage(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return createObject<PlainPropPage>(nullptr, lock, riid, ppv);
}

// Adds the control subkeys to class keys that registerServer has written. Each control stops at
// its first error, and the first failing control ends the whole call.
HRESULT ServerModule::registerControls(std::span<const ControlEntry> controls) {
    const std::string path = modulePath();
    if (path.empty()) return SELFREG_E_CLASS;
    for (const ControlEntry& c : controls) {
        const std::string key = "CLSID\\" + formatGuid(*c.clsid);
        LONG r = writeKey(key + "\\Control", "", false);
        if (!r && c.insertable) r = writeKey(key + "\\Insertable", "", false);
        if (!r) r = writeKey(key + "\\MiscStatus", "0");
        if (!r) r = writeKey(key + "\\MiscStatus\\1", std::to_string(kControlMiscStatus));
        // The value is the module path, a comma and the bitmap number, for example
        // "/opt/app/libctl.so, 101".
        if (!r) r = writeKey(key + "\\ToolboxBitmap32", path + ", " + std::to_string(c.toolboxBitmap));
        if (!r) r = writeKey(key + "\\Version", "1.0");
        if (r) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT ServerModule::unregisterServer() {
    HRESULT hr = S_OK;
    // A key that is already gone counts as removed. Another error is remembered in hr but does not
    // stop the rest, so as much as possible is cleaned up.
    auto remove = [&](const std::string& key) {
        LONG r = reg::deleteTree(HKEY_CLASSES_ROOT, key);
        if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) hr = SELFREG_E_CLASS;
    };
    for (const ClassEntry& e : classes_) {
        remove(e.progId);
        remove(e.viProgIdKey);
        remove("CLSID\\" + formatGuid(*e.clsid));
    }
    if (typeLib_) {
        const std::string lib = typeLibKey(typeLib_->libid);
        remove(lib + "\\" + versionName(typeLib_->major, typeLib_->minor));
        // The result is ignored because the key staying behind for another version is a normal
        // outcome.
        reg::deleteKey(HKEY_CLASSES_ROOT, lib);  // only when no other version is left
    }
    return hr;
}

}  // namespace zx::com

// ---------------------------------------------------------------- activation

using namespace zx::com;

HRESULT CoInitialize(void* reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

// The first call on a thread answers S_OK and a nested one S_FALSE, both successes to be matched
// by CoUninitialize. The requested threading mode is not looked at.
HRESULT CoInitializeEx(void*, DWORD) {
    return tInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    // The test keeps an unmatched call from driving the count below zero, after which the next
    // first CoInitializeEx would answer S_FALSE.
    if (tInitCount > 0) --tInitCount;
}

// Searches in a fixed order: factories registered in this process, the built-in categories
// manager, the in-process module from the registry, then the local activator. *ppv is null unless
// one of them fills it.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Process& p = process();
    {
        std::lock_guard g(p.lock);
        for (auto& r : p.registered) {
            // The first registration of a class wins, and neither its flags nor the context asked
            // for is compared.
            if (r.clsid == clsid) return r.factory->QueryInterface(riid, ppv);
        }
    }
    // The component-categories manager is built into the layer.
    if (clsid == CLSID_StdComponentCategoriesMgr && (context & CLSCTX_INPROC_SERVER))
        return categoriesClassObject(riid, ppv);
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if (context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
        std::string path;
        hr = inprocServerPath(clsid, &path);
        if (SUCCEEDED(hr)) {
            LoadedModule m;
            hr = loadModule(path, &m);
            if (SUCCEEDED(hr)) {
                // The object it answers keeps the module loaded from here.
                hr = m.getClassObject ? m.getClassObject(clsid, riid, ppv) : CO_E_ERRORINDLL;
                dlclose(m.handle);
                // Once the module has loaded, its answer is final, even a failure; the local
                // server is tried just when the module could not be found or loaded.
                return hr;
            }
        }
        if (!(context & CLSCTX_LOCAL_SERVER)) return hr;
    }
    if (context & CLSCTX_LOCAL_SERVER) {
        // The activator is copied under the lock and called outside it, so that it can call back
        // into functions here that take the same mutex, which is not recursive.
        LocalServerActivator activator;
        {
            std::lock_guard g(p.lock);
            activator = p.localActivator;
        }
        if (activator) return activator(clsid, riid, ppv);
        return REGDB_E_CLASSNOTREG;
    }
    // Reached when the context names neither kind of server, so hr is still REGDB_E_CLASSNOTREG.
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    ComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::iid, factory.putVoid());
    if (FAILED(hr)) return hr;
    // The factory is released when this returns; the new object has to keep its module in use by
    // itself.
    return factory->CreateInstance(outer, riid, ppv);
}

void CoFreeUnusedLibraries() {
    Process& p = process();
    std::lock_guard g(p.lock);
    for (auto it = p.modules.begin(); it != p.modules.end();) {
        // A module without DllCanUnloadNow is never unloaded, as it cannot say whether its objects
        // are gone. dlclose gives up just the table's reference, so a thread that got its own from
        // loadModule can finish its call.
        if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
            dlclose(it->second.handle);
            it = p.modules.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD flags, DWORD* cookie) {
    if (!factory || !cookie) return E_INVALIDARG;
    Process& p = process();
    std::lock_guard g(p.lock);
    // The table stores a raw pointer, so this reference keeps the factory alive until
    // CoRevokeClassObject releases it.
    factory->AddRef();
    DWORD c = p.nextCookie++;
    p.registered.push_back({c, clsid, factory, flags});
    *cookie = c;
    return S_OK;
}

// The entry is taken out under the lock but released after it, because the last Release may run
// the factory's destructor, which could call back into this layer. An unknown cookie gives
// E_INVALIDARG.
HRESULT CoRevokeClassObject(DWORD cookie) {
    Process& p = process();
    IUnknown* factory = nullptr;
    {
        std::lock_guard g(p.lock);
        for (auto it = p.registered.begin(); it != p.registered.end(); ++it) {
            if (it->cookie == cookie) {
                factory = it->factory;
                p.registered.erase(it);
                break;
            }
        }
    }
    if (!factory) return E_INVALIDARG;
    factory->Release();
    return S_OK;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
    if (!progId || !clsid) return E_INVALIDARG;
    return clsidFromProgId(zx::toUtf8(std::u16string_view(progId)), clsid);
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    std::string text;
    if (!readDefault("CLSID\\" + formatGuid(clsid) + "\\ProgID", &text)) return REGDB_E_CLASSNOTREG;
    std::u16string w = zx::toUtf16(text);
    // The text is handed over in task memory, which the caller frees with CoTaskMemFree. The extra
    // unit holds the terminator: "Lib.Thing" has 9 characters and takes 10 units, or 20 bytes.
    auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(w.begin(), w.end(), out);
    out[w.size()] = 0;
    *progId = out;
    return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
    if (!lib) return E_POINTER;
    *lib = nullptr;
    const std::string base = typeLibKey(libid);
    // The version asked for, else the highest later minor of its major.
    std::optional<WORD> chosen;
    {
        Key k;
        if (k.open(base) != ERROR_SUCCESS) return TYPE_E_LIBNOTREGISTERED;
        std::string name;
        for (DWORD i = 0; zx::reg::enumKey(k.get(), i, &name) == ERROR_SUCCESS; ++i) {
            const auto v = parseVersion(name);
            // Skips other majors and older minors. Asked for 1.2 with 1.0, 1.3, 1.5 and 2.0
            // registered, the loop settles on 1.5; were 1.2 there, it would end the search at
            // once.
            if (!v || v->first != major || v->second < minor) continue;
            if (v->second == minor) {
                chosen = minor;
                break;
            }
            if (!chosen || v->second > *chosen) chosen = v->second;
        }
    }
    if (!chosen) return TYPE_E_LIBNOTREGISTERED;
    const std::string version = base + "\\" + versionName(major, *chosen) + "\\";
    // The locale's own entry, its primary language's, then the one for all.
    std::string value;
    char locale[16];
    bool found = false;
    // The low ten bits of a locale id are its primary language: 0x409 is tried as "409", then as
    // "9", then as "0".
    for (LCID l : {lcid, LCID(lcid & 0x3FF), LCID(0)}) {
        std::snprintf(locale, sizeof locale, "%x", unsigned(l));
        if (readDefault(version + locale + "\\linux", &value) && !value.empty()) {
            found = true;
            break;
        }
    }
    if (!found) return TYPE_E_LIBNOTREGISTERED;

    std::string path;
    LoadedModule m;
    // Whatever the cause, a module that cannot be found or loaded is reported under one type
    // library code.
    if (FAILED(registeredModulePath(value, &path)) || FAILED(loadModule(path, &m))) return TYPE_E_CANTLOADLIBRARY;
    ComPtr<ITypeLib> loaded;
    HRESULT hr = m.getTypeLib ? m.getTypeLib(loaded.put()) : TYPE_E_CANTLOADLIBRARY;
    // The library keeps its module loaded from here.
    dlclose(m.handle);
    if (FAILED(hr) || !loaded) return TYPE_E_CANTLOADLIBRARY;
    GUID got{};
    WORD gotMajor = 0, gotMinor = 0;
    // The registry may point to a file that holds a different library, so the loaded one is asked
    // for its id and major version. The minor is read but not compared.
    if (FAILED(loaded->GetLibAttr(&got, &gotMajor, &gotMinor)) || got != libid || gotMajor != major) {
        zx::debugOutput("component layer: " + path + " does not hold the type library " + formatGuid(libid));
        return TYPE_E_CANTLOADLIBRARY;
    }
    *lib = loaded.detach();
    return S_OK;
}
