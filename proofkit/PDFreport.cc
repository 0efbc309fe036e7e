/*
 * Draws the outcome of an installation into two PDFs with libharu, a short report and a detailed
 * log, and saves a UTF-16 text copy of each, read back from the finished PDF with poppler.
 * Generate takes the journals, drops retained duplicates, computes the result and then writes the
 * documents one after the other. Both pass through the same doc_, page_, y_ and section_, so one
 * document must end before the next begins. Body text runs down the page by lowering y_, and a
 * page break sets it back to the top. Footers come last, because they need the final page count.
 */
#include "proofkit/PDFreport.h"

#include <hpdf.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "proofkit/Ansi.h"

namespace proofkit {

namespace {

// Lengths are in PDF points and y grows upward from the bottom edge, so moving down a page means
// subtracting from y_.
constexpr double kPageWidth = 595;
constexpr double kPageHeight = 792;
constexpr double kNewPageBelow = 100;  // a text piece that would start lower goes onto a new page
constexpr const char* kCaption = "Installation Qualification";

// The document fonts by face and weight, the installed font file that
// carries each, and the PDF core font used when that file is missing.
struct FontFace {
    const char* face;
    int weight;
    const char* file;
    const char* coreFont;
};
// The order must follow FontKind: AddFonts puts entry f into fonts_[f], and the drawing code picks
// fonts by kind.
constexpr std::array<FontFace, CPDFreport::kFontCount> kFaces{{
    {"Arial", 400, "LiberationSans-Regular.ttf", "Helvetica"},
    {"Arial", 700, "LiberationSans-Bold.ttf", "Helvetica-Bold"},
    {"Times New Roman", 700, "LiberationSerif-Bold.ttf", "Times-Bold"},
    {"Times New Roman", 400, "LiberationSerif-Regular.ttf", "Times-Roman"},
    {"Courier New", 400, "LiberationMono-Regular.ttf", "Courier"},
}};

// The installed font files, looked up once under the system's font folders.
const std::array<std::string, CPDFreport::kFontCount>& fontFiles() {
    // The first caller does the folder walk and later documents reuse its result, so a font
    // installed while the program runs is not noticed.
    static const std::array<std::string, CPDFreport::kFontCount> files = [] {
        std::array<std::string, CPDFreport::kFontCount> found;
        namespace fs = std::filesystem;
        for (const char* root : {"/usr/share/fonts", "/usr/local/share/fonts"}) {
            std::error_code ec;
            fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                                ec),
                end;
            // The error_code forms keep a missing or unreadable folder from throwing; an error
            // just ends the walk of that root. The first file found with a given name wins, so
            // /usr/share/fonts goes before /usr/local/share/fonts.
            for (; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                for (size_t f = 0; f < found.size(); ++f)
                    if (found[f].empty() && name == kFaces[f].file) found[f] = it->path().string();
            }
        }
        return found;
    }();
    return files;
}

std::string localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
    return buf;
}

// A file kept as a retained duplicate is no failure, so its entry in the log gets no star for it.
bool passOrRetained(const std::string& d) {
    return sameText(d, "PASS") || sameText(d, "RETAIN_DUPLICATE");
}

// The folder whose files an installer keeps for itself; they need no verification.
bool isInstallerInfoPath(const std::string& path) {
    // Both sides go through pathKey, so case and the kind of slash do not matter. The closing "\{"
    // limits the match to subfolders whose names start with a brace; a file lying directly in the
    // information folder does not match.
    return pathKey(path).find(pathKey("\\INSTALLSHIELD INSTALLATION INFORMATION\\{")) !=
           std::string::npos;
}

// Layout of the log's entries: labels in the text font, values in the fixed font.
constexpr int kLabelSize = 10;
constexpr int kValueSize = 9;

}  // namespace

// libharu passes back the pointer given to HPDF_New, here the report itself. The handler only
// counts and returns, so drawing goes on after an error; success is judged from return values in
// AddFonts and SaveDocument.
void CPDFreport::OnLibraryError(unsigned long, unsigned long, void* self) {
    ++static_cast<CPDFreport*>(self)->libraryErrors_;
}

CPDFreport::CPDFreport() = default;

CPDFreport::~CPDFreport() { EndDocument(); }

std::string CPDFreport::GetResultText() const {
    switch (result_) {
        case kPass:
            return "PASS";
        case kFail:
            return "FAIL";
        case kUnknown:
            return "UNKNOWN";
        default:
            return {};
    }
}

// Empty text stands both for a kind out of range and for a font whose file was not found.
std::string CPDFreport::FontFile(FontKind font) {
    return font >= 0 && font < kFontCount ? fontFiles()[size_t(font)] : std::string();
}

std::string CPDFreport::FormatNumber(int32_t n) { return std::to_string(n); }

std::string CPDFreport::TextPathFor(const std::string& pdfPath) {
    // Only the file name's extension changes; folders keep their names.
    const size_t sep = pdfPath.find_last_of("/\\");
    // A dot counts only after the last separator: "C:\run.1\report" becomes "C:\run.1\report.txt",
    // while "C:\run.1\report.pdf" also becomes "C:\run.1\report.txt".
    const size_t dot = pdfPath.find_last_of('.');
    if (dot == std::string::npos || (sep != std::string::npos && dot < sep))
        return pdfPath + ".txt";
    return pdfPath.substr(0, dot) + ".txt";
}

// Returns 0 when both documents went through, 1 when the report failed and 2 when the log failed.
// The journals are held by address, not copied, so they must outlive the use of this object, and
// the file journal is changed. Duplicates are removed first so that the result, the summary and
// the log all work from the same records.
int32_t CPDFreport::Generate(const std::string& product, const std::string& version,
                             const std::string& installTime, const std::string& reportPath,
                             const std::string& logPath, CFileJournal& files,
                             CVerifyJournal& verify, CSettingsJournal& settings,
                             CRedistributablesJournal& redist, int32_t uninstalled,
                             int32_t cancelled, int32_t failed) {
    product_ = product;
    version_ = version;
    installTime_ = installTime;
    reportPath_ = reportPath;
    logPath_ = logPath;
    files_ = &files;
    verify_ = &verify;
    settings_ = &settings;
    redist_ = &redist;
    uninstalled_ = uninstalled;
    cancelled_ = cancelled;
    failed_ = failed;
    creationTime_ = localNow();
    RemoveRetainedDuplicates();
    ComputeResult();
    return WriteDocuments();
}

// Looks up the verify record of each installed file and drops the file record when that one says
// RETAIN_DUPLICATE. Files without a verify record stay.
void CPDFreport::RemoveRetainedDuplicates() {
    std::vector<int> marked;
    for (int k = 0; k < files_->GetRecordCount(); ++k) {
        const CFileRecord* rec = files_->GetRecord(k);
        if (rec->GetAction() != CFileRecord::kInstallFile) continue;
        const CVerifyRecord* v = verify_->FindRecord(rec->GetFile());
        if (v && sameText(v->GetDisposition(), "RETAIN_DUPLICATE")) marked.push_back(k);
    }
    // Going from the highest index down keeps the remaining marks valid: with 2 and 5 marked,
    // removing 5 first leaves record 2 in its place.
    for (auto it = marked.rbegin(); it != marked.rend(); ++it) files_->RemoveRecord(*it);
}

// The redistributables journal has no say here. A single unreadable journal does not count as
// missing logs either: it is merely empty, with 0 attempts against 0 passes.
bool CPDFreport::AllJournalsMissing() const {
    return files_->ReadFailed() && settings_->ReadFailed() && verify_->ReadFailed();
}

// The order of the tests sets the precedence. An uninstall or a cancel makes the result unknown
// even when failed_ is set too; only then do failures count, and the counters are compared last.
void CPDFreport::ComputeResult() {
    if (uninstalled_ || cancelled_) {
        result_ = kUnknown;
        return;
    }
    if (failed_ || AllJournalsMissing()) {
        result_ = kFail;
        return;
    }
    const CFileJournal& f = *files_;
    const CSettingsJournal& s = *settings_;
    // Each action must have passed as often as it was tried, so 12 attempts with 11 passes give
    // kFail. A new counter pair in a journal has to be added here as well as in WriteSummary, or
    // the result and the printed table will disagree.
    const std::pair<int32_t, int32_t> counts[] = {
        {f.GetInstallAttempts(), f.GetInstallPasses()},
        {f.GetUninstallAttempts(), f.GetUninstallPasses()},
        {f.GetRemoveFileAttempts(), f.GetRemoveFilePasses()},
        {f.GetCreateFolderAttempts(), f.GetCreateFolderPasses()},
        {f.GetRemoveFolderAttempts(), f.GetRemoveFolderPasses()},
        {f.GetRetainAttempts(), f.GetRetainPasses()},
        {verify_->GetAttempts(), verify_->GetPasses()},
        {s.GetRegFileAttempts(), s.GetRegFilePasses()},
        {s.GetCreateKeyAttempts(), s.GetCreateKeyPasses()},
        {s.GetDeleteKeyAttempts(), s.GetDeleteKeyPasses()},
        {s.GetSetValueAttempts(), s.GetSetValuePasses()},
        {s.GetDeleteValueAttempts(), s.GetDeleteValuePasses()},
    };
    for (const auto& [attempts, passes] : counts)
        if (attempts != passes) {
            result_ = kFail;
            return;
        }
    // Redistributables report failures directly instead of an attempt and pass pair.
    result_ = redist_->GetFailureCount() > 0 ? kFail : kPass;
}

// ---- documents ----------------------------------------------------------------------

bool CPDFreport::StartDocument(int32_t section) {
    // Frees a document left open before doc_ is overwritten. There is no page yet afterwards, so
    // AddPage must come before any drawing, and section_ must already be set by then because it
    // picks the title.
    EndDocument();
    doc_ = HPDF_New(&CPDFreport::OnLibraryError, this);
    if (!doc_) return false;
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
    pageCount_ = 0;
    totalPages_ = 0;
    pages_.clear();
    page_ = nullptr;
    section_ = section;
    AddFonts();
    return true;
}

// May be called with no document open, which is why both the destructor and StartDocument use it.
// HPDF_Free also releases the pages and fonts of the document, so all handles to them are cleared
// with it.
void CPDFreport::EndDocument() {
    if (doc_) HPDF_Free(doc_);
    doc_ = nullptr;
    page_ = nullptr;
    pages_.clear();
    for (auto& f : fonts_) f = nullptr;
}

void CPDFreport::AddFonts() {
    const auto& files = fontFiles();
    for (size_t f = 0; f < kFaces.size(); ++f) {
        fonts_[f] = nullptr;
        if (!files[f].empty()) {
            // HPDF_TRUE embeds the font, so the PDF looks the same on a machine that lacks it.
            const char* name = HPDF_LoadTTFontFromFile(doc_, files[f].c_str(), HPDF_TRUE);
            if (name) fonts_[f] = HPDF_GetFont(doc_, name, "WinAnsiEncoding");
        }
        if (!fonts_[f]) {
            // libharu refuses further calls on a document while an error is pending, so a failed
            // load must be cleared before the core font is asked for.
            HPDF_ResetError(doc_);
            fonts_[f] = HPDF_GetFont(doc_, kFaces[f].coreFont, "WinAnsiEncoding");
        }
    }
}

// Each document goes through the same steps: draw the body, take the page count, add footers,
// save, export the text, free. A report that cannot be saved ends the run before the log is
// started.
int32_t CPDFreport::WriteDocuments() {
    // The report.
    if (!StartDocument(kReport)) return 1;
    AddPage();
    WriteHeader();
    WriteSummary();
    // The "of N" in the footers is known only now that the body is complete.
    totalPages_ = pageCount_;
    WriteFooters();
    if (!SaveDocument()) {
        EndDocument();
        return 1;
    }
    // Must follow the save, since the text is taken from the file on disk.
    ExportTextTwin();
    EndDocument();

    // The log.
    if (!StartDocument(kFiles)) return 2;
    AddPage();
    WriteFilesSection();
    AddPage();
    // Changing the section after AddPage works because all log pages share one title. It must be
    // changed before the section is written, as headings, including those on continued pages, are
    // chosen by it.
    section_ = kSettings;
    WriteSettingsSection();
    AddPage();
    section_ = kRedist;
    WriteRedistSection();
    totalPages_ = pageCount_;
    WriteFooters();
    if (!SaveDocument()) {
        EndDocument();
        return 2;
    }
    ExportTextTwin();
    EndDocument();
    return 0;
}

const std::string& CPDFreport::GetCurrentFileName() const {
    return section_ == kReport ? reportPath_ : logPath_;
}

// An empty path means that this document is not wanted and counts as success, so WriteDocuments
// goes on.
bool CPDFreport::SaveDocument() {
    const std::string& path = GetCurrentFileName();
    if (path.empty()) return true;
    // Clears errors left over from drawing, which would otherwise make the save fail too.
    HPDF_ResetError(doc_);
    if (HPDF_SaveToFile(doc_, zx::mapPath(path).c_str()) == HPDF_OK) return true;
    zx::prompt::messageBox(
        "IQ Process cannot create file:\r\n\r\n" + path, kCaption,
        zx::prompt::MB_OK | zx::prompt::MB_TOPMOST | zx::prompt::MB_SETFOREGROUND);
    return false;
}

// The text copy is optional: every failure here just returns, with no message and no effect on the
// result of Generate. Reading the saved PDF back spares a second layout routine for text.
void CPDFreport::ExportTextTwin() {
    const std::string& path = GetCurrentFileName();
    if (path.empty()) return;
    const std::string pdf = zx::mapPath(path);
    const std::string text = zx::mapPath(TextPathFor(path));

    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf));
    if (!doc || doc->is_locked()) return;
    const int pages = doc->pages();
    if (pages <= 0) return;
    std::ofstream out(text, std::ios::binary | std::ios::trunc);
    if (!out) return;
    // The byte order mark for little-endian UTF-16. The units below are written low byte first to
    // match, so "A" becomes 41 00 on any machine.
    out.write("\xFF\xFE", 2);
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) break;
        // The physical layout keeps labels and values side by side as they stand on the page.
        const poppler::ustring t = page->text(page->page_rect(), poppler::page::physical_layout);
        std::string bytes;
        bytes.reserve(t.size() * 2);
        for (const auto unit : t) {
            bytes += char(unit & 0xFF);
            bytes += char((unit >> 8) & 0xFF);
        }
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) break;
    }
}

// ---- drawing primitives -------------------------------------------------------------

double CPDFreport::GetFontAscent(FontKind font, int size) const {
    if (font >= 0 && font < kFontCount && fonts_[font]) {
        const HPDF_INT ascent = HPDF_Font_GetAscent(fonts_[font]);
        if (ascent > 0) return ascent * size / 1000.0;
    }
    if (font == kFixed) return size == 12 ? 9.996 : 7.497;
    return size == 16 ? 14.256 : size == 12 ? 10.692 : 8.91;
}

// Makes the new page current, then draws its title, which also sets y_ to the start of the body.
// The count is raised first, so only page 1 of the report gets the large title; every other page
// gets the one-line title. The page is remembered for WriteFooters.
void CPDFreport::AddPage() {
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetWidth(page_, kPageWidth);
    HPDF_Page_SetHeight(page_, kPageHeight);
    ++pageCount_;
    if (pageCount_ == 1 && section_ == kReport)
        WriteReportTitle();
    else
        WriteLogTitle();
    pages_.push_back(page_);
}

// Expects bytes already converted to WinAnsi. libharu gives the width in thousandths of the font
// size, so 5000 at size 10 is 50 points.
double CPDFreport::TextWidth(const std::string& bytes, FontKind font, int size) const {
    if (bytes.empty() || !fonts_[font]) return 0;
    const HPDF_TextWidth w = HPDF_Font_TextWidth(
        fonts_[font], reinterpret_cast<const HPDF_BYTE*>(bytes.data()), HPDF_UINT(bytes.size()));
    return w.width * size / 1000.0;
}

// Used for titles and footers: it neither reads nor moves y_ and never starts a page. A caller
// that wants body text below the box has to set y_ itself.
void CPDFreport::DrawBoxed(const std::string& text, double left, double top, double right,
                           FontKind font, int size, int align) {
    // Lines broken at blanks to the box's width; a word wider than the box
    // is broken where it reaches the edge, so long paths are shown whole.
    const std::string bytes = toWinAnsi(text);
    const double width = right - left;
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find(' ', at);
        if (end == std::string::npos) end = bytes.size();
        const std::string word = bytes.substr(at, end - at);
        const std::string joined = line.empty() ? word : line + " " + word;
        if (TextWidth(joined, font, size) <= width) {
            line = joined;
        } else {
            if (!line.empty()) lines.push_back(line);
            line.clear();
            for (char c : word) {
                // The test for an empty line lets at least one character through, so a box
                // narrower than a single character yields one character per line and no empty
                // lines. What is left of a broken word stays in line, and the next word may follow
                // it.
                if (!line.empty() && TextWidth(line + c, font, size) > width) {
                    lines.push_back(line);
                    line.clear();
                }
                line += c;
            }
        }
        at = end + 1;
    }
    if (!line.empty()) lines.push_back(line);

    const double leading = size * 1.15;
    // top is the upper edge of the box, so the first baseline lies one ascent below it. Further
    // lines follow at 1.15 times the size, which is 11.5 points at size 10.
    double baseline = top - GetFontAscent(font, size);
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, fonts_[font], HPDF_REAL(size));
    for (const std::string& l : lines) {
        const double w = TextWidth(l, font, size);
        const double x = align == HPDF_TALIGN_CENTER  ? left + (width - w) / 2
                         : align == HPDF_TALIGN_RIGHT ? right - w
                                                      : left;
        HPDF_Page_TextOut(page_, HPDF_REAL(x), HPDF_REAL(baseline), l.c_str());
        baseline -= leading;
    }
    HPDF_Page_EndText(page_);
}

void CPDFreport::WriteReportTitle() {
    DrawBoxed("Valdor Rerodovezi", 0, 738, kPageWidth, kTitleBold, 22, HPDF_TALIGN_CENTER);
    DrawBoxed("Software Installation Qualification Report", 0, 714, kPageWidth, kTitleBold, 14,
              HPDF_TALIGN_CENTER);
    y_ = 700;
}

void CPDFreport::WriteLogTitle() {
    DrawBoxed("Valdor Rerodovezi Software Installation Qualification Log", 0, 738, kPageWidth,
              kTitle, 10, HPDF_TALIGN_CENTER);
    y_ = 708;
}

// Draws text in pieces of at most chunk bytes, one below the other, and lowers y_ by advance after
// each; a chunk of 0 or less keeps the text whole. A path of 150 bytes with chunk 80 and advance
// 10 takes two lines and lowers y_ by 20. An advance of 0 leaves y_ alone, so the next call goes
// on in the same row.
void CPDFreport::WriteText(const std::string& text, double x, FontKind font, int size,
                           double advance, int chunk) {
    // Empty text must still use up its advance, or the next row would be drawn over this one.
    if (text.empty()) {
        y_ -= advance;
        return;
    }
    const std::string bytes = toWinAnsi(text);
    const size_t piece = chunk > 0 ? size_t(chunk) : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // Checked before each piece, so long values flow over pages. Calls that share a row see
        // the same y_, so the break comes before the first of them and a label stays with its
        // value. In the report the heading call draws nothing.
        if (y_ < kNewPageBelow) {
            AddPage();
            WriteSectionHeading(true);
        }
        const std::string part = bytes.substr(at, piece);
        HPDF_Page_BeginText(page_);
        HPDF_Page_SetFontAndSize(page_, fonts_[font], HPDF_REAL(size));
        // y_ is not the baseline; the text stands one ascent above it.
        HPDF_Page_TextOut(page_, HPDF_REAL(x), HPDF_REAL(y_ + GetFontAscent(font, size)),
                          part.c_str());
        HPDF_Page_EndText(page_);
        y_ -= advance;
    }
}

void CPDFreport::WriteSectionHeading(bool continued) {
    // Indexed directly by section_, so the order must match the section values; the two null
    // entries fill the places before the first log section.
    static constexpr const char* kHeadings[] = {nullptr, nullptr, "Files & Folders", "Settings",
                                                "Redistributable Packages"};
    // Keeps the null entries from being used and gives the report no headings.
    if (section_ < kFiles || section_ > kRedist) return;
    std::string text = kHeadings[section_];
    if (continued) text += " (continued)";
    const std::string bytes = toWinAnsi(text);
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, fonts_[kHeading], 16);
    HPDF_Page_TextOut(page_, 54, HPDF_REAL(y_ + GetFontAscent(kHeading, 16)), bytes.c_str());
    HPDF_Page_EndText(page_);
    y_ -= 16;
}

// Points page_ at each finished page in turn, so it may run only when no more body text is to
// come. The footers start at 62, below the limit of 100 where the body stops. The file name keeps
// to the box ending at 471, while the page number is set flush right at 541.
void CPDFreport::WriteFooters() {
    const std::string& name = GetCurrentFileName();
    for (int32_t i = 0; i < totalPages_ && i < int32_t(pages_.size()); ++i) {
        page_ = pages_[size_t(i)];
        DrawBoxed(name, 54, 62, 471, kFixed, 8, HPDF_TALIGN_LEFT);
        DrawBoxed("Page " + FormatNumber(i + 1) + " of " + FormatNumber(totalPages_), 54, 62, 541,
                  kText, 8, HPDF_TALIGN_RIGHT);
    }
}

// ---- the report ---------------------------------------------------------------------

void CPDFreport::WriteHeader() {
    MoveDown(40);
    const std::pair<const char*, const std::string*> lines[] = {
        {"Product:", &product_},
        {"Version:", &version_},
        {"Software Installation Date/Time:", &installTime_},
        {"Report Creation Date/Time:", &creationTime_},
    };
    for (const auto& [label, value] : lines) {
        // Advance 0 keeps the value on the row of its label; the value then ends the row.
        WriteText(label, 72, kText, 12, 0);
        // An empty value still ends its line.
        WriteText(*value, 288, kFixed, 12, 12);
    }
    MoveDown(10);
}

// A null label leaves the first column blank, as the row of redistributable packages needs. Only
// the last column moves y_ down.
void CPDFreport::WriteCountRow(const char* label, int32_t attempts, int32_t passes) {
    if (label) WriteText(label, 90, kText, 12, 0);
    WriteText(FormatNumber(attempts), 252, kFixed, 12, 0);
    WriteText(FormatNumber(passes), 360, kFixed, 12, 13);
}

void CPDFreport::WriteSummary() {
    const auto columnTitles = [this] {
        WriteText("Action", 90, kHeading, 12, 0);
        WriteText("Attempts", 252, kHeading, 12, 0);
        WriteText("Pass Counts", 360, kHeading, 12, 13);
    };
    const CFileJournal& f = *files_;
    WriteText("File and Folder Installation Actions:", 72, kHeading, 12, 13);
    columnTitles();
    WriteCountRow("Install File", f.GetInstallAttempts(), f.GetInstallPasses());
    WriteCountRow("Uninstall File", f.GetUninstallAttempts(), f.GetUninstallPasses());
    WriteCountRow("Remove File", f.GetRemoveFileAttempts(), f.GetRemoveFilePasses());
    WriteCountRow("Retain File", f.GetRetainAttempts(), f.GetRetainPasses());
    WriteCountRow("Create Folder", f.GetCreateFolderAttempts(), f.GetCreateFolderPasses());
    WriteCountRow("Remove Folder", f.GetRemoveFolderAttempts(), f.GetRemoveFolderPasses());
    WriteCountRow("Verify File", verify_->GetAttempts(), verify_->GetPasses());
    MoveDown(8);

    const CSettingsJournal& s = *settings_;
    WriteText("Registry Installation Actions:", 72, kHeading, 12, 13);
    columnTitles();
    WriteCountRow("Install .reg file", s.GetRegFileAttempts(), s.GetRegFilePasses());
    WriteCountRow("Create Key", s.GetCreateKeyAttempts(), s.GetCreateKeyPasses());
    WriteCountRow("Delete Key", s.GetDeleteKeyAttempts(), s.GetDeleteKeyPasses());
    WriteCountRow("Create/Set Value", s.GetSetValueAttempts(), s.GetSetValuePasses());
    WriteCountRow("Delete Value", s.GetDeleteValueAttempts(), s.GetDeleteValuePasses());
    MoveDown(8);

    WriteText("Redistributable Packages", 72, kHeading, 12, 0);
    WriteText("Attempts", 252, kHeading, 12, 0);
    WriteText("Pass Counts", 360, kHeading, 12, 13);
    const int32_t packages = redist_->GetEntryCount();
    // The journal counts failures, so passes are what remains: 5 packages with 2 failures show 5
    // and 3.
    WriteCountRow(nullptr, packages, packages - redist_->GetFailureCount());
    MoveDown(8);

    const auto note = [this](const char* line) { WriteText(line, 72, kText, 12, 12); };
    // At 64 bytes per line, a log path of 100 bytes takes two lines instead of running off the
    // page.
    const auto logPath = [this] { WriteText(logPath_, 72, kFixed, 12, 12, 64); };
    WriteText("Installation Qualification Result:", 72, kHeading, 12, 0);
    switch (result_) {
        case kUnknown:
            WriteText("UNKNOWN", 270, kText, 12, 24);
            // When files were uninstalled and the installation was cancelled as well, the note
            // names only the cancelling.
            if (cancelled_)
                note(
                    "Note: The installation qualification status is unknown because installation "
                    "was cancelled.  The");
            else
                note(
                    "Note: The installation qualification status is unknown because file(s) were "
                    "uninstalled.  The");
            note(
                "details of each file location, size, date and version, and registry setting are "
                "stored in file:");
            logPath();
            break;
        case kFail:
            // The page prints NOT PASS where GetResultText gives FAIL.
            WriteText("NOT PASS", 270, kText, 12, 24);
            // With no journals read there are no details to point to, so the log path is left out.
            if (AllJournalsMissing()) {
                note(
                    "Note: The installation qualification test did not pass, because no log files "
                    "were supplied.");
            } else {
                note(
                    "Note: The installation qualification test did not pass because one or more "
                    "installation actions "
                    "were failed");
                note(
                    "(i.e., Attempts does not equl Pass Counts.  The details of each file "
                    "location, size, date and");
                note("version, and registry setting are stored in file:");
                logPath();
            }
            break;
        default:
            WriteText("PASS", 270, kText, 12, 24);
            note(
                "Note: The installation qualification test passed because all installation actions "
                "were performed");
            note(
                "correctly (i.e., Attempts equals Pass Counts).  The details of each file "
                "location, size, date and");
            note("version, and registry setting are stored in file:");
            logPath();
            break;
    }

    MoveDown(12);
    static constexpr const char* kAffirmation[] = {
        "The following section shall be applied only to the optional qualification service.  It is "
        "to be ",
        "completed only  by an individual that has received proper training in the installation "
        "of ",
        "Valdor Pellam Rerodovezi software,who affirms that this IQ Report is applicable only to "
        "the ",
        "computer system that corresponds to that recorded in the respective software IQ "
        "worksheets ",
        "for the Qualification number denoted on this page. ",
    };
    for (size_t i = 0; i < std::size(kAffirmation); ++i)
        WriteText(kAffirmation[i], 72, kText, 12, i + 1 == std::size(kAffirmation) ? 24 : 12);
    WriteText("Trained Installer (Signature/Date): ______________________________________", 72,
              kText, 12, 0);
}

// ---- the log ------------------------------------------------------------------------

void CPDFreport::WriteLabel(const char* label, double x) {
    WriteText(label, x, kText, kLabelSize, 0);
}

// Takes chunk before advance, the reverse of WriteText. An advance of 0 is for values with another
// column to their right; these come with a chunk of 1000, which in practice keeps them on one
// line.
void CPDFreport::WriteValue(const std::string& value, double x, int chunk, double advance) {
    WriteText(value, x, kFixed, kValueSize, advance, chunk);
}

// The star stands in the margin left of the number. Neither moves y_, so the first row of the
// entry starts beside them.
void CPDFreport::WriteEntryStart(bool marked, int number) {
    if (marked) WriteLabel("*", 44);
    WriteText(FormatNumber(number) + ".", 54, kText, kLabelSize, 0);
}

void CPDFreport::WriteFilesSection() {
    WriteSectionHeading(false);
    // A journal that could not be read and one that held no records get different texts.
    if (files_->ReadFailed()) {
        WriteText("<NONE>", 92, kText, 10, 10);
    } else if (files_->GetRecordCount() == 0) {
        WriteText("<NO FILES WERE PROCESSED>", 92, kText, 10, 10);
    } else {
        for (int k = 0; k < files_->GetRecordCount(); ++k) {
            // An installed file takes four rows of 10 points when nothing wraps. Starting at 130
            // they stand at 130, 120, 110 and 100, and the last just meets the limit in WriteText,
            // so such an entry is not split.
            if (y_ < 130) {
                AddPage();
                WriteSectionHeading(true);
            }
            WriteFileRecord(k);
        }
        int number = 0;
        // Lists the verified files that no file record claimed, numbered from 1 again. It must
        // follow the loop above, because WriteFileRecord does the marking.
        for (CVerifyRecord* v = verify_->GetFirstUnmatched(); v; v = verify_->GetNextUnmatched())
            WriteVerifyRecord(*v, ++number);
    }
    MoveDown(70);
}

void CPDFreport::WriteFileRecord(int k) {
    const CFileRecord& rec = *files_->GetRecord(k);
    const CVerifyRecord* v = verify_->FindRecord(rec.GetFile());
    // Marks the file as shown, so that it does not turn up again among the unmatched
    // verifications.
    verify_->MarkMatched(rec.GetFile());
    // An entry is starred when its action did not pass or when its verification ended in anything
    // but a pass or a retained duplicate. A missing verification alone brings no star.
    const bool marked =
        rec.GetDisposition() != "PASS" || (v && !passOrRetained(v->GetDisposition()));
    const int32_t action = rec.GetAction();

    WriteEntryStart(marked, k + 1);
    WriteLabel("Action:", 92);
    WriteValue(rec.GetActionName(), 130, 80, 10);
    const bool folder =
        action == CFileRecord::kCreateFolder || action == CFileRecord::kRemoveFolder;
    WriteLabel(folder ? "Folder:" : "File:", 92);
    WriteValue(rec.GetFile(), 127, 80, 10);
    // Date, time, size and version share one row, which only a passed installation gets.
    if (action == CFileRecord::kInstallFile && rec.GetDisposition() == "PASS") {
        WriteLabel("Date:", 92);
        WriteValue(rec.GetDate(), 127, 1000, 0);
        WriteLabel("Time:", 196);
        WriteValue(rec.GetTime(), 229, 1000, 0);
        WriteLabel("Size:", 290);
        WriteValue(rec.GetSize(), 320, 1000, 0);
        WriteLabel("Version:", 374);
        WriteValue(rec.GetVersion(), 417, 1000, 10);
    }
    WriteLabel("Action Disposition:", 92);
    WriteValue(rec.GetDisposition(), 181, 1000, 0);
    if (action == CFileRecord::kInstallFile || action == CFileRecord::kVerifyFile) {
        WriteLabel("Verification Disposition:", 375);
        // The installer's own folder is tested first, so "Not Required" is shown even when a
        // verify record exists; "NA" means that none was found.
        const std::string shown = isInstallerInfoPath(rec.GetFile()) ? "Not Required"
                                  : v                                ? v->GetDisposition()
                                                                     : "NA";
        WriteValue(shown, 486, 1000, 10);
    } else {
        // Ends the row that the verification column would have ended.
        MoveDown(9);
    }
    MoveDown(10);
}

void CPDFreport::WriteVerifyRecord(const CVerifyRecord& v, int k) {
    WriteEntryStart(!passOrRetained(v.GetDisposition()), k);
    WriteLabel("Action:", 92);
    WriteValue(CFileRecord::ActionName(CFileRecord::kVerifyFile), 130, 80, 10);
    WriteLabel("File:", 92);
    WriteValue(v.GetFile(), 127, 80, 10);
    WriteLabel("Verification Disposition:", 92);
    WriteValue(v.GetDisposition(), 196, 1000, 10);
    MoveDown(10);
}

void CPDFreport::WriteSettingsSection() {
    WriteSectionHeading(false);
    if (settings_->ReadFailed()) {
        WriteText("<NONE>", 89, kText, 10, 10);
    } else if (settings_->GetRecordCount() == 0) {
        WriteText("<NO SETTINGS WERE PROCESSED>", 89, kText, 10, 10);
    } else {
        for (int k = 0; k < settings_->GetRecordCount(); ++k) {
            // Sized for the longest entry without wrapping, a set value with seven rows: starting
            // at 160, they stand at 160 down to 100 and stay on one page. The contents of a .reg
            // file may still run on, with WriteText breaking the page.
            if (y_ < 160) {
                AddPage();
                WriteSectionHeading(true);
            }
            WriteRegistryRecord(k);
        }
    }
    MoveDown(70);
}

void CPDFreport::WriteRegistryRecord(int k) {
    const CRegRecordBase* rec = settings_->GetRecord(k);
    const int32_t type = rec->GetType();
    // The casts below rely on the type alone: kRegFile must be a CDotRegfileRecord and the other
    // types in the range a CSettingRecord. The test also needs these values to be consecutive. A
    // record of another type prints nothing but still uses up its number and a gap.
    if (type >= CRegRecordBase::kRegFile && type <= CRegRecordBase::kDeleteValue) {
        WriteEntryStart(rec->GetDisposition() != "PASS", k + 1);
        if (type == CRegRecordBase::kRegFile) {
            WriteRegFileRecord(static_cast<const CDotRegfileRecord&>(*rec));
        } else {
            const auto& s = static_cast<const CSettingRecord&>(*rec);
            switch (type) {
                case CRegRecordBase::kCreateKey:
                    WriteCreateKeyRecord(s);
                    break;
                case CRegRecordBase::kDeleteKey:
                    WriteDeleteKeyRecord(s);
                    break;
                case CRegRecordBase::kSetValue:
                    WriteSetValueRecord(s);
                    break;
                default:
                    WriteDeleteValueRecord(s);
                    break;
            }
        }
    }
    MoveDown(12);
}

// Values longer than 75 bytes go on below in the value column, so a long key lowers y_ by more
// than one row.
void CPDFreport::WriteRegistryRow(const char* label, const std::string& value) {
    WriteLabel(label, 89);
    WriteValue(value, 149, 75, 10);
}

void CPDFreport::WriteRegFileRecord(const CDotRegfileRecord& r) {
    WriteRegistryRow("Action:", "Install .reg file");
    WriteRegistryRow("Regfile:", r.GetRegFile());
    WriteRegistryRow("Disposition:", r.GetDisposition());
    WriteText("File Contents:", 89, kText, kLabelSize, 10);
    // Empty lines of the .reg file keep their row, since WriteText advances on empty text too.
    for (int i = 0; i < r.GetLineCount(); ++i)
        WriteText(r.GetLine(i), 108, kFixed, kValueSize, 9, 82);
}

void CPDFreport::WriteCreateKeyRecord(const CSettingRecord& r) {
    WriteRegistryRow("Action:", "Create Key");
    WriteRegistryRow("Hive:", r.GetHive());
    WriteRegistryRow("Create Key:", r.GetKey());
    WriteRegistryRow("Disposition:", r.GetDisposition());
}

void CPDFreport::WriteDeleteKeyRecord(const CSettingRecord& r) {
    WriteRegistryRow("Action:", "Delete Key");
    WriteRegistryRow("Hive:", r.GetHive());
    WriteRegistryRow("Delete Key:", r.GetKey());
    WriteRegistryRow("Disposition:", r.GetDisposition());
}

void CPDFreport::WriteSetValueRecord(const CSettingRecord& r) {
    WriteRegistryRow("Action:", "Create/Set Value");
    WriteRegistryRow("Hive:", r.GetHive());
    WriteRegistryRow("Key:", r.GetKey());
    WriteRegistryRow("Label:", r.GetLabel());
    WriteRegistryRow("Value:", r.GetValue());
    WriteRegistryRow("Type:", r.GetValueType());
    WriteRegistryRow("Disposition:", r.GetDisposition());
}

void CPDFreport::WriteDeleteValueRecord(const CSettingRecord& r) {
    WriteRegistryRow("Action:", "Delete Value");
    WriteRegistryRow("Hive:", r.GetHive());
    WriteRegistryRow("Key:", r.GetKey());
    WriteRegistryRow("Delete Label:", r.GetLabel());
    WriteRegistryRow("Disposition:", r.GetDisposition());
}

void CPDFreport::WriteRedistSection() {
    WriteSectionHeading(false);
    // Asks only for the number of entries, so an unreadable journal and an empty one both show
    // <NONE>.
    if (redist_->GetEntryCount() == 0) {
        WriteText("<NONE>", 89, kText, 10, 10);
    } else {
        for (int k = 0; k < redist_->GetEntryCount(); ++k) {
            if (y_ < 160) {
                AddPage();
                WriteSectionHeading(true);
            }
            WriteRedistEntry(k);
        }
    }
    MoveDown(70);
}

void CPDFreport::WriteRedistEntry(int k) {
    const auto& e = redist_->GetEntry(k);
    WriteEntryStart(false, k + 1);
    WriteLabel("Name:", 92);
    WriteValue(e.name, 130, 80, 10);
    // Without a version the whole row is left out, label included, and the entry is one row
    // shorter.
    if (!e.version.empty()) {
        WriteLabel("Version:", 92);
        WriteValue(e.version, 135, 1000, 10);
    }
    WriteLabel("Action Disposition:", 92);
    // Outcome 0 is the only pass; any other value prints FAIL.
    WriteValue(e.outcome == 0 ? "PASS" : "FAIL", 181, 1000, 9);
    MoveDown(10);
}

}  // namespace proofkit
