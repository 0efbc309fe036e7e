// The text-file reader and the field splitter under every installer journal.
//
// Journals are 8-bit text; the reader keeps the bytes as they are. Line ends
// are CR, LF or CR LF; text after an embedded zero byte is not seen.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace proofkit {

// The white space that trimming removes: space, TAB, CR, LF, VT and FF.
bool isSpaceChar(char c);
std::string trim(std::string_view s);

class CLogFile {
  public:
    virtual ~CLogFile() = default;

    // Reads the whole file into lines: 1 when read, 0 when the file is
    // missing, empty, unreadable or 4 GiB or larger (read failed is then set).
    int Read(const std::string& path);
    int GetLineCount() const { return int(lines_.size()); }
    std::string GetLine(int index) const;  // empty text out of range
    void Clear() { lines_.clear(); }
    void AddLine(std::string text) { lines_.push_back(std::move(text)); }
    bool ReadFailed() const { return readFailed_ != 0; }
    const std::string& GetFileName() const { return fileName_; }

  private:
    std::string fileName_;
    std::vector<std::string> lines_;
    int readFailed_ = 0;
};

class CStringSplitter {
  public:
    virtual ~CStringSplitter() = default;

    // Cuts the line at every delimiter; an empty field between two
    // delimiters stays, a trailing empty field does not.
    void Split(std::string_view line, char delimiter);
    std::string GetField(int index) const;  // trimmed; empty out of range
    int GetFieldCount() const { return int(fields_.size()); }
    std::string GetLastField() const { return GetField(GetFieldCount() - 1); }

  private:
    std::vector<std::string> fields_;
    std::string source_;
};

}  // namespace proofkit
