// The delimited text file over a C stream.
#include "widgetry/core/TextFile.h"

#include <cerrno>
#include <cstring>

#include "platform/base/paths.h"
#include "platform/base/text.h"

CTextFileException::CTextFileException(const std::string& path, int error)
    : std::runtime_error("cannot open " + path + ": " + std::strerror(error)), m_error(error) {}

CTextFileException::CTextFileException(Message, const std::string& what, int error)
    : std::runtime_error(what), m_error(error) {}

CTextFileException CTextFileException::LineTooLong(const std::string& path, size_t limit) {
    return CTextFileException(Message{},
                              (path.empty() ? std::string("a text file") : path) + " holds a line longer than " +
                                  std::to_string(limit) + " bytes",
                              EFBIG);
}

CTextFile::CTextFile() = default;

CTextFile::CTextFile(FILE* stream) : m_stream(stream) {}

CTextFile::CTextFile(std::string_view path, unsigned flags) {
    if (!Open(path, flags)) throw CTextFileException(std::string(path), errno);
}

CTextFile::~CTextFile() { Close(); }

bool CTextFile::Open(std::string_view path, unsigned flags) {
    Close();
    const char* mode = "r";
    // Read-write is tested before write, so it wins when both are given; with neither, the mode
    // stays "r".
    if (flags & modeReadWrite)
        mode = (flags & modeCreate) && !(flags & modeNoTruncate) ? "w+" : "r+";
    else if (flags & modeWrite)
        mode = (flags & modeNoTruncate) ? "a" : "w";
    std::string p = zx::mapPath(path);
    FILE* f = std::fopen(p.c_str(), mode);
    // "r+" needs an existing file, so a missing one opened with modeReadWrite, modeCreate and
    // modeNoTruncate is created by this second try.
    if (!f && (flags & modeReadWrite) && (flags & modeCreate)) f = std::fopen(p.c_str(), "w+");
    if (!f) return false;
    m_stream = f;
    m_path = p;
    m_closeOnDelete = true;
    m_blockLevel = 0;
    return true;
}

void CTextFile::Close() {
    if (m_stream && m_closeOnDelete) std::fclose(m_stream);
    m_stream = nullptr;
    m_path.clear();
    m_closeOnDelete = false;
}

void CTextFile::SetDelimiters(std::string_view delimiters, bool skipEmpty) {
    m_delimiters.assign(delimiters);
    m_skipEmpty = skipEmpty;
}

int CTextFile::ParseLineType(const char* text) {
    if (!text || !*text) return TEXTLINE_EMPTY;
    switch (text[0]) {
    // The closing bracket is not looked for: "[ab" counts as a section, while "[]" with its two
    // characters is data.
    case '[': return std::strlen(text) >= 3 ? TEXTLINE_SECTION : TEXTLINE_DATA;
    case '{': return TEXTLINE_BLOCK_START;
    case '}': return TEXTLINE_BLOCK_END;
    case ';': return TEXTLINE_COMMENT;
    default: return TEXTLINE_DATA;
    }
}

void CTextFile::follow(int kind) {
    if (kind == TEXTLINE_BLOCK_START) ++m_blockLevel;
    // The level is not held at zero; an unmatched "}" takes it to -1.
    if (kind == TEXTLINE_BLOCK_END) --m_blockLevel;
}

bool CTextFile::ReadTextString(std::string& line, int* lineKind) {
    line.clear();
    // Set by the first byte, even a bare line feed, so an empty line answers true and only the end
    // of the file answers false. A last line without a line feed still counts as read.
    bool read = false;
    if (m_stream) {
        int c;
        while ((c = std::fgetc(m_stream)) != EOF) {
            read = true;
            if (c == '\n') break;
            // One byte more than the limit is allowed for a "\r" before the
            // line feed.
            if (line.size() > kMaxLineLength) {
                line.clear();
                throw CTextFileException::LineTooLong(m_path, kMaxLineLength);
            }
            line.push_back(static_cast<char>(c));
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The loop lets 1048577 bytes through. If the extra one was "\r" it is gone by now and the
        // line fits; otherwise the line is one byte too long and is refused here.
        if (line.size() > kMaxLineLength) {
            line.clear();
            throw CTextFileException::LineTooLong(m_path, kMaxLineLength);
        }
    }
    int kind = ParseLineType(line.c_str());
    if (read && !line.empty()) follow(kind);
    if (lineKind) *lineKind = kind;
    return read;
}

int CTextFile::ReadFields(std::vector<std::string>& fields, int* lineKind) {
    std::string line;
    if (!ReadTextString(line, lineKind)) {
        fields.clear();
        return -1;
    }
    // Comment and block lines are split like data, so callers have to tell them apart by lineKind.
    return ParseFields(line, fields);
}

// ParseFields splits wherever this virtual method says so; BuildFields takes its separator from
// m_delimiters directly, so an override changes the splitting only.
bool CTextFile::IsDelimiter(char c) const { return m_delimiters.find(c) != std::string::npos; }

int CTextFile::ParseFields(const std::string& line, std::vector<std::string>& fields) const {
    fields.clear();
    std::string current;
    const size_t n = line.size();
    // One position past the text stands for the end marker.
    for (size_t i = 0; i <= n; ++i) {
        // Testing i == n first keeps the end position away from IsDelimiter and closes the last
        // field. "a\t\tb" split at tabs gives "a" and "b" with skipping on, and "a", "" and "b"
        // with it off.
        if (i == n || IsDelimiter(line[i])) {
            if (!current.empty() || !m_skipEmpty) fields.push_back(current);
            current.clear();
        } else {
            current.push_back(line[i]);
        }
    }
    return static_cast<int>(fields.size());
}

void CTextFile::BuildFields(std::string& line, const std::vector<std::string>& fields) const {
    const char sep = m_delimiters.empty() ? '\t' : m_delimiters[0];
    for (size_t i = 0; i < fields.size(); ++i) {
        line += fields[i];
        line.push_back(i + 1 < fields.size() ? sep : '\n');
    }
}

bool CTextFile::WriteTextString(const char* text, int* lineKind) {
    int kind = ParseLineType(text);
    bool ok = m_stream != nullptr;
    if (text) {
        if (ok) ok = std::fputs(text, m_stream) >= 0;
        // The level follows the text given, even when the write failed or no file is open.
        follow(kind);
    }
    if (lineKind) *lineKind = kind;
    return ok;
}

bool CTextFile::WriteFields(const std::vector<std::string>& fields, int* lineKind) {
    std::string line;
    BuildFields(line, fields);
    return WriteTextString(line.c_str(), lineKind);
}

void CTextFile::SkipLine(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) ReadTextString(line, nullptr);
}

void CTextFile::GoToStart() {
    // Seeking also clears the stream's end-of-file mark, so reading can start again after
    // ReadTextString has answered false.
    if (m_stream) std::fseek(m_stream, 0, SEEK_SET);
    m_blockLevel = 0;
}

// fputs may only fill the buffer, so a write error can first show up here; ferror also catches an
// earlier error that left nothing to flush.
bool CTextFile::Flush() { return m_stream && std::fflush(m_stream) == 0 && !std::ferror(m_stream); }

std::string CDelimiters::GetVerbose(std::string_view actual) {
    std::string out;
    for (char16_t c : zx::toUtf16(actual)) {
        unsigned v = c;
        // Leading zeros keep each group at three digits, which GetActual relies on to cut the
        // text. Codes up to 999 fit.
        char d[3] = {static_cast<char>('0' + v / 100 % 10), static_cast<char>('0' + v / 10 % 10),
                     static_cast<char>('0' + v % 10)};
        out.append(d, 3);
    }
    return out;
}

std::string CDelimiters::GetActual(std::string_view verbose) {
    std::u16string out;
    for (size_t i = 0; i < verbose.size(); i += 3) {
        // substr stops at the end of the text, so "00944" gives the groups "009" and "44", codes 9
        // and 44.
        std::string_view group = verbose.substr(i, 3);
        unsigned v = 0;
        for (char c : group) {
            if (c < '0' || c > '9') break;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        out.push_back(static_cast<char16_t>(v));
    }
    return zx::toUtf8(out);
}
