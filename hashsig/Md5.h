// The MD5 message digest (RFC 1321), our own implementation: the digest of
// a file signature must not depend on which hash service a machine offers.
//
// Use: MD5Init, then MD5Update with the message in pieces of any size, then
// MD5Final for the 16 digest bytes. A context is plain data; each caller
// keeps its own, so contexts on different threads never meet.
#pragma once
#include <cstddef>
#include <cstdint>

namespace hashsig {

struct MD5Context {
    uint32_t state[4];   // A, B, C, D
    uint64_t count;      // message length so far, in bytes
    uint8_t buffer[64];  // the unfinished block (count % 64 bytes of it are used)
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* input, size_t length);
// Pads, appends the length and writes the digest; the context is wiped.
void MD5Final(uint8_t digest[16], MD5Context* context);
// Runs the compression function over `blocks` consecutive 64-byte blocks.
void MD5Transform(uint32_t state[4], const uint8_t* block, size_t blocks);

}  // namespace hashsig
