// The installation qualification report and log as PDF documents, each
// with a plain-text twin (UTF-16LE with a byte-order mark) beside it.
//
// Pages are 595 x 792 points; y runs upward from the bottom edge. Text is
// drawn in five fonts (two sans titles, serif heading and text, a fixed
// font for values) at whole point sizes; a piece of text that would start
// below y 100 goes onto a new page under the section's heading.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "proofkit/FileJournal.h"
#include "proofkit/SettingsJournal.h"
#include "proofkit/VerifyJournal.h"

// The PDF library's handles, kept opaque here.
struct _HPDF_Doc_Rec;
struct _HPDF_Dict_Rec;

namespace proofkit {

class CPDFreport {
  public:
    enum Result : int32_t { kPass = 1, kFail = 2, kUnknown = 3 };
    enum Section : int32_t { kReport = 1, kFiles = 2, kSettings = 3, kRedist = 4 };
    enum FontKind { kTitle, kTitleBold, kHeading, kText, kFixed, kFontCount };

    CPDFreport();
    CPDFreport(const CPDFreport&) = delete;
    CPDFreport& operator=(const CPDFreport&) = delete;
    virtual ~CPDFreport();

    // Writes the report, then the log: 0 both saved, 1 the report was not
    // saved (the log was not tried), 2 the log was not saved.
    int32_t Generate(const std::string& product, const std::string& version,
                     const std::string& installTime, const std::string& reportPath,
                     const std::string& logPath, CFileJournal& files, CVerifyJournal& verify,
                     CSettingsJournal& settings, CRedistributablesJournal& redist,
                     int32_t uninstalled, int32_t cancelled, int32_t failed);
    int32_t GetResult() const { return result_; }
    // "PASS", "FAIL", "UNKNOWN", or empty text before the first report.
    std::string GetResultText() const;

    // The text twin of a document: its path with the extension replaced.
    static std::string TextPathFor(const std::string& pdfPath);
    // The installed font file that carries a document font; empty when the
    // PDF core font stands in for it.
    static std::string FontFile(FontKind font);
    // The ascent of a font of this document at a size, in points.
    double GetFontAscent(FontKind font, int size) const;

    // Drawing primitives of both documents.
    void AddPage();
    void WriteText(const std::string& text, double x, FontKind font, int size, double advance,
                   int chunk = 1000);
    void WriteSectionHeading(bool continued);
    void MoveDown(double points) { y_ -= points; }
    static std::string FormatNumber(int32_t n);
    double GetCurrentY() const { return y_; }

  private:
    static void OnLibraryError(unsigned long error, unsigned long detail, void* self);

    using Doc = _HPDF_Doc_Rec*;
    using Handle = _HPDF_Dict_Rec*;

    void RemoveRetainedDuplicates();
    void ComputeResult();
    int32_t WriteDocuments();
    bool StartDocument(int32_t section);
    void EndDocument();
    void AddFonts();
    void WriteReportTitle();
    void WriteLogTitle();
    double TextWidth(const std::string& bytes, FontKind font, int size) const;
    void DrawBoxed(const std::string& text, double left, double top, double right, FontKind font,
                   int size, int align);
    void WriteFooters();
    const std::string& GetCurrentFileName() const;
    bool SaveDocument();
    void ExportTextTwin();
    bool AllJournalsMissing() const;

    // The report's own content.
    void WriteHeader();
    void WriteSummary();
    void WriteCountRow(const char* label, int32_t attempts, int32_t passes);

    // The log's sections.
    void WriteFilesSection();
    void WriteFileRecord(int k);
    void WriteVerifyRecord(const CVerifyRecord& v, int k);
    void WriteSettingsSection();
    void WriteRegistryRecord(int k);
    void WriteRegFileRecord(const CDotRegfileRecord& r);
    void WriteCreateKeyRecord(const CSettingRecord& r);
    void WriteDeleteKeyRecord(const CSettingRecord& r);
    void WriteSetValueRecord(const CSettingRecord& r);
    void WriteDeleteValueRecord(const CSettingRecord& r);
    void WriteRegistryRow(const char* label, const std::string& value);
    void WriteRedistSection();
    void WriteRedistEntry(int k);
    void WriteEntryStart(bool marked, int number);
    void WriteLabel(const char* label, double x);
    void WriteValue(const std::string& value, double x, int chunk, double advance);

    std::string product_, version_, installTime_, reportPath_, logPath_, creationTime_;
    CFileJournal* files_ = nullptr;
    CVerifyJournal* verify_ = nullptr;
    CSettingsJournal* settings_ = nullptr;
    CRedistributablesJournal* redist_ = nullptr;
    int32_t uninstalled_ = 0, cancelled_ = 0, failed_ = 0;
    int32_t result_ = 0;
    int32_t pageCount_ = 0, totalPages_ = 0;
    int32_t section_ = kReport;
    double y_ = 0;
    Doc doc_ = nullptr;
    Handle page_ = nullptr;
    Handle fonts_[kFontCount] = {};
    std::vector<Handle> pages_;
    int libraryErrors_ = 0;
};

}  // namespace proofkit
