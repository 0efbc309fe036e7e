// Little-endian byte images of the data model's objects and the bounded
// reader that takes them apart. Readers check every count against the bytes
// that are left before anything is sized from it.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/storage/storage.h"

static_assert(std::endian::native == std::endian::little,
              "byte images are copied as they lie in memory");

class CByteWriter {
  public:
    explicit CByteWriter(std::vector<uint8_t>& out) : m_out(out) {}
    void Bytes(const void* p, size_t n) {
        if (n == 0) return;
        const size_t at = m_out.size();
        m_out.resize(at + n);
        std::memcpy(m_out.data() + at, p, n);
    }
    template <class T>
    void Put(T v) {
        Bytes(&v, sizeof v);
    }
    // A 32-bit count of UTF-16 code units, then the units.
    void String(const std::string& utf8);

  private:
    std::vector<uint8_t>& m_out;
};

class CByteReader {
  public:
    CByteReader(const uint8_t* data, size_t size) : m_p(data), m_left(size) {}
    size_t Left() const { return m_left; }
    size_t Consumed() const { return m_used; }
    bool Bytes(void* out, size_t n) {
        if (n > m_left) return false;
        if (n) std::memcpy(out, m_p, n);
        Skip(n);
        return true;
    }
    template <class T>
    bool Get(T& v) {
        return Bytes(&v, sizeof v);
    }
    // A view of the next n bytes (null when fewer are left).
    const uint8_t* Take(size_t n) {
        if (n > m_left) return nullptr;
        const uint8_t* p = m_p;
        Skip(n);
        return p;
    }
    // A stored string; false when its count exceeds the bytes left.
    bool String(std::string& utf8);

  private:
    void Skip(size_t n) {
        m_p += n;
        m_left -= n;
        m_used += n;
    }
    const uint8_t* m_p;
    size_t m_left;
    size_t m_used = 0;
};

namespace zx::bytes {
// Appends chunks from read(buffer, size, got) until one comes back short;
// false when a read fails.
template <class ReadFn>
bool ReadChunks(std::vector<uint8_t>& out, ReadFn read) {
    constexpr uint32_t kChunk = 64 * 1024;
    for (;;) {
        const size_t at = out.size();
        out.resize(at + kChunk);
        uint32_t got = 0;
        if (!read(out.data() + at, kChunk, got)) {
            out.resize(at);
            return false;
        }
        out.resize(at + (got < kChunk ? got : kChunk));
        if (got < kChunk) return true;
    }
}

// Rewinds the stream and writes the image; false when not all of it went in.
bool WriteFromStart(zx::IStream* stream, const std::vector<uint8_t>& image);
// Rewinds the stream and reads all of it; false when it cannot be read.
bool ReadFromStart(zx::IStream* stream, std::vector<uint8_t>& image);
// Writes at the current position.
bool WriteHere(zx::IStream* stream, const std::vector<uint8_t>& image);
// Reads everything from the current position to the end, remembering where
// it started, so that SeekAfter can leave the stream just after the part
// that was used (or where it was, after a refusal).
bool ReadRest(zx::IStream* stream, std::vector<uint8_t>& rest, uint64_t& start);
void SeekTo(zx::IStream* stream, uint64_t position);
}  // namespace zx::bytes
