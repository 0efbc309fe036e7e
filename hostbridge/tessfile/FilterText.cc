// Filter texts: writing a filter as text and parsing it back (the grammar
// is rule 18 of hostfile.h).
#include <cmath>
#include <cstring>
#include <string_view>

#include "hostbridge/tessfile/Filter.h"
#include "platform/base/cnum.h"

namespace {

// A setting written as one of a few words, each standing for one value.
struct Word {
    const char* text;
    int32_t value;
};

// Ties a field to its words and to the value that accepts anything. Writing, parsing and
// AllScansPass all run from these tables, so a new setting of this kind needs only a table entry.
struct Choice {
    int32_t CFilter::*field;
    int32_t any;
    const Word* words;
    size_t count;
};

// parseToken takes the first word that matches in any table, so a word must not appear in two of
// them.
constexpr Word kPolarity[] = {{"+", 1}, {"-", 0}};
constexpr Word kScanData[] = {{"c", 0}, {"p", 1}};
constexpr Word kAnalyzer[] = {{"ITMS", 0}, {"TQMS", 1}, {"SQMS", 2}, {"TOFMS", 3}, {"FTMS", 4}, {"SECTOR", 5}};
constexpr Word kAccurate[] = {{"!AM", 0}, {"AM", 1}, {"AMI", 2}, {"AME", 3}};
constexpr Word kIonization[] = {{"EI", 0},  {"CI", 1},  {"FAB", 2}, {"ESI", 3},   {"APCI", 4},
                                {"NSI", 5}, {"TSP", 6}, {"FD", 7},  {"MALDI", 8}, {"GD", 9}};
constexpr Word kCorona[] = {{"corona", 0}, {"!corona", 1}};
constexpr Word kPI[] = {{"pi", 0}, {"!pi", 1}};
constexpr Word kTurbo[] = {{"t", 0}, {"!t", 1}};
constexpr Word kDependent[] = {{"d", 1}, {"!d", 0}};
constexpr Word kWideband[] = {{"w", 1}, {"!w", 0}};
constexpr Word kSupplemental[] = {{"sa", 1}, {"!sa", 0}};
constexpr Word kLock[] = {{"lock", 0}, {"!lock", 1}};
constexpr Word kUltra[] = {{"u", 0}, {"!u", 1}};
constexpr Word kEnhanced[] = {{"E", 0}, {"!E", 1}};
constexpr Word kSector[] = {{"BSCAN", 0}, {"ESCAN", 1}};
constexpr Word kFreeRegion[] = {{"ffr1", 0}, {"ffr2", 1}};
// The other value, 1, is the accept-any value and is written as nothing.
constexpr Word kComplete[] = {{"incomplete", 0}};
// 5 has no word because it is this field's accept-any value.
constexpr Word kScanType[] = {{"Full", 0}, {"Z", 1}, {"SIM", 2}, {"SRM", 3}, {"CRM", 4}, {"Q1MS", 6}, {"Q3MS", 7}};
constexpr Word kMSOrder[] = {{"ng", -3}, {"nl", -2}, {"pr", -1}, {"ms", 1},  {"ms2", 2},  {"ms3", 3},
                             {"ms4", 4}, {"ms5", 5}, {"ms6", 6},  {"ms7", 7}, {"ms8", 8}, {"ms9", 9}, {"ms10", 10}};

#define ZX_CHOICE(field, any, words) {&CFilter::field, any, words, std::size(words)}
// In the order they are written.
const Choice kChoicesBefore[] = {
    ZX_CHOICE(bIsComplete, 1, kComplete),     ZX_CHOICE(ePolarity, 2, kPolarity),
    ZX_CHOICE(eScanData, 2, kScanData),       ZX_CHOICE(eMassAnalyzer, 6, kAnalyzer),
    ZX_CHOICE(eAccurateMass, 4, kAccurate),   ZX_CHOICE(eIonizationMode, 10, kIonization),
    ZX_CHOICE(eCorona, 2, kCorona),           ZX_CHOICE(ePI, 2, kPI),
    ZX_CHOICE(eTurboScan, 2, kTurbo),         ZX_CHOICE(eDependent, 2, kDependent),
    ZX_CHOICE(eWideband, 2, kWideband),       ZX_CHOICE(eSupplementalActivation, 2, kSupplemental),
    ZX_CHOICE(eLock, 2, kLock),               ZX_CHOICE(eUltra, 2, kUltra),
    ZX_CHOICE(eEnhanced, 2, kEnhanced),       ZX_CHOICE(eSectorScan, 2, kSector),
    ZX_CHOICE(eFieldFreeRegion, 2, kFreeRegion),
};
const Choice kChoicesAfter[] = {ZX_CHOICE(eScanType, 5, kScanType), ZX_CHOICE(eMSOrder, 0, kMSOrder)};
#undef ZX_CHOICE

// A setting with a value: on with its value ("ecd=1.50"), off ("!ecd").
struct Setting {
    const char* name;
    int32_t CFilter::*field;
    double CFilter::*value;
    // For "ecd", "ecd=1.50" sets 0, "!ecd" sets 2, and 1 writes nothing.
    int32_t on, off, any;
};
const Setting kValued[] = {
    {"ecd", &CFilter::eECD, &CFilter::dECDValue, 0, 2, 1},
    {"mpd", &CFilter::eMPD, &CFilter::dMPDValue, 0, 2, 1},
    {"det", &CFilter::eDetector, &CFilter::dDetectorValue, 0, 2, 1},
};

// The position is the type code. valueText and readValues both have the bounds 0 to 4 written out,
// so they must change with this list.
constexpr const char* kValueTypes[] = {"none", "single", "ramp", "sim", "any"};
// The position is the activation code packed into bits 1 to 8 of a precursor's word, so reordering
// the names would change what stored words mean.
constexpr const char* kActivations[] = {"cid", "mpd", "ecd", "pqd", "etd", "hcd", "any", "sa", "ptr", "netd", "nptr"};

// The shortest text with at least two decimals that reads back as v.
std::string number(double v) {
    // Tries 2 to 16 decimals and stops at the first text that reads back exactly: 35 gives "35.00"
    // and 0.125 gives "0.125".
    for (int p = 2; p < 17; ++p) {
        std::string s = zx::cformat("%.*f", p, v);
        if (zx::cstrtod(s.c_str()) == v) return s;
    }
    // Reached by values such as 1e-20, which is still all zeros at 16 decimals. Seventeen
    // significant digits are enough to restore any finite double.
    return zx::cformat("%.17g", v);
}

// The whole text must be one finite number; empty text or trailing characters fail.
bool readNumber(std::string_view s, double* out) {
    if (s.empty() || s.size() > 64) return false;
    // strtod needs a terminating zero, which a string_view does not promise.
    std::string t(s);
    char* end = nullptr;
    *out = zx::cstrtod(t.c_str(), &end);
    return end == t.c_str() + t.size() && std::isfinite(*out);
}

bool readInt(std::string_view s, int32_t* out) {
    double d;
    // "3.0" passes as 3 and "2.5" does not. The bound keeps the cast below within int32_t.
    if (!readNumber(s, &d) || d != std::floor(d) || std::fabs(d) > 2147483647.0) return false;
    *out = static_cast<int32_t>(d);
    return true;
}

// Keeps empty pieces, so "a,,b" gives three and an empty text gives one. Callers rely on this to
// refuse stray separators, since readNumber fails on an empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t k = s.find(sep, start);
        out.push_back(s.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start));
        if (k == std::string_view::npos) return out;
        start = k + 1;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// "sid" / "cv" values: type word, ':' and the values ("*" for one that
// accepts any value).
using ValueList = std::vector<std::pair<double, int32_t>>;

std::string valueText(int32_t type, const ValueList& values) {
    // A type without a name is written as its number, which readValues accepts as well.
    std::string s = type >= 0 && type <= 4 ? kValueTypes[type] : zx::cformat("%d", type);
    s += ':';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ',';
        // A non-zero flag means any value, so the number kept beside it is not written.
        s += values[i].second == 0 ? number(values[i].first) : "*";
    }
    return s;
}

// Reads what valueText writes: "sim:1.00,*" gives type 3 with the pairs (1.0, 0) and (0.0, 1). The
// colon is required even when no values follow.
bool readValues(std::string_view s, int32_t* type, ValueList* values) {
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view t = s.substr(0, colon);
    *type = -1;
    for (int32_t k = 0; k < 5; ++k)
        if (t == kValueTypes[k]) *type = k;
    // -1 only marks that no name matched; the type is then read as a number.
    if (*type < 0 && !readInt(t, type)) return false;
    values->clear();
    std::string_view rest = s.substr(colon + 1);
    // Without this, split would return one empty piece and "ramp:" would be refused.
    if (rest.empty()) return true;
    for (std::string_view v : split(rest, ',')) {
        // The filter's lists stop at 1000 entries, so a longer list would make the setters throw.
        if (values->size() >= 1000) return false;
        if (v == "*") {
            values->push_back({0.0, 1});
            continue;
        }
        double d;
        if (!readNumber(v, &d)) return false;
        values->push_back({d, 0});
    }
    return true;
}

ValueList sourceValues(const CFilter& f) {
    ValueList v;
    for (int i = 0; i < f.NumSourceFragmentationValues(); ++i)
        v.push_back({f.SourceFragmentationValue(i), f.SourceFragmentationValueIsValid(i)});
    return v;
}

ValueList voltageValues(const CFilter& f) {
    ValueList v;
    for (int i = 0; i < f.NumCompensationVoltageValues(); ++i)
        v.push_back({f.CompensationVoltageValue(i), f.CompensationVoltageValueIsValid(i)});
    return v;
}

// "sid", "!sid", "sid=single:35.00" ...
std::string listedToken(const char* name, int32_t state, int32_t type, const ValueList& values) {
    // All three at their accept-any state: the empty result tells GetFilterString to write no
    // token.
    if (state == 2 && type == 4 && values.empty()) return {};
    // State 1 gives "!sid", 0 gives "sid", and another state is appended as its number.
    std::string s = state == 1 ? std::string("!") + name : state == 0 ? name : zx::cformat("%s%d", name, state);
    if (type != 4 || !values.empty()) s += "=" + valueText(type, values);
    return s;
}

}  // namespace

// ------------------------------------------------------------ writing

std::string CFilter::GetFilterString(int, int, int) const {
    // Collects one token per setting that differs from accept-any, then joins them with blanks. A
    // filter left at its defaults therefore gives an empty text.
    std::vector<std::string> tokens;
    auto choose = [&](const Choice& c) {
        int32_t v = this->*c.field;
        if (v == c.any) return;
        for (size_t k = 0; k < c.count; ++k)
            if (c.words[k].value == v) return tokens.push_back(c.words[k].text);
        tokens.push_back(zx::cformat("%s%d", c.words[0].text, v));  // a value without a word
    };
    for (const Choice& c : kChoicesBefore) choose(c);
    for (const Setting& v : kValued) {
        int32_t state = this->*v.field;
        if (state == v.any) continue;
        if (state == v.on)
            tokens.push_back(std::string(v.name) + "=" + number(this->*v.value));
        else if (state == v.off)
            tokens.push_back(std::string("!") + v.name);
        else
            tokens.push_back(zx::cformat("%s%d", v.name, state));
    }
    if (std::string t = listedToken("sid", eSourceCID, eSourceCIDType, sourceValues(*this)); !t.empty())
        tokens.push_back(t);
    if (std::string t = listedToken("cv", eCompensationVoltage, eCompensationVoltageType, voltageValues(*this));
        !t.empty())
        tokens.push_back(t);
    if (nlScanTypeIndex != -1) tokens.push_back(zx::cformat("sti=%d", nlScanTypeIndex));
    for (const Choice& c : kChoicesAfter) choose(c);
    // Precursors: one token per chain of activations.
    for (int e = 0; e < NumMasses(); ++e) {
        const int32_t word = PrecursorEnergyIsValidEx(e);
        std::string act;
        const int32_t code = (word >> 1) & 0xFF;
        act += '@';
        act += code < static_cast<int32_t>(std::size(kActivations)) ? kActivations[code] : zx::cformat("a%d", code).c_str();
        if (!(word & 1)) act += number(PrecursorEnergy(e));
        // No setting token contains '@', so finding one shows that the last token is a precursor.
        // A first entry that carries the flag still starts its own token with its mass.
        if ((word & 0x1000) && !tokens.empty() && tokens.back().find('@') != std::string::npos)
            tokens.back() += act;
        else
            tokens.push_back(number((*this)[e]) + act);
    }
    if (!ranges_.empty()) {
        std::string r = "[";
        for (size_t i = 0; i < ranges_.size(); ++i) {
            if (i) r += ',';
            r += number(ranges_[i].low);
            // A range of one mass is written as a single number: "[300.00-500.00,610.00]".
            if (ranges_[i].high != ranges_[i].low) r += "-" + number(ranges_[i].high);
        }
        tokens.push_back(r + "]");
    }
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

int CFilter::AllScansPass() const {
    for (const Choice* list : {kChoicesBefore, kChoicesAfter}) {
        // The arrays decay to pointers in the loop's list, so the length has to be found again
        // from the pointer.
        const size_t n = list == kChoicesBefore ? std::size(kChoicesBefore) : std::size(kChoicesAfter);
        for (size_t k = 0; k < n; ++k)
            if (this->*list[k].field != list[k].any) return 0;
    }
    for (const Setting& v : kValued)
        if (this->*v.field != v.any) return 0;
    // These fields are not in the tables, so their accept-any values are repeated here and must
    // match the defaults in the class.
    if (eSourceCID != 2 || eSourceCIDType != 4 || eCompensationVoltage != 2 || eCompensationVoltageType != 4 ||
        nlScanTypeIndex != -1)
        return 0;
    return ranges_.empty() && precursors_.empty() && sourceFragmentation_.empty() && compensation_.empty();
}

// The text compares the settings, but it leaves out the value behind a "*", the energy of an entry
// marked not valid and the mass of a chained activation. The lists are therefore compared entry by
// entry as well.
bool CFilter::operator==(const CFilter& o) const {
    if (GetFilterString() != o.GetFilterString()) return false;
    if (ranges_.size() != o.ranges_.size()) return false;
    for (size_t i = 0; i < ranges_.size(); ++i)
        if (ranges_[i].low != o.ranges_[i].low || ranges_[i].high != o.ranges_[i].high) return false;
    return precursors_ == o.precursors_ && sourceFragmentation_ == o.sourceFragmentation_ &&
           compensation_ == o.compensation_;
}

// ------------------------------------------------------------ parsing

namespace {

// Collects into a local list first, so the filter changes only when every item is good. An empty
// body gives one empty item and is refused.
bool parseRanges(std::string_view body, CFilter* f) {
    std::vector<CMassRange> ranges;
    for (std::string_view item : split(body, ',')) {
        item = trim(item);
        if (ranges.size() >= 1000) return false;
        // The search starts at the second character, so a leading minus stays a sign: "-5-10"
        // reads as -5 to 10.
        size_t dash = item.find('-', 1);
        CMassRange r;
        if (dash == std::string_view::npos) {
            if (!readNumber(item, &r.low)) return false;
            r.high = r.low;
        } else if (!readNumber(trim(item.substr(0, dash)), &r.low) || !readNumber(trim(item.substr(dash + 1)), &r.high)) {
            return false;
        }
        // Equal ends are allowed, as a single mass gives them; reversed ends are not.
        if (r.high < r.low) return false;
        ranges.push_back(r);
    }
    // The count comes first, because Range throws for an index beyond the list.
    f->NumMassRanges(static_cast<int>(ranges.size()));
    for (size_t i = 0; i < ranges.size(); ++i) f->Range(static_cast<int>(i)) = ranges[i];
    return true;
}

// "400.00@cid35.00@hcd" : a precursor and its chain of activations.
bool parsePrecursor(std::string_view token, CFilter* f) {
    auto parts = split(token, '@');
    if (parts.size() < 2) return false;
    double mass;
    if (!readNumber(parts[0], &mass)) return false;
    for (size_t j = 1; j < parts.size(); ++j) {
        std::string_view a = parts[j];
        int32_t code = -1;
        size_t len = 0;
        for (int32_t k = 0; k < static_cast<int32_t>(std::size(kActivations)); ++k) {
            size_t n = std::strlen(kActivations[k]);
            // The longest matching name wins, so a name that begins with another one would still
            // be read whole. What follows the name is the energy.
            if (a.substr(0, n) == kActivations[k] && n > len) {
                code = k;
                len = n;
            }
        }
        if (code < 0) return false;
        std::string_view energy = a.substr(len);
        double e = 0.0;
        // An activation without a number accepts any energy, which sets bit 0 of its word.
        bool valid = !energy.empty();
        if (valid && !readNumber(energy, &e)) return false;
        const int i = f->NumMasses();
        // NumMasses would clamp 1001 back to 1000, and the writes at index 1000 would then throw.
        if (i >= 1000) return false;
        f->NumMasses(i + 1);
        (*f)[i] = j == 1 ? mass : 0.0;
        f->PrecursorEnergy(i, e);
        f->PrecursorEnergyIsValidEx(i, 2 * code + (j > 1 ? 0x1000 : 0) + (valid ? 0 : 1));
    }
    return true;
}

// Reads "sid", "!sid" or "sid=single:35.00", and the same forms for the other name. False means
// either another name or a malformed value, and the outputs may already have been changed, so
// callers use them only on true.
bool parseListed(std::string_view token, const char* name, int32_t* state, int32_t* type, ValueList* values) {
    std::string_view n = name;
    bool off = !token.empty() && token.front() == '!';
    if (off) token.remove_prefix(1);
    if (token.substr(0, n.size()) != n) return false;
    token.remove_prefix(n.size());
    *state = off ? 1 : 0;
    *type = 4;
    values->clear();
    if (token.empty()) return true;
    // Only the start was compared with the name, so anything but '=' here means a different token.
    if (token.front() != '=') return false;
    return readValues(token.substr(1), type, values);
}

// Tries the fixed words, then the valued settings, the listed ones, the index and last the
// precursors. A repeated setting overwrites the earlier one, while a repeated precursor token adds
// entries.
bool parseToken(std::string_view tok, CFilter* f) {
    for (const Choice* list : {kChoicesBefore, kChoicesAfter}) {
        const size_t n = list == kChoicesBefore ? std::size(kChoicesBefore) : std::size(kChoicesAfter);
        for (size_t k = 0; k < n; ++k)
            for (size_t w = 0; w < list[k].count; ++w)
                if (tok == list[k].words[w].text) {
                    f->*list[k].field = list[k].words[w].value;
                    return true;
                }
    }
    for (const Setting& v : kValued) {
        std::string_view name = v.name;
        if (tok.size() > 1 && tok.front() == '!' && tok.substr(1) == name) {
            f->*v.field = v.off;
            f->*v.value = 0.0;
            return true;
        }
        // The '=' is part of the comparison, so a bare "ecd" does not match and ends up refused.
        if (tok.substr(0, name.size() + 1) == std::string(name) + "=") {
            double d;
            if (!readNumber(tok.substr(name.size() + 1), &d)) return false;
            f->*v.field = v.on;
            f->*v.value = d;
            return true;
        }
    }
    int32_t state, type;
    ValueList values;
    if (parseListed(tok, "sid", &state, &type, &values)) {
        f->eSourceCID = state;
        f->eSourceCIDType = type;
        // Sized before the loop, since the setter throws for an index beyond the list.
        f->NumSourceFragmentationValues(static_cast<int>(values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            f->SourceFragmentationValue(static_cast<int>(i), values[i].first, values[i].second);
        return true;
    }
    if (parseListed(tok, "cv", &state, &type, &values)) {
        f->eCompensationVoltage = state;
        f->eCompensationVoltageType = type;
        f->NumCompensationVoltageValues(static_cast<int>(values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            f->CompensationVoltageValue(static_cast<int>(i), values[i].first, values[i].second);
        return true;
    }
    // -1 may be given here too and leaves the index at accept-any.
    if (tok.substr(0, 4) == "sti=") return readInt(tok.substr(4), &f->nlScanTypeIndex);
    if (tok.find('@') != std::string_view::npos) return parsePrecursor(tok, f);
    return false;
}

}  // namespace

// The previous result is cleared first and the new one is built in a local filter, so an early
// return leaves state 0 and a default filter. Null text fails, but an empty text succeeds and
// gives a filter that accepts everything.
int CFC_FilterStruct::ParseFilter(const char* text, int) {
    state_ = 0;
    parsed_ = CFilter();
    if (!text) return state_;
    std::string_view s(text);
    if (s.size() > 65536) return state_;
    CFilter f;
    size_t i = 0;
    bool rangesSeen = false;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        // Taken up to the closing bracket rather than to a blank, so "[300 - 500, 610]" is one
        // list. A second list is refused.
        if (s[i] == '[') {
            size_t close = s.find(']', i);
            if (close == std::string_view::npos || rangesSeen) return state_;
            if (!parseRanges(s.substr(i + 1, close - i - 1), &f)) return state_;
            rangesSeen = true;
            i = close + 1;
            continue;
        }
        // A '[' also ends a token, so "ms2[300-500]" needs no blank between.
        size_t end = s.find_first_of(" \t[", i);
        if (end == std::string_view::npos) end = s.size();
        if (!parseToken(s.substr(i, end - i), &f)) return state_;
        i = end;
    }
    parsed_ = f;
    state_ = 1;
    return state_;
}

bool CFC_FilterStruct::ToCFilter(CFilter& out) const {
    if (state_ != 1) return false;
    // Replaces the whole filter: settings the text did not name return to accept-any. On false,
    // out is left as it was.
    out = parsed_;
    return true;
}

bool CFC_FilterStruct::GetMassRangeN(int i, double* low, double* high) const {
    // The index is checked here, so a bad one gives false instead of the exception Range would
    // throw. Either output pointer may be null.
    if (state_ != 1 || i < 0 || i >= parsed_.NumMassRanges()) return false;
    if (low) *low = parsed_.Range(i).low;
    if (high) *high = parsed_.Range(i).high;
    return true;
}
