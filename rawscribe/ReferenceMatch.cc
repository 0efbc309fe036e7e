// Reference files of calibrant masses, the averaged spectrum of a
// calibration raw file, and the matching of reference peaks to raw peaks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hostbridge/RawInterfaces.h"
#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/CalArrays.h"
#include "rawscribe/Calibration.h"
#include "widgetry/core/TextFile.h"

using rawscribe::Peak;
using zx::com::Bstr;
using zx::com::ComPtr;

namespace {

struct Keyword {
    const char* text;
    int32_t flag;
};
// The texts must be in upper case, because keywordFlags raises the line to upper case before it
// searches.
constexpr Keyword kKeywords[] = {{"EI+", REFFILE_EI_POS}, {"EI-", REFFILE_EI_NEG}, {"CI+", REFFILE_CI_POS},
                                 {"CI-", REFFILE_CI_NEG}, {"ES+", REFFILE_ES_POS}, {"ES-", REFFILE_ES_NEG},
                                 {"AI+", REFFILE_AI_POS}, {"AI-", REFFILE_AI_NEG}};

// Searches for the keywords anywhere in the line, whatever their case, and combines the flags of
// all that occur: "ei+ ci+" sets both positive flags. A line without any gives REFFILE_NO_KEYWORD
// instead of 0.
int32_t keywordFlags(std::string line) {
    for (char& c : line)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int32_t flags = 0;
    for (const Keyword& k : kKeywords)
        if (line.find(k.text) != std::string::npos) flags |= k.flag;
    return flags ? flags : REFFILE_NO_KEYWORD;
}

// A field that is a decimal number as a whole ("22.9892", "-1", "1e3"):
// only a sign, digits, a point and an exponent, every character of it
// taken by the number, and a finite value. A field that only starts like
// one ("7;\xda", "100x") is no number, nor are hexadecimal, "inf" and "nan".
bool decimalField(const std::string& field, double& value) {
    // The character test comes first because the strtod family would also accept hexadecimal,
    // "inf" and "nan".
    if (field.empty() || field.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    value = zx::cstrtod(field.c_str(), &end);
    // Text such as "1-2" passes the character test, but the number ends after the "1", so the end
    // pointer falls short of the field's end. value has been overwritten by then even though the
    // field is refused.
    return end == field.c_str() + field.size() && std::isfinite(value);
}

// A line of 2 or 3 fields whose first field is a mass above 0 and whose last
// field an intensity not below 0.
bool peakLine(const std::vector<std::string>& fields, Peak& peak) {
    // With three fields the middle one is not looked at, so it may hold any text. peak is
    // meaningful only when the result is true.
    if (fields.size() != 2 && fields.size() != 3) return false;
    return decimalField(fields.front(), peak.mass) && decimalField(fields.back(), peak.intensity) &&
           peak.mass > 0 && peak.intensity >= 0;
}

// The most intense raw peak above the threshold with low < mass <= high
// (the first of equal intensities); -1 when none. The raw peaks ascend.
int32_t FindMostIntensePeakInWindow(const std::vector<Peak>& raw, double low, double high, double threshold) {
    int32_t best = -1;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Relies on the ascending masses; in an unsorted list this would skip peaks that lie
        // within the window.
        if (raw[i].mass > high) break;
        // The threshold itself is not enough, so with a threshold of 0 a peak of intensity 0 is
        // passed over. The negated form also skips a NaN intensity.
        if (raw[i].mass <= low || !(raw[i].intensity > threshold)) continue;
        if (best < 0 || raw[i].intensity > raw[static_cast<size_t>(best)].intensity) best = static_cast<int32_t>(i);
    }
    return best;
}

// A reference file opened for reading only when it is a regular file: a
// FIFO or a device named as one would hold the reader (the calibration's
// worker) until something wrote to it. Null when it cannot be opened.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
std::unique_ptr<FILE, FileCloser> openRegularFile(const std::string& path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type can be
    // tested. The flag is removed again for a regular file before the stream is made.
    const int fd = ::open(zx::mapPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Tests the open descriptor and not the path, so the file tested is the one that is read, even
    // if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor and fclose closes it; on failure it still belongs
    // to this function and is closed here.
    FILE* f = ::fdopen(fd, "r");
    if (!f) ::close(fd);
    return std::unique_ptr<FILE, FileCloser>(f);
}

}  // namespace

extern "C" {

// low and high are read as the limits of the mass range and are not written back. peaks may be
// null when only the flags are wanted. A file without a peak in the range gives E_FAIL, but the
// flags, and the peak array if asked for, have been set by then.
HRESULT GetReferenceFileInfo(const char16_t* path, double* low, double* high, int32_t* flags, SAFEARRAY** peaks) {
    if (!path || !low || !high || !flags) return E_POINTER;
    *flags = 0;
    try {
        const auto stream = openRegularFile(zx::toUtf8(path));
        if (!stream) return E_FAIL;
        // Works on the stream opened above, which is declared earlier and so is closed only after
        // this object is gone.
        CTextFile file(stream.get());
        file.SetDelimiters(" \t", true);
        const double lo = *low, hi = *high;
        std::vector<Peak> found;
        std::string line;
        std::vector<std::string> fields;
        bool first = true;
        int kind = 0;
        while (file.ReadTextString(line, &kind)) {
            // The keywords are taken from the first line whatever its kind, so this must come
            // before the test for data lines. If that line is data, it is also read as a peak.
            if (first) {
                *flags = keywordFlags(line);
                first = false;
            }
            if (kind != TEXTLINE_DATA) continue;
            file.ParseFields(line, fields);
            Peak p;
            // Both limits belong to the range, unlike the low end of the search window in
            // FindMostIntensePeakInWindow.
            if (peakLine(fields, p) && p.mass >= lo && p.mass <= hi) found.push_back(p);
        }
        // A file without a single line has not set the flags in the loop.
        if (first) *flags = REFFILE_NO_KEYWORD;
        if (peaks) {
            HRESULT hr = rawscribe::putPeaks(peaks, found);
            if (FAILED(hr)) return hr;
        }
        return found.empty() ? E_FAIL : S_OK;
    } catch (...) {
        return rawscribe::resultOfException();
    }
}

// peaks is both input and output. The array, the masses and the text are handed to the caller only
// when the reader succeeded; firstMass, lastMass and text may be null.
HRESULT GetRawSpectrumInfo(const char16_t* path, double from, double to, SAFEARRAY** peaks, double* firstMass,
                           double* lastMass, char16_t* text, int32_t textCapacity, int32_t useFilter) {
    if (!peaks) return E_POINTER;
    try {
        ComPtr<IXRawInfo> info;
        HRESULT hr = zx::com::createInstance("Hostbridge.XRawInfo", nullptr, CLSCTX_ALL, IXRawInfo::iid, info.putVoid());
        if (FAILED(hr)) return hr;
        Bstr name = path ? Bstr(std::u16string_view(path)) : Bstr();
        if (path && !name.get()) return E_OUTOFMEMORY;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY;
        v.parray = *peaks;
        double first = 0, last = 0;
        Bstr encoded;
        hr = info->GetRawSpectrumInfo(name.get(), from, to, &v, &first, &last, encoded.put(), useFilter ? 1 : 0);
        if (FAILED(hr)) return hr;
        *peaks = v.parray;
        if (firstMass) *firstMass = first;
        if (lastMass) *lastMass = last;
        // An empty result leaves the caller's buffer as it was, without a terminator. Otherwise at
        // most textCapacity - 1 characters are copied; a capacity of 1 receives the terminator
        // alone.
        if (text && textCapacity > 0 && encoded.length() > 0) {
            size_t n = std::min<size_t>(encoded.length(), static_cast<size_t>(textCapacity) - 1);
            std::memcpy(text, encoded.get(), n * sizeof(char16_t));
            text[n] = 0;
        }
        return hr;
    } catch (...) {
        return rawscribe::resultOfException();
    }
}

// Looks for the reference peaks one after another, each in a window placed by the result before
// it. matches receives one raw peak index per reference peak, or -1. The table rows are appended
// from *rowCounter on, so several calls can share the arrays, which must hold rowCapacity
// elements. Missed peaks after the first do not make the call fail.
HRESULT GetRefRawMatches(double thresholdPercent, double firstWindow, double nextWindow, SAFEARRAY* reference,
                         SAFEARRAY* raw, SAFEARRAY** matches, int32_t* matched, int32_t* missed,
                         double* firstMatchedRef, double* lastMatchedRef, CalibrationTextCallback callback,
                         int32_t* rowCounter, int32_t rowCapacity, double* refMass, double* windowLow,
                         double* windowHigh, double* realMass, double* massError, void*, double* sdev,
                         double* rms) {
    if (!matches || !matched || !missed || !firstMatchedRef || !lastMatchedRef || !rowCounter || !refMass ||
        !windowLow || !windowHigh || !realMass || !massError)
        return E_POINTER;
    try {
        std::vector<Peak> ref, rawPeaks;
        if (!rawscribe::readPeaks(reference, ref) || !rawscribe::readPeaks(raw, rawPeaks)) return E_INVALIDARG;
        const int32_t n = static_cast<int32_t>(ref.size());
        const int32_t start = *rowCounter;
        // Subtracting from the capacity avoids the overflow that start + n could have. With a
        // capacity of 100 and 95 rows in use, 5 peaks fit and 6 are refused before any output is
        // changed.
        if (start < 0 || rowCapacity < 0 || n > rowCapacity - start) return RAWSCRIBE_E_TOO_MANY_PEAKS;

        *matched = 0;
        *missed = 0;
        *firstMatchedRef = 0;
        *lastMatchedRef = 0;
        std::vector<int32_t> match(static_cast<size_t>(n), -1);
        // Hands out an array of -1 up front, so that the early returns below also leave one entry
        // per reference peak.
        HRESULT hr = rawscribe::putInts(matches, match);
        if (FAILED(hr)) return hr;
        if (sdev) *sdev = 0;
        if (rms) *rms = 0;
        // The code below needs a first reference peak and divides by n.
        if (n == 0) return S_OK;

        double threshold = 0;
        // The threshold is a share of the most intense raw peak: 2 percent of 50000 is 1000, and a
        // peak must exceed it. A percentage of 0 or less leaves it at 0.
        if (thresholdPercent > 0) {
            double top = 0;
            for (const Peak& p : rawPeaks)
                if (p.intensity > top) top = p.intensity;
            threshold = thresholdPercent / 100.0 * top;
        }

        // Fills the table row at *rowCounter, sends it as text and advances the counter. A
        // negative r marks a miss, stored as real mass -1 and mass error 0.
        auto row = [&](int32_t k, double low, double high, int32_t r) {
            const size_t at = static_cast<size_t>(*rowCounter);
            const double m = ref[static_cast<size_t>(k)].mass;
            refMass[at] = m;
            windowLow[at] = low;
            windowHigh[at] = high;
            if (r >= 0) {
                const Peak& p = rawPeaks[static_cast<size_t>(r)];
                realMass[at] = p.mass;
                massError[at] = p.mass - m;
                rawscribe::sendText(callback, zx::cformat("%07.2f\t\t%07.2f-%07.2f\t\t%07.2f\t\t%07.2f\t\t%07.2f\n", m,
                                                          low, high, p.mass, p.mass - m, p.intensity));
            } else {
                realMass[at] = -1;
                massError[at] = 0;
                rawscribe::sendText(callback, zx::cformat("%07.2f\t\t%07.2f-%07.2f\t\tmissed\n", m, low, high));
            }
            ++*rowCounter;
        };

        double low = ref[0].mass - firstWindow, high = ref[0].mass + firstWindow;
        int32_t r = FindMostIntensePeakInWindow(rawPeaks, low, high, threshold);
        // Without the first peak there is no anchor for the others, so all n count as missed. No
        // table row is added and the counter stays where it was.
        if (r < 0) {
            rawscribe::sendText(callback, "First reference peak not found, Peak search aborted\n");
            *missed = n;
            return E_FAIL;
        }
        match[0] = r;
        *firstMatchedRef = *lastMatchedRef = ref[0].mass;
        rawscribe::sendText(callback, "\nCalibration\n");
        rawscribe::sendText(callback, "Ref-Peak\tSearch-Window\t\tReal-Peak\tMass-Error\tAbundance\n");
        row(0, low, high, r);
        ++*matched;
        double anchor = rawPeaks[static_cast<size_t>(r)].mass;
        for (int32_t k = 1; k < n; ++k) {
            // Adds the distance between the two reference masses to the anchor, so a shift found
            // earlier carries on. With references 100, 150 and 200 and the first found at 100.3,
            // the second is expected at 150.3. Found at 150.4, it puts the third at 200.4.
            const double predicted = anchor + (ref[static_cast<size_t>(k)].mass - ref[static_cast<size_t>(k - 1)].mass);
            low = predicted - nextWindow;
            high = predicted + nextWindow;
            r = FindMostIntensePeakInWindow(rawPeaks, low, high, threshold);
            if (r >= 0) {
                match[static_cast<size_t>(k)] = r;
                *lastMatchedRef = ref[static_cast<size_t>(k)].mass;
                ++*matched;
                anchor = rawPeaks[static_cast<size_t>(r)].mass;
            } else {
                ++*missed;
                // After a miss the expected mass serves as the anchor: in the example above the
                // third peak is then expected at 200.3, and the shift is kept across the gap.
                anchor = predicted;
            }
            row(k, low, high, r);
        }
        hr = rawscribe::putInts(matches, match);
        if (FAILED(hr)) return hr;

        // Statistics over the rows of this call (missed rows count as 0).
        double sum = 0, sumSq = 0;
        // Starts at start, not at 0, to leave out rows that earlier calls put in the table.
        for (int32_t k = 0; k < n; ++k) {
            const double e = massError[static_cast<size_t>(start + k)];
            sum += e;
            sumSq += e * e;
        }
        const double mean = sum / n;
        double dev = 0;
        for (int32_t k = 0; k < n; ++k) {
            const double d = massError[static_cast<size_t>(start + k)] - mean;
            dev += d * d;
        }
        // Divides by n, not n - 1. Errors of 0.1 and 0.3 have the mean 0.2, which gives a
        // deviation of 0.1; rms is taken around zero and gives about 0.224.
        if (sdev) *sdev = std::sqrt(dev / n);
        if (rms) *rms = std::sqrt(sumSq / n);
        return S_OK;
    } catch (...) {
        return rawscribe::resultOfException();
    }
}

}  // extern "C"
