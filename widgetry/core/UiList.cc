/*
 * Converts grid definitions between a UiList in memory and their binary record, and writes them
 * out as XML. Both ReadList forms end in Reader::list, which reads the head and then calls cell
 * for each column of each row. WriteList puts out the same fields in the same order, so a change
 * to one side needs the same change in the other. A cell's content flags and its type decide which
 * optional parts its record holds. Counts taken from the input are checked against the bytes left
 * before memory is set aside for them.
 */
#include "widgetry/core/UiList.h"

#include "corekit/MSStrings.h"
#include "platform/base/cnum.h"
#include "widgetry/core/FileEnh.h"

namespace zx::widgetry {

namespace {

// Indexed by cell type, so the order must follow the type constants, with an entry for each value
// up to kCellExtra.
constexpr const char* kTypeNames[] = {"None",        "Text", "Int",          "IntRange",   "IntSlider", "Real",
                                      "RealRange",   "MultiChoice", "Bool",  "BoolWithText", "RealRange2", "Extra"};

// The smallest cell record: type, attributes, width, tip count, fixed flag,
// group, flags, value count.
constexpr uint64_t kMinCellBytes = 4 + 4 + 4 + 4 + 1 + 4 + 4 + 4;
// Grids are a few hundred cells wide at most; a column count beyond this is
// not a grid definition even when the file is large enough to hold it.
constexpr int32_t kMaxColumns = 4096;
// Values that no data backs (a record that keeps neither values nor IDs).
constexpr int32_t kMaxBareValues = 1024;

// Reads one definition from the file's current position. Its methods stop at the first failure and
// answer false, so the reason kept is the one that ended the read.
class Reader {
public:
    Reader(CFile& f, std::string* why) : file_(f), enh_(&f), why_(why) {}

    // Answers false so that callers can report and leave in one expression, as in "read ||
    // fail(...)". The reason is dropped when the caller passed no string for it.
    bool fail(const std::string& reason) {
        if (why_) *why_ = reason;
        return false;
    }
    uint64_t left() const {
        const uint64_t pos = file_.GetPosition(), len = file_.GetLength();
        // A position past the end counts as nothing left; the plain unsigned subtraction would
        // wrap to a huge number and let any count through.
        return pos > len ? 0 : len - pos;
    }
    template <class T>
    bool get(T& v, const char* what) {
        // How v is read follows from its type, so changing the type of a UiCell member can change
        // how the record is read.
        return enh_.Read(v) || fail(std::string("short read: ") + what);
    }
    bool getText(std::string& s, const char* what) {
        s.clear();
        return enh_.Read(s) || fail(std::string("bad or short string: ") + what);
    }

    bool list(UiList& out) {
        int32_t version = 0, columns = 0, rows = 0;
        if (!get(version, "version")) return false;
        if (version != 1) return fail("version is not 1");
        if (!get(columns, "columns") || !get(rows, "rows")) return false;
        // The column limit comes before the row check, which multiplies by this count, and before
        // each row is resized to it.
        if (columns < 1 || columns > kMaxColumns) return fail("bad column count");
        // A row takes at least its 4-byte ID and 29 bytes per cell. With 3 columns that is 91
        // bytes, so 910 bytes left allow at most 10 rows. The product is taken in 64 bits, where
        // the largest accepted columns and rows cannot overflow it.
        if (rows < 0 || uint64_t(rows) * (4 + kMinCellBytes * uint64_t(columns)) > left())
            return fail("bad row count");
        // Filled apart and moved to out only at the end, so a failed read leaves the caller's list
        // as it was.
        UiList l;
        l.columns = columns;
        l.rows.resize(size_t(rows));
        for (auto& r : l.rows) {
            if (!get(r.id, "row ID")) return false;
            r.cells.resize(size_t(columns));
            for (auto& c : r.cells)
                if (!cell(c)) return false;
        }
        out = std::move(l);
        return true;
    }

    bool cell(UiCell& c) {
        int32_t count = 0;
        if (!get(c.type, "cell type")) return false;
        // "None" and "Extra" have names in kTypeNames, but a record may not use them.
        if (c.type < kCellText || c.type > kCellRealRange2) return fail("cell type outside 1 to 10");
        if (!get(c.attrib, "attributes") || !get(c.width, "width") || !getText(c.tip, "tool tip") ||
            !get(c.fixed, "fixed width") || !get(c.group, "group") || !get(c.flags, "content flags") ||
            !get(count, "value count"))
            return false;
        // Bytes that each value takes in the record: 8 for the number, 4 for the ID, 12 for both.
        // With both and 120 bytes left, a count of 11 is refused. When neither is kept the file
        // size cannot bound the count, so kMaxBareValues does.
        const uint64_t slot = ((c.flags & kDXValues) ? 8 : 0) + ((c.flags & kDXIDs) ? 4 : 0);
        if (count < 0 || (slot ? uint64_t(count) * slot > left() : count > kMaxBareValues))
            return fail("bad value count");
        // The optional parts have no marker of their own; only the flags tell that they are there,
        // and they come in this fixed order. A part that is absent leaves its members as they were
        // in the new cell.
        if ((c.flags & kDXString) && !getText(c.text, "text")) return false;
        if ((c.flags & kDXLimits) && (!get(c.min, "minimum") || !get(c.max, "maximum") || !get(c.dps, "decimals")))
            return false;
        if ((c.flags & kDXLimits2) && (!get(c.min2, "minimum 2") || !get(c.max2, "maximum 2") ||
                                       !get(c.dps2, "decimals 2") || !get(c.index2, "range-2 index")))
            return false;
        // Both arrays get count entries whatever the flags say, so one index serves both. Numbers
        // not in the record stay 0 and IDs stay kNoID.
        c.values.assign(size_t(count), 0.0);
        c.ids.assign(size_t(count), kNoID);
        for (int32_t i = 0; i < count; ++i) {
            // Numbers and IDs alternate, with number 0, ID 0, number 1, ID 1 and so on, rather
            // than forming two blocks.
            if ((c.flags & kDXValues) && !get(c.values[size_t(i)], "value")) return false;
            if ((c.flags & kDXIDs) && !get(c.ids[size_t(i)], "ID")) return false;
        }
        if (c.type == kCellMultiChoice) {
            int32_t n = 0;
            if (!get(n, "choice count") || !get(c.hasColours, "has colours") || !get(c.hasTips, "has tips"))
                return false;
            // A choice takes at least 8 bytes, 4 for the length of its text and 4 for its data, so
            // 80 bytes left allow at most 10.
            if (n < 0 || uint64_t(n) * 8 > left()) return fail("bad choice count");
            c.choices.resize(size_t(n));
            for (auto& ch : c.choices) {
                if (!getText(ch.text, "choice") || !get(ch.extra, "choice data")) return false;
                // Colours and tips are switched for the whole cell: either each choice has one or
                // none does.
                if (c.hasColours && !get(ch.colour, "choice colour")) return false;
                if (c.hasTips && !getText(ch.tip, "choice tip")) return false;
            }
        } else if (c.type == kCellBoolWithText) {
            if (!getText(c.onText, "on text") || !getText(c.offText, "off text") || !get(c.graphic, "graphic") ||
                !get(c.graphicWidth, "graphic width"))
                return false;
        }
        return true;
    }

private:
    CFile& file_;
    // Reads through the same file that left() asks, so the limits shrink as the record is
    // consumed.
    CFileEnh enh_;
    std::string* why_;
};

}  // namespace

// The type is unsigned, so a negative number cast to it lands above kCellExtra and gives a null
// pointer instead of indexing before the table.
const char* CellTypeName(DWORD type) {
    return type <= kCellExtra ? kTypeNames[type] : nullptr;
}

// The match is exact, case included, and type is left alone when no name fits.
bool CellTypeFromName(std::string_view name, DWORD& type) {
    for (DWORD t = 0; t <= kCellExtra; ++t)
        if (name == CellTypeName(t)) {
            type = t;
            return true;
        }
    return false;
}

// Bytes after the last cell are not looked at, so success does not mean that the file ends there.
bool ReadList(CFile& file, UiList& list, std::string* why) { return Reader(file, why).list(list); }

bool ReadList(std::span<const uint8_t> bytes, UiList& list, std::string* why) {
    CMemFile f(bytes);
    return ReadList(f, list, why);
}

// Each row must hold exactly list.columns cells. The column count is written once in the head and
// the cells carry no count of their own, so a row of another length would shift what is read after
// it.
void WriteList(const UiList& list, CFile& file) {
    CFileEnh w(&file);
    // The format version, the only one Reader::list accepts.
    w.Write(int32_t(1));
    w.Write(int32_t(list.columns));
    w.Write(int32_t(list.rows.size()));
    for (const auto& r : list.rows) {
        w.Write(r.id);
        for (const auto& c : r.cells) {
            w.Write(int32_t(c.type));
            w.Write(c.attrib);
            w.Write(int32_t(c.width));
            w.Write(c.tip);
            w.Write(c.fixed);
            w.Write(int32_t(c.group));
            w.Write(c.flags);
            // The number of values sets the count for IDs too: missing IDs are filled with kNoID
            // below, and IDs beyond it are not written.
            w.Write(int32_t(c.values.size()));
            if (c.flags & kDXString) w.Write(c.text);
            if (c.flags & kDXLimits) {
                w.Write(c.min);
                w.Write(c.max);
                w.Write(int32_t(c.dps));
            }
            if (c.flags & kDXLimits2) {
                w.Write(c.min2);
                w.Write(c.max2);
                w.Write(int32_t(c.dps2));
                w.Write(int32_t(c.index2));
            }
            for (size_t i = 0; i < c.values.size(); ++i) {
                if (c.flags & kDXValues) w.Write(c.values[i]);
                if (c.flags & kDXIDs) w.Write(i < c.ids.size() ? c.ids[i] : kNoID);
            }
            if (c.type == kCellMultiChoice) {
                w.Write(int32_t(c.choices.size()));
                w.Write(c.hasColours);
                w.Write(c.hasTips);
                for (const auto& ch : c.choices) {
                    w.Write(ch.text);
                    w.Write(ch.extra);
                    if (c.hasColours) w.Write(ch.colour);
                    if (c.hasTips) w.Write(ch.tip);
                }
            } else if (c.type == kCellBoolWithText) {
                w.Write(c.onText);
                w.Write(c.offText);
                w.Write(c.graphic);
                w.Write(int32_t(c.graphicWidth));
            }
        }
    }
}

std::vector<uint8_t> WriteList(const UiList& list) {
    CMemFile f;
    WriteList(list, f);
    return f.bytes();
}

std::string WriteListXML(const UiList& list) {
    using S = CMSStrings;
    std::string x;
    auto num = [](long long v) { return zx::cformat("%lld", v); };
    // "%f" keeps six decimals, so 1.5 becomes 1.500000 and 0.0000001 becomes 0.000000. The XML can
    // therefore lose digits that the binary record keeps.
    auto real = [](double v) { return zx::cformat("%f", v); };
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    S::OpenTag(x, "List_Definition");
    S::AppendTaggedValue(x, "FileVersion", "1");
    S::AppendTaggedValue(x, "Cols", num(list.columns));
    S::AppendTaggedValue(x, "Rows", num((long long)list.rows.size()));
    for (size_t r = 0; r < list.rows.size(); ++r) {
        S::OpenTag(x, "Row number='" + num((long long)r) + "'");
        const auto& cells = list.rows[r].cells;
        for (size_t col = 0; col < cells.size(); ++col) {
            const UiCell& c = cells[col];
            S::OpenTag(x, "Col number='" + num((long long)col) + "'");
            const char* name = CellTypeName(DWORD(c.type));
            // The attributes are pasted into the tag text, so the name and the tip are escaped
            // first. Attributes and flags print as signed numbers: 0xFFFFFFFF appears as -1. The
            // cell's group and fixed-width mark are not put into the XML.
            S::OpenTag(x, "Cell  type='" + CMSStrings::EscapeXml(name ? name : "") + "' attrib='" + num(int32_t(c.attrib)) +
                              "' widthpercent='" + num(c.width) + "' tooltip='" + CMSStrings::EscapeXml(c.tip) + "' flags='" +
                              num(int32_t(c.flags)) + "'");
            S::AppendTaggedValue(x, "ValueCount", num((long long)c.values.size()));
            if (c.flags & kDXString) S::AppendTaggedValue(x, "StringValue", c.text);
            if (c.flags & kDXLimits) {
                S::AppendTaggedValue(x, "Min", real(c.min));
                S::AppendTaggedValue(x, "Max", real(c.max));
                S::AppendTaggedValue(x, "DPs", num(c.dps));
            }
            if (c.flags & kDXLimits2) {
                S::AppendTaggedValue(x, "Min2", real(c.min2));
                S::AppendTaggedValue(x, "Max2", real(c.max2));
                S::AppendTaggedValue(x, "DPs2", num(c.dps2));
                S::AppendTaggedValue(x, "nIndexRange2", num(c.index2));
            }
            for (size_t i = 0; i < c.values.size(); ++i) {
                if (c.flags & kDXValues) S::AppendTaggedValue(x, "dValue", real(c.values[i]));
                if (c.flags & kDXIDs) S::AppendTaggedValue(x, "nID", num(int32_t(c.ids[i])));
            }
            if (c.type == kCellMultiChoice) {
                S::AppendTaggedValue(x, "nChoices", num((long long)c.choices.size()));
                S::AppendTaggedValue(x, "bChoiceColors", flag(c.hasColours));
                S::AppendTaggedValue(x, "bChoiceTooltips", flag(c.hasTips));
                for (const auto& ch : c.choices) {
                    S::AppendTaggedValue(x, "strChoice", ch.text);
                    S::AppendTaggedValue(x, "dwExtraData", num(int32_t(ch.extra)));
                    if (c.hasColours) S::AppendTaggedValue(x, "rgbColor", num(int32_t(ch.colour)));
                    if (c.hasTips) S::AppendTaggedValue(x, "strTTT", ch.tip);
                }
            } else if (c.type == kCellBoolWithText) {
                S::AppendTaggedValue(x, "strOn", c.onText);
                S::AppendTaggedValue(x, "strOff", c.offText);
                S::AppendTaggedValue(x, "bGraphicEnabled", flag(c.graphic));
                S::AppendTaggedValue(x, "nWidth", num(c.graphicWidth));
            }
            // Closing tags take the bare name, without the attributes given when the tag was
            // opened, and must run from the inside out.
            S::CloseTag(x, "Cell");
            S::CloseTag(x, "Col");
        }
        S::CloseTag(x, "Row");
    }
    S::CloseTag(x, "List_Definition");
    return x;
}

std::string XmlPathForList(std::string_view listPath) {
    // Cuts at the first ".lst", wherever it stands: "a.lst.lst" gives "a.xml". Without one, find
    // answers npos and the whole path is kept, so "grid" gives "grid.xml" and "grid.LST" gives
    // "grid.LST.xml".
    const size_t at = listPath.find(".lst");
    return std::string(listPath.substr(0, at)) + ".xml";
}

}  // namespace zx::widgetry
