/*
 * Turns the installer's journals into the qualification report and log and returns a status code.
 * The exports pack their arguments into a Call and hand it through guarded to generate, which
 * loads the journals, derives a stamp from their file names, builds both output paths and runs the
 * report writer. Only after that does it return the result text, offer to open the report and
 * delete the journals. The journals, the writer and a scratch splitter sit in one global Library
 * that successive calls reuse, so calls must not overlap.
 */
#include "proofkit/Proofkit.h"

#include <unistd.h>

#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "proofkit/FileJournal.h"
#include "proofkit/PDFreport.h"
#include "proofkit/SettingsJournal.h"
#include "proofkit/VerifyJournal.h"

// Keeps the symbol visible to callers even when the library is built with hidden visibility.
#define PROOFKIT_EXPORT __attribute__((visibility("default")))

namespace proofkit {

namespace {

// The journals and the writer live as long as the library.
struct Library {
    CFileJournal files;
    CVerifyJournal verify;
    CSettingsJournal settings;
    CRedistributablesJournal redist;
    // Scratch for ParseJournalStamp and ParseJournalTime; each Split replaces the fields of the
    // one before.
    CStringSplitter splitter;
    CPDFreport report;
};
Library gLibrary;

constexpr const char* kCaption = "Installation Qualification";

// Lets a null argument from the C interface go on as empty text, since building a std::string from
// null is undefined.
std::string text(const char* s) { return s ? s : ""; }

// Copies text and its terminator when both fit; empty text otherwise.
void copyBounded(char* buffer, int32_t size, const std::string& s) {
    // The size must be known to be positive before the cast to size_t below, where a negative one
    // would turn into a huge limit.
    if (!buffer || size <= 0) return;
    // The terminator counts: "UNKNOWN" needs 8 bytes and just fits a buffer of 8. Text that is too
    // long is dropped whole rather than cut, so a caller never gets a path that is only half
    // there.
    if (s.size() + 1 > size_t(size)) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, s.c_str(), s.size() + 1);
}

// The arguments common to the exports, filled by position in the order declared here. The first
// seven share one type, so a swap would still compile. The pointers stay the caller's and are used
// only during the call.
struct Call {
    const char* product;
    const char* version;
    const char* fileJournal;
    const char* verifyJournal;
    const char* settingsJournal;
    const char* redistJournal;
    const char* outputFolder;
    int32_t uninstalled, cancelled, failed, deleteJournals;
};

// The sequence of both exports; reportPath and result receive their texts
// when the caller wants them.
int32_t generate(const Call& c, bool offerToOpen, char* reportPath, int32_t reportPathSize,
                 char* result, int32_t resultSize) {
    Library& lib = gLibrary;
    lib.files.Load(text(c.fileJournal));
    lib.settings.Load(text(c.settingsJournal));
    lib.verify.Load(text(c.verifyJournal));
    lib.redist.Load(text(c.redistJournal));

    std::string stamp, time;
    // The first journal whose name yields a time supplies both the stamp and the time. The
    // redistributables journal is not asked. When none yields one, both stay empty and the stamp
    // is left out of the file names.
    for (const char* journal : {c.fileJournal, c.verifyJournal, c.settingsJournal}) {
        stamp = ParseJournalStamp(text(journal));
        time = ParseJournalTime(stamp);
        if (!time.empty()) break;
    }

    const std::string folder = text(c.outputFolder) + "/";
    std::string prefix;
    // Empty parts are skipped so that they leave no stray space: stamp "2013_04_18_143025", no
    // product and version "1.2" give "2013_04_18_143025 1.2 IQ Report.pdf".
    for (const std::string& part : {stamp, text(c.product), text(c.version)})
        if (!part.empty()) prefix += part + " ";
    const std::string report = folder + prefix + "IQ Report.pdf";
    const std::string log = folder + prefix + "IQ Log.pdf";

    // Copied before the documents are written, so the caller learns the intended path even when
    // the report could not be saved.
    if (reportPath) copyBounded(reportPath, reportPathSize, report);
    const int32_t r = lib.report.Generate(text(c.product), text(c.version), time, report, log,
                                          lib.files, lib.verify, lib.settings, lib.redist,
                                          c.uninstalled, c.cancelled, c.failed);
    // Must follow Generate, as the text describes the report made last.
    if (result) copyBounded(result, resultSize, lib.report.GetResultText());

    // Codes 0 and 2 both mean that the report itself was saved; with 2 only the log is missing.
    if (offerToOpen && (r == 0 || r == 2)) {
        using namespace zx::prompt;
        // The box's text is cut at 511 characters, as the dialog's buffer holds 512.
        std::string question = "Installation Qualification report saved as:\r\n\r\n" + report +
                               "\r\n\r\nDo you want to view report now?";
        if (question.size() > 511) question.resize(511);
        // The document is opened only after a Yes, so the second box appears only when that
        // opening failed.
        if (messageBox(question, kCaption, MB_YESNO | MB_TOPMOST | MB_SETFOREGROUND) == IDYES &&
            !openDocument(zx::mapPath(report)))
            messageBox("Unable to view report. Please install Acrobat Reader", kCaption,
                       MB_OK | MB_TOPMOST | MB_SETFOREGROUND);
    }

    // Journals are removed only when both documents were saved; after a failure they remain for
    // another run.
    if (r == 0 && c.deleteJournals) {
        for (const char* journal : {c.fileJournal, c.settingsJournal, c.verifyJournal})
            if (journal && *journal) ::unlink(zx::mapPath(journal).c_str());
        if (c.redistJournal) ::unlink(zx::mapPath(c.redistJournal).c_str());
    }
    return r;
}

int32_t guarded(const Call& c, bool offerToOpen, char* reportPath, int32_t reportPathSize,
                char* result, int32_t resultSize) {
    // An exception must not leave through the C interface, whose callers may be unable to handle
    // it, so each one ends here as a status code.
    try {
        return generate(c, offerToOpen, reportPath, reportPathSize, result, resultSize);
    } catch (...) {
        // Out of memory while building the documents: nothing was saved
        // as far as the caller can tell.
        return 1;
    }
}

}  // namespace

// Narrows the path step by step: "C:\Logs\2013_4_18_143025 Files.log" becomes the file name, then
// the part before the first dot, then the word before the first space, "2013_4_18_143025", which
// gives "2013_04_18_143025". Each piece is copied out before the shared splitter is used again.
std::string ParseJournalStamp(const std::string& journalPath) {
    CStringSplitter& s = gLibrary.splitter;
    // The file name, after the last separator of either kind.
    s.Split(journalPath, '\\');
    std::string name = s.GetLastField();
    s.Split(name, '/');
    name = s.GetLastField();
    s.Split(name, '.');
    const std::string base = s.GetField(0);
    s.Split(base, ' ');
    const std::string word = s.GetField(0);
    // A quick refusal of names too short for a stamp; the check on the time field below decides
    // the rest.
    if (word.size() < 12) return {};
    s.Split(word, '_');
    const std::string year = s.GetField(0);
    std::string month = s.GetField(1), day = s.GetField(2);
    const std::string time = s.GetField(3);
    if (month.size() < 2) month = "0" + month;
    if (day.size() < 2) day = "0" + day;
    // ParseJournalTime takes hours, minutes and seconds by position, so six characters are the
    // least it can use. Whether they are digits is not checked.
    if (time.size() < 6) return {};
    return year + "_" + month + "_" + day + "_" + time;
}

// Relies on the field order that ParseJournalStamp produces: year, month, day, time. Characters of
// the time beyond the sixth are ignored.
std::string ParseJournalTime(const std::string& stamp) {
    if (stamp.empty()) return {};
    CStringSplitter& s = gLibrary.splitter;
    s.Split(stamp, '_');
    const std::string date = s.GetField(1) + "/" + s.GetField(2) + "/" + s.GetField(0);
    const std::string t = s.GetField(3);
    if (t.size() < 6) return {};
    const std::string result =
        date + " " + t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2);
    // A text that starts with "//" has neither month nor day, so it is treated as no time at all.
    return result.compare(0, 2, "//") == 0 ? std::string() : result;
}

}  // namespace proofkit

extern "C" {

// Passes null buffers, which makes generate skip both copies, and asks for the offer to open the
// report.
PROOFKIT_EXPORT int32_t GenerateReport(const char* product, const char* version,
                                       const char* fileJournal, const char* verifyJournal,
                                       const char* settingsJournal, const char* redistJournal,
                                       const char* outputFolder, int32_t uninstalled,
                                       int32_t cancelled, int32_t failed, int32_t deleteJournals) {
    const proofkit::Call c{product,         version,       fileJournal,   verifyJournal,
                           settingsJournal, redistJournal, outputFolder,  uninstalled,
                           cancelled,       failed,        deleteJournals};
    return proofkit::guarded(c, true, nullptr, 0, nullptr, 0);
}

PROOFKIT_EXPORT int32_t GenerateReport2Bounded(
    const char* product, const char* version, const char* fileJournal, const char* verifyJournal,
    const char* settingsJournal, const char* redistJournal, const char* outputFolder,
    char* reportPath, int32_t reportPathSize, char* result, int32_t resultSize, int32_t uninstalled,
    int32_t cancelled, int32_t failed, int32_t deleteJournals) {
    const proofkit::Call c{product,         version,       fileJournal,   verifyJournal,
                           settingsJournal, redistJournal, outputFolder,  uninstalled,
                           cancelled,       failed,        deleteJournals};
    return proofkit::guarded(c, false, reportPath, reportPathSize, result, resultSize);
}

// With the fixed sizes the longest path handed back has 259 characters; a longer one leaves the
// buffer with empty text.
PROOFKIT_EXPORT int32_t GenerateReport2(const char* product, const char* version,
                                        const char* fileJournal, const char* verifyJournal,
                                        const char* settingsJournal, const char* redistJournal,
                                        const char* outputFolder, char* reportPath, char* result,
                                        int32_t uninstalled, int32_t cancelled, int32_t failed,
                                        int32_t deleteJournals) {
    return GenerateReport2Bounded(
        product, version, fileJournal, verifyJournal, settingsJournal, redistJournal, outputFolder,
        reportPath, proofkit::kLegacyPathBufferSize, result, proofkit::kLegacyResultBufferSize,
        uninstalled, cancelled, failed, deleteJournals);
}
}
