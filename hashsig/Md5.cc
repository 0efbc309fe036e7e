/*
 * Computes MD5 digests of messages that arrive in pieces. MD5Update counts the bytes, completes a
 * block left over from earlier calls in the context's buffer, and passes whole blocks to
 * MD5Transform straight from the caller's memory. MD5Final pads the rest, appends the message
 * length and stores the four state words as the digest. A context needs MD5Init before its first
 * use and again after MD5Final, which zeroes the state along with everything else.
 */
#include "hashsig/Md5.h"

#include <cstring>

namespace hashsig {

namespace {

// s must lie between 1 and 31, since a shift by 32 is undefined. The steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Assembles the word byte by byte, so neither the alignment of p nor the machine's byte order
// matters: 01 02 03 04 gives 0x04030201. Each byte is widened to unsigned first, which keeps a
// high top byte out of the sign bit of an int.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The four rounds' steps, written to keep the chain through the previous
// step's result (b) short: the message word and the constant are added
// first, F is a select, and G is split into two additions of disjoint bit
// sets so that the half without b starts early.
#define ZX_MD5_F(a, b, c, d, x, t, s) \
    a += (x) + uint32_t(t);           \
    a += ((((c) ^ (d)) & (b)) ^ (d)); \
    a = rotl(a, s) + (b);
#define ZX_MD5_G(a, b, c, d, x, t, s) \
    a += (x) + uint32_t(t);           \
    a += (~(d) & (c));                \
    a += ((d) & (b));                 \
    a = rotl(a, s) + (b);
#define ZX_MD5_H(a, b, c, d, x, t, s) \
    a += (x) + uint32_t(t);           \
    a += ((b) ^ (c) ^ (d));           \
    a = rotl(a, s) + (b);
#define ZX_MD5_I(a, b, c, d, x, t, s) \
    a += (x) + uint32_t(t);           \
    a += ((c) ^ ((b) | ~(d)));        \
    a = rotl(a, s) + (b);

}  // namespace

// The chain stays in local variables across all blocks and is written back once at the end. With
// blocks equal to 0 the state keeps its value.
void MD5Transform(uint32_t state[4], const uint8_t* block, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, block += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
        // The values before the block are added back after the 64 steps. Without that addition the
        // steps could be run backwards from the result.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Instead of moving values between variables, each step names them in rotated roles; after
        // four steps the roles are back where they began. The rounds take the message words in
        // different orders: for step i from 0 to 15 the index is i, then (1 + 5i) mod 16, (5 + 3i)
        // mod 16 and 7i mod 16.
        ZX_MD5_F(a, b, c, d, x[0], 0xd76aa478, 7)
        ZX_MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12)
        ZX_MD5_F(c, d, a, b, x[2], 0x242070db, 17)
        ZX_MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22)
        ZX_MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7)
        ZX_MD5_F(d, a, b, c, x[5], 0x4787c62a, 12)
        ZX_MD5_F(c, d, a, b, x[6], 0xa8304613, 17)
        ZX_MD5_F(b, c, d, a, x[7], 0xfd469501, 22)
        ZX_MD5_F(a, b, c, d, x[8], 0x698098d8, 7)
        ZX_MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12)
        ZX_MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17)
        ZX_MD5_F(b, c, d, a, x[11], 0x895cd7be, 22)
        ZX_MD5_F(a, b, c, d, x[12], 0x6b901122, 7)
        ZX_MD5_F(d, a, b, c, x[13], 0xfd987193, 12)
        ZX_MD5_F(c, d, a, b, x[14], 0xa679438e, 17)
        ZX_MD5_F(b, c, d, a, x[15], 0x49b40821, 22)

        ZX_MD5_G(a, b, c, d, x[1], 0xf61e2562, 5)
        ZX_MD5_G(d, a, b, c, x[6], 0xc040b340, 9)
        ZX_MD5_G(c, d, a, b, x[11], 0x265e5a51, 14)
        ZX_MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20)
        ZX_MD5_G(a, b, c, d, x[5], 0xd62f105d, 5)
        ZX_MD5_G(d, a, b, c, x[10], 0x02441453, 9)
        ZX_MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14)
        ZX_MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20)
        ZX_MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5)
        ZX_MD5_G(d, a, b, c, x[14], 0xc33707d6, 9)
        ZX_MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14)
        ZX_MD5_G(b, c, d, a, x[8], 0x455a14ed, 20)
        ZX_MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5)
        ZX_MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9)
        ZX_MD5_G(c, d, a, b, x[7], 0x676f02d9, 14)
        ZX_MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20)

        ZX_MD5_H(a, b, c, d, x[5], 0xfffa3942, 4)
        ZX_MD5_H(d, a, b, c, x[8], 0x8771f681, 11)
        ZX_MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16)
        ZX_MD5_H(b, c, d, a, x[14], 0xfde5380c, 23)
        ZX_MD5_H(a, b, c, d, x[1], 0xa4beea44, 4)
        ZX_MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11)
        ZX_MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16)
        ZX_MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23)
        ZX_MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4)
        ZX_MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11)
        ZX_MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16)
        ZX_MD5_H(b, c, d, a, x[6], 0x04881d05, 23)
        ZX_MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4)
        ZX_MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11)
        ZX_MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16)
        ZX_MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23)

        ZX_MD5_I(a, b, c, d, x[0], 0xf4292244, 6)
        ZX_MD5_I(d, a, b, c, x[7], 0x432aff97, 10)
        ZX_MD5_I(c, d, a, b, x[14], 0xab9423a7, 15)
        ZX_MD5_I(b, c, d, a, x[5], 0xfc93a039, 21)
        ZX_MD5_I(a, b, c, d, x[12], 0x655b59c3, 6)
        ZX_MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10)
        ZX_MD5_I(c, d, a, b, x[10], 0xffeff47d, 15)
        ZX_MD5_I(b, c, d, a, x[1], 0x85845dd1, 21)
        ZX_MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6)
        ZX_MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10)
        ZX_MD5_I(c, d, a, b, x[6], 0xa3014314, 15)
        ZX_MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21)
        ZX_MD5_I(a, b, c, d, x[4], 0xf7537e82, 6)
        ZX_MD5_I(d, a, b, c, x[11], 0xbd3af235, 10)
        ZX_MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15)
        ZX_MD5_I(b, c, d, a, x[9], 0xeb86d391, 21)

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef ZX_MD5_F
#undef ZX_MD5_G
#undef ZX_MD5_H
#undef ZX_MD5_I

void MD5Init(MD5Context* context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count = 0;
}

void MD5Update(MD5Context* context, const void* input, size_t length) {
    const uint8_t* in = static_cast<const uint8_t*>(input);
    // The fill level comes from count, so it must be read before count grows.
    size_t used = size_t(context->count % 64);
    context->count += length;
    if (used > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and the other 6 go on to
        // the code below.
        const size_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(context->buffer + used, in, take);
        used += take;
        in += take;
        length -= take;
        // The block is still incomplete. Going on would copy the rest to the start of the buffer,
        // over bytes that are still waiting.
        if (used < 64) return;
        MD5Transform(context->state, context->buffer, 1);
    }
    if (length >= 64) {
        MD5Transform(context->state, in, length / 64);
        in += length / 64 * 64;
        length %= 64;
    }
    // No bytes are pending here, so the tail of 1 to 63 bytes starts at the front of the buffer,
    // which matches count % 64 for the next call.
    if (length > 0) std::memcpy(context->buffer, in, length);
}

void MD5Final(uint8_t digest[16], MD5Context* context) {
    // The length covers the message without its padding, in bits and modulo 2^64. The padding
    // below is written straight into the buffer and leaves count alone.
    const uint64_t bits = context->count * 8;
    size_t used = size_t(context->count % 64);
    context->buffer[used++] = 0x80;
    // The length needs the last 8 bytes of a block. A tail of 55 bytes plus the 0x80 marker fills
    // exactly 56 and still fits; a tail of 56 makes 57, so this block is closed with zeros and the
    // length goes into another one.
    if (used > 56) {
        std::memset(context->buffer + used, 0, 64 - used);
        MD5Transform(context->state, context->buffer, 1);
        used = 0;
    }
    std::memset(context->buffer + used, 0, 56 - used);
    // The low half of the length goes first, in the same little-endian order as the message words.
    store32(context->buffer + 56, uint32_t(bits));
    store32(context->buffer + 60, uint32_t(bits >> 32));
    MD5Transform(context->state, context->buffer, 1);
    for (int i = 0; i < 4; ++i) store32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof *context);
}

}  // namespace hashsig
