// The raw data writer's exports, bound by name after the module is loaded by
// file name ("Rawscribe.DLL"). Texts are UTF-16.
#pragma once
#include <cstdint>

#include "hostbridge/RawInterfaces.h"

// Answers a question about the caller's method scan events: row, index,
// key (0 to 13) and where to store the answer; 0 when it answered.
using ScanEventInfoCallback = int32_t (*)(int32_t row, int32_t index, int32_t key, double* value);

extern "C" {
// 1 created (the caller owns one reference on each object), 0 failed.
int CreateRawFile(const char16_t* rawFileName, IXRawStore** rawFile, IXVirMS** writer, double expectedRunTime,
                  const char16_t* instrumentName, const char16_t* model, const char16_t* softwareRevision,
                  const char16_t* serialNumber, ScanEventInfoCallback callback);
// 1 written, 0 when an argument is missing or a write failed.
int WriteRawScanAndIndex(IXVirMS* writer, int scanEvent, const unsigned char* data, LONG size,
                         MBS_ScanIndex* index);
// 1, or 0 when the closing ended on an exception.
int CloseRawFile(IXRawStore* rawFile, IXVirMS* writer);
// The length of the name; at most length - 1 characters and a terminator go
// into the buffer.
int GetRawFileName(IXRawStore* rawFile, char16_t* buffer, int length);
int GetVirtualMSFileName(IXVirMS* writer, char16_t* buffer, int length);
HRESULT GetTraceDataPoints(const char16_t* rawFileName, const char16_t* massRanges, SAFEARRAY** points);
}

using CreateRawFileFn = decltype(&CreateRawFile);
using WriteRawScanAndIndexFn = decltype(&WriteRawScanAndIndex);
using CloseRawFileFn = decltype(&CloseRawFile);
using GetRawFileNameFn = decltype(&GetRawFileName);
using GetVirtualMSFileNameFn = decltype(&GetVirtualMSFileName);
using GetTraceDataPointsFn = decltype(&GetTraceDataPoints);
