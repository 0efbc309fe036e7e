// CIniFile: typed access to one INI text file, the storage of the tune report.
//
// The file is plain INI text: a section header line ("[Name]"), then one
// "key=value" line per key. Section and key names are looked up without
// case; the first section and the first key of a name are the ones used.
// Writing a key that exists replaces its value in place, a new key goes
// after the last line of its section, a new section at the end of the file.
// Lines the accessor does not write (keys, comments, other sections) stay as
// they are. Keys and values are read with the blanks around them removed.
//
// The file is written as UTF-8 with "\n" line ends; a file that is not valid
// UTF-8 (8-bit text from the Windows installations) is read as Windows-1252.
// Line breaks inside a value are written as blanks, so a value can never
// start a line of its own.
//
// Numbers are written in the "C" locale, whatever the process locale is:
// arrays are joined by commas, so a comma decimal point would corrupt them.
// Reading does not depend on the process locale either, and also takes the
// decimal comma that files written under a comma locale hold.
//
// Every file change is whole: the new text goes to a temporary file in the
// same folder, which then replaces the file by a rename. Between BeginBatch
// and EndBatch the accessor works on a copy of the file in memory and writes
// it back once, so a report is replaced only when all of it was written.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/wintypes.h"

class CIniFile {
public:
    // The largest count an array read accepts; a larger count in the file is
    // cut to it.
    static constexpr int kMaxArrayCount = 1 << 20;

    CIniFile();
    virtual ~CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;

    // Remembers the path (built the Windows way or not) and answers true;
    // the file is neither opened nor created here. Ends any batch unwritten.
    virtual bool Initialise(const std::string& path);

    // Selects the section that the following reads and writes address.
    void SetSection(std::string_view section);

    // Scalar reads store the default first; a missing or empty value keeps it.
    void Read(std::string_view key, int& value, int defaultValue);
    void Read(std::string_view key, DWORD& value, DWORD defaultValue);
    void Read(std::string_view key, double& value, double defaultValue);
    void Read(std::string_view key, std::string& value, std::string_view defaultValue);
    // "true" and "false" in any case; any other text keeps the default.
    void Read(std::string_view key, bool& value, bool defaultValue);
    // Arrays stored as "count,e0,e1,...": count is the leading number (0 when
    // it is missing or not positive, at most kMaxArrayCount), values is null
    // for a count of 0 and otherwise holds count elements, those the text
    // does not supply being 0; maximum is the largest element or 0.
    void Read(std::string_view key, std::unique_ptr<int[]>& values, int& count, int& maximum);
    void Read(std::string_view key, std::unique_ptr<double[]>& values, int& count,
              double& maximum);

    void Write(std::string_view key, std::string_view text);
    void Write(std::string_view key, const char* text) { Write(key, std::string_view(text)); }
    void Write(std::string_view key, int value);                      // "%d"
    void Write(std::string_view key, DWORD value);                    // "%ul": 5 is "5l"
    void Write(std::string_view key, double value, int precision);    // "%.*f"
    void Write(std::string_view key, const int* values, int count);   // "count,%d,%d..."
    void Write(std::string_view key, const double* values, int count,
               int precision);                                        // "count,%.*e,..."
    void Write(std::string_view key, bool value);                     // "true" / "false"

    // Reads the file once; until EndBatch every read and write works on that
    // copy. EndBatch writes the copy back when it changed and answers whether
    // the file now holds it (true when nothing changed). Outside a batch each
    // read reads the file and each write rewrites it.
    void BeginBatch();
    bool EndBatch();

    // The file's present contents count as empty from now on; the next write
    // replaces the whole file (the file itself stays until then).
    void DiscardContents();

private:
    struct Document;

    bool Lookup(std::string_view key, std::string& value);
    void Put(std::string_view key, std::string value);
    std::unique_ptr<Document> Load() const;
    bool Save(const Document& doc) const;

    std::string m_strPath;
    std::string m_strSection;
    std::string m_strFoldedSection;
    std::unique_ptr<Document> m_pBatch;
    bool m_bDiscard = false;
};
