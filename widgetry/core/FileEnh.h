// Files as the grid definitions are read and written through them, and the
// typed little-endian reader and writer over such a file.
//
// CFile is a byte stream with a position: CMemFile over bytes in memory
// (read-only over a resource, or growing as it is written), CDiskFile over
// a file on disk. A failing write or open raises CFileException.
//
// CFileEnh reads and writes int32, DWORD, double, one-byte bool and counted
// UTF-16LE strings (a signed 32-bit count of code units, no terminator); it
// neither opens, closes nor owns its file. Texts are UTF-8 in memory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"

class CFileException : public std::runtime_error {
public:
    explicit CFileException(const std::string& what) : std::runtime_error(what) {}
};

class CFile {
public:
    enum SeekPosition { begin = 0, current = 1, end = 2 };
    CFile() = default;
    virtual ~CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Answers how many bytes arrived (fewer at the end of the data).
    virtual UINT Read(void* buffer, UINT count) = 0;
    virtual void Write(const void* buffer, UINT count) = 0;
    // Answers the new position; a position before the start is refused.
    virtual uint64_t Seek(int64_t offset, SeekPosition from) = 0;
    virtual uint64_t GetPosition() const = 0;
    virtual uint64_t GetLength() const = 0;
    // The path the file was opened with (empty for a memory file).
    virtual std::string GetFilePath() const { return {}; }
};

class CMemFile : public CFile {
public:
    CMemFile() = default;  // empty, growing as it is written
    explicit CMemFile(std::span<const uint8_t> readOnly);
    ~CMemFile() override = default;

    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    uint64_t Seek(int64_t offset, SeekPosition from) override;
    uint64_t GetPosition() const override { return pos_; }
    uint64_t GetLength() const override { return data().size(); }

    std::span<const uint8_t> data() const;
    std::vector<uint8_t> bytes() const;

private:
    std::span<const uint8_t> readOnly_;
    bool isReadOnly_ = false;
    std::vector<uint8_t> own_;
    uint64_t pos_ = 0;
};

class CDiskFile : public CFile {
public:
    enum OpenFlags : UINT { modeRead = 0x0, modeWrite = 0x1, modeReadWrite = 0x2, modeCreate = 0x1000 };
    // The path is taken the Windows way or the system's way (see mapPath);
    // raises CFileException when the file cannot be opened.
    CDiskFile(std::string_view path, UINT flags);
    ~CDiskFile() override;

    UINT Read(void* buffer, UINT count) override;
    void Write(const void* buffer, UINT count) override;
    uint64_t Seek(int64_t offset, SeekPosition from) override;
    uint64_t GetPosition() const override;
    uint64_t GetLength() const override;
    std::string GetFilePath() const override { return path_; }
    void Close();

private:
    std::string path_;
    FILE* f_ = nullptr;
};

class CFileEnh {
public:
    CFileEnh() = default;
    explicit CFileEnh(CFile* file) : m_pFile(file) {}
    virtual ~CFileEnh() = default;

    void Attach(CFile* file) { m_pFile = file; }
    void Detach() { m_pFile = nullptr; }
    CFile* GetFile() const { return m_pFile; }

    // Each answers true only when the whole value arrived.
    bool Read(int32_t& v);
    bool Read(DWORD& v);
    bool Read(double& v);
    bool Read(bool& v);
    // A count of 0 leaves the text as it was. A negative count, or one
    // larger than what is left in the file, fails without reading on.
    bool Read(std::string& text);

    bool Write(int32_t v);
    bool Write(DWORD v);
    bool Write(double v);
    bool Write(bool v);
    bool Write(const char* text);
    bool Write(const std::string& text) { return Write(text.c_str()); }

private:
    CFileEnh(const CFileEnh&);
    CFileEnh& operator=(const CFileEnh&);
    bool operator==(const CFileEnh&) const;

    bool readBytes(void* p, UINT n);
    CFile* m_pFile = nullptr;
};
