// The instrument method as the host's method file keeps it: one XML
// document (see MethodDocument.h) in stream "Data" of the instrument
// sub-storage "Pathmere Zorvex", and a plain-text printout of the method in
// stream "Text" (UTF-16LE, no byte-order mark, CR LF line ends).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/xml/xml.h"

class CStorageEnh;

class CMSME_Method {
public:
    CMSME_Method() = default;
    virtual ~CMSME_Method() = default;

    const std::string& GetXMLMethod() const { return m_strXMLMethod; }
    void SetXMLMethod(std::string text) { m_strXMLMethod = std::move(text); }

protected:
    std::string m_strXMLMethod;

private:
    CMSME_Method(const CMSME_Method&) = delete;
    CMSME_Method& operator=(const CMSME_Method&) = delete;
    bool operator==(const CMSME_Method&) const = delete;
};

class CMSME_MethodFile : public CMSME_Method {
public:
    CMSME_MethodFile() = default;
    ~CMSME_MethodFile() override = default;

    // Reads stream "Data" of the open sub-storage into the document. False
    // when the stream is missing or its stored string is cut short (the
    // document then stays as it was); a stored count of 0 empties it.
    bool Read(CStorageEnh& storage);
    // Writes the document into stream "Data" and, when text is set, the
    // report into stream "Text". True only when every stream asked for was
    // created and written. A document that does not parse gives an empty
    // "Text" stream.
    bool Write(CStorageEnh& storage, bool text);

    // The report of a document as it goes into stream "Text", for an
    // instrument id (0 LC/MS, 1 GC/MS): empty when the document does not
    // parse.
    static std::u16string BuildReport(const std::string& xml, int instrumentId);

protected:
    // Column positions of a report section, indexed by column key.
    using Columns = std::vector<unsigned>;
    // The texts of one line by column key (placed in ascending key order).
    using LineTexts = std::map<unsigned, std::string>;

    bool ReadBinary(CStorageEnh& storage);
    bool WriteBinary(CStorageEnh& storage);
    bool WriteText(CStorageEnh& storage);

    // Places each text at its key's column (padding with blanks or cutting
    // the line there; a key past the columns counts as column 0), ends the
    // line with CR LF and appends it to out.
    static void DisplayLine(std::u16string& out, const Columns& columns, const LineTexts& texts);

    static void PathmereZorvex_FS_TableHeader(std::u16string& out, Columns& columns);
    static void PathmereZorvex_FS_Events(std::u16string& out, const Columns& columns, const zx::xml::Document& doc);
    static void PathmereZorvex_SIM_TableHeader(std::u16string& out, Columns& columns);
    static void PathmereZorvex_SIM_Events(std::u16string& out, const Columns& columns, const zx::xml::Document& doc);
    static void Ondrelion_FS_TableHeader(std::u16string& out, Columns& columns);
    static void Ondrelion_FS_Events(std::u16string& out, const Columns& columns, const zx::xml::Document& doc);
    static void Ondrelion_SIM_TableHeader(std::u16string& out, Columns& columns);
    static void Ondrelion_SIM_Events(std::u16string& out, const Columns& columns, const zx::xml::Document& doc);
};
