/*
 * Runs whole report generations and inspects what they leave on disk. Each test writes four
 * journals through Installation, calls one of the exported functions and then reads the PDFs back
 * with separate command-line tools, so that text, positions and pixels do not depend on the code
 * that drew them. The outcome text, the returned number, the file names, the prompts and the fate
 * of the journals are checked as well. Prompts must exist before a call that may ask the user
 * something, because it installs the hook that answers.
 */
#include <gtest/gtest.h>
#include <hpdf.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "Fixture.h"
#include "platform/base/cnum.h"
#include "platform/base/prompt.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"
#include "proofkit/PDFreport.h"
#include "proofkit/Proofkit.h"

using namespace proofkit;
using proofkit::test::writeJournal;

namespace {

// Gives four entries after the skipped title: a created folder, two installed files and a removed
// file. All of them complete, so attempts equal passes for every action.
const std::string kFileJournal =
    "Installer file journal\n"
    "=====\n"
    "OnCreatingFolder\tC:\\Program Files\\Zorvex\n"
    "OnCreatedFolder\tC:\\Program Files\\Zorvex\n"
    "\n"
    "OnInstallingFile\tC:\\Program Files\\Zorvex\\zorvex.dll\t4\\18\\2013\t14:30:25\t1024\t2.0.1\n"
    "OnInstalledFile\tC:\\Program Files\\Zorvex\\zorvex.dll\t4\\18\\2013\t14:30:25\t1024\t2.0.1\n"
    "OnInstallingFile\tC:\\Setup\\InstallShield Installation Information\\{1234}\\setup.ini\n"
    "OnInstalledFile\tC:\\Setup\\InstallShield Installation "
    "Information\\{1234}\\setup.ini\t1/1/2013\t1:00\t5\t?\n"
    "OnRemovingFile\tC:\\Program Files\\Zorvex\\old.txt\n"
    "OnRemovedFile\tC:\\Program Files\\Zorvex\\old.txt\n";
// The first two paths match installed files above. extra.dat has no file entry, so it can reach
// the log only as a verification of its own.
const std::string kVerifyJournal =
    "VerifiedFile\tC:\\Program Files\\Zorvex\\zorvex.dll\n"
    "Disposition\tpass\n"
    "VerifiedFile\tC:\\Setup\\InstallShield Installation Information\\{1234}\\setup.ini\n"
    "Disposition\tpass\n"
    "VerifiedFile\tC:\\Program Files\\Zorvex\\extra.dat\n"
    "Disposition\tpassed\n";
// One passing key and one merged .reg file, so both kinds of settings record appear in the log.
const std::string kSettingsJournal =
    "Hive\tHKEY_LOCAL_MACHINE\n"
    "CreateKey\tSOFTWARE\\Pathmere\\Zorvex\n"
    "Disposition\tpass\n"
    "<BEGIN_REG_FILE\tzorvex.reg>\n"
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pathmere]\n"
    "<END_REG_FILE\tmerged>\n";
// The version column is empty on purpose, which makes a package that prints no version line.
const std::string kRedistJournal = "Runtime\t\t0\n";

// One word as the PDF reader reports it, with its box on the page.
struct Word {
    std::string text;
    double xMin, yMin, xMax, yMax;  // points, y from the top edge
    int page = 0;                    // from 0
};

// The value of attribute name="..." in a tag.
double attribute(const std::string& tag, const std::string& name) {
    // The blank in front and the =" behind make the match cover the whole attribute name. The 3
    // skips exactly those characters: for xMin the number starts 4 + 3 places after the blank. A
    // missing attribute gives -1, which no word on the page has as a position.
    const size_t at = tag.find(" " + name + "=\"");
    return at == std::string::npos ? -1 : zx::cstrtod(tag.c_str() + at + name.size() + 3);
}

// Walks the reader's word tags in the order of its output, which lets callers treat the last
// element as the last word reported. Text is copied as it stands between the tags, so characters
// the reader writes as entities stay encoded.
std::vector<Word> wordsOf(const std::string& pdf) {
    std::string html;
    EXPECT_EQ(zx::test::runCommand("pdftotext -bbox '" + pdf + "' -", &html), 0);
    std::vector<Word> out;
    int page = -1;
    size_t nextPage = html.find("<page ");
    for (size_t at = html.find("<word "); at != std::string::npos;
         at = html.find("<word ", at + 1)) {
        // Steps over each page tag that lies before this word, so the first one turns -1 into page
        // 0. Once no tag is left, find gives npos, which is never below the word's position, and
        // the loop stops.
        for (; nextPage < at; nextPage = html.find("<page ", nextPage + 1)) ++page;
        const size_t close = html.find('>', at), end = html.find("</word>", at);
        // Output that breaks off inside a tag ends the walk, since substr would otherwise be given
        // a meaningless range.
        if (close == std::string::npos || end == std::string::npos) break;
        const std::string tag = html.substr(at, close - at);
        out.push_back({html.substr(close + 1, end - close - 1), attribute(tag, "xMin"),
                       attribute(tag, "yMin"), attribute(tag, "xMax"), attribute(tag, "yMax"), page});
    }
    return out;
}

// Compares whole words and counts matches from 0, so nth 1 asks for the second one. The pointer
// leads into the caller's vector and is valid only as long as that vector is unchanged. Null means
// there are too few matches.
const Word* findWord(const std::vector<Word>& words, const std::string& text, int nth = 0) {
    // The text is tested first, so nth goes down only on a match.
    for (const Word& w : words)
        if (w.text == text && nth-- == 0) return &w;
    return nullptr;
}

// The layout option keeps text that stands on one line of the page together, so phrases such as
// "Page 1 of 1" can be searched for.
std::string pdfText(const std::string& pdf) {
    std::string text;
    EXPECT_EQ(zx::test::runCommand("pdftotext -layout '" + pdf + "' -", &text), 0) << pdf;
    return text;
}

// Whether the text shows the path as the report prints a long one: in
// pieces of 64 characters, one under the other (the temporary folder the
// tests run in can make any path long).
bool printedInPieces(const std::string& text, const std::string& path) {
    // A path of 150 characters is looked for as pieces of 64, 64 and 22. Each piece is searched in
    // the whole text, so their order and spacing on the page are not checked.
    for (size_t at = 0; at < path.size(); at += 64)
        if (text.find(path.substr(at, 64)) == std::string::npos) return false;
    return true;
}

// Takes the number after the 6 characters of "Pages:"; -1 when the tool printed no such line.
int pageCount(const std::string& pdf) {
    std::string info;
    zx::test::runCommand("pdfinfo '" + pdf + "'", &info);
    const size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The journals of one installation and the folder the documents go to.
class Installation {
  public:
    // The output folder has to exist before a report is generated. It lies inside the temporary
    // folder and disappears with it.
    Installation() {
        out_ = dir_.path() + "/out";
        ::mkdir(out_.c_str(), 0755);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        return writeJournal(dir_.path(), name, bytes);
    }
    // Only the file journal carries a stamp in its name. It decides the names that report() and
    // log() expect, where the month is padded: 2013_4_18 becomes 2013_04_18.
    void journals(const std::string& files, const std::string& verify, const std::string& settings,
                  const std::string& redist) {
        files_ = write("2013_4_18_143025 Files.log", files);
        verify_ = write("Verify.log", verify);
        settings_ = write("Registry.log", settings);
        redist_ = write("Redist.log", redist);
    }
    void passing() { journals(kFileJournal, kVerifyJournal, kSettingsJournal, kRedistJournal); }

    // Fills both buffers with x first, so a test can see where the terminator was put and whether
    // bytes behind it were touched.
    int32_t generate2(int32_t uninstalled = 0, int32_t cancelled = 0, int32_t failed = 0,
                      int32_t del = 0) {
        std::memset(path, 'x', sizeof path);
        std::memset(result, 'x', sizeof result);
        return GenerateReport2("Zorvex", "2.0", files_.c_str(), verify_.c_str(), settings_.c_str(),
                               redist_.c_str(), out_.c_str(), path, result, uninstalled, cancelled,
                               failed, del);
    }
    // The variant that talks to the user: it returns no path or outcome text and asks through
    // prompts, so a test needs Prompts alive around it.
    int32_t generate(int32_t del = 0) {
        return GenerateReport("Zorvex", "2.0", files_.c_str(), verify_.c_str(), settings_.c_str(),
                              redist_.c_str(), out_.c_str(), 0, 0, 0, del);
    }

    std::string report() const { return out_ + "/2013_04_18_143025 Zorvex 2.0 IQ Report.pdf"; }
    std::string log() const { return out_ + "/2013_04_18_143025 Zorvex 2.0 IQ Log.pdf"; }

    // Declared first, so it exists when the constructor builds the output path from it.
    zx::test::TempDir dir_;
    std::string out_, files_, verify_, settings_, redist_;
    // Larger than the 260 bytes the sizeless export assumes, so a write past that limit would land
    // in memory the test can look at.
    char path[400];
    char result[16];
};

// Answers every prompt of the libraries and keeps what was asked.
class Prompts {
  public:
    // The hook keeps a pointer to this object, so the object must stay where it is until it is
    // destroyed. The default answer, no, keeps the code from trying to open a viewer.
    explicit Prompts(int boxAnswer = zx::prompt::IDNO, int openAnswer = 1) {
        zx::prompt::setAnswerHook([this, boxAnswer, openAnswer](const zx::prompt::Request& r) {
            asked.push_back(r);
            return std::optional<int>(r.kind == zx::prompt::Request::Kind::MessageBox ? boxAnswer
                                                                                      : openAnswer);
        });
    }
    // Removes the hook; otherwise the next prompt would call into an object that no longer exists.
    ~Prompts() { zx::prompt::setAnswerHook({}); }
    std::vector<zx::prompt::Request> asked;
};

}  // namespace

// The run is repeated under a locale with a decimal comma, because numbers written into a PDF need
// a point whatever the locale is.
TEST(Report, PassingInstallationWritesReportLogAndTwins) {
    for (const bool comma : {false, true}) {
        std::unique_ptr<zx::test::CommaLocale> locale;
        // The pointer keeps the locale in force until the end of this round, so it covers both the
        // generation and the checks.
        if (comma) locale = std::make_unique<zx::test::CommaLocale>();
        Prompts prompts;
        Installation inst;
        inst.passing();
        ASSERT_EQ(inst.generate2(), 0);
        EXPECT_EQ(std::string(inst.path), inst.report());
        EXPECT_STREQ(inst.result, "PASS");
        EXPECT_TRUE(prompts.asked.empty()) << "GenerateReport2 stays silent";

        const std::string text = pdfText(inst.report());
        EXPECT_NE(text.find("PASS"), std::string::npos);
        // "NOT PASS" contains "PASS", so the search before this one would succeed on a failing
        // report too.
        EXPECT_EQ(text.find("NOT PASS"), std::string::npos);
        EXPECT_NE(text.find("Page 1 of 1"), std::string::npos);
        EXPECT_NE(text.find("04/18/2013 14:30:25"), std::string::npos);
        EXPECT_TRUE(printedInPieces(text, inst.log())) << text;

        for (const std::string& pdf : {inst.report(), inst.log()}) {
            // The twin stands beside the PDF under the same name, with the last four characters,
            // ".pdf", replaced.
            const std::string twin = zx::test::readFile(pdf.substr(0, pdf.size() - 4) + ".txt");
            ASSERT_GE(twin.size(), 4u) << pdf;
            // The byte order mark of UTF-16 with the low byte first; the loop below starts behind
            // it and joins the bytes in that order.
            EXPECT_EQ(twin.substr(0, 2), "\xFF\xFE");
            std::u16string units;
            // The casts to uint8_t stop bytes from 0x80 up from being extended as negative
            // numbers. The bytes 56 00 give 0x0056, a V.
            for (size_t i = 2; i + 1 < twin.size(); i += 2)
                units += char16_t(uint8_t(twin[i]) | uint8_t(twin[i + 1]) << 8);
            EXPECT_NE(zx::toUtf8(units).find("Valdor Rerodovezi"), std::string::npos) << pdf;
        }
    }
}

// Positions from an independent reader: pdftotext measures from the top
// edge of the 792-point page.
TEST(Report, LayoutOfTheReportPage) {
    // The checks rely on words that stand out on the page, and the tolerances leave room for the
    // small differences between font boxes and drawing positions.
    Installation inst;
    inst.passing();
    ASSERT_EQ(inst.generate2(), 0);
    const auto words = wordsOf(inst.report());

    const Word* valdor = findWord(words, "Valdor");
    const Word* rerodovezi = findWord(words, "Rerodovezi");
    ASSERT_TRUE(valdor && rerodovezi);
    // Half of the page width of 595 is 297.5, and the middle between the title's left and right
    // ends must fall within one point of it.
    EXPECT_NEAR((valdor->xMin + rerodovezi->xMax) / 2, 595 / 2.0, 1.0) << "the title is centred";

    const Word* product = findWord(words, "Product:");
    const Word* version = findWord(words, "Version:");
    const Word* zorvex = findWord(words, "Zorvex");
    ASSERT_TRUE(product && version && zorvex);
    // Labels start at x 72 and their values at x 288; the rows are 12 points apart.
    EXPECT_NEAR(product->xMin, 72, 0.5);
    EXPECT_NEAR(zorvex->xMin, 288, 0.5);
    EXPECT_NEAR(version->yMin - product->yMin, 12, 0.2);
    // The label's baseline lies one ascent (10.692 points) above y 660.
    EXPECT_NEAR(792 - product->yMax, 660 + 10.692 - 0.216 * 12, 1.0);

    const Word* attempts = findWord(words, "Attempts");
    const Word* install = findWord(words, "Install");
    ASSERT_TRUE(attempts && install);
    // The counts stand in a column from x 252, and the action names are indented to x 90, 18
    // points right of the labels above.
    EXPECT_NEAR(attempts->xMin, 252, 0.5);
    EXPECT_NEAR(install->xMin, 90, 0.5);

    // The footer: the path at the left margin, the page number ending at x 541.
    const Word* page = findWord(words, "Page");
    ASSERT_TRUE(page);
    // "Page 1 of 1" holds two words "1", and a search would find the first. The last word of the
    // output is the one that ends at the right edge.
    const Word* last = &words.back();
    EXPECT_EQ(last->text, "1");
    EXPECT_NEAR(last->xMax, 541, 1.0);
    EXPECT_NEAR(page->yMin, last->yMin, 0.5);
    // The footer's box starts 62 points above the bottom edge, which is 730 from the top; one
    // point is allowed for rounding.
    EXPECT_GT(page->yMin, 792 - 62 - 1);
}

// Rendered at 72 dpi one pixel is one point: the left margin stays white
// and the title's bold letters are dark.
TEST(Report, RenderedPagePixels) {
    Installation inst;
    inst.passing();
    ASSERT_EQ(inst.generate2(), 0);
    const std::string base = inst.dir_.path() + "/page";
    // With the singlefile option the tool writes one image and adds no page number to the name, so
    // the result is page.pgm.
    ASSERT_EQ(zx::test::runCommand("pdftoppm -r 72 -gray -singlefile '" + inst.report() + "' '" +
                                   base + "'"),
              0);
    const std::string pgm = zx::test::readFile(base + ".pgm");
    std::istringstream head(pgm);
    std::string magic;
    int width = 0, height = 0, maxValue = 0;
    head >> magic >> width >> height >> maxValue;
    ASSERT_EQ(magic, "P5");
    ASSERT_EQ(width, 595);
    ASSERT_EQ(height, 792);
    const size_t data = size_t(head.tellg()) + 1;  // one white-space byte ends the header
    // Gray values take one byte per pixel here, so the size must come out exactly. This also
    // guards the pixel reads below against running past the data.
    ASSERT_EQ(pgm.size(), data + size_t(width) * size_t(height));
    const unsigned char* px = reinterpret_cast<const unsigned char*>(pgm.data() + data);
    const auto at = [&](int x, int y) { return px[y * width + x]; };

    int darkInMargin = 0;
    // Looks at the first 40 columns only, well inside the 72-point margin, and takes values below
    // 128 as dark.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 40; ++x) darkInMargin += at(x, y) < 128;
    EXPECT_EQ(darkInMargin, 0);

    int darkInTitle = 0;  // the 22-point title line
    // PDF heights count from the bottom and image rows from the top, so the band from 738 down to
    // 716 becomes rows 54 to 75.
    for (int y = 792 - 738; y < 792 - 716; ++y)
        for (int x = 200; x < 400; ++x) darkInTitle += at(x, y) < 128;
    // The band holds 22 by 200, or 4400, pixels. A few hundred dark ones prove that bold letters
    // were drawn without tying the test to exact shapes.
    EXPECT_GT(darkInTitle, 200);
}

TEST(Report, LockedFileDoesNotPassAndIsMarkedInTheLog) {
    Installation inst;
    inst.journals(
        "OnInstallingFile\tC:\\Zorvex\\locked.dll\nOnFileLocked\tC:\\Zorvex\\locked.dll\n", "", "",
        "");
    // The return value tells whether the documents were written, not how the installation went, so
    // a failed installation still gives 0.
    ASSERT_EQ(inst.generate2(), 0);
    EXPECT_STREQ(inst.result, "FAIL");
    const std::string report = pdfText(inst.report());
    // The caller's buffer says "FAIL" while the printed report says "NOT PASS"; the two wordings
    // belong to different readers. One attempt without a pass is what causes both here.
    EXPECT_NE(report.find("NOT PASS"), std::string::npos);
    EXPECT_NE(report.find("Attempts does not equl Pass Counts"), std::string::npos)
        << "the text as the system has it";

    const auto words = wordsOf(inst.log());
    const Word* mark = findWord(words, "*");
    ASSERT_TRUE(mark);
    // The mark stands left of the entry's own text, in a narrow column at x 44.
    EXPECT_NEAR(mark->xMin, 44, 0.5);
    EXPECT_NE(pdfText(inst.log()).find("FAIL (locked)"), std::string::npos);
}

// An entry installed and then reported locked stays one PASS with one pass
// counted, so the report agrees with its log.
TEST(Report, InstalledThenLockedCountsOnePassAndPasses) {
    Installation inst;
    inst.journals(
        "OnInstallingFile\tC:\\Z\\a.dll\nOnInstalledFile\tC:\\Z\\a.dll\nOnFileLocked\tC:\\Z\\a."
        "dll\n",
        "", "", "");
    ASSERT_EQ(inst.generate2(), 0);
    EXPECT_STREQ(inst.result, "PASS");
}

// A cancelled installation outranks the failed flag, and uninstalled files also make the outcome
// UNKNOWN instead of FAIL. After that a single failed package, failed verification or setting
// without an outcome is enough to fail. Each case also looks for part of its note, since several
// share one result.
TEST(Report, ResultRule) {
    const struct {
        const char* name;
        std::string files, verify, settings, redist;
        int32_t uninstalled, cancelled, failed;
        const char* result;
        const char* note;
    } cases[] = {
        {"passing", kFileJournal, "", kSettingsJournal, kRedistJournal, 0, 0, 0, "PASS",
         "all installation actions"},
        {"failed flag", kFileJournal, "", kSettingsJournal, "", 0, 0, 1, "FAIL", "were failed"},
        {"cancelled wins", kFileJournal, "", "", "", 0, 1, 1, "UNKNOWN",
         "because installation was cancelled"},
        {"uninstalled", kFileJournal, "", "", "", 1, 0, 0, "UNKNOWN",
         "because file(s) were uninstalled"},
        {"package failed", kFileJournal, "", "", "Runtime\t1\t1\n", 0, 0, 0, "FAIL", "were failed"},
        {"verification failed", kFileJournal, "VerifiedFile\tC:\\x\nDisposition\tfail\n", "", "", 0,
         0, 0, "FAIL", "were failed"},
        {"registry unknown", "", "", "Hive\tHKLM\nCreateKey\tX\n", "", 0, 0, 0, "FAIL",
         "were failed"},
    };
    for (const auto& c : cases) {
        // A new folder per case, so the report read below cannot be one left over from the case
        // before.
        Installation inst;
        inst.journals(c.files, c.verify, c.settings, c.redist);
        ASSERT_EQ(inst.generate2(c.uninstalled, c.cancelled, c.failed), 0) << c.name;
        EXPECT_STREQ(inst.result, c.result) << c.name;
        EXPECT_NE(pdfText(inst.report()).find(c.note), std::string::npos) << c.name;
    }
}

// Null and empty arguments are both accepted, and both documents are still written. With nothing
// to prove the installation, the outcome is FAIL.
TEST(Report, NoJournalsSupplied) {
    zx::test::TempDir out;
    char path[300], result[8];
    ASSERT_EQ(GenerateReport2(nullptr, "", nullptr, nullptr, nullptr, nullptr, out.path().c_str(),
                              path, result, 0, 0, 0, 0),
              0);
    EXPECT_EQ(std::string(path), out.path() + "/IQ Report.pdf")
        << "parts that are empty vanish with their blank";
    EXPECT_STREQ(result, "FAIL");
    const std::string text = pdfText(path);
    EXPECT_NE(text.find("because no log files were supplied"), std::string::npos);
    EXPECT_EQ(text.find("IQ Log.pdf"), std::string::npos) << "no log path in the notes";
    const std::string log = pdfText(out.path() + "/IQ Log.pdf");
    // Three is also the number of section titles that LogEntries looks for. A journal that was
    // read but holds no entries prints another text, as ReadJournalWithoutEntries shows.
    EXPECT_EQ(count(log, "<NONE>"), 3u);
}

// The duplicate is written with other case and separators in the verification journal, so it is
// withdrawn only if the paths are compared loosely.
TEST(Report, RetainedDuplicateIsWithdrawn) {
    Installation inst;
    inst.journals(
        "OnInstallingFile\tC:\\Z\\a.dll\nOnInstalledFile\tC:\\Z\\a.dll\n\n"
        "OnInstallingFile\tC:\\Z\\dup.dll\nOnInstalledFile\tC:\\Z\\dup.dll\n",
        "VerifiedFile\tC:\\Z\\a.dll\nDisposition\tpass\nVerifiedFile\tc:/z/DUP.dll\nDisposition\t"
        "RetainDuplicate\n",
        "", "");
    ASSERT_EQ(inst.generate2(), 0);
    EXPECT_STREQ(inst.result, "PASS");
    const std::string log = pdfText(inst.log());
    // The duplicate itself installed completely, so the PASS above would stand either way; only
    // its absence from the log shows that it was withdrawn.
    EXPECT_EQ(log.find("dup.dll"), std::string::npos) << log;
    EXPECT_NE(log.find("a.dll"), std::string::npos);
}

TEST(Report, LogEntries) {
    Installation inst;
    std::string verify = kVerifyJournal;
    // The first "pass" is followed by a C:\Setup path, so the search finds the second, the one of
    // setup.ini. Both words have 4 characters.
    verify.replace(verify.find("pass\nVerifiedFile\tC:\\Program"), 4, "fail");
    inst.journals(kFileJournal, verify, kSettingsJournal, "Runtime\t\t0\nTools\t3.1\t2\n");
    ASSERT_EQ(inst.generate2(), 0);
    const std::string log = pdfText(inst.log());
    for (const char* expected :
         {"Files & Folders", "Create Folder", "Folder:", "Install File", "Not Required",
          "Remove File", "Verify File", "extra.dat", "Settings", "Create Key", "Install .reg file",
          "File Contents:", "REGEDIT4", "Redistributable Packages", "Version:", "3.1",
          "Valdor Rerodovezi Software Installation Qualification Log", "4/18/2013", "2.0.1"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    // Runtime has an empty version and prints no line for it; otherwise there would be 4.
    EXPECT_EQ(count(log, "Version:"), 3u) << "two installed files and one package with a version";
    EXPECT_EQ(count(log, "Date:"), 2u) << "only installed files show their date line";
    // setup.ini shows "Not Required", yet its failed verification marks it;
    // nothing else is marked (the failed package never is).
    const auto words = wordsOf(inst.log());
    // Asks for a first and then a second star, which together mean exactly one.
    EXPECT_NE(findWord(words, "*"), nullptr);
    EXPECT_EQ(findWord(words, "*", 1), nullptr);
}

// The title and underline make the files readable and non-empty, so this is the case of a journal
// without entries, not of one that could not be read.
TEST(Report, ReadJournalWithoutEntries) {
    Installation inst;
    inst.journals("Installer file journal\n=====\n", kVerifyJournal, "Title\n=====\n", "");
    ASSERT_EQ(inst.generate2(), 0);
    const std::string log = pdfText(inst.log());
    EXPECT_NE(log.find("<NO FILES WERE PROCESSED>"), std::string::npos);
    EXPECT_NE(log.find("<NO SETTINGS WERE PROCESSED>"), std::string::npos);
    EXPECT_EQ(log.find("Verify File"), std::string::npos)
        << "no verification-only entries without file entries";
}

// The entries are many enough to push both sections over page ends, where the section title is
// repeated with "(continued)".
TEST(Report, LongLogContinuesOverPages) {
    Installation inst;
    std::string files, reg = "<BEGIN_REG_FILE\tbig.reg>\n";
    // Each path differs from the one before, so the two lines of a file join and 80 separate
    // entries result without blank lines between them.
    for (int i = 0; i < 80; ++i) {
        const std::string p = "C:\\Zorvex\\file" + std::to_string(i) + ".dll";
        files +=
            "OnInstallingFile\t" + p + "\nOnInstalledFile\t" + p + "\t1/2/2013\t10:00\t1\t1.0\n";
    }
    for (int i = 0; i < 150; ++i) reg += "\"Value" + std::to_string(i) + "\"=dword:00000001\n";
    reg += "<END_REG_FILE\tmerged>\n";
    inst.journals(files, "", reg, "");
    ASSERT_EQ(inst.generate2(), 0);
    const int pages = pageCount(inst.log());
    // Asks only for more than 4 pages instead of an exact number, so small layout changes do not
    // break the test.
    ASSERT_GT(pages, 4);
    const std::string log = pdfText(inst.log());
    EXPECT_NE(log.find("Files & Folders (continued)"), std::string::npos);
    EXPECT_NE(log.find("Settings (continued)"), std::string::npos);
    // The total is part of each footer, so it must be the final page count even on page 1. Finding
    // each text exactly once also rules out repeated or skipped numbers.
    for (int p = 1; p <= pages; ++p)
        EXPECT_EQ(count(log, "Page " + std::to_string(p) + " of " + std::to_string(pages)), 1u)
            << p;
    // Every page names its file in its footer; a long name wraps in the
    // footer's box at its blanks.
    std::vector<std::string> footers(static_cast<size_t>(pages));
    // Words lower than 729 points from the top belong to the footer. They are joined without
    // blanks, so a name broken over several lines comes together again.
    for (const Word& w : wordsOf(inst.log()))
        if (w.yMin > 792 - 63 && w.page >= 0 && w.page < pages) footers[size_t(w.page)] += w.text;
    std::string name = inst.log();
    // The blanks go from the expected name too, to match the joined words.
    std::erase(name, ' ');
    for (int p = 0; p < pages; ++p)
        EXPECT_NE(footers[size_t(p)].find(name), std::string::npos) << "page " << p + 1 << ": " << footers[size_t(p)];
}

// A long log path is printed in pieces of 64 characters; a path wider than
// the footer without a blank to break at is still shown whole there.
TEST(Report, LongPaths) {
    Installation inst;
    // A folder name of 100 letters gives the footer no blank to break at and forces the report to
    // cut the path into pieces.
    inst.out_ = inst.dir_.path() + "/" + std::string(100, 'f');
    ::mkdir(inst.out_.c_str(), 0755);
    inst.passing();
    ASSERT_EQ(inst.generate2(), 0);
    const std::string logPath = inst.log();
    const std::string text = pdfText(inst.report());
    EXPECT_TRUE(printedInPieces(text, logPath)) << text;

    std::string footer;
    // Joins the footer's words again, leaving out the word "Page", so the run of 100 letters can
    // be found even when the footer broke it.
    for (const Word& w : wordsOf(inst.report()))
        if (w.yMin > 792 - 63 && w.text != "Page") footer += w.text;  // the box's top is 62
    EXPECT_NE(footer.find(std::string(100, 'f')), std::string::npos) << footer;
}

// The text twin's path changes the file's extension only: a folder whose
// name contains ".pdf" keeps its name.
TEST(Report, TextTwinReplacesTheExtensionOnly) {
    // Both kinds of separator end the folder part. A name without the extension gets ".txt" added
    // at its end, and the extension is recognised in any case.
    EXPECT_EQ(CPDFreport::TextPathFor("/r/old.pdf.d/x.pdf"), "/r/old.pdf.d/x.txt");
    EXPECT_EQ(CPDFreport::TextPathFor("C:\\a.pdf\\Report"), "C:\\a.pdf\\Report.txt");
    EXPECT_EQ(CPDFreport::TextPathFor("/r/x.PDF"), "/r/x.txt");

    Installation inst;
    inst.out_ = inst.dir_.path() + "/reports.pdf.d";
    ::mkdir(inst.out_.c_str(), 0755);
    inst.passing();
    ASSERT_EQ(inst.generate2(), 0);
    // Finding the twin under this name, with its byte order mark, shows that the real run follows
    // the same rule as the function tested above.
    EXPECT_EQ(
        zx::test::readFile(inst.out_ + "/2013_04_18_143025 Zorvex 2.0 IQ Report.txt").substr(0, 2),
        "\xFF\xFE");
}

// The caller's buffers are never written past the size it gives: what does
// not fit comes back as empty text.
TEST(Report, BufferCopiesAreBounded) {
    Installation inst;
    inst.passing();
    // The report's file name alone has 42 characters, so 40 bytes are too few wherever the
    // temporary folder lies.
    char path[40], result[4];
    std::memset(path, 'x', sizeof path);
    std::memset(result, 'x', sizeof result);
    // A buffer that is too small does not change the return value; the documents are written all
    // the same.
    ASSERT_EQ(
        GenerateReport2Bounded("Zorvex", "2.0", inst.files_.c_str(), inst.verify_.c_str(),
                               inst.settings_.c_str(), inst.redist_.c_str(), inst.out_.c_str(),
                               path, sizeof path, result, sizeof result, 0, 0, 0, 0),
        0);
    EXPECT_STREQ(path, "");
    EXPECT_STREQ(result, "") << "PASS and its terminator need 5 bytes";

    // The sizeless export takes the path buffer for 260 bytes.
    inst.out_ = inst.dir_.path() + "/" + std::string(240, 'o');
    ::mkdir(inst.out_.c_str(), 0755);
    // The folder's 240 letters and the 43 characters of slash and file name make at least 283,
    // past the 260 the export assumes.
    ASSERT_EQ(inst.generate2(), 0);
    EXPECT_STREQ(inst.path, "");
    EXPECT_EQ(inst.path[1], 'x') << "nothing past the terminator was written";
    // Each buffer is handled by itself: the path did not fit, yet the outcome is still delivered.
    EXPECT_STREQ(inst.result, "PASS");
}

// Month and day are padded to two digits, while the digits of the time are kept as they stand,
// even a seventh one. The printed time uses just the first six. A name that does not fit gives
// empty text for both.
TEST(Report, JournalStamps) {
    const struct {
        const char* path;
        const char* stamp;
        const char* time;
    } cases[] = {
        {"/tmp/iq/2013_4_18_143025 Files.log", "2013_04_18_143025", "04/18/2013 14:30:25"},
        {"C:\\IQ\\2013_12_01_093000.log", "2013_12_01_093000", "12/01/2013 09:30:00"},
        {"C:\\IQ/2013_1_2_0930001 x.log", "2013_01_02_0930001", "01/02/2013 09:30:00"},
        {"C:\\IQ\\Files.log", "", ""},
        {"/tmp/2013_4_18_1430 Files.log", "", ""},  // a time of fewer than six digits
        {"/tmp/2013_4_18.log", "", ""},             // shorter than 12 characters
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseJournalStamp(c.path), c.stamp) << c.path;
        // Works on the expected stamp, not on the result of the line before, so a mistake in one
        // function does not show up as a failure of the other.
        EXPECT_EQ(ParseJournalTime(c.stamp), c.time) << c.path;
    }
}

// The journals are asked in the order they are passed: the file journal has no stamp, the
// verification journal supplies one, and the later stamp of the settings journal is not used.
TEST(Report, StampFromTheFirstJournalThatHasOne) {
    Installation inst;
    // Writes under a new name and points only the member at it. redist_ is never set here, so an
    // empty path is passed for it.
    inst.files_ = inst.write("Files.log", kFileJournal);
    inst.verify_ = inst.write("2014_5_6_070809 Verify.log", kVerifyJournal);
    inst.settings_ = inst.write("2015_1_1_000000 Registry.log", kSettingsJournal);
    ASSERT_EQ(inst.generate2(), 0);
    EXPECT_EQ(std::string(inst.path), inst.out_ + "/2014_05_06_070809 Zorvex 2.0 IQ Report.pdf");
    EXPECT_NE(pdfText(inst.path).find("05/06/2014 07:08:09"), std::string::npos);
}

TEST(GenerateReport, OffersToOpenTheReport) {
    using zx::prompt::Request;
    {
        // Each scope has its own Prompts, and its end removes the hook before the next scope
        // installs another one.
        Prompts prompts(zx::prompt::IDNO);
        Installation inst;
        inst.passing();
        ASSERT_EQ(inst.generate(), 0);
        ASSERT_EQ(prompts.asked.size(), 1u);
        EXPECT_EQ(prompts.asked[0].caption, "Installation Qualification");
        EXPECT_EQ(prompts.asked[0].text, "Installation Qualification report saved as:\r\n\r\n" +
                                             inst.report() +
                                             "\r\n\r\nDo you want to view report now?");
        // The low four bits of the type hold the choice of buttons; an icon or other flags above
        // them are of no interest here.
        EXPECT_EQ(prompts.asked[0].type & 0xF, zx::prompt::MB_YESNO);
    }
    {
        Prompts prompts(zx::prompt::IDYES, 1);
        Installation inst;
        inst.passing();
        ASSERT_EQ(inst.generate(), 0);
        // The question comes first, then the request to open the document. An answer of 1 counts
        // as opened, so nothing follows.
        ASSERT_EQ(prompts.asked.size(), 2u);
        EXPECT_EQ(prompts.asked[1].kind, Request::Kind::OpenDocument);
        EXPECT_EQ(prompts.asked[1].path, inst.report());
    }
    {
        Prompts prompts(zx::prompt::IDYES, 0);  // no viewer
        Installation inst;
        inst.passing();
        ASSERT_EQ(inst.generate(), 0);
        // The opener answers 0, which means failure, and adds a third request that tells the user
        // about it.
        ASSERT_EQ(prompts.asked.size(), 3u);
        EXPECT_EQ(prompts.asked[2].text, "Unable to view report. Please install Acrobat Reader");
    }
}

TEST(GenerateReport, UnwritableDocuments) {
    {
        // The output folder is a file: the report cannot be written, the
        // log is not tried and nothing is offered.
        Prompts prompts;
        Installation inst;
        inst.passing();
        // A path below a plain file cannot be created, which works as a failure even for a user
        // who may write anywhere.
        inst.out_ = inst.write("not-a-folder", "x");
        // Deleting is asked for on purpose, to show that it is held back when a document is
        // missing.
        EXPECT_EQ(inst.generate(/*delete journals*/ 1), 1);
        ASSERT_EQ(prompts.asked.size(), 1u);
        // rfind with start 0 can match only at the beginning, so this tests that the message
        // starts with the text.
        EXPECT_EQ(prompts.asked[0].text.rfind("IQ Process cannot create file:\r\n\r\n", 0), 0u);
        struct stat st {};
        EXPECT_EQ(::stat(inst.files_.c_str(), &st), 0) << "journals stay when the report failed";
    }
    {
        // The log's name is taken by a folder: result 2, the report is still offered.
        Prompts prompts;
        Installation inst;
        inst.passing();
        ::mkdir(inst.log().c_str(), 0755);
        // The report was written and only the log failed, which has its own number so the caller
        // can tell the two apart.
        EXPECT_EQ(inst.generate(1), 2);
        // First the message about the log, then the offer to view the report. The default answer
        // is no, so there is no third request.
        ASSERT_EQ(prompts.asked.size(), 2u);
        EXPECT_NE(prompts.asked[0].text.find(inst.log()), std::string::npos);
        EXPECT_NE(prompts.asked[1].text.find("Do you want to view report now?"), std::string::npos);
        struct stat st {};
        // Having the report is not enough; without the log the journals are the only full record
        // and stay.
        EXPECT_EQ(::stat(inst.files_.c_str(), &st), 0);
    }
}

TEST(GenerateReport, DeletesJournalsAfterCompleteSuccess) {
    Prompts prompts;
    Installation inst;
    inst.passing();
    // Both documents must be written before any journal is deleted; the test above covers the two
    // ways this can fail.
    ASSERT_EQ(inst.generate(1), 0);
    struct stat st {};
    // All four journals have to go, not only the file journal; a stat that fails means the file no
    // longer exists.
    for (const std::string& j : {inst.files_, inst.verify_, inst.settings_, inst.redist_})
        EXPECT_NE(::stat(j.c_str(), &st), 0) << j;
}

// The fonts that carry the document faces have the ascents the layout is
// drawn with: 0.891 em for the serif faces, 0.833 em for the fixed face.
TEST(Report, DocumentFontsHaveTheLayoutAscents) {
    // Without an error handler the library reports trouble only through its return values, so the
    // results below are compared with null.
    HPDF_Doc doc = HPDF_New(nullptr, nullptr);
    ASSERT_NE(doc, nullptr);
    const struct {
        CPDFreport::FontKind kind;
        int size;
        double ascent;
    } cases[] = {{CPDFreport::kHeading, 16, 14.256},
                 {CPDFreport::kText, 12, 10.692},
                 {CPDFreport::kText, 10, 8.91},
                 {CPDFreport::kFixed, 12, 9.996},
                 {CPDFreport::kFixed, 9, 7.497}};
    for (const auto& c : cases) {
        // An empty name means that no font file was found on this machine, so the test fails here
        // with the kind of font in its message.
        const std::string file = CPDFreport::FontFile(c.kind);
        ASSERT_FALSE(file.empty()) << "font " << c.kind << " is not installed";
        // HPDF_FALSE leaves the font out of the document, which is enough because only its
        // measurements are read.
        const char* name = HPDF_LoadTTFontFromFile(doc, file.c_str(), HPDF_FALSE);
        ASSERT_NE(name, nullptr);
        HPDF_Font font = HPDF_GetFont(doc, name, "WinAnsiEncoding");
        // The library gives the ascent in thousandths of the font size: 891 at 12 points is
        // 10.692.
        const double ascent = HPDF_Font_GetAscent(font) * c.size / 1000.0;
        EXPECT_NEAR(ascent, c.ascent, 0.02) << file << " at " << c.size;
    }
    HPDF_Free(doc);
}
