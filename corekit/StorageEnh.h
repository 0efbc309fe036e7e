// Compound-file access: a root storage, the one sub-storage in which the
// system keeps its streams, and one open stream at a time, with the typed
// values the system stores in such streams.
//
// Values are little-endian, unpadded, one after the other:
//   int 4 bytes, DWORD 4 bytes, double 8 bytes (IEEE binary64),
//   bool 1 byte (0 or 1), raw bytes as given,
//   string: 32-bit count of UTF-16 units, then the units (UTF-16LE), no
//   terminator; the empty string is the count 0 alone.
//
// Every operation but Close, GetLastResult and GetStorageRoot answers bool
// and keeps the result code of its last storage or stream call as the last
// result.
#pragma once
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"
#include "platform/storage/storage.h"

class CStorageEnh {
public:
    CStorageEnh();
    virtual ~CStorageEnh();

    // Opens the file and its sub-storage. Read-write opens are exclusive;
    // read-only opens deny writers. With create, a missing sub-storage is
    // created, and a missing file, or a file that is no compound file, is
    // created anew (the old file is replaced once the new one is written).
    // A damaged compound file is never replaced.
    bool Open(std::string_view path, std::string_view subStorage, bool create, bool readOnly);
    // The same as Open(path, subStorage, true, false), but the change is
    // kept in the file into (zx::StgOpenStorageInto): the file at path is
    // only read, and into is made anew (from the file's tree, or empty
    // where Open would make the file anew) when Close writes it.
    bool OpenInto(std::string_view path, std::string_view into, std::string_view subStorage);
    // Works on a storage the caller owns and keeps alive; takes no reference.
    bool Open(zx::IStorage* storage);
    // Opens the root alone (the name is not used); OpenSubStorage follows.
    bool OpenRootStorage(std::string_view path, std::string_view subStorage, bool readOnly);
    bool OpenSubStorage(std::string_view name, bool readOnly);
    // Creates (replacing) or opens for reading a stream of the current
    // storage; the stream open before is released first.
    bool OpenStream(std::string_view name, bool create);

    bool Read(int& value);
    bool Read(DWORD& value);
    bool Read(double& value);
    bool Read(bool& value);
    // A stored string. A count of 0 empties the target; a count larger than
    // what the stream still holds is refused (STG_E_READFAULT) without
    // reading; on failure the target is left as it was.
    bool Read(std::u16string& value);
    bool Read(std::string& value);  // the same, as UTF-8
    // Raw bytes: true when the read call succeeded, whatever it delivered.
    bool Read(void* buffer, ULONG count, ULONG* countRead);

    bool Write(int value);
    bool Write(DWORD value);
    bool Write(double value);
    bool Write(bool value);
    bool Write(std::u16string_view text);
    bool Write(const char16_t* text);
    bool Write(std::string_view text);  // UTF-8, stored as UTF-16
    bool Write(const char* text);
    bool Write(const void* buffer, ULONG count, ULONG* countWritten);

    // Releases the stream and, when this object opened the file, the
    // sub-storage and the root (writing the file). An adopted storage is
    // forgotten, not released. A failure to write the file becomes the last
    // result.
    void Close();
    HRESULT GetLastResult() const { return m_hResult; }
    // The root (no reference added); null for an adopted storage.
    zx::IStorage* GetStorageRoot() const { return m_pRoot; }

private:
    CStorageEnh(const CStorageEnh&) = delete;
    CStorageEnh& operator=(const CStorageEnh&) = delete;
    bool operator==(const CStorageEnh&) const = delete;

    bool ReadExact(void* buffer, ULONG count);
    bool WriteAll(const void* buffer, ULONG count);
    void ReleaseStream();

    HRESULT m_hResult = S_OK;
    zx::IStorage* m_pRoot = nullptr;
    zx::IStorage* m_pStorage = nullptr;
    zx::IStream* m_pStream = nullptr;
};
