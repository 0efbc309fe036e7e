// Handing an interface pointer to another thread through a stream.
//
// Rules:
//  - CoMarshalInterface writes a small record into the stream and keeps a
//    reference to the object in this process's table; CoUnmarshalInterface
//    reads the record (from the stream's position), answers the interface
//    riid of the object and, for a record marshaled with MSHLFLAGS_NORMAL,
//    drops the table's reference (a record is unmarshaled once).
//    MSHLFLAGS_TABLESTRONG records stay until CoReleaseMarshalData.
//  - MSHLFLAGS_TABLEWEAK records stay until CoReleaseMarshalData too, but
//    hold no reference of their own: whoever marshaled keeps the object
//    alive and releases the record (CoReleaseMarshalData) before the
//    object's last reference goes. Each unmarshal answers a new reference.
//  - Objects of this layer have no thread affinity, so the pointer itself
//    is handed over; proxies of local servers are such objects too.
//  - A record made by another process is refused with CO_E_OBJNOTCONNECTED:
//    interfaces do not travel between processes this way (values do, as
//    call arguments).
#pragma once
#include "platform/com/unknown.h"
#include "platform/storage/storage.h"

constexpr DWORD MSHCTX_LOCAL = 0;
constexpr DWORD MSHCTX_INPROC = 3;
constexpr DWORD MSHLFLAGS_NORMAL = 0;
constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;
constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;

HRESULT CoMarshalInterface(zx::IStream* stream, REFIID riid, IUnknown* object, DWORD destContext,
                           void* destContextData, DWORD flags);
HRESULT CoUnmarshalInterface(zx::IStream* stream, REFIID riid, void** ppv);
HRESULT CoReleaseMarshalData(zx::IStream* stream);
// Marshals into a new memory stream (positioned at its start) for another
// thread, and unmarshals from it, releasing the stream.
HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* object, zx::IStream** stream);
HRESULT CoGetInterfaceAndReleaseStream(zx::IStream* stream, REFIID riid, void** ppv);
