/*
 * Hands interface pointers between threads of one process by parking them in a locked table and
 * writing a small record with the table's token into a stream. Marshaling adds an entry,
 * unmarshaling looks it up by token, and releasing removes it. The marshal flags kept in each
 * entry decide whether the table owns a reference and whether the first unmarshal uses the entry
 * up.
 */
#include "platform/bus/marshal.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/com/variant.h"

namespace {

constexpr uint32_t kMagic = 0x494D585A;  // "ZXMI"

struct Entry {
    IUnknown* object;
    DWORD flags;
};

std::mutex gLock;
// Allocated once and not deleted, so the table stays usable while static objects are destroyed at
// exit.
std::map<uint64_t, Entry>& table() {
    static auto* t = new std::map<uint64_t, Entry>;
    return *t;
}
uint64_t gNext = 1;

struct Record {
    uint32_t magic;
    uint32_t pid;
    uint64_t token;
};
// 4 + 4 + 8 bytes leave no padding, so the struct can be written and read as raw bytes.
static_assert(sizeof(Record) == 16);

HRESULT readRecord(zx::IStream* stream, Record* r) {
    if (!stream) return E_INVALIDARG;
    ULONG got = 0;
    HRESULT hr = stream->Read(r, sizeof *r, &got);
    if (FAILED(hr)) return hr;
    if (got != sizeof *r || r->magic != kMagic) return E_INVALIDARG;
    // Tokens are counted per process: the same number may name another object here, so the pid is
    // checked before any lookup.
    if (r->pid != static_cast<uint32_t>(::getpid())) return CO_E_OBJNOTCONNECTED;
    return S_OK;
}

}  // namespace

HRESULT CoMarshalInterface(zx::IStream* stream, REFIID riid, IUnknown* object, DWORD, void*, DWORD flags) {
    if (!stream || !object) return E_INVALIDARG;
    IUnknown* itf = nullptr;
    if (HRESULT hr = object->QueryInterface(riid, reinterpret_cast<void**>(&itf)); FAILED(hr)) return hr;
    if (flags != MSHLFLAGS_NORMAL && flags != MSHLFLAGS_TABLESTRONG && flags != MSHLFLAGS_TABLEWEAK) {
        itf->Release();
        return E_INVALIDARG;
    }
    // A weak record keeps the pointer only: the marshaler keeps the object.
    if (flags == MSHLFLAGS_TABLEWEAK) itf->Release();
    Record r{kMagic, static_cast<uint32_t>(::getpid()), 0};
    {
        std::lock_guard lk(gLock);
        r.token = gNext++;
        table()[r.token] = Entry{itf, flags};
    }
    ULONG written = 0;
    HRESULT hr = stream->Write(&r, sizeof r, &written);
    if (FAILED(hr)) {
        std::lock_guard lk(gLock);
        table().erase(r.token);
        if (flags != MSHLFLAGS_TABLEWEAK) itf->Release();
    }
    return hr;
}

HRESULT CoUnmarshalInterface(zx::IStream* stream, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Record r{};
    if (HRESULT hr = readRecord(stream, &r); FAILED(hr)) return hr;
    Entry e{};
    {
        std::lock_guard lk(gLock);
        auto it = table().find(r.token);
        if (it == table().end()) return CO_E_OBJNOTCONNECTED;
        e = it->second;
        // A normal entry passes its reference on to e; for the others one is added under the lock,
        // so a concurrent release cannot end the object before the query below. The Release after
        // the query balances either case.
        if (e.flags == MSHLFLAGS_NORMAL) table().erase(it);
        else e.object->AddRef();
    }
    HRESULT hr = e.object->QueryInterface(riid, ppv);
    e.object->Release();
    return hr;
}

HRESULT CoReleaseMarshalData(zx::IStream* stream) {
    Record r{};
    if (HRESULT hr = readRecord(stream, &r); FAILED(hr)) return hr;
    IUnknown* o = nullptr;
    {
        std::lock_guard lk(gLock);
        auto it = table().find(r.token);
        if (it == table().end()) return CO_E_OBJNOTCONNECTED;
        if (it->second.flags != MSHLFLAGS_TABLEWEAK) o = it->second.object;
        table().erase(it);
    }
    // Runs outside the lock: a last Release may run a destructor that comes back to this table,
    // and gLock is not recursive.
    if (o) o->Release();
    return S_OK;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* object, zx::IStream** stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    zx::IStream* s = nullptr;
    if (HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &s); FAILED(hr)) return hr;
    HRESULT hr = CoMarshalInterface(s, riid, object, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL);
    if (FAILED(hr)) {
        s->Release();
        return hr;
    }
    // Writing left the position at 16, past the record; the reader starts at the current position.
    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    *stream = s;
    return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(zx::IStream* stream, REFIID riid, void** ppv) {
    if (!stream) return E_INVALIDARG;
    HRESULT hr = CoUnmarshalInterface(stream, riid, ppv);
    stream->Release();
    return hr;
}
