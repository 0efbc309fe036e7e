// The raw-file half of zorvex-demo: Rawscribe loaded by file name, the
// acquisition writer and the read-back through the host data bridge; the
// method half only hands it plain values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

using ScanEventCallback = int32_t (*)(int32_t row, int32_t index, int32_t key, double* value);

struct StatusField {
    std::string label;
    int32_t type = 0;  // the bridge's generic data type
    int32_t size = 0;  // bytes
};

struct ScanSummary {
    long number = 0;
    double time = 0, tic = 0, basePeakIntensity = 0, basePeakMass = 0;
};

struct ReadBack {
    long count = 0;
    double start = 0, end = 0;
    std::vector<ScanSummary> scans;  // the first three and the last
};

// Registers Hostbridge into the machine root's registry and binds
// Rawscribe's exports; false with the reason.
bool LoadRawModules(std::string& error);
// CreateRawFile with the caller's scan-event callback; the file name the
// writer reports goes to actualName.
bool CreateRaw(const std::string& path, double runTime, const std::string& instrument,
               const std::string& model, const std::string& software, const std::string& serial,
               ScanEventCallback callback, std::string& actualName);
// The status-log header; recordSize: the writer's record size in bytes.
bool WriteStatusHeader(const std::vector<StatusField>& fields, unsigned long& recordSize);
// One status-log record (recordSize bytes) and one scan with its 72-byte
// scan index, which goes to the file with the scan's number in the run.
bool WriteScan(float time, std::vector<uint8_t>& status, unsigned event, int32_t scanNumber,
               const std::vector<uint8_t>& data, const void* index);
bool CloseRaw();
bool ReadBackRaw(const std::string& path, ReadBack& result, std::string& error);

}  // namespace demo
