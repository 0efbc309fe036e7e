// The installation qualification exports that the product's installer
// calls at the end of a run: they load the installer's four journals (file,
// verification, registry, redistributable packages), write the report and
// the log as PDF files with UTF-16 text twins into the output folder, and
// answer 0 (both written), 1 (the report was not written) or 2 (the log
// was not written). Texts are 8-bit; a null text counts as empty. The
// library keeps one set of journals for its life: the exports must not be
// called from two threads at once.
#pragma once
#include <cstdint>
#include <string>

extern "C" {

// Also offers the user to open the report when it was written.
int32_t GenerateReport(const char* product, const char* version, const char* fileJournal,
                       const char* verifyJournal, const char* settingsJournal,
                       const char* redistJournal, const char* outputFolder, int32_t uninstalled,
                       int32_t cancelled, int32_t failed, int32_t deleteJournals);

// Silent; hands back the report path and the result text ("PASS", "FAIL"
// or "UNKNOWN"). Each buffer gets its text and a terminating zero when they
// fit in its size, and empty text when they do not.
int32_t GenerateReport2Bounded(const char* product, const char* version, const char* fileJournal,
                               const char* verifyJournal, const char* settingsJournal,
                               const char* redistJournal, const char* outputFolder,
                               char* reportPath, int32_t reportPathSize, char* result,
                               int32_t resultSize, int32_t uninstalled, int32_t cancelled,
                               int32_t failed, int32_t deleteJournals);

// GenerateReport2Bounded for callers that pass no sizes: the report-path
// buffer is taken to hold 260 bytes and the result buffer 8.
int32_t GenerateReport2(const char* product, const char* version, const char* fileJournal,
                        const char* verifyJournal, const char* settingsJournal,
                        const char* redistJournal, const char* outputFolder, char* reportPath,
                        char* result, int32_t uninstalled, int32_t cancelled, int32_t failed,
                        int32_t deleteJournals);
}

namespace proofkit {

constexpr int32_t kLegacyPathBufferSize = 260;
constexpr int32_t kLegacyResultBufferSize = 8;

// The installation stamp at the start of a journal's file name, such as
// "2013_04_18_143025" for "2013_4_18_143025 Files.log"; empty when none.
std::string ParseJournalStamp(const std::string& journalPath);
// "04/18/2013 14:30:25" for that stamp; empty when it holds no time.
std::string ParseJournalTime(const std::string& stamp);

}  // namespace proofkit
