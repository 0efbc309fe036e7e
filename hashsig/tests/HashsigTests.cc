/*
 * Tests the hashing from the bare digest up to the exported file functions. The Md5 tests drive a
 * context directly and compare it with fixed digests and with OpenSSL. The other tests write small
 * or random files into a temporary directory, call the C functions on them and check both the
 * results and the return codes, taking the md5sum command as a second opinion on file contents.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hashsig/Hashsig.h"
#include "hashsig/Md5.h"
#include "platform/testkit/testkit.h"

namespace {

// Gives lower-case digits, the form used by the fixed digests below; CalcMD5Signature writes upper
// case, so the two need converting before a comparison.
std::string hexOf(const uint8_t* d, size_t n = 16) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 0xF];
    }
    return s;
}

std::string ownMd5(const std::string& message) {
    hashsig::MD5Context c;
    hashsig::MD5Init(&c);
    hashsig::MD5Update(&c, message.data(), message.size());
    uint8_t d[16];
    hashsig::MD5Final(d, &c);
    return hexOf(d);
}

// The cast matters because toupper is undefined for negative values other than EOF, which a plain
// char may hold.
std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// md5sum prints the digest first and the file name after it; the first 32 characters are the
// digest.
std::string md5sumOf(const std::string& path) {
    std::string out;
    EXPECT_EQ(zx::test::runCommand("md5sum '" + path + "'", &out), 0);
    return out.substr(0, 32);
}

}  // namespace

TEST(Md5, RfcTestSuite) {
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(ownMd5(c.message), c.digest) << '"' << c.message << '"';
}

// Checks that the buffering in MD5Update does not show in the digest. The 5000 bytes are 78 blocks
// and a tail of 8, so the padding also starts from a partly filled buffer.
TEST(Md5, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    const auto data = randomBytes(5000, 7);
    uint8_t anchor[16];
    unsigned int anchorSize = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), anchor, &anchorSize, EVP_md5(), nullptr), 1);
    // The sizes take different ways through MD5Update. Pieces of 64 never leave anything buffered
    // until the tail, while pieces of 65 hash one block directly and leave 1 byte, which the next
    // call must complete with 63 of its own.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 1000u}) {
        hashsig::MD5Context c;
        hashsig::MD5Init(&c);
        for (size_t at = 0; at < data.size(); at += piece)
            hashsig::MD5Update(&c, data.data() + at, std::min(piece, data.size() - at));
        uint8_t d[16];
        hashsig::MD5Final(d, &c);
        EXPECT_EQ(hexOf(d), hexOf(anchor)) << "pieces of " << piece;
    }
}

// Sizes around the padding boundary (55/56 bytes), the block size and the
// 16 KiB read buffer, plus a large file, against an independent md5sum.
TEST(CalcMD5Signature, FilesEqualMd5sum) {
    zx::test::TempDir dir;
    for (size_t size :
         {0u, 55u, 56u, 63u, 64u, 65u, 16383u, 16384u, 16385u, 9u * 1024 * 1024 + 17}) {
        const std::string path = dir.path() + "/f" + std::to_string(size);
        // The seed follows the size, so each file has its own contents instead of being a prefix
        // of a longer one.
        writeFile(path, randomBytes(size, uint32_t(size) + 1));
        char sig[33];
        // Filling the buffer first proves that the terminating zero checked below was written by
        // the call.
        std::memset(sig, 'x', sizeof sig);
        ASSERT_EQ(CalcMD5Signature(path.c_str(), sig), 1) << size;
        EXPECT_EQ(sig[32], '\0');
        EXPECT_EQ(std::string(sig), upper(md5sumOf(path))) << size << " bytes";
    }
}

TEST(CalcMD5Signature, ErrorsAndPaths) {
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/Data.bin";
    writeFile(file, {'a', 'b', 'c'});
    char sig[33] = {};

    EXPECT_EQ(CalcMD5Signature(file.c_str(), nullptr), -2);
    EXPECT_EQ(CalcMD5Signature((dir.path() + "/missing").c_str(), sig), -3);
    // A null path is treated as an empty one and reported as a file that cannot be opened.
    EXPECT_EQ(CalcMD5Signature(nullptr, sig), -3);
    EXPECT_EQ(CalcMD5Signature(dir.path().c_str(), sig), -3) << "a folder is not a file to read";
    // Opens, but reading its first page fails: a fault while reading.
    EXPECT_EQ(CalcMD5Signature("/proc/self/mem", sig), -1);

    // A path written the Windows way, in another case, finds the file.
    std::string winPath = dir.path() + "\\DATA.BIN";
    // Only the last separator and the file name differ from the real path; the directory part is
    // kept as it is.
    ASSERT_EQ(CalcMD5Signature(winPath.c_str(), sig), 1);
    // The MD5 digest of "abc", the same value as in the suite above but in upper case.
    EXPECT_STREQ(sig, "900150983CD24FB0D6963F7D28E17F72");
}

TEST(CompareMD5Signatures, Cases) {
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/abc.txt";
    writeFile(file, {'a', 'b', 'c'});
    const struct {
        const char* expected;
        int32_t result;
    } cases[] = {
        {"900150983CD24FB0D6963F7D28E17F72", 1},
        {"900150983cd24fb0d6963f7d28e17f72", 1},           // lower case
        {"900150983CD24FB0D6963F7D28E17F72 trailing", 1},  // past the 32nd character is ignored
        {"900150983CD24FB0D6963F7D28E17F7", 0},            // too short
        {"900150983CD24FB0D6963F7D28E17F73", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareMD5Signatures(file.c_str(), c.expected), c.result)
            << (c.expected ? c.expected : "(null)");
    // A file that cannot be hashed counts as unequal, even when the expected text is a well-formed
    // signature.
    EXPECT_EQ(
        CompareMD5Signatures((dir.path() + "/missing").c_str(), "900150983CD24FB0D6963F7D28E17F72"),
        0);
}

TEST(IsDirectory, Cases) {
    zx::test::TempDir dir;
    const std::string file = dir.path() + "/f";
    writeFile(file, {'x'});
    EXPECT_EQ(IsDirectory(dir.path().c_str()), 1);
    EXPECT_EQ(IsDirectory(file.c_str()), 0);
    EXPECT_EQ(IsDirectory((dir.path() + "/missing").c_str()), -1) << "missing is -1, not 0";
    // Null must come back as the error value and must not crash.
    EXPECT_EQ(IsDirectory(nullptr), -1);
}
