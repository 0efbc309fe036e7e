// Reading raw files through the raw file object: navigation, filters,
// per-scan records, mass lists, chromatograms and averaged spectra, on a
// synthetic file whose values are known by hand (SynthRaw.h).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "hostbridge/MassList.h"
#include "hostbridge/MbsConvert.h"
#include "hostbridge/Objects.h"
#include "hostbridge/tests/SynthRaw.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using zx::com::Bstr;
using zx::com::ComPtr;
using zx::com::Variant;
using namespace hostbridge;

namespace {

zx::com::ModuleLock gLock;

class RawReading : public ::testing::Test {
protected:
    void SetUp() override {
        synth::writeFile(path, 20);
        ASSERT_EQ(zx::com::createObject<CXRawStore>(nullptr, &gLock, IXRawStore::iid, store.putVoid()), S_OK);
        ASSERT_EQ(store->Open2(path16.data()), S_OK);
        ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    }
    CXRawStore* object() { return static_cast<CXRawStore*>(store.get()); }

    // A filter record from a filter text.
    MBS_Filter record(const char* text) {
        MBS_Filter f;
        InitializeFilterDefaults(&f);
        auto parsed = ParseFilterText(text);
        EXPECT_TRUE(parsed) << text;
        if (parsed) CFilterToMbsFilter(*parsed, f);
        return f;
    }

    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string path = dir.path() + "/synth.raw";
    std::u16string path16 = zx::toUtf16(path);
    ComPtr<IXRawStore> store;
};

// The (time, intensity) pairs of a VT_ARRAY | VT_R8 2 x n array.
std::vector<std::pair<double, double>> pairs(const VARIANT& v) {
    std::vector<std::pair<double, double>> out;
    if (v.vt != (VT_ARRAY | VT_R8)) return out;
    LONG ub = -1;
    SafeArrayGetUBound(v.parray, 2, &ub);
    void* data = nullptr;
    SafeArrayAccessData(v.parray, &data);
    const double* d = static_cast<const double*>(data);
    for (LONG k = 0; k <= ub; ++k) out.push_back({d[2 * k], d[2 * k + 1]});
    SafeArrayUnaccessData(v.parray);
    return out;
}

std::vector<std::string> strings(const VARIANT& v) {
    std::vector<std::string> out;
    if (v.vt != (VT_ARRAY | VT_BSTR)) return out;
    LONG ub = -1;
    SafeArrayGetUBound(v.parray, 1, &ub);
    for (LONG k = 0; k <= ub; ++k) {
        BSTR b = nullptr;
        SafeArrayGetElement(v.parray, &k, &b);
        out.push_back(zx::com::bstrToUtf8(b));
        SysFreeString(b);
    }
    return out;
}

}  // namespace

// ------------------------------------------------------------ filter texts

TEST(FilterText, WrittenTextsParseBackToTheSameFilter) {
    const char* texts[] = {
        "+ c ESI Full ms [100.00-200.00]",
        "- p APCI !AM corona !t d w sa lock u E BSCAN ffr2 SIM ms [149.50-150.50,250.00]",
        "+ ecd=1.50 !mpd det=25.00 sid=single:35.00 cv=ramp:10.00,*,20.125 sti=3 ms3 "
        "400.00@cid35.00@hcd 300.50@any [50.00-500.00]",
        "!sid=none: incomplete",
        "",
    };
    for (const char* t : texts) {
        CFC_FilterStruct parser(9, 2, 2);
        ASSERT_EQ(parser.ParseFilter(t, 1), 1) << t;
        CFilter f;
        parser.ToCFilter(f);
        const std::string written = f.GetFilterString(-1, -1, 2);
        CFC_FilterStruct again;
        ASSERT_EQ(again.ParseFilter(written.c_str(), 1), 1) << written;
        CFilter g;
        again.ToCFilter(g);
        EXPECT_TRUE(f == g) << t << " -> " << written;
        EXPECT_EQ(g.GetFilterString(), written);
    }
    // Any order parses; the text comes back in its one order.
    CFC_FilterStruct parser;
    ASSERT_EQ(parser.ParseFilter("[100.00-200.00] ms c +", 1), 1);
    CFilter f;
    parser.ToCFilter(f);
    EXPECT_EQ(f.GetFilterString(), "+ c ms [100.00-200.00]");
}

TEST(FilterText, MalformedTextsAreNoFilter) {
    for (const char* t : {"+ c bogus", "[200-100]", "[100-200] [300-400]", "[100-200", "det=abc", "400@zap35",
                          "sid=fancy:1", "[]", "[100,,200]"}) {
        CFC_FilterStruct parser(9, 2, 2);
        EXPECT_EQ(parser.ParseFilter(t, 1), 0) << t;
        EXPECT_EQ(ParseFilterText(t), nullptr) << t;
    }
}

TEST_F(RawReading, FiltersOfTheFileRoundTrip) {
    Variant list;
    LONG n = 0;
    ASSERT_EQ(store->GetFilters(&list, &n), S_OK);
    auto texts = strings(list);
    ASSERT_EQ(n, 3);
    const std::string common = "+ c SQMS !AM ESI !t !d !w !sa !sid !cv ";
    EXPECT_EQ(texts, (std::vector<std::string>{common + "Full ms [100.00-200.00]",
                                               common + "Full ms2 250.00@cid35.00 [65.00-255.00]",
                                               common + "SIM ms [149.50-150.50]"}));
    // Each text parses back to the filter of its scans.
    auto* ms = static_cast<const hostfile::CVirtualMS*>(nullptr);
    hostfile::CRawfile raw(path, 0);
    ms = static_cast<hostfile::CVirtualMS*>(raw.SetVirtualDataObject(0, 1));
    auto filters = GetFilters(*ms, -1, -1);
    ASSERT_EQ(filters.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        auto parsed = ParseFilterText(texts[k]);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(*parsed == filters[k]) << texts[k];
    }
    MBS_Filter* records = nullptr;
    ASSERT_EQ(store->GetFilters2(&records, &n), S_OK);
    EXPECT_EQ(records[1].eMSOrder, MBS_ms2);
    EXPECT_EQ(records[1].nNumPrecursorMasses, 1);
    EXPECT_EQ(records[1].arrActivations[0].dPrecursorMass, 250.0);
    CoTaskMemFree(records);
    Bstr text;
    ASSERT_EQ(store->GetFilterForScanNum(15, text.put()), S_OK);
    EXPECT_EQ(text.utf8(), texts[2]);
    ASSERT_EQ(store->GetFilterForScanRT(0.5, text.put()), S_OK);  // scan 2
    EXPECT_EQ(text.utf8(), texts[1]);
}

// ------------------------------------------------------------ navigation

TEST_F(RawReading, TimesAndScanNumbers) {
    struct Case {
        double rt;
        HRESULT hr;
        LONG scan;
    } cases[] = {
        {0.25 - 0.000005, S_OK, 1},    // just before the run: the first scan
        {0.25 - 0.00002, E_INVALIDARG, 0},
        {1.0, S_OK, 4},                // a scan's own time
        {1.2, S_OK, 4},                // between scans: the one before
        {5.0 + 0.000005, S_OK, 20},
        {5.1, E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        LONG scan = 0;
        EXPECT_EQ(store->ScanNumFromRT(c.rt, &scan), c.hr) << c.rt;
        if (c.hr == S_OK) {
            EXPECT_EQ(scan, c.scan) << c.rt;
        }
    }
    double rt = 0;
    EXPECT_EQ(store->RTFromScanNum(7, &rt), S_OK);
    EXPECT_EQ(rt, 1.75);
    EXPECT_EQ(store->RTFromScanNum(21, &rt), E_INVALIDARG);
    EXPECT_EQ(store->RTFromScanNum(1, nullptr), E_POINTER);
    LONG flag = -1;
    EXPECT_EQ(store->IsCentroidScanForScanNum(3, &flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(store->IsProfileScanForScanNum(3, &flag), S_OK);
    EXPECT_EQ(flag, 0);
    LONG packets = 0, channels = 0, uniform = 0;
    double start, low, high, tic, bpm, bpi, freq;
    EXPECT_EQ(store->GetScanHeaderInfoForScanNum(4, &packets, &start, &low, &high, &tic, &bpm, &bpi, &channels,
                                                 &uniform, nullptr),
              E_POINTER);
    ASSERT_EQ(store->GetScanHeaderInfoForScanNum(4, &packets, &start, &low, &high, &tic, &bpm, &bpi, &channels,
                                                 &uniform, &freq),
              S_OK);
    EXPECT_EQ(tic, synth::ticOf(4));
    EXPECT_EQ(low, 65.0);
    // Next and previous scan times, with and without a filter.
    MBS_Filter ms2 = record("ms2");
    double next = 0;
    EXPECT_EQ(store->GetNextScanRTFromRT(1.0, nullptr, &next), S_OK);
    EXPECT_EQ(next, 1.25);
    EXPECT_EQ(store->GetNextScanRTFromRT(1.0, &ms2, &next), S_OK);
    EXPECT_EQ(next, 1.5);
    EXPECT_EQ(store->GetPrevScanRTFromRT(1.0, &ms2, &next), S_OK);
    EXPECT_EQ(next, 0.5);
    EXPECT_EQ(store->GetPrevScanRTFromRT(0.25, nullptr, &next), HB_E_NO_DATA);
    EXPECT_EQ(store->GetNextScanRTFromRT(5.0, nullptr, &next), HB_E_NO_DATA);
}

// ------------------------------------------------------------ filter test

TEST_F(RawReading, FilterTestFollowsTheSettings) {
    hostfile::_fi_scan_index ix{};
    ix.m_nlScanTypeIndex = 0;
    auto event = [](auto edit) {
        hostfile::CScanEvent e = synth::eventNumber(0);
        edit(e);
        return e;
    };
    struct Case {
        const char* filter;
        hostfile::CScanEvent event;
        int pass;
    } cases[] = {
        {"[100.25-200.00]", event([](auto&) {}), 1},           // a range end exactly at the tolerance
        {"[100.30-200.00]", event([](auto&) {}), 0},           // beyond it
        {"Full", event([](auto& e) { e.scanType = 6; }), 1},   // a full-scan filter takes Q1MS
        {"SIM", event([](auto& e) { e.scanType = 6; }), 0},
        {"ms 250.00@cid", event([](auto&) {}), 1},             // MS order 1 skips the precursors
        {"ms2 250.00@cid", event([](auto&) {}), 0},
        {"AM", event([](auto& e) { e.accurateMass = 0; }), 1}, // on takes internal
        {"AME", event([](auto& e) { e.accurateMass = 0; }), 0},
        {"!AM", event([](auto& e) { e.accurateMass = 2; }), 1},
        {"det=25.00", event([](auto& e) { e.detector = 0; e.detectorValue = 25.005; }), 1},
        {"det=25.00", event([](auto& e) { e.detector = 0; e.detectorValue = 25.02; }), 0},
        {"ms2 250.00@cid35.00", synth::eventNumber(1), 1},
        {"ms2 250.10@cid35.00", synth::eventNumber(1), 1},
        {"ms2 250.30@cid35.00", synth::eventNumber(1), 0},
        {"ms2 250.00@hcd35.00", synth::eventNumber(1), 0},
        {"ms2 250.00@any", synth::eventNumber(1), 1},
    };
    object()->put_MassTolerance(0.25);
    for (const Case& c : cases) {
        auto f = ParseFilterText(c.filter);
        ASSERT_TRUE(f) << c.filter;
        EXPECT_EQ(object()->ScanEventPassesFilter(f.get(), &ix, nullptr, &c.event), c.pass) << c.filter;
    }
    // The tolerance unit is reported, never applied.
    auto f = ParseFilterText("[100.25-200.00]");
    hostfile::CScanEvent e = synth::eventNumber(0);
    ASSERT_EQ(store->put_MassToleranceUnit(MBS_ToleranceUnit_PPM), S_OK);
    EXPECT_EQ(object()->ScanEventPassesFilter(f.get(), &ix, nullptr, &e), 1);
}

// ------------------------------------------------------------ chromatograms

TEST_F(RawReading, TracesOfEveryKindGiveTheHandValues) {
    double start = 0, end = 0;
    Variant data;
    LONG n = 0;
    // TIC over the whole run; the window comes back as the run's.
    ASSERT_EQ(store->GetChroData(1, 0, 0, nullptr, nullptr, nullptr, 0.0, &start, &end, 0, 0, &data, nullptr, &n),
              S_OK);
    EXPECT_EQ(start, 0.25);
    EXPECT_EQ(end, 5.0);
    auto tic = pairs(data);
    ASSERT_EQ(tic.size(), 20u);
    for (int s = 1; s <= 20; ++s) {
        EXPECT_EQ(tic[s - 1].first, synth::timeOf(s));
        EXPECT_EQ(tic[s - 1].second, synth::ticOf(s));
    }
    // A mass range, box-smoothed over 5 points: 10n inside, the ends over
    // the points that exist.
    Bstr range(std::string_view("100"));
    data.clear();
    ASSERT_EQ(store->GetChroData(0, 0, 0, nullptr, range.get(), nullptr, 0.0, &start, &end, 1, 5, &data, nullptr, &n),
              S_OK);
    auto smoothed = pairs(data);
    ASSERT_EQ(smoothed.size(), 20u);
    EXPECT_DOUBLE_EQ(smoothed[0].second, 20.0);   // (10 + 20 + 30) / 3
    EXPECT_DOUBLE_EQ(smoothed[1].second, 25.0);   // (10 + 20 + 30 + 40) / 4
    EXPECT_DOUBLE_EQ(smoothed[9].second, 100.0);
    EXPECT_DOUBLE_EQ(smoothed[19].second, 190.0); // (180 + 190 + 200) / 3
    // Base peak with a range: the peak at 200, its mass.
    MBS_DataPeak* peaks = nullptr;
    Bstr window(std::string_view("195-205"));
    ASSERT_EQ(store->GetChroData2(2, 0, 0, nullptr, window.get(), nullptr, 0.0, &start, &end, 0, 0, &peaks, &n), S_OK);
    ASSERT_EQ(n, 20);
    EXPECT_EQ(peaks[6].dIntensity, 35.0);
    EXPECT_EQ(peaks[6].fBasePeakMass, 200.0f);
    EXPECT_EQ(peaks[6].nScanPosition, 7);
    CoTaskMemFree(peaks);

    // Four traces in one request, each with its own filter: the fragment
    // (neutral loss 25-35 from 250) only on MS2 scans.
    MBS_Filter full = record("Full ms"), ms2 = record("ms2");
    MBS_Filter* filters[] = {nullptr, &full, &ms2, &ms2};
    Bstr none, r150(std::string_view("150")), loss(std::string_view("25-35"));
    BSTR ranges[] = {none.get(), r150.get(), none.get(), loss.get()};
    LONG types[] = {MBS_ChroTICTrace, MBS_ChroMassRangeTrace, MBS_ChroBasePeakTrace, MBS_ChroFragmentTrace};
    LONG smooth[] = {0, 0, 0, 0}, sizes[4] = {};
    MBS_DataPeak* out[4] = {};
    start = end = 0;
    ASSERT_EQ(store->GetChroData2Multi(filters, ranges, types, &start, &end, smooth, nullptr, nullptr, out, sizes, 4),
              S_OK);
    EXPECT_EQ(sizes[0], 20);
    EXPECT_EQ(sizes[1], 9) << "full MS scans but the SIM scan";
    EXPECT_EQ(sizes[2], 10);
    EXPECT_EQ(sizes[3], 10);
    EXPECT_EQ(out[1][1].dIntensity, 1003.0);
    EXPECT_EQ(out[2][0].dIntensity, 1002.0);
    EXPECT_EQ(out[3][4].dIntensity, 70.0) << "scan 10: the peak at 220";
    for (auto* p : out) CoTaskMemFree(p);
}

TEST_F(RawReading, FragmentWithoutPrecursorIsDroppedFromMultiTraces) {
    // Without a filter, the fragment trace of a full MS scan has no
    // precursor: -1 in the single form, no point in the multi form.
    Bstr loss(std::string_view("25-35"));
    double start = 0, end = 0;
    MBS_DataPeak* peaks = nullptr;
    LONG n = 0;
    ASSERT_EQ(store->GetChroData2(3, 0, 0, nullptr, loss.get(), nullptr, 0.0, &start, &end, 0, 0, &peaks, &n), S_OK);
    ASSERT_EQ(n, 20);
    EXPECT_EQ(peaks[0].dIntensity, -1.0);
    EXPECT_EQ(peaks[1].dIntensity, 14.0);
    CoTaskMemFree(peaks);
    BSTR ranges[] = {loss.get()};
    LONG types[] = {MBS_ChroFragmentTrace}, smooth[] = {0}, sizes[1] = {};
    MBS_DataPeak* out[1] = {};
    start = end = 0;
    ASSERT_EQ(store->GetChroData2Multi(nullptr, ranges, types, &start, &end, smooth, nullptr, nullptr, out, sizes, 1),
              S_OK);
    EXPECT_EQ(sizes[0], 10);
    CoTaskMemFree(out[0]);
}

TEST_F(RawReading, PerTraceDelaysShiftEachTraceAlone) {
    // Each delay moves its own trace's times; the shared window written
    // back is the run's, not shifted by the sum of the delays.
    LONG types[] = {MBS_ChroTICTrace, MBS_ChroTICTrace, MBS_ChroTICTrace}, smooth[] = {0, 0, 0}, sizes[3] = {};
    double delays[] = {0.2, 0.0, 0.5};
    MBS_DataPeak* out[3] = {};
    double start = 0, end = 0;
    ASSERT_EQ(store->GetChroData2Multi(nullptr, nullptr, types, &start, &end, smooth, nullptr, delays, out, sizes, 3),
              S_OK);
    EXPECT_EQ(start, 0.25);
    EXPECT_EQ(end, 5.0);
    ASSERT_EQ(sizes[0], 20);
    EXPECT_DOUBLE_EQ(out[0][0].dPosition, 0.45);
    EXPECT_DOUBLE_EQ(out[1][0].dPosition, 0.25);
    EXPECT_DOUBLE_EQ(out[2][0].dPosition, 0.75);
    for (auto* p : out) CoTaskMemFree(p);
    // The trace types are needed: a missing array is refused, not read.
    MBS_DataPeak* none[1] = {};
    LONG one[1] = {0};
    EXPECT_EQ(store->GetChroData2Multi(nullptr, nullptr, nullptr, &start, &end, one, nullptr, nullptr, none, one, 1),
              E_POINTER);
}

TEST_F(RawReading, RequestChecks) {
    Bstr r100(std::string_view("100")), bad(std::string_view("abc"));
    struct Case {
        LONG t1, op, t2;
        BSTR r1, r2;
        double delay;
        LONG smoothType, smoothPoints;
        HRESULT hr;
    } cases[] = {
        {1, 2, 2, nullptr, nullptr, 0, 0, 0, E_INVALIDARG},   // TIC plus base peak
        {1, 1, 0, nullptr, r100.get(), 0, 0, 0, S_OK},        // TIC minus mass range
        {0, 1, 1, r100.get(), nullptr, 0, 0, 0, E_INVALIDARG},// mass range minus TIC
        {2, 1, 0, nullptr, r100.get(), 0, 0, 0, S_OK},        // base peak minus mass range
        {0, 0, 0, nullptr, nullptr, 0, 0, 0, E_POINTER},      // mass range without ranges
        {1, 0, 0, r100.get(), nullptr, 0, 0, 0, E_INVALIDARG},// TIC with ranges
        {1, 0, 0, nullptr, nullptr, 0.5, 0, 0, E_INVALIDARG}, // no delay for MS traces here
        {1, 0, 0, nullptr, nullptr, 0, 1, 4, E_INVALIDARG},
        {1, 0, 0, nullptr, nullptr, 0, 2, 15, S_OK},
        {1, 0, 0, nullptr, nullptr, 0, 1, 17, E_INVALIDARG},
        {1, 0, 0, nullptr, nullptr, 0, 0, 2, S_OK},
        {1, 0, 0, nullptr, nullptr, 0, 3, 5, E_INVALIDARG},
        // A range text that cannot be parsed is an error, not an empty trace.
        {0, 0, 0, bad.get(), nullptr, 0, 0, 0, HB_E_BAD_MASS_RANGE},
    };
    for (const Case& c : cases) {
        double start = 0, end = 0;
        Variant data;
        LONG n = -1;
        EXPECT_EQ(store->GetChroData(c.t1, c.op, c.t2, nullptr, c.r1, c.r2, c.delay, &start, &end, c.smoothType,
                                     c.smoothPoints, &data, nullptr, &n),
                  c.hr)
            << c.t1 << " " << c.op << " " << c.t2;
    }
    double start = 0.25, end = 5.001;
    Variant data;
    LONG n = 0;
    EXPECT_EQ(store->GetChroData(1, 0, 0, nullptr, nullptr, nullptr, 0, &start, &end, 0, 0, &data, nullptr, &n),
              E_INVALIDARG);
    end = 5.000005;
    EXPECT_EQ(store->GetChroData(1, 0, 0, nullptr, nullptr, nullptr, 0, &start, &end, 0, 0, &data, nullptr, &n), S_OK);
    // A filter that no scan passes: S_OK and no points.
    Bstr nothing(std::string_view("- ms"));
    MBS_DataPeak* peaks = nullptr;
    MBS_Filter negative = record("-");
    start = end = 0;
    EXPECT_EQ(store->GetChroData2(1, 0, 0, &negative, nullptr, nullptr, 0, &start, &end, 0, 0, &peaks, &n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(peaks, nullptr);
}

// ------------------------------------------------------------ mass lists

TEST_F(RawReading, MassListsTakeTheNearestPassingScan) {
    Bstr full(std::string_view("Full ms"));
    struct Case {
        LONG asked, got;
    } cases[] = {{13, 13}, {14, 13}, {16, 17}, {15, 13} /* a tie goes to the earlier scan */};
    for (const Case& c : cases) {
        LONG scan = c.asked, n = 0;
        Variant list;
        ASSERT_EQ(store->GetMassListFromScanNum(&scan, full.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n), S_OK);
        EXPECT_EQ(scan, c.got) << c.asked;
        auto p = pairs(list);
        ASSERT_EQ(n, 3);
        EXPECT_EQ(p[0], (std::pair<double, double>{100.0, 10.0 * c.got}));
    }
    // No scan passes: S_OK, nothing written.
    Bstr negative(std::string_view("-"));
    LONG scan = 3, n = -7;
    Variant list;
    EXPECT_EQ(store->GetMassListFromScanNum(&scan, negative.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n), S_OK);
    EXPECT_EQ(list.vt, VT_EMPTY);
    EXPECT_EQ(n, -7);
    Bstr junk(std::string_view("Full junk"));
    EXPECT_EQ(store->GetMassListFromScanNum(&scan, junk.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n),
              HB_E_BAD_FILTER);
    // Next and previous passing scans.
    scan = 13;
    ASSERT_EQ(store->GetNextMassListFromScanNum(&scan, full.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n), S_OK);
    EXPECT_EQ(scan, 17);
    list.clear();
    scan = 19;
    EXPECT_EQ(store->GetNextMassListFromScanNum(&scan, full.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n), E_FAIL);
    // By time: the scan's own time comes back.
    double rt = 1.3;
    list.clear();
    ASSERT_EQ(store->GetMassListFromRT(&rt, nullptr, 0, 0, 0, 0, nullptr, &list, nullptr, &n), S_OK);
    EXPECT_EQ(rt, 1.25);
}

// ------------------------------------------------------------ scans stamped together

namespace {

// Scans 5 and 6 share one start time, and so do 9, 10 and 11 (scans an
// instrument stamped together); the others start as in SynthRaw.h.
double tiedTimeOf(int n) {
    return synth::timeOf(n == 6 ? 5 : n == 10 || n == 11 ? 9 : n);
}

using Peaks = std::vector<std::pair<double, double>>;

template <class Rec>
Peaks recordPeaks(const Rec* p, LONG n) {
    Peaks out;
    for (LONG k = 0; p && k < n; ++k) {
        if constexpr (std::is_same_v<Rec, MBS_DataPeak>)
            out.push_back({p[k].dPosition, p[k].dIntensity});
        else
            out.push_back({p[k].fPosition, p[k].fIntensity});
    }
    CoTaskMemFree(const_cast<Rec*>(p));
    return out;
}

class TiedStartTimes : public RawReading {
protected:
    void SetUp() override {
        synth::writeFile(path, 20, tiedTimeOf);
        ASSERT_EQ(zx::com::createObject<CXRawStore>(nullptr, &gLock, IXRawStore::iid, store.putVoid()), S_OK);
        ASSERT_EQ(store->Open2(path16.data()), S_OK);
        ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    }
    // A filter record for a filter text; none for the empty text.
    std::unique_ptr<MBS_Filter> filterRecord(const char* text) {
        return *text ? std::make_unique<MBS_Filter>(record(text)) : nullptr;
    }
    // A mass list form: the scan asked for goes in, the scan the form says
    // it used comes out, with the peaks it returned.
    using Form = std::function<HRESULT(TiedStartTimes&, LONG* scan, const char* filter, Peaks* peaks)>;
    static HRESULT variantForm(TiedStartTimes& t, LONG* scan, const char* filter, Peaks* peaks, int step) {
        Bstr text{std::string_view(filter)};
        Variant list;
        LONG n = 0;
        auto member = step == 0  ? &IXRawStore::GetMassListFromScanNum
                      : step > 0 ? &IXRawStore::GetNextMassListFromScanNum
                                 : &IXRawStore::GetPrevMassListFromScanNum;
        const HRESULT hr = (t.store.get()->*member)(scan, text.get(), 0, 0, 0, 0, nullptr, &list, nullptr, &n);
        *peaks = pairs(list);
        peaks->resize(static_cast<size_t>(std::max<LONG>(n, 0)));
        return hr;
    }
    template <int Number>
    static HRESULT recordForm(TiedStartTimes& t, LONG* scan, const char* filter, Peaks* peaks) {
        auto f = t.filterRecord(filter);
        LONG n = 0, labels = -3;
        MBS_ExtraPeakLabel* label = nullptr;
        MBS_DataPeak* d = nullptr;
        MBS_DataPeak_Float* g = nullptr;
        HRESULT hr = E_FAIL;
        if constexpr (Number == 2)
            hr = t.store->GetMassListFromScanNum2(scan, f.get(), 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &d,
                                                  &n);
        if constexpr (Number == 3)
            hr = t.store->GetMassListFromScanNum3(scan, f.get(), 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &g,
                                                  &n);
        if constexpr (Number == 4)
            hr = t.store->GetMassListFromScanNum4(scan, f.get(), 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &g, &n,
                                                  &label, &labels);
        if constexpr (Number == 5)
            hr = t.store->GetMassListFromScanNum5(scan, f.get(), 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &d, &n,
                                                  &label, &labels);
        *peaks = d ? recordPeaks(d, n) : recordPeaks(g, n);
        return hr;
    }
};

}  // namespace

// Sound behaviour: a scan asked for by its number that passes the filter is
// the scan returned, also when it shares its start time with the scans
// before it; the nearest passing scan by start time, a tie to the earlier,
// is for a scan that does not pass. Checked on the peaks returned.
TEST_F(TiedStartTimes, EveryMassListFormReturnsTheRequestedScan) {
    const std::pair<const char*, Form> forms[] = {
        {"GetMassListFromScanNum",
         [](auto& t, LONG* s, const char* f, Peaks* p) { return variantForm(t, s, f, p, 0); }},
        {"GetMassListFromScanNum2", recordForm<2>},
        {"GetMassListFromScanNum3", recordForm<3>},
        {"GetMassListFromScanNum4", recordForm<4>},
        {"GetMassListFromScanNum5", recordForm<5>},
    };
    struct Case {
        LONG asked;
        const char* filter;
        LONG got;
    } cases[] = {
        // Passing scans: each is itself, whatever the scans beside it.
        {5, "", 5}, {6, "", 6}, {9, "", 9}, {10, "", 10}, {11, "", 11},
        {5, "Full ms", 5}, {9, "Full ms", 9}, {11, "Full ms", 11},
        {6, "ms2", 6}, {10, "ms2", 10},
        // Scans that do not pass: the nearest passing one by start time, a
        // tie to the earlier.
        {6, "Full ms", 5},   // 5 at the same time, 7 later
        {10, "Full ms", 9},  // 9 and 11 both at the same time
        {5, "ms2", 6},       // 6 at the same time, 4 earlier
        {9, "ms2", 10},      // 10 at the same time, 8 earlier
        {11, "ms2", 10},     // 10 at the same time, 12 later
    };
    for (const auto& [name, form] : forms)
        for (const Case& c : cases) {
            LONG scan = c.asked;
            Peaks peaks;
            ASSERT_EQ(form(*this, &scan, c.filter, &peaks), S_OK) << name << " " << c.asked << " " << c.filter;
            EXPECT_EQ(scan, c.got) << name << " " << c.asked << " " << c.filter;
            EXPECT_EQ(peaks, synth::peaksOf(c.got)) << name << " " << c.asked << " " << c.filter;
        }
}

// Sound behaviour: the next or previous passing scan is the one returned,
// also when it shares its start time with the scan it was stepped from.
TEST_F(TiedStartTimes, NextAndPreviousMassListsAreTheScansSteppedTo) {
    struct Case {
        LONG from;
        int step;
        const char* filter;
        LONG got;
    } cases[] = {
        {5, +1, "", 6}, {9, +1, "", 10}, {10, +1, "", 11},
        {6, -1, "", 5}, {11, -1, "", 10}, {10, -1, "", 9},
        {9, +1, "Full ms", 11}, {11, -1, "Full ms", 9},
        {5, +1, "ms2", 6}, {9, +1, "ms2", 10}, {11, -1, "ms2", 10},
    };
    for (const Case& c : cases) {
        LONG scan = c.from;
        Peaks peaks;
        ASSERT_EQ(variantForm(*this, &scan, c.filter, &peaks, c.step), S_OK)
            << c.from << " " << c.step << " " << c.filter;
        EXPECT_EQ(scan, c.got) << c.from << " " << c.step << " " << c.filter;
        EXPECT_EQ(peaks, synth::peaksOf(c.got)) << c.from << " " << c.step << " " << c.filter;
    }
}

// The time forms take the scan the time names (the last one at it) and
// return that scan's peaks; the averages of one scan are that scan, with and
// without a filter it passes; the whole run's TIC trace holds every scan of
// a shared time with its own total.
TEST_F(TiedStartTimes, TimeFormsAveragesAndTracesKeepEachScan) {
    for (double rt : {tiedTimeOf(5), tiedTimeOf(9)}) {
        LONG named = 0;
        ASSERT_EQ(store->ScanNumFromRT(rt, &named), S_OK);
        EXPECT_EQ(named, rt == tiedTimeOf(5) ? 6 : 11);
        double at = rt;
        Variant list;
        LONG n = 0;
        ASSERT_EQ(store->GetMassListFromRT(&at, nullptr, 0, 0, 0, 0, nullptr, &list, nullptr, &n), S_OK);
        Peaks p = pairs(list);
        p.resize(static_cast<size_t>(n));
        EXPECT_EQ(p, synth::peaksOf(named)) << rt;
        MBS_DataPeak* d = nullptr;
        at = rt;
        ASSERT_EQ(store->GetMassListFromRT2(&at, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &d, &n),
                  S_OK);
        EXPECT_EQ(recordPeaks(d, n), synth::peaksOf(named)) << rt;
    }
    struct Case {
        LONG scan;
        const char* filter;
    } cases[] = {{5, ""}, {6, ""}, {9, ""}, {10, ""}, {11, ""}, {11, "Full ms"}, {10, "ms2"}, {6, "ms2"}};
    for (const Case& c : cases) {
        Bstr text{std::string_view(c.filter)};
        LONG first = c.scan, last = c.scan, n = 0;
        Variant list;
        ASSERT_EQ(store->GetAverageMassList(&first, &last, nullptr, nullptr, nullptr, nullptr, text.get(), 0, 0, 0, 0,
                                            nullptr, &list, nullptr, &n),
                  S_OK)
            << c.scan << " " << c.filter;
        Peaks p = pairs(list);
        p.resize(static_cast<size_t>(n));
        EXPECT_EQ(p, synth::peaksOf(c.scan)) << c.scan << " " << c.filter;
        LONG one[] = {c.scan}, count = 0, lo = 0, hi = 0, averaged = 0;
        double t0 = 0, t1 = 0;
        MBS_DataPeak* d = nullptr;
        ASSERT_EQ(
            store->GetAverageMassList2(one, 1, nullptr, nullptr, nullptr, &d, &count, &lo, &hi, &t0, &t1, &averaged),
            S_OK);
        EXPECT_EQ(recordPeaks(d, count), synth::peaksOf(c.scan)) << c.scan;
    }
    double start = 0, end = 0;
    LONG n = 0;
    MBS_DataPeak* tic = nullptr;
    ASSERT_EQ(store->GetChroData2(1, 0, 0, nullptr, nullptr, nullptr, 0.0, &start, &end, 0, 0, &tic, &n), S_OK);
    ASSERT_EQ(n, 20);
    for (LONG k = 0; k < n; ++k) {
        EXPECT_EQ(tic[k].nScanPosition, k + 1);
        EXPECT_EQ(tic[k].dPosition, tiedTimeOf(k + 1));
        EXPECT_EQ(tic[k].dIntensity, synth::ticOf(k + 1)) << k + 1;
    }
    CoTaskMemFree(tic);
}

// Scans 1 and 2 share one start time, and so do 19 and 20: ties at both
// ends of the run.
double endsTiedTimeOf(int n) {
    return synth::timeOf(n == 2 ? 1 : n == 20 ? 19 : n);
}

// Sound behaviour: a step by time passes the scans that share the time it
// steps from (the previous one used to return that very time, so a host
// walking back stayed on the first shared time). Walking forth from the first
// passing scan's time and back from the last one's visits every start time
// of the scans that pass the filter, each once and in order, and ends at the
// run's ends; two and three scans on one start time, inside the run and at
// its ends, with and without a filter.
TEST_F(TiedStartTimes, WalkingBackAndForthByTimeVisitsEveryStartTime) {
    const std::pair<const char*, std::function<bool(int)>> filters[] = {
        {"", [](int) { return true; }},
        {"Full ms", [](int n) { return n % 2 == 1 && n != 15; }},  // 9 and 11 share a time
        {"ms2", [](int n) { return n % 2 == 0; }},
    };
    const std::string endsTied = dir.path() + "/ends.raw";
    synth::writeFile(endsTied, 20, endsTiedTimeOf);
    const std::pair<std::string, double (*)(int)> files[] = {{path, tiedTimeOf}, {endsTied, endsTiedTimeOf}};
    for (const auto& [file, timeOf] : files) {
        ASSERT_EQ(store->Open2(zx::toUtf16(file).data()), S_OK) << file;
        ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
        for (const auto& [text, passes] : filters) {
            SCOPED_TRACE(file + " filter \"" + text + "\"");
            std::vector<double> times;  // of the passing scans, each once
            for (int n = 1; n <= 20; ++n)
                if (passes(n) && (times.empty() || times.back() != timeOf(n))) times.push_back(timeOf(n));
            const auto filter = filterRecord(text);
            auto walk = [&](bool forward) {
                std::vector<double> seen{forward ? times.front() : times.back()};
                for (int step = 0; step < 40; ++step) {  // a walk that stays ends too
                    double next = -1;
                    const HRESULT hr = forward ? store->GetNextScanRTFromRT(seen.back(), filter.get(), &next)
                                               : store->GetPrevScanRTFromRT(seen.back(), filter.get(), &next);
                    if (hr == HB_E_NO_DATA) break;
                    EXPECT_EQ(hr, S_OK);
                    if (hr != S_OK) break;
                    seen.push_back(next);
                }
                return seen;
            };
            EXPECT_EQ(walk(true), times);
            EXPECT_EQ(walk(false), std::vector<double>(times.rbegin(), times.rend()));
        }
    }
}

TEST_F(RawReading, MassListCutOffsAndLimits) {
    struct Case {
        LONG type, value, maxPeaks;
        std::vector<std::pair<double, double>> want;  // the filled columns
    } cases[] = {
        {0, 0, 0, {{100, 30}, {150, 1003}, {200, 15}}},
        {1, 30, 0, {{100, 30}, {150, 1003}}},
        {2, 10, 0, {{150, 1003}}},  // threshold 100.3
        {3, 0, 0, {}},
        {0, 0, 2, {{100, 30}, {150, 1003}}},
    };
    for (const Case& c : cases) {
        LONG scan = 3, n = -1;
        Variant list;
        ASSERT_EQ(store->GetMassListFromScanNum(&scan, nullptr, c.type, c.value, c.maxPeaks, 0, nullptr, &list, nullptr,
                                                &n),
                  S_OK);
        auto p = pairs(list);
        ASSERT_EQ(p.size(), 3u) << "the array keeps its width";
        ASSERT_EQ(n, static_cast<LONG>(c.want.size()));
        for (size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(p[k], c.want[k]);
        for (size_t k = c.want.size(); k < 3; ++k) EXPECT_EQ(p[k], (std::pair<double, double>{0, 0}));
    }
    // The record forms: peaks and segments.
    LONG scan = 4, n = 0, segments = 0;
    LONG* sizes = nullptr;
    MBS_MassRange* ranges = nullptr;
    MBS_DataPeak_Float* peaks = nullptr;
    ASSERT_EQ(store->GetMassListFromScanNum3(&scan, nullptr, 0, 0, 0, 0, nullptr, &sizes, &ranges, &segments, &peaks, &n),
              S_OK);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(segments, 1);
    EXPECT_EQ(sizes[0], 4);
    EXPECT_EQ(ranges[0].dLowMass, 65.0);
    EXPECT_EQ(peaks[3].fPosition, 220.0f);
    EXPECT_EQ(peaks[3].fIntensity, 28.0f);
    CoTaskMemFree(sizes);
    CoTaskMemFree(ranges);
    CoTaskMemFree(peaks);
    scan = 21;
    MBS_DataPeak* none = nullptr;
    EXPECT_EQ(store->GetMassListFromScanNum2(&scan, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, &none, &n),
              E_INVALIDARG);
}

TEST(MassListPeaks, TiesAtTheLimitAreBrokenByMass) {
    // Equal intensities at the n-th place: the smaller masses stay, on
    // every call, whatever order the peaks came in.
    for (auto order : {std::vector<double>{300, 100, 200, 400}, std::vector<double>{400, 200, 300, 100}}) {
        std::vector<hostfile::_fi_data_peak> p;
        for (double m : order) p.push_back({m == 400 ? 9.0 : 5.0, m, {}});
        KeepMostIntense(p.data(), 4, 2);
        EXPECT_EQ(p[0].mass, 100.0);
        EXPECT_EQ(p[1].mass, 400.0);
    }
    std::vector<hostfile::_fi_data_peak> zeros(3);
    EXPECT_EQ(ApplyIntensityCutoff(zeros.data(), 3, 2, 10), 3) << "no span: every peak stays";
}

// ------------------------------------------------------------ averages

TEST_F(RawReading, AverageLessBackgroundGivesTheHandValues) {
    // Scans 11, 13 and 17 pass "Full ms" in 11-17 (15 is SIM, the even
    // ones MS2); the background 1-3 is scans 1 and 3.
    Bstr full(std::string_view("Full ms"));
    LONG first = 11, last = 17, b1 = 1, b2 = 3, n = 0;
    Variant list;
    ASSERT_EQ(store->GetAverageMassList(&first, &last, &b1, &b2, nullptr, nullptr, full.get(), 0, 0, 0, 0, nullptr,
                                        &list, nullptr, &n),
              S_OK);
    EXPECT_EQ(first, 11);
    EXPECT_EQ(last, 17);
    auto p = pairs(list);
    ASSERT_EQ(n, 3);
    EXPECT_DOUBLE_EQ(p[0].second, (110.0 + 130 + 170) / 3 - (10.0 + 30) / 2);
    EXPECT_DOUBLE_EQ(p[1].second, (1011.0 + 1013 + 1017) / 3 - (1001.0 + 1003) / 2);
    EXPECT_DOUBLE_EQ(p[2].second, (55.0 + 65 + 85) / 3 - (5.0 + 15) / 2);
    // A reversed background is no background; one overlapping the second
    // range is refused.
    struct Case {
        LONG b1, b2, c1, c2;
        HRESULT hr;
    } cases[] = {{30 - 12, 13 - 12, 0, 0, S_OK}, {1, 3, 2, 5, E_INVALIDARG}, {1, 3, 19, 25, E_INVALIDARG}};
    for (const Case& c : cases) {
        LONG f = 11, l = 17, x1 = c.b1, x2 = c.b2, y1 = c.c1, y2 = c.c2;
        Variant v;
        EXPECT_EQ(store->GetAverageMassList(&f, &l, &x1, &x2, &y1, &y2, full.get(), 0, 0, 0, 0, nullptr, &v, nullptr, &n),
                  c.hr);
    }
    // An explicit list: its ends, its count, the plain average.
    LONG scans[] = {5, 3, 9};
    MBS_DataPeak* peaks = nullptr;
    LONG count = 0, lo = 0, hi = 0, averaged = 0;
    double t0 = 0, t1 = 0;
    ASSERT_EQ(store->GetAverageMassList2(scans, 3, nullptr, nullptr, nullptr, &peaks, &count, &lo, &hi, &t0, &t1,
                                         &averaged),
              S_OK);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 9);
    EXPECT_EQ(t0, 1.25);
    EXPECT_EQ(averaged, 3);
    EXPECT_DOUBLE_EQ(peaks[0].dIntensity, (50.0 + 30 + 90) / 3);
    CoTaskMemFree(peaks);
    // Scan numbers of the list are checked against the run.
    LONG outside[] = {5, 21};
    peaks = nullptr;
    EXPECT_EQ(store->GetAverageMassList2(outside, 2, nullptr, nullptr, nullptr, &peaks, &count, &lo, &hi, &t0, &t1,
                                         &averaged),
              E_INVALIDARG);
}

// ------------------------------------------------------------ records

TEST_F(RawReading, RecordsBesideTheSpectra) {
    // The status-log entry at a time is the last one at or before it.
    double rt = 1.0;
    Variant labels, values;
    LONG n = 0;
    ASSERT_EQ(store->GetStatusLogForRT(&rt, &labels, &values, &n), S_OK);
    EXPECT_FLOAT_EQ(static_cast<float>(rt), 0.65f);  // scan 3's record
    EXPECT_EQ(strings(labels), (std::vector<std::string>{"Vacuum", "Pump"}));
    EXPECT_EQ(strings(values), (std::vector<std::string>{"0.00", "Off"}));
    Variant value;
    double at = 0;
    ASSERT_EQ(store->GetStatusLogValueForScanNum(5, Bstr(std::string_view("pump")).get(), &at, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BOOL);
    EXPECT_EQ(value.boolVal, 1);
    EXPECT_FLOAT_EQ(static_cast<float>(at), 1.15f);
    value.clear();
    EXPECT_EQ(store->GetStatusLogValueForScanNum(5, Bstr(std::string_view("nope")).get(), &at, &value), E_FAIL);
    // Trailer record n - 1 belongs to scan n.
    labels.clear();
    values.clear();
    ASSERT_EQ(store->GetTrailerExtraForScanNum(1, &labels, &values, &n), S_OK);
    EXPECT_EQ(strings(values), (std::vector<std::string>{"1"}));
    value.clear();
    ASSERT_EQ(store->GetTrailerExtraValueForScanNum(12, Bstr(std::string_view("Charge")).get(), &value), S_OK);
    EXPECT_EQ(value.lVal, 12);
    labels.clear();
    values.clear();
    ASSERT_EQ(store->GetTuneData(0, &labels, &values, &n), S_OK);
    EXPECT_EQ(strings(values), (std::vector<std::string>{"2.5"}));
    labels.clear();
    EXPECT_EQ(store->GetTuneDataLabels(1, &labels, &n), E_INVALIDARG);
    LONG methods = 0;
    EXPECT_EQ(store->GetNumInstMethods(&methods), HB_E_NO_DATA);
    Bstr text;
    EXPECT_EQ(store->GetErrorLogItem(0, &rt, text.put()), HB_E_NO_DATA);
}

TEST(RawRecords, FileWithoutTrailerRecords) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string path = dir.path() + "/bare.raw";
    synth::writeFile(path, 4, false);
    ComPtr<IXRawStore> store;
    ASSERT_EQ(zx::com::createObject<CXRawStore>(nullptr, &gLock, IXRawStore::iid, store.putVoid()), S_OK);
    std::u16string p16 = zx::toUtf16(path);
    ASSERT_EQ(store->Open2(p16.data()), S_OK);
    ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    Variant labels, values;
    LONG n = 5;
    EXPECT_EQ(store->GetTrailerExtraForScanNum(1, &labels, &values, &n), HB_E_NO_DATA);
    EXPECT_EQ(n, 0);
    double rt = 0.5;
    n = 5;
    EXPECT_EQ(store->GetTrailerExtraForRT(&rt, &labels, &values, &n), S_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(rt, 0.5);
    EXPECT_EQ(labels.vt, VT_EMPTY);
}
