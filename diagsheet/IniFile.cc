/*
 * Reads and writes typed settings in an INI text file, keeping the comments, blank lines and order
 * of what it does not change. SetSection picks the section that later calls use; each typed Read
 * goes through Lookup and each Write through Put. Without a batch, both parse the file anew on
 * every call, and Put rewrites it at once. Between BeginBatch and EndBatch they share one parsed
 * Document in memory, and the file is replaced only at EndBatch, if something changed. Initialise
 * has to come first, since an empty path loads as an empty document and cannot be saved.
 */
#include "diagsheet/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace {

// Longest texts the readers take, as the profile buffers of the Windows
// installations did (one character less than the buffer).
constexpr size_t kNumberChars = 255;
constexpr size_t kBoolChars = 15;
// These limits count code points, not bytes, because firstChars does the cutting.
constexpr size_t kStringChars = 8191;

// Strips spaces and tabs only; parse takes off the carriage return itself. The result is a view
// into the caller's text, which has to outlive it.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Tells Load which decoding to use. extra is the number of continuation bytes the lead byte calls
// for, or -1 for a byte that cannot start a sequence.
bool validUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2
                                                        : (b & 0xF8) == 0xF0 ? 3 : -1;
        // Lead bytes 0xC0 and 0xC1 could only spell ASCII in two bytes, so they are refused. The
        // length test catches a sequence cut off by the end: a lone 0xC3 has i = 0, extra = 1 and
        // size 1, and 1 >= 1 rejects it. For extra = 0 the bound is one higher, so a final ASCII
        // byte passes.
        if (extra < 0 || (extra == 1 && b < 0xC2) || i + static_cast<size_t>(extra) >= s.size() + (extra == 0))
            return false;
        for (int k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Windows-1252 to UTF-8; the five unassigned bytes stand for themselves.
std::string fromWindows1252(std::string_view s) {
    static constexpr char16_t k80[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
        0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::u16string wide;
    wide.reserve(s.size());
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Outside 0x80 to 0x9F the byte value already is the code point: 0xE9 becomes U+00E9,
        // while 0x80 goes through the table to U+20AC.
        wide += (b >= 0x80 && b < 0xA0) ? k80[b - 0x80] : static_cast<char16_t>(b);
    }
    return zx::toUtf8(wide);
}

// The first n code points of a UTF-8 text.
std::string_view firstChars(std::string_view s, size_t n) {
    size_t i = 0;
    // Each round takes one lead byte with its continuation bytes, so a cut does not split a
    // character: "aéb" with n = 2 gives the first three bytes.
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

long long leadingInteger(const std::string& text) { return zx::cstrtoll(text.c_str()); }

// Values beyond the range of int stop at its limits instead of wrapping: 3000000000 becomes
// 2147483647.
int clampInt(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Decimal text to double in the "C" locale; a decimal comma (as written under
// a comma locale) is taken as the decimal point.
double toDouble(std::string text) {
    char* end = nullptr;
    double v = zx::cstrtod(text.c_str(), &end);
    // end points into this function's own copy of the text, so the comma can be overwritten in
    // place. For "1,5" the first pass stops at the comma, a digit follows, and the second pass
    // reads "1.5".
    if (end && *end == ',' && end[1] >= '0' && end[1] <= '9') {
        *end = '.';
        v = zx::cstrtod(text.c_str());
    }
    return v;
}

// Empty text is refused, which is how isFractionWithExponent turns down "50e" and isIntegerPart a
// lone sign.
bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1" or "-1": the integer part of a number whose decimal comma split it.
bool isIntegerPart(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return allDigits(s);
}

// "50e+02": the fraction and exponent of an exponent-form number whose
// decimal comma split it.
bool isFractionWithExponent(std::string_view s) {
    const size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos || !allDigits(s.substr(0, e))) return false;
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    return allDigits(exp);
}

// Empty parts are kept and there is at least one part, so positions match the commas: "2,,7" gives
// "2", "" and "7". The parts are views into s.
std::vector<std::string_view> splitCommas(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// Element texts of an array value (the count excluded). For double arrays the
// two halves of a number that a comma locale wrote ("1,50e+02") are joined.
std::vector<std::string> arrayElements(std::string_view text, bool doubles) {
    const std::vector<std::string_view> parts = splitCommas(text);
    std::vector<std::string> out;
    for (size_t i = 1; i < parts.size(); ++i) {
        // The array Write gives every double an exponent, so a bare integer followed by digits
        // with an exponent marks a split number. "2,1,50e+02,2,00e+00" has count 2 and yields
        // "1.50e+02" and "2.00e+00"; the extra ++i skips the half already used.
        if (doubles && i + 1 < parts.size() && isIntegerPart(trim(parts[i])) &&
            isFractionWithExponent(trim(parts[i + 1]))) {
            out.push_back(std::string(trim(parts[i])) + "." + std::string(trim(parts[i + 1])));
            ++i;
        } else {
            out.emplace_back(parts[i]);
        }
    }
    return out;
}

// The leading count decides the size, not the number of elements found. "4,1,2" gives 1, 2, 0, 0,
// as make_unique zeroes the array, and "1,7,8" gives just 7. A count of zero or less leaves values
// null, and the clamp bounds the allocation for a huge count.
template <typename T>
void readArray(const std::string& text, std::unique_ptr<T[]>& values, int& count, T& maximum) {
    maximum = 0;
    values.reset();
    count = static_cast<int>(std::clamp<long long>(leadingInteger(text), 0, CIniFile::kMaxArrayCount));
    if (count == 0) return;
    values = std::make_unique<T[]>(static_cast<size_t>(count));
    const std::vector<std::string> elements = arrayElements(text, std::is_floating_point_v<T>);
    const size_t n = std::min(elements.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < n; ++i) {
        T v;
        if constexpr (std::is_floating_point_v<T>)
            v = toDouble(elements[i]);
        else
            v = clampInt(leadingInteger(elements[i]));
        values[i] = v;
        if (v > maximum) maximum = v;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The file in memory: the lines before the first section, then each section
// with its header line and its lines. Key lines carry their folded key and
// trimmed value for lookups; every line keeps its text for writing back.

struct CIniFile::Document {
    struct Line {
        std::string text;
        std::string foldedKey;  // empty: not a key line
        std::string value;
    };
    struct Section {
        std::string foldedName;
        std::string header;
        std::vector<Line> lines;
    };
    std::vector<std::string> preamble;
    std::vector<Section> sections;
    // Looked at by EndBatch, which skips the write when nothing was put or discarded.
    bool changed = false;

    static Document parse(std::string_view text);
    std::string serialise() const;
    Section* find(std::string_view foldedName);
};

// A byte order mark and carriage returns are dropped here and not put back, so a saved file has
// plain "\n" line ends.
CIniFile::Document CIniFile::Document::parse(std::string_view text) {
    Document doc;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::string_view t = trim(line);
        const size_t close = t.find(']');
        // A line that starts with "[" but has no "]" falls through and is kept as an ordinary
        // line. Text after the "]" is ignored for the name but survives in header.
        if (!t.empty() && t[0] == '[' && close != std::string_view::npos) {
            doc.sections.push_back(
                {zx::foldCase(trim(t.substr(1, close - 1))), std::string(line), {}});
            continue;
        }
        if (doc.sections.empty()) {
            doc.preamble.emplace_back(line);
            continue;
        }
        Line l{std::string(line), {}, {}};
        // The first "=" divides the line, so "a = b=c" has key "a" and value "b=c". Without a key
        // before it, the line is only kept as text.
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos && !trim(line.substr(0, eq)).empty()) {
            l.foldedKey = zx::foldCase(trim(line.substr(0, eq)));
            l.value = std::string(trim(line.substr(eq + 1)));
        }
        doc.sections.back().lines.push_back(std::move(l));
    }
    return doc;
}

std::string CIniFile::Document::serialise() const {
    std::string out;
    for (const std::string& l : preamble) out += l + "\n";
    for (const Section& s : sections) {
        out += s.header + "\n";
        for (const Line& l : s.lines) out += l.text + "\n";
    }
    return out;
}

// When a section name occurs twice the first one wins, for reading and writing alike. The pointer
// lasts only until sections changes.
CIniFile::Document::Section* CIniFile::Document::find(std::string_view foldedName) {
    for (Section& s : sections)
        if (s.foldedName == foldedName) return &s;
    return nullptr;
}

// ---------------------------------------------------------------------------

CIniFile::CIniFile() = default;
CIniFile::~CIniFile() = default;

// Drops an open batch with its unsaved changes. The file is not touched here, and the chosen
// section stays in force.
bool CIniFile::Initialise(const std::string& path) {
    m_strPath = path;
    m_pBatch.reset();
    m_bDiscard = false;
    return true;
}

// Keeps both spellings: the folded one for matching, the given one for the header if Put has to
// create the section.
void CIniFile::SetSection(std::string_view section) {
    m_strSection = std::string(section);
    m_strFoldedSection = zx::foldCase(trim(section));
}

// A file that does not exist gives an empty document, so reads fall back to their defaults. Bytes
// that fail validUtf8 are taken as Windows-1252; since serialise writes the decoded text, the next
// save turns such a file into UTF-8.
std::unique_ptr<CIniFile::Document> CIniFile::Load() const {
    auto doc = std::make_unique<Document>();
    // After DiscardContents the old file must look empty until a save has replaced it.
    if (m_bDiscard || m_strPath.empty()) return doc;
    const int fd = ::open(zx::mapPath(m_strPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return doc;
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    *doc = Document::parse(validUtf8(bytes) ? bytes : fromWindows1252(bytes));
    return doc;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old or the new contents, not half of them. The same directory matters because rename
// cannot cross file systems.
bool CIniFile::Save(const Document& doc) const {
    if (m_strPath.empty()) return false;
    const std::string target = zx::mapPath(m_strPath);
    const std::string text = doc.serialise();

    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id and the shared atomic counter keep names apart between processes and
        // threads. O_EXCL refuses a leftover file of the same name, and the loop then tries the
        // next number.
        temp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    struct stat st;
    // The rename puts a new file in place, so the permission bits of the existing one are carried
    // over first.
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // The data has to reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    ok = ok && ::fsync(fd) == 0;
    // close stands before the && so that the descriptor is released even after a failed write.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    // Syncing the directory makes the rename itself durable. It is a best effort: the new file is
    // already in place, so a failure here does not change the result.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// Calling this again before EndBatch loads the file afresh and drops the changes held so far.
void CIniFile::BeginBatch() { m_pBatch = Load(); }

bool CIniFile::EndBatch() {
    if (!m_pBatch) return true;
    // Taking the document out ends the batch whatever follows; if the save then fails, its changes
    // are gone and the caller learns of it from the false result.
    const std::unique_ptr<Document> doc = std::move(m_pBatch);
    if (!doc->changed) return true;
    if (!Save(*doc)) return false;
    m_bDiscard = false;
    return true;
}

// Leaves the file on disk alone until the next successful save. Inside a batch, marking the empty
// document as changed makes EndBatch write it even when no Put follows.
void CIniFile::DiscardContents() {
    m_bDiscard = true;
    if (m_pBatch) {
        *m_pBatch = Document{};
        m_pBatch->changed = true;
    }
}

// Leaves value untouched when the section or key is missing. With a duplicated key the first line
// counts, the same one Put replaces.
bool CIniFile::Lookup(std::string_view key, std::string& value) {
    std::unique_ptr<Document> loaded;
    Document* doc = m_pBatch.get();
    if (!doc) {
        loaded = Load();
        doc = loaded.get();
    }
    Document::Section* s = doc->find(m_strFoldedSection);
    if (!s) return false;
    const std::string folded = zx::foldCase(trim(key));
    for (const Document::Line& l : s->lines) {
        if (l.foldedKey == folded) {
            value = l.value;
            return true;
        }
    }
    return false;
}

void CIniFile::Put(std::string_view key, std::string value) {
    // A line break inside a value would start a new line in the file and be parsed as something
    // else.
    std::replace(value.begin(), value.end(), '\r', ' ');
    std::replace(value.begin(), value.end(), '\n', ' ');

    std::unique_ptr<Document> loaded;
    Document* doc = m_pBatch.get();
    if (!doc) {
        loaded = Load();
        doc = loaded.get();
    }
    const std::string_view k = trim(key);
    // The text keeps the value's outer blanks, while the lookup value is trimmed, just as parse
    // would produce it on a reload.
    Document::Line line{std::string(k) + "=" + value, zx::foldCase(k), std::string(trim(value))};

    Document::Section* s = doc->find(m_strFoldedSection);
    if (!s) {
        // A new section goes at the end, after a blank line.
        std::vector<std::string>& before = doc->preamble;
        const std::string* last = before.empty() ? nullptr : &before.back();
        if (!doc->sections.empty()) {
            const Document::Section& prev = doc->sections.back();
            last = prev.lines.empty() ? &prev.header : &prev.lines.back().text;
        }
        if (last && !trim(*last).empty()) {
            if (doc->sections.empty())
                before.emplace_back();
            else
                doc->sections.back().lines.push_back({});
        }
        doc->sections.push_back({m_strFoldedSection, "[" + m_strSection + "]", {}});
        // Taken after push_back, which may move the sections in memory.
        s = &doc->sections.back();
    }
    auto it = std::find_if(s->lines.begin(), s->lines.end(),
                           [&](const Document::Line& l) { return l.foldedKey == line.foldedKey; });
    if (it != s->lines.end()) {
        *it = std::move(line);
    } else {
        // After the last line of the section that is not blank.
        auto pos = s->lines.end();
        while (pos != s->lines.begin() && trim(std::prev(pos)->text).empty()) --pos;
        // Blank lines at the end of the section stay behind the new key, so they still separate it
        // from the next header.
        s->lines.insert(pos, std::move(line));
    }
    doc->changed = true;
    // loaded is set only outside a batch; inside one, saving is left to EndBatch. A failed save
    // keeps m_bDiscard, so the old contents stay hidden.
    if (loaded && Save(*doc)) m_bDiscard = false;
}

// ---------------------------------------------------------------------------
// Reads

void CIniFile::Read(std::string_view key, int& value, int defaultValue) {
    value = defaultValue;
    std::string text;
    if (Lookup(key, text) && !text.empty())
        value = clampInt(leadingInteger(std::string(firstChars(text, kNumberChars))));
}

void CIniFile::Read(std::string_view key, DWORD& value, DWORD defaultValue) {
    value = defaultValue;
    std::string text;
    if (Lookup(key, text) && !text.empty()) {
        // A signed number in the Windows files; "-1" stands for 0xFFFFFFFF.
        const long long v = leadingInteger(std::string(firstChars(text, kNumberChars)));
        // Text above the range stops at the largest DWORD: "4294967296" gives 4294967295.
        value = v < 0 ? static_cast<DWORD>(clampInt(v))
                      : static_cast<DWORD>(std::min<long long>(v, UINT32_MAX));
    }
}

void CIniFile::Read(std::string_view key, double& value, double defaultValue) {
    value = defaultValue;
    std::string text;
    if (Lookup(key, text) && !text.empty()) value = toDouble(std::string(firstChars(text, kNumberChars)));
}

// Unlike the numeric reads, a key present with an empty value gives the empty text, not the
// default.
void CIniFile::Read(std::string_view key, std::string& value, std::string_view defaultValue) {
    std::string text;
    if (Lookup(key, text))
        value = std::string(firstChars(text, kStringChars));
    else
        value = std::string(defaultValue);
}

// Words other than "true" and "false", in whatever case, leave the default, so "1" does not count
// as true.
void CIniFile::Read(std::string_view key, bool& value, bool defaultValue) {
    value = defaultValue;
    std::string text;
    if (!Lookup(key, text)) return;
    const std::string_view t = firstChars(text, kBoolChars);
    if (zx::equalsNoCase(t, "true"))
        value = true;
    else if (zx::equalsNoCase(t, "false"))
        value = false;
}

// Arrays have no default: a missing key hands readArray an empty text.
void CIniFile::Read(std::string_view key, std::unique_ptr<int[]>& values, int& count, int& maximum) {
    std::string text;
    Lookup(key, text);
    readArray(text, values, count, maximum);
}

void CIniFile::Read(std::string_view key, std::unique_ptr<double[]>& values, int& count,
                    double& maximum) {
    std::string text;
    Lookup(key, text);
    readArray(text, values, count, maximum);
}

// ---------------------------------------------------------------------------
// Writes

void CIniFile::Write(std::string_view key, std::string_view text) { Put(key, std::string(text)); }

void CIniFile::Write(std::string_view key, int value) { Put(key, zx::cformat("%d", value)); }

void CIniFile::Write(std::string_view key, DWORD value) { Put(key, zx::cformat("%ul", value)); }

// Fixed notation with precision decimals: 1.5 with precision 3 is stored as "1.500".
void CIniFile::Write(std::string_view key, double value, int precision) {
    Put(key, zx::cformat("%.*f", precision, value));
}

// The count goes first, as readArray expects: 10, 20, 30 become "3,10,20,30".
void CIniFile::Write(std::string_view key, const int* values, int count) {
    std::string text = zx::cformat("%d", count);
    for (int i = 0; i < count; ++i) text += zx::cformat(",%d", values[i]);
    Put(key, std::move(text));
}

// The exponent form is what lets arrayElements tell whole numbers from split ones: 1.5 and 20 with
// precision 2 become "2,1.50e+00,2.00e+01".
void CIniFile::Write(std::string_view key, const double* values, int count, int precision) {
    std::string text = zx::cformat("%d", count);
    for (int i = 0; i < count; ++i) text += zx::cformat(",%.*e", precision, values[i]);
    Put(key, std::move(text));
}

void CIniFile::Write(std::string_view key, bool value) { Put(key, value ? "true" : "false"); }
