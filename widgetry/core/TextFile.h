// A text file that classifies its lines by their first character (section,
// block start and end, comment, data), follows the nesting of blocks, and
// splits lines into fields at a set of delimiter characters; and the
// digits-only form of a delimiter set.
//
// Texts are UTF-8. Lines read lose their line end, "\n" or "\r\n" (files
// written on Windows read the same); lines written end as the text given.
#pragma once
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Line kinds, the result of CTextFile::ParseLineType.
enum : int {
    TEXTLINE_EMPTY = 0,        // no text
    TEXTLINE_DATA = 1,         // any other first character; also "[" with fewer than 2 more characters
    TEXTLINE_SECTION = 2,      // "[" and a length of at least 3
    TEXTLINE_BLOCK_START = 3,  // "{"
    TEXTLINE_BLOCK_END = 4,    // "}"
    TEXTLINE_COMMENT = 5,      // ";"
};

// A file that cannot be opened or read; error is the errno value (EFBIG for
// a line longer than CTextFile::kMaxLineLength).
class CTextFileException : public std::runtime_error {
public:
    CTextFileException(const std::string& path, int error);
    static CTextFileException LineTooLong(const std::string& path, size_t limit);
    int m_error;

private:
    struct Message {};
    CTextFileException(Message, const std::string& what, int error);
};

class CTextFile {
public:
    // Open flags (combine with |).
    static constexpr unsigned modeRead = 0x0000;
    static constexpr unsigned modeWrite = 0x0001;
    static constexpr unsigned modeReadWrite = 0x0002;
    static constexpr unsigned shareDenyNone = 0x0040;
    static constexpr unsigned modeCreate = 0x1000;
    static constexpr unsigned modeNoTruncate = 0x2000;
    static constexpr unsigned typeText = 0x4000;

    // No file open.
    CTextFile();
    // Attaches an open stream; the caller keeps it (it is not closed here).
    explicit CTextFile(FILE* stream);
    // Opens path (a Windows-style path is accepted); throws
    // CTextFileException when it cannot.
    CTextFile(std::string_view path, unsigned flags);
    virtual ~CTextFile();
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;

    // Opens path; false (and nothing open) when it cannot. modeCreate
    // creates or empties the file unless modeNoTruncate is given.
    bool Open(std::string_view path, unsigned flags);
    void Close();
    bool IsOpen() const { return m_stream != nullptr; }

    // Delimiters "\t" and skip empty fields on after construction.
    void SetDelimiters(std::string_view delimiters, bool skipEmpty);

    // The longest line read, in bytes without the line end. The files read
    // through this class (reference files of calibrant masses, the
    // calibration's CSV tables) have lines of a few dozen characters, the
    // widest a few hundred; a line a thousand times longer than that is no
    // line of such a file but a damaged or foreign file, which is refused
    // before it fills the memory.
    static constexpr size_t kMaxLineLength = size_t{1} << 20;

    // Reads one line without its line end; false at the end of the file
    // (the line is then empty, kind 0). A block start raises the block
    // level, a block end lowers it. A line longer than kMaxLineLength
    // throws CTextFileException (EFBIG); the line is then empty and the
    // file is read no further than just past the limit.
    bool ReadTextString(std::string& line, int* lineKind);
    // ReadTextString and ParseFields; -1 (and no fields) at the end of file.
    // Throws as ReadTextString.
    int ReadFields(std::vector<std::string>& fields, int* lineKind);
    // Splits line at the delimiters; answers the number of fields.
    int ParseFields(const std::string& line, std::vector<std::string>& fields) const;
    // Appends every field followed by the first delimiter, the last one
    // followed by "\n"; nothing for no fields.
    void BuildFields(std::string& line, const std::vector<std::string>& fields) const;
    // Writes the text as it stands (no line end added); false when the
    // write failed or no file is open.
    virtual bool WriteTextString(const char* text, int* lineKind);
    bool WriteFields(const std::vector<std::string>& fields, int* lineKind);
    // Reads and drops count lines (block levels follow them).
    void SkipLine(int count);
    // Back to the start of the file, block level 0.
    void GoToStart();
    int GetBlockLevel() const { return m_blockLevel; }
    void SetBlockLevel(int level) { m_blockLevel = level; }
    // Whether c is one of the delimiters.
    virtual bool IsDelimiter(char c) const;
    // Flushes written text to the file; false on a write error.
    bool Flush();

    static int ParseLineType(const char* text);

private:
    void follow(int kind);

    FILE* m_stream = nullptr;
    std::string m_path;  // for the messages; empty for an attached stream
    bool m_closeOnDelete = false;
    std::string m_delimiters = "\t";
    bool m_skipEmpty = true;
    int m_blockLevel = 0;
};

// The digits-only form of a delimiter set: each character's code as three
// decimal digits (tab and comma give "009044").
class CDelimiters {
public:
    static std::string GetVerbose(std::string_view actual);
    // Groups of three characters from the start, each read as a decimal
    // number up to its first non-digit (0 for none); a shorter last group is
    // read as it is.
    static std::string GetActual(std::string_view verbose);
};
