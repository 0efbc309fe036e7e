// File signatures for the installer: the MD5 digest of a file as text,
// a comparison with a signature the installer holds, and a directory test.
// Paths are 8-bit text and may be written the Windows way ('\' separators,
// any case). The functions keep no state; calls may overlap on threads.
#pragma once
#include <cstdint>

extern "C" {

// Result codes of CalcMD5Signature.
enum : int32_t {
    kSignatureWritten = 1,
    kSignatureFault = -1,       // reading or hashing failed (the file is closed again)
    kSignatureNoBuffer = -2,    // the buffer pointer is null; nothing was opened
    kSignatureCannotOpen = -3,  // the file cannot be opened for reading
};

// Writes the 32 upper-case hexadecimal digits of the file's MD5 digest and
// a terminating zero into signature (at least 33 bytes).
int32_t CalcMD5Signature(const char* path, char* signature);

// 1 when the file's signature equals the first 32 characters of expected
// without regard to case; 0 otherwise (also when the file cannot be hashed
// or expected is null or shorter than 32 characters).
int32_t CompareMD5Signatures(const char* path, const char* expected);

// 1 for an existing directory, 0 for anything else that exists, -1 when the
// path's attributes cannot be read.
int32_t IsDirectory(const char* path);
}
