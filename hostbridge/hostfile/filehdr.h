// The file header of the host's method and sequence files as bytes.
//
// Layout (little-endian):
//   0  4  magic "ZXFH"
//   4  4  size of the fixed part (40)
//   8  8  creation time (FILETIME)
//  16  8  time of the last change (FILETIME)
//  24 10  reserved (0)
//  34  2  kind word (256: made through the method interface)
//  36  2  version
//  38  2  reserved (0)
//  40     creator id, changer id, description: each a 32-bit byte count
//         (at most kMaxHeaderText) and that many bytes of UTF-8.
#pragma once
#include <cstdint>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace hostfile {

constexpr uint16_t kFileHeaderVersion = 1;
constexpr uint32_t kFileHeaderFixedSize = 40;
constexpr uint32_t kMaxHeaderText = 4096;
// The library's error code for a file whose host header or audit trail is
// not one of its own (damaged, or of another kind).
constexpr long kErrorNotHostFile = 13498;

std::vector<uint8_t> SerializeHeader(const CHeader& header);
// Throws Error for bytes that are no header.
CHeader DeserializeHeader(const std::vector<uint8_t>& bytes);

// Little-endian packing shared by the file-level records.
class LeWriter {
public:
    void u16(uint16_t v) { bytes(v, 2); }
    void u32(uint32_t v) { bytes(v, 4); }
    void u64(uint64_t v) { bytes(v, 8); }
    void text(const std::string& s);
    std::vector<uint8_t> out;

private:
    void bytes(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
};

class LeReader {
public:
    LeReader(const std::vector<uint8_t>& b, size_t pos = 0) : b_(b), pos_(pos) {}
    uint16_t u16() { return static_cast<uint16_t>(bytes(2)); }
    uint32_t u32() { return static_cast<uint32_t>(bytes(4)); }
    uint64_t u64() { return bytes(8); }
    std::string text();
    size_t pos() const { return pos_; }
    void seek(size_t pos) { pos_ = pos; }

private:
    uint64_t bytes(int n);
    const std::vector<uint8_t>& b_;
    size_t pos_;
};

}  // namespace hostfile
