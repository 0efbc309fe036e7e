// Rawscribe loaded by file name, driven as the instrument server drives it,
// and the files it writes read back through the bridge, the host file
// library and the sqlite3 command.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "hostbridge/hostfile/hostfile.h"
#include "hostbridge/hostfile/tests/faultvfs/faultvfs.h"
#include "hostbridge/hostfile/tests/scan_content.h"
#include "platform/base/registry.h"
#include "platform/base/text.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/Rawscribe.h"
#include "rawscribe/tests/modules.h"

using zx::com::Bstr;
using zx::com::ComPtr;

namespace {


// The server's method: a full profile scan, a SIM group of three rows and a
// full centroid scan; key 10 of a row can be overridden.
struct Method {
    struct Row {
        int events;  // 1 on the first row of a scan event, 0 on further rows
        double ranges, low, high, scanType, scanData;
    };
    std::vector<Row> rows = {
        {1, 1, 100, 110, 0, 1},
        {1, 3, 150, 151, 3, 0},
        {0, 0, 250, 251, 3, 0},
        {0, 0, 350, 351, 3, 0},
        {1, 1, 100, 300, 0, 0},
    };
    int key10Answer = -1;  // -1: the row's count; -2: no answer
    int cidType = -1;      // source fragmentation on with this kind, or off
    std::vector<std::tuple<int, int, int>> asked;
};
Method* gMethod = nullptr;

int32_t methodCallback(int32_t row, int32_t index, int32_t key, double* value) {
    Method& m = *gMethod;
    m.asked.emplace_back(row, index, key);
    if (row < 0 || row >= static_cast<int32_t>(m.rows.size())) {
        if (key == 0) *value = 0;
        return key == 0 ? 0 : 1;
    }
    const Method::Row& r = m.rows[static_cast<size_t>(row)];
    switch (key) {
    case 0: *value = 1; return 0;
    case 1: *value = 1; return 0;    // positive
    case 2: *value = 3; return 0;    // electrospray
    case 3: *value = r.scanType; return 0;
    case 4: *value = r.scanData; return 0;
    case 5: *value = 2; return 0;    // detector not used
    case 8: *value = m.cidType >= 0 ? 0 : 1; return 0;  // on or off
    case 9: *value = m.cidType; return 0;
    case 13: *value = 10.0 * index; return 0;
    case 10:
        if (m.key10Answer == -2) return 1;
        *value = m.key10Answer >= 0 ? m.key10Answer : r.ranges;
        return 0;
    case 11: *value = m.rows[static_cast<size_t>(row)].low + 0.999; return 0;
    case 12: *value = m.rows[static_cast<size_t>(row)].high; return 0;
    default: return 1;
    }
}

std::vector<unsigned char> profileScan(int scan, int points) {
    std::vector<unsigned char> d(4 * static_cast<size_t>(points + 1), 0);
    for (int i = 0; i < points; ++i) {
        uint32_t w = 0x80000000u | static_cast<uint32_t>(scan * 10 + (i == points / 2 ? 500 : i));
        std::memcpy(d.data() + 4 * (i + 1), &w, 4);
    }
    return d;
}

std::vector<unsigned char> centroidScan(const std::vector<std::pair<double, uint32_t>>& peaks) {
    std::vector<unsigned char> d;
    for (auto [mass, inten] : peaks) {
        unsigned char p[8] = {0, static_cast<unsigned char>(inten & 0xFF), static_cast<unsigned char>(inten >> 8 & 0xFF),
                              static_cast<unsigned char>(inten >> 16 & 0xFF)};
        uint16_t ip = static_cast<uint16_t>(mass);
        uint16_t fp = static_cast<uint16_t>((mass - ip) * 65536);
        std::memcpy(p + 4, &ip, 2);
        std::memcpy(p + 6, &fp, 2);
        d.insert(d.end(), p, p + 8);
    }
    return d;
}

MBS_ScanIndex indexOf(int scan, double time, int type, int packets, double low, double high, int event) {
    MBS_ScanIndex ix{};
    ix.m_ulDataOffset = 0xDEAD;
    ix.m_nlScanTypeIndex = event;
    ix.m_nScanNumber = scan;
    ix.m_nPacketType = type;
    ix.m_nNumberPackets = packets;
    ix.m_dStartTime = time;
    ix.m_dTIC = scan * 100.0;
    ix.m_dBasePeakIntensity = scan * 10.0 + 500;
    ix.m_dLowMass = low;
    ix.m_dHighMass = high;
    return ix;
}

// The headers the server writes before its first scan.
void writeHeaders(IXVirMS* ms) {
    ms->SetStatusLogHeaderNumFields(2);
    Bstr vac(std::string_view("Vacuum")), volt(std::string_view("Detector voltage"));
    ms->SetStatusLogHeaderField(0, vac.get(), MBS_DataTypes_DOUBLE, 8);
    ms->SetStatusLogHeaderField(1, volt.get(), MBS_DataTypes_ULONG, 4);
    ms->SetTuneDataHeaderNumFields(1);
    ms->SetTuneDataHeaderField(0, vac.get(), MBS_DataTypes_DOUBLE, 8);
    ASSERT_EQ(ms->WriteStatusLogHeader(), S_OK);
    ASSERT_EQ(ms->WriteTuneDataHeader(), S_OK);
    double tune = 1.25;
    ASSERT_EQ(ms->WriteTuneData(reinterpret_cast<unsigned char*>(&tune)), S_OK);
}

// Scan n of a run: even scans profile (event 0), odd scans centroid (event 2).
int writeScan(const RawscribeExports& m, IXVirMS* ms, int n) {
    unsigned char status[12];
    double vac = 1e-5 * n;
    uint32_t volt = 1000u + static_cast<uint32_t>(n);
    std::memcpy(status, &vac, 8);
    std::memcpy(status + 8, &volt, 4);
    if (ms->WriteStatusLog(static_cast<float>(n * 0.1), status) != S_OK) return 0;
    if (n % 2 == 0) {
        auto data = profileScan(n, 11);
        auto ix = indexOf(n, n * 0.1, 0, 11, 100, 110, 0);
        return m.writeScan(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix);
    }
    auto data = centroidScan({{150.25, 100u * static_cast<uint32_t>(n)}, {250.5, 7u}});
    auto ix = indexOf(n, n * 0.1, 1, 2, 100, 300, 2);
    return m.writeScan(ms, 2, data.data(), static_cast<LONG>(data.size()), &ix);
}

class Rawscribe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mods.load());
        gMethod = &method;
    }
    void TearDown() override { gMethod = nullptr; }

    std::u16string name16(const std::string& s) { return zx::toUtf16(s); }

    zx::test::TempRoot root;
    zx::test::TempDir dir;
    std::string path = dir.path() + "/run.raw";
    RawscribeExports mods;
    Method method;
};

TEST_F(Rawscribe, ServerRunReadsBack) {
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    auto n16 = name16(path);
    ASSERT_EQ(mods.create(n16.c_str(), &raw, &ms, 12.5, u"Zorvexion", u"ZX-1", u"2.0", u"SN-77", methodCallback), 1);
    ASSERT_TRUE(raw && ms);

    // The SIM event on rows 1 to 3 takes its ranges from those rows, and the
    // next event is looked for on row 4; electrospray never asks key 7.
    for (int row = 1; row <= 3; ++row)
        EXPECT_NE(std::find(method.asked.begin(), method.asked.end(), std::tuple(row, row - 1, 11)),
                  method.asked.end());
    for (auto& a : method.asked) EXPECT_NE(std::get<2>(a), 7);

    char16_t buf[260];
    EXPECT_EQ(mods.rawName(raw, buf, 260), static_cast<int>(n16.size()));
    EXPECT_EQ(std::u16string(buf), n16);
    EXPECT_EQ(mods.msName(ms, nullptr, 0), static_cast<int>(n16.size()));
    // A short buffer gets length - 1 characters and a terminator.
    char16_t shortBuf[6] = {u'x', u'x', u'x', u'x', u'x', u'x'};
    EXPECT_EQ(mods.rawName(raw, shortBuf, 5), static_cast<int>(n16.size()));
    EXPECT_EQ(std::u16string(shortBuf), n16.substr(0, 4));
    EXPECT_EQ(shortBuf[5], u'x');

    writeHeaders(ms);
    for (int n = 1; n <= 50; ++n) ASSERT_EQ(writeScan(mods, ms, n), 1) << n;
    // A scan that the store refuses is reported as a failure.
    EXPECT_EQ(writeScan(mods, ms, 50), 0);
    MBS_ScanIndex kept = indexOf(60, 9.0, 1, 0, 100, 200, 2);
    mods.writeScan(ms, 0, nullptr, 0, &kept);
    EXPECT_EQ(kept.m_dHighMass, 200.0);
    ASSERT_EQ(mods.close(raw, ms), 1);

    // Through the bridge.
    ComPtr<IXRawStore> store;
    ASSERT_EQ(zx::com::createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_ALL, IXRawStore::iid, store.putVoid()),
              S_OK);
    ASSERT_EQ(store->Open2(n16.data()), S_OK);
    LONG v = 0;
    EXPECT_EQ(store->InAcquisition(&v), S_OK);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    EXPECT_EQ(store->GetNumSpectra(&v), S_OK);
    EXPECT_EQ(v, 51);
    EXPECT_EQ(store->GetFirstSpectrumNumber(&v), S_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(store->GetLastSpectrumNumber(&v), S_OK);
    EXPECT_EQ(v, 60);
    EXPECT_EQ(store->GetNumStatusLog(&v), S_OK);
    EXPECT_EQ(v, 51);  // the refused scan's status record was written
    EXPECT_EQ(store->GetNumTuneData(&v), S_OK);
    EXPECT_EQ(v, 1);
    double d = 0;
    EXPECT_EQ(store->GetExpectedRunTime(&d), S_OK);
    EXPECT_EQ(d, 12.5);
    EXPECT_EQ(store->GetMassResolution(&d), S_OK);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(store->GetLowMass(&d), S_OK);
    EXPECT_EQ(d, 100.0);
    EXPECT_EQ(store->GetHighMass(&d), S_OK);
    EXPECT_DOUBLE_EQ(d, 300.00005);
    EXPECT_EQ(store->GetEndTime(&d), S_OK);
    EXPECT_EQ(d, 9.0);

    // Through the host file library: scan events, indexes and peaks.
    hostfile::CRawfile file(path, 0);
    ASSERT_EQ(file.IsError(), 0);
    auto* msc = static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
    ASSERT_NE(msc, nullptr);
    EXPECT_EQ(msc->GetInstID().InstSerialNumber, "SN-77");
    EXPECT_EQ(msc->GetInstID().SoftwareRev, "2.0");
    auto events = msc->GetScanEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(msc->RandomOrderFlag());
    EXPECT_EQ(events[1].second.scanType, 3);
    ASSERT_EQ(events[1].second.massRanges.size(), 3u);
    EXPECT_EQ(events[1].second.massRanges[2].low, 350.99);  // 350.999 cut to two decimals
    EXPECT_EQ(events[2].second.profile, 0);
    EXPECT_EQ(events[0].second.corona, MBS_CoronaOff);

    hostfile::_fi_scan_index ix;
    ASSERT_TRUE(msc->GetScanIndex(4, &ix));
    EXPECT_EQ(ix.m_dStartTime, 0.4);
    EXPECT_EQ(ix.m_nlScanTypeIndex, 0);
    EXPECT_NE(ix.m_ulDataOffset, 0xDEADu);
    hostfile::CRawScan scan;
    ASSERT_TRUE(msc->GetScan(4, &scan));
    ASSERT_EQ(scan.segments.size(), 1u);
    ASSERT_EQ(scan.segments[0].peaks.size(), 11u);
    EXPECT_DOUBLE_EQ(scan.segments[0].peaks[5].mass, 105.0);
    EXPECT_DOUBLE_EQ(scan.segments[0].peaks[5].intensity, 540.0);
    EXPECT_DOUBLE_EQ(scan.segments[0].peaks[10].mass, 110.0);
    ASSERT_TRUE(msc->GetScan(7, &scan));
    ASSERT_EQ(scan.segments[0].peaks.size(), 2u);
    EXPECT_DOUBLE_EQ(scan.segments[0].peaks[0].mass, 150.25);
    EXPECT_DOUBLE_EQ(scan.segments[0].peaks[0].intensity, 700.0);
    std::vector<uint8_t> rec;
    ASSERT_TRUE(msc->GetRecord(hostfile::kStatusLog, 9, &rec));
    uint32_t volt = 0;
    std::memcpy(&volt, rec.data() + 8, 4);
    EXPECT_EQ(volt, 1010u);

    std::string out;
    ASSERT_EQ(zx::test::runCommand("sqlite3 -readonly '" + path + "' 'SELECT count(*), max(scan_number) FROM scan_index'",
                                   &out),
              0);
    EXPECT_EQ(out, "51|60\n");
}

TEST_F(Rawscribe, RefusedMethodLeavesNoFile) {
    struct Case {
        int key10;
        const char* why;
    } cases[] = {{0, "a count of 0 would loop forever"}, {-2, "the count was not answered"}, {51, "too many ranges"}};
    // The caller's name in the host's form (backslashes) names the same
    // file: the half-made file is removed under the mapped name.
    std::string hostName = path;
    std::replace(hostName.begin(), hostName.end(), '/', '\\');
    for (const Case& c : cases) {
        for (bool withRawFile : {true, false}) {
            method.key10Answer = c.key10;
            IXRawStore* raw = reinterpret_cast<IXRawStore*>(1);
            IXVirMS* ms = reinterpret_cast<IXVirMS*>(1);
            auto n16 = name16(hostName);
            EXPECT_EQ(mods.create(n16.c_str(), withRawFile ? &raw : nullptr, &ms, 1.0, u"Z", u"M", u"R", u"S",
                                  methodCallback),
                      0)
                << c.why;
            if (withRawFile) {
                EXPECT_EQ(raw, nullptr);
            }
            EXPECT_EQ(ms, nullptr);
            struct stat st;
            EXPECT_NE(::stat(path.c_str(), &st), 0) << c.why << (withRawFile ? "" : ", writer alone");
        }
    }
    // Without a raw file object the writer makes the file on the caller's name.
    method.key10Answer = -1;
    IXVirMS* ms = nullptr;
    auto n16 = name16(path);
    ASSERT_EQ(mods.create(n16.c_str(), nullptr, &ms, 1.0, u"Z", u"M", u"R", u"S", nullptr), 1);
    EXPECT_EQ(mods.msName(ms, nullptr, 0), static_cast<int>(n16.size()));
    EXPECT_EQ(mods.close(nullptr, ms), 1);
    hostfile::CRawfile file(path, 0);
    EXPECT_EQ(file.IsError(), 0);
    EXPECT_FALSE(file.InAcquisition());
}

// A component of the bridge that cannot be created (not registered in this
// machine root): the creation fails, leaves no file, and the error
// information of the calling thread names the component and the reason, for
// the server to show (the path is not to blame).
TEST_F(Rawscribe, AComponentThatCannotBeCreatedIsNamed) {
    const struct {
        const char* unregistered;
        bool rawFile;
    } cases[] = {{"Hostbridge.XRawStore", true}, {"Hostbridge.XVirMS", true}, {"Hostbridge.XVirMS", false}};
    const auto n16 = name16(path);
    for (const auto& c : cases) {
        ASSERT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
        ASSERT_EQ(zx::reg::deleteTree(HKEY_CLASSES_ROOT, c.unregistered), ERROR_SUCCESS);
        zx::com::clearErrorInfo();
        IXRawStore* store = nullptr;
        IXVirMS* ms = nullptr;
        EXPECT_EQ(mods.create(n16.c_str(), c.rawFile ? &store : nullptr, &ms, 1.0, u"Z", u"M", u"R", u"S", nullptr), 0)
            << c.unregistered;
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(ms, nullptr);
        zx::com::ErrorInfo info;
        ASSERT_TRUE(zx::com::takeErrorInfo(&info)) << c.unregistered;
        EXPECT_EQ(info.description, std::string("The component \"") + c.unregistered +
                                        "\" could not be created: it is not registered (0x800401F3).");
        struct stat st;
        EXPECT_NE(::stat(path.c_str(), &st), 0) << "no file is left";
    }
}

TEST_F(Rawscribe, SecondWriterOfOneFileIsRefusedAndTheFirstKeepsEveryScan) {
    // Two acquisitions with one raw file name in one root: the second must
    // not replace the file under the first.
    pid_t first = zx::test::spawnChild("writer", {path});
    auto scansNow = [&] {
        hostfile::CRawfile f(path, 0);
        auto* m = f.IsError() ? nullptr : f.GetVirtualMS();
        return m ? m->NumSpectra() : 0L;
    };
    long before = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] { return (before = scansNow()) >= 5; }));
    pid_t second = zx::test::spawnChild("writer", {path});
    EXPECT_EQ(zx::test::waitChild(second), 3) << "the second run's creation fails";
    long seen = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] { return (seen = scansNow()) >= before + 20; }))
        << "the first run goes on writing into its file";
    ::kill(first, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(first), 128 + SIGKILL);

    hostfile::CRawfile file(path, 0);
    ASSERT_EQ(file.IsError(), 0);
    auto* msc = file.GetVirtualMS();
    ASSERT_NE(msc, nullptr);
    ASSERT_GE(msc->NumSpectra(), seen);
    EXPECT_EQ(msc->GetRunHeader().firstSpectrum, 1);
    for (long n = 1; n <= msc->NumSpectra(); ++n) {
        hostfile::CRawScan scan;
        ASSERT_TRUE(msc->GetScan(n, &scan)) << n;
        EXPECT_EQ(scan.segments.at(0).peaks.size(), n % 2 == 0 ? 11u : 2u) << n;
    }
}

TEST_F(Rawscribe, MethodScanEventsFromTheCallback) {
    struct Case {
        std::vector<Method::Row> rows;
        int cidType;
        size_t events;
        std::vector<double> energies;  // of the first event
    } cases[] = {
        {{}, -1, 0, {}},                                              // row 0 does not exist
        {{{1, 2, 100, 200, 0, 1}, {0, 0, 300, 400, 0, 1}}, 2, 1, {0, 10, 20, 30}},  // ramp: 2n energies
        {{{1, 2, 100, 200, 0, 1}, {0, 0, 300, 400, 0, 1}}, 1, 1, {0, 10}},          // single value: n
    };
    for (const Case& c : cases) {
        method.rows = c.rows;
        method.cidType = c.cidType;
        method.asked.clear();
        IXRawStore* raw = nullptr;
        IXVirMS* ms = nullptr;
        auto n16 = name16(path);
        ASSERT_EQ(mods.create(n16.c_str(), &raw, &ms, 1.0, u"Z", u"M", u"R", u"S", methodCallback), 1);
        ASSERT_EQ(mods.close(raw, ms), 1);
        hostfile::CRawfile file(path, 0);
        auto* msc = static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
        ASSERT_NE(msc, nullptr);
        auto events = msc->GetScanEvents();
        ASSERT_EQ(events.size(), c.events);
        if (c.events) {
            EXPECT_EQ(events[0].second.sourceFragmentationValues, c.energies);
            EXPECT_EQ(events[0].second.massRanges[1].low, 300.99);
        }
    }
}

TEST_F(Rawscribe, SpectrumOfFilteredWindow) {
    // Scans 10 to 14 in the window; 10, 12 and 14 come from the first scan
    // event (the filter), 11 and 13 from the SIM event.
    method.rows = {{1, 1, 100, 300, 0, 0}, {1, 1, 150, 151, 3, 0}};
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    auto n16 = name16(path);
    ASSERT_EQ(mods.create(n16.c_str(), &raw, &ms, 5.0, u"Z", u"M", u"R", u"SN-9", methodCallback), 1);
    for (int n = 1; n <= 20; ++n) {
        int event = n % 2 == 0 ? 0 : 1;
        auto data = centroidScan({{150.5, 100u * static_cast<uint32_t>(n)}, {175.25, 10u * static_cast<uint32_t>(n)}});
        auto ix = indexOf(n, n * 0.1, 1, 2, 100, 300.99, event);
        ASSERT_EQ(mods.writeScan(ms, event, data.data(), static_cast<LONG>(data.size()), &ix), 1);
    }
    ASSERT_EQ(mods.close(raw, ms), 1);

    ComPtr<IXRawInfo> info;
    ASSERT_EQ(zx::com::createInstance("Hostbridge.XRawInfo", nullptr, CLSCTX_ALL, IXRawInfo::iid, info.putVoid()), S_OK);
    Bstr name(std::u16string_view{n16});
    VARIANT v;
    VariantInit(&v);
    double first = 0, last = 0;
    BSTR serial = nullptr;
    ASSERT_EQ(info->GetRawSpectrumInfo(name.get(), 0.95, 1.45, &v, &first, &last, &serial, 1), S_OK);
    Bstr serialOwned = Bstr::adopt(serial);
    EXPECT_EQ(serialOwned.utf8(), "SN-9");
    EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
    ASSERT_EQ(SafeArrayGetDim(v.parray), 2u);
    LONG ub = 0;
    SafeArrayGetUBound(v.parray, 2, &ub);
    ASSERT_EQ(ub, 1);
    double* d = nullptr;
    ASSERT_EQ(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&d)), S_OK);
    EXPECT_DOUBLE_EQ(d[0], 150.5);
    EXPECT_DOUBLE_EQ(d[1], (1000 + 1200 + 1400) / 5.0);  // three scans summed, divided by the span 10..14
    EXPECT_DOUBLE_EQ(d[2], 175.25);
    EXPECT_DOUBLE_EQ(d[3], (100 + 120 + 140) / 5.0);
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(first, 150.5);
    EXPECT_EQ(last, 175.25);
    // The same VARIANT again: its array is re-used, nothing leaks.
    ASSERT_EQ(info->GetRawSpectrumInfo(name.get(), 1.0, 1.0, &v, nullptr, nullptr, nullptr, 0), S_OK);
    SafeArrayGetUBound(v.parray, 2, &ub);
    EXPECT_EQ(ub, 1);
    VariantClear(&v);
    // A VARIANT that held a text gets the array; the text is freed.
    VARIANT t;
    VariantInit(&t);
    t.vt = VT_BSTR;
    t.bstrVal = zx::com::allocBstr("held");
    ASSERT_EQ(info->GetRawSpectrumInfo(name.get(), 1.0, 1.0, &t, nullptr, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(t.vt, VT_ARRAY | VT_R8);
    VariantClear(&t);
    EXPECT_EQ(info->GetRawSpectrumInfo(name.get(), 1.5, 1.0, &v, nullptr, nullptr, nullptr, 0), E_FAIL);
    EXPECT_EQ(info->GetRawSpectrumInfo(name.get(), 5.0, 6.0, &v, nullptr, nullptr, nullptr, 0), E_FAIL);

    // Mass-range texts use "." whatever the locale; the caller's array is
    // replaced, not leaked.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.utf8");
    SAFEARRAY* points = SafeArrayCreateVector(VT_R8, 0, 4);
    EXPECT_EQ(mods.trace(n16.c_str(), u"175.75", &points), S_OK);
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_NE(points, nullptr);
    SafeArrayGetUBound(points, 2, &ub);
    ASSERT_EQ(ub, 19);
    ASSERT_EQ(SafeArrayAccessData(points, reinterpret_cast<void**>(&d)), S_OK);
    EXPECT_DOUBLE_EQ(d[2 * 3], 0.4);
    EXPECT_DOUBLE_EQ(d[2 * 3 + 1], 40.0) << "175.25 lies in 175.25 .. 176.25";
    SafeArrayUnaccessData(points);
    SafeArrayDestroy(points);
}

// Both members that hand back an array follow a VARIANT that holds the
// array by reference (VT_BYREF | VT_ARRAY | VT_R8, or a VARIANT by
// reference) instead of taking the reference for the array; any other
// reference is refused and left alone.
TEST_F(Rawscribe, ArraysByReferenceAreFollowedOrRefused) {
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    auto n16 = name16(path);
    ASSERT_EQ(mods.create(n16.c_str(), &raw, &ms, 5.0, u"Z", u"M", u"R", u"S", nullptr), 1);
    for (int n = 1; n <= 3; ++n) {
        auto data = centroidScan({{150.5, 100u}, {175.25, 10u}});
        auto ix = indexOf(n, n * 0.1, 1, 2, 100, 300, 0);
        ASSERT_EQ(mods.writeScan(ms, 0, data.data(), static_cast<LONG>(data.size()), &ix), 1);
    }
    ASSERT_EQ(mods.close(raw, ms), 1);
    ComPtr<IXRawInfo> info;
    ASSERT_EQ(zx::com::createInstance("Hostbridge.XRawInfo", nullptr, CLSCTX_ALL, IXRawInfo::iid, info.putVoid()), S_OK);
    Bstr name(std::u16string_view{n16});
    Bstr ranges(std::u16string_view{u""});
    struct Member {
        const char* what;
        std::function<HRESULT(VARIANT*)> call;
        LONG points;  // pairs in the array that comes back
    } members[] = {
        {"spectrum", [&](VARIANT* v) { return info->GetRawSpectrumInfo(name.get(), 0, 1, v, nullptr, nullptr, nullptr, 0); }, 2},
        {"trace", [&](VARIANT* v) { return info->GetTraceDataPoints(name.get(), ranges.get(), v); }, 3},
    };
    auto pairsIn = [](SAFEARRAY* sa) {
        LONG ub = -1;
        if (!sa || SafeArrayGetDim(sa) != 2 || FAILED(SafeArrayGetUBound(sa, 2, &ub))) return LONG{-1};
        return static_cast<LONG>(ub + 1);
    };
    for (const Member& m : members) {
        SCOPED_TRACE(m.what);
        for (bool held : {false, true}) {
            SAFEARRAYBOUND b[2] = {{2, 0}, {1, 0}};
            SAFEARRAY* callers = held ? SafeArrayCreate(VT_R8, 2, b) : nullptr;
            VARIANT ref;
            VariantInit(&ref);
            ref.vt = VT_BYREF | VT_ARRAY | VT_R8;
            ref.pparray = &callers;
            ASSERT_EQ(m.call(&ref), S_OK);
            EXPECT_EQ(ref.vt, VT_BYREF | VT_ARRAY | VT_R8) << "the caller's VARIANT keeps its type";
            EXPECT_EQ(pairsIn(callers), m.points);
            SafeArrayDestroy(callers);
        }
        VARIANT inner;
        VariantInit(&inner);
        VARIANT ref;
        VariantInit(&ref);
        ref.vt = VT_BYREF | VT_VARIANT;
        ref.pvarVal = &inner;
        ASSERT_EQ(m.call(&ref), S_OK);
        EXPECT_EQ(inner.vt, VT_ARRAY | VT_R8);
        EXPECT_EQ(pairsIn(inner.parray), m.points);
        VariantClear(&inner);

        LONG number = 7;
        ref.vt = VT_BYREF | VT_I4;
        ref.plVal = &number;
        EXPECT_EQ(m.call(&ref), E_INVALIDARG);
        EXPECT_EQ(ref.vt, VT_BYREF | VT_I4);
        EXPECT_EQ(number, 7);
    }
}

TEST_F(Rawscribe, SpectrumWithoutPeaksKeepsTheCallersVariantSound) {
    // A window whose one scan holds no peaks answers E_FAIL; a VARIANT that
    // held a text must not come back claiming that text as its array.
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    auto n16 = name16(path);
    ASSERT_EQ(mods.create(n16.c_str(), &raw, &ms, 5.0, u"Z", u"M", u"R", u"S", nullptr), 1);
    auto ix = indexOf(1, 1.0, 1, 0, 100, 300, 0);
    ASSERT_EQ(mods.writeScan(ms, 0, nullptr, 0, &ix), 1);
    ASSERT_EQ(mods.close(raw, ms), 1);

    ComPtr<IXRawInfo> info;
    ASSERT_EQ(zx::com::createInstance("Hostbridge.XRawInfo", nullptr, CLSCTX_ALL, IXRawInfo::iid, info.putVoid()), S_OK);
    Bstr name(std::u16string_view{n16});
    VARIANT t;
    VariantInit(&t);
    t.vt = VT_BSTR;
    t.bstrVal = zx::com::allocBstr("held");
    EXPECT_EQ(info->GetRawSpectrumInfo(name.get(), 0.5, 1.5, &t, nullptr, nullptr, nullptr, 0), E_FAIL);
    if (t.vt & VT_ARRAY) {
        EXPECT_EQ(t.parray, nullptr);
    }
    EXPECT_EQ(VariantClear(&t), S_OK);
}

// A writer process: creates the run, writes scans, saving every scan; with
// "step" it waits for the reader's acknowledgement after each of the first
// five scans, then runs on until it is killed.
ZX_CHILD_MAIN(writer) {
    RawscribeExports m;
    if (!m.load()) return 2;
    const std::string& path = args.at(0);
    bool stepped = args.size() > 1 && args[1] == "step";
    IXRawStore* raw = nullptr;
    IXVirMS* ms = nullptr;
    std::u16string n16 = zx::toUtf16(path);
    Method method;
    gMethod = &method;
    if (m.create(n16.c_str(), &raw, &ms, 1.0, u"Z", u"M", u"R", u"S", methodCallback) != 1) return 3;
    writeHeaders(ms);
    for (int n = 1;; ++n) {
        if (writeScan(m, ms, n) != 1) return 4;
        if (raw->Save(1) != S_OK) return 5;
        if (stepped && n <= 5 && !zx::test::waitUntil([&] {
                struct stat st;
                return ::stat((path + ".ack" + std::to_string(n)).c_str(), &st) == 0;
            }))
            return 6;
    }
}

TEST_F(Rawscribe, SecondProcessFollowsAndKilledRunSurvives) {
    pid_t child = zx::test::spawnChild("writer", {path, "step"});
    ComPtr<IXRawStore> store;
    ASSERT_EQ(zx::com::createInstance("Hostbridge.XRawStore", nullptr, CLSCTX_ALL, IXRawStore::iid, store.putVoid()),
              S_OK);
    auto n16 = name16(path);
    ASSERT_TRUE(zx::test::waitUntil([&] {
        return store->Open2(n16.data()) == S_OK && store->SetCurrentController(0, 1) == S_OK;
    }));
    for (int n = 1; n <= 5; ++n) {
        LONG count = 0;
        ASSERT_TRUE(zx::test::waitUntil([&] {
            store->RefreshViewOfFile();
            return store->GetNumSpectra(&count) == S_OK && count == n;
        })) << n;
        std::ofstream(path + ".ack" + std::to_string(n)).put('x');
    }
    LONG seen = 0;
    ASSERT_TRUE(zx::test::waitUntil([&] {
        store->RefreshViewOfFile();
        return store->GetNumSpectra(&seen) == S_OK && seen >= 20;
    }));
    ::kill(child, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
    store->Close();

    ASSERT_EQ(store->Open2(n16.data()), S_OK);
    ASSERT_EQ(store->SetCurrentController(0, 1), S_OK);
    LONG count = 0;
    ASSERT_EQ(store->GetNumSpectra(&count), S_OK);
    EXPECT_GE(count, seen);
    LONG inAcq = 0;
    store->InAcquisition(&inAcq);
    EXPECT_EQ(inAcq, 1);
    hostfile::CRawfile file(path, 0);
    auto* msc = static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
    ASSERT_NE(msc, nullptr);
    for (long n = 1; n <= count; ++n) {
        hostfile::CRawScan scan;
        ASSERT_TRUE(msc->GetScan(n, &scan)) << n;
        EXPECT_EQ(scan.segments.at(0).peaks.size(), n % 2 == 0 ? 11u : 2u) << n;
    }
}

}  // namespace

namespace {

// Sound behaviour: a raw file that could not be completed as it closed (the
// disk full under the copy of its log into the file) is no plain success:
// CloseRawFile answers 0 with the reason as the thread's error information,
// with a raw file object as without, and the file with the log beside it
// holds every scan written.
TEST_F(Rawscribe, FileThatCannotBeCompletedIsNoPlainSuccess) {
    for (const bool withRawFile : {false, true}) {
        SCOPED_TRACE(withRawFile ? "with a raw file object" : "the writer alone");
        hostfile::RemoveRawFile(path);
        IXRawStore* raw = nullptr;
        IXVirMS* ms = nullptr;
        auto n16 = name16(path);
        ASSERT_EQ(mods.create(n16.c_str(), withRawFile ? &raw : nullptr, &ms, 5.0, u"Z", u"M", u"R", u"S", nullptr), 1);
        writeHeaders(ms);
        for (int n = 1; n <= 6; ++n) ASSERT_EQ(writeScan(mods, ms, n), 1);
        zxFaultVfsSetFileBytes(0);
        zx::com::clearErrorInfo();
        EXPECT_EQ(mods.close(raw, ms), 0);
        zxFaultVfsSetFileBytes(-1);
        zx::com::ErrorInfo why;
        ASSERT_TRUE(zx::com::takeErrorInfo(&why));
        EXPECT_EQ(why.description, "No space left on device");
        struct stat st;
        EXPECT_EQ(::stat((path + "-wal").c_str(), &st), 0) << "the scans wait in the log";
        hostfile::CRawfile back(path, 0);
        ASSERT_EQ(back.IsError(), 0) << back.GetErrorMessage();
        ASSERT_NE(back.GetVirtualMS(), nullptr);
        EXPECT_EQ(back.GetVirtualMS()->NumSpectra(), 6);
    }
}

}  // namespace

namespace {

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A plain SQLite reader of another process that holds a state of a raw file
// across the end of its writer. It opens the file ("read-write", as the
// sqlite3 command and Python's module do, or "read-only"), begins a read
// transaction, leaves the scans it sees in FOLDER/ready, and once
// FOLDER/go exists (a minute at most) ends the transaction and leaves
// FOLDER/let-go. Then it closes the file ("closes"), or keeps it open until
// FOLDER/end exists ("keeps").
ZX_CHILD_MAIN(reader_across_the_end) {
    const std::string& path = args.at(0);
    const std::string& folder = args.at(3);
    int scans = 0;
    sqlite3* db = scantest::holdStateOf(
        path, args.at(1) == "read-only" ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, &scans);
    if (!db) return 3;
    auto leave = [&](const char* name, const std::string& text) {
        std::ofstream(folder + "/" + name + ".part") << text;
        std::rename((folder + "/" + name + ".part").c_str(), (folder + "/" + name).c_str());
    };
    leave("ready", std::to_string(scans));
    zx::test::waitUntil([&] { return exists(folder + "/go"); }, 60000);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 4;
    if (args.at(2) == "keeps") {
        leave("let-go", "");
        zx::test::waitUntil([&] { return exists(folder + "/end"); }, 120000);
        sqlite3_close(db);
    } else {
        sqlite3_close(db);
        leave("let-go", "");
    }
    return 0;
}

// What the raw file at path lacks by itself, without the log beside it, of
// a closed run of `scans` scans (writeScan): its main file is copied alone
// and read there by the sqlite3 command (the file's check, the
// in-acquisition indicators, the scan numbers) and by the host file library
// (each scan's points and status-log record). Empty when it holds them all.
std::string whatTheFileAloneLacks(const std::string& path, const std::string& folder, int scans) {
    const std::string copy = folder + "/alone.raw";
    hostfile::RemoveRawFile(copy);
    std::error_code ec;
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return "the file cannot be copied: " + ec.message();
    std::string out;
    zx::test::runCommand("sqlite3 -readonly '" + copy +
                             "' 'PRAGMA integrity_check; SELECT in_acquisition, in_acquisition2 FROM "
                             "file_header; SELECT group_concat(scan_number) FROM scan_index' 2>&1",
                         &out);
    std::string numbers;
    for (int n = 1; n <= scans; ++n) numbers += (n > 1 ? "," : "") + std::to_string(n);
    if (out != "ok\n0|0\n" + numbers + "\n") return "by sqlite3: " + out;
    hostfile::CRawfile file(copy, 0);
    auto* ms = file.IsError() ? nullptr : static_cast<hostfile::CVirtualMS*>(file.SetVirtualDataObject(0, 1));
    if (!ms) return "the library cannot open it: " + file.GetErrorMessage();
    for (int n = 1; n <= scans; ++n) {
        hostfile::CRawScan scan;
        std::vector<uint8_t> record;
        uint32_t volt = 0;
        if (!ms->GetScan(n, &scan) || scan.segments.size() != 1 || !ms->GetRecord(hostfile::kStatusLog, n - 1, &record) ||
            record.size() != 12)
            return "scan " + std::to_string(n) + " cannot be read";
        std::memcpy(&volt, record.data() + 8, 4);
        const hostfile::PeakVector& peaks = scan.segments[0].peaks;
        const bool asWritten = n % 2 == 0 ? peaks.size() == 11 && peaks[5].intensity == n * 10 + 500
                                          : peaks.size() == 2 && peaks[0].intensity == 100.0 * n;
        if (!asWritten || volt != 1000u + static_cast<uint32_t>(n))
            return "scan " + std::to_string(n) + " is not as written";
    }
    return "";
}

// Sound behaviour: a raw file whose reader in another process held a state
// of it from before its end (the writer's close could copy the log into
// the file only as far as that state) is complete by itself once the
// reader lets go, whether the reader then keeps the file open or read it
// for reading only and closes it (neither lets SQLite copy the rest as the
// reader's connection closes): its main file alone, copied without the log
// beside it, holds every scan as written and no longer says it is being
// acquired. With a raw file object and with the writer alone, closed as the
// server closes them; the close answers success meanwhile, and every scan
// is in the file with its log while the reader holds it.
TEST_F(Rawscribe, FileWhoseReaderHeldItAcrossItsEndIsCompleteByItselfOnceTheReaderLetsGo) {
    struct Case {
        bool withRawFile;
        const char* open;  // the reader's open
        const char* then;  // what it does with the file once it has let go
    };
    const Case cases[] = {
        {true, "read-write", "keeps"},
        {true, "read-only", "closes"},
        {false, "read-write", "keeps"},
        {false, "read-only", "closes"},
    };
    constexpr int kScans = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.withRawFile ? "with a raw file object" : "the writer alone") + ", a " + c.open +
                     " reader that " + c.then + " the file");
        hostfile::RemoveRawFile(path);
        const std::string folder = dir.path() + "/reader";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        IXRawStore* raw = nullptr;
        IXVirMS* ms = nullptr;
        auto n16 = name16(path);
        ASSERT_EQ(mods.create(n16.c_str(), c.withRawFile ? &raw : nullptr, &ms, 5.0, u"Z", u"M", u"R", u"S",
                              nullptr),
                  1);
        writeHeaders(ms);
        ASSERT_EQ(writeScan(mods, ms, 1), 1);
        const pid_t reader = zx::test::spawnChild("reader_across_the_end", {path, c.open, c.then, folder});
        // The reader is let go and waited for also when an assertion ends
        // the case early.
        struct Ended {
            pid_t pid;
            std::string folder;
            int end() {
                std::ofstream(folder + "/go").put('x');
                std::ofstream(folder + "/end").put('x');
                const pid_t p = std::exchange(pid, 0);
                return p > 0 ? zx::test::waitChild(p, 60000) : 0;
            }
            ~Ended() { end(); }
        } ended{reader, folder};
        ASSERT_TRUE(zx::test::waitUntil([&] { return exists(folder + "/ready"); }, 60000));
        EXPECT_EQ(zx::test::readFile(folder + "/ready"), "1");
        for (int n = 2; n <= kScans; ++n) ASSERT_EQ(writeScan(mods, ms, n), 1) << n;
        EXPECT_EQ(mods.close(raw, ms), 1);
        // The premise: the reader's state keeps the later scans out of the
        // file itself; they are in its log.
        ASSERT_NE(whatTheFileAloneLacks(path, dir.path(), kScans), "");
        {
            hostfile::CRawfile withLog(path, 0);
            ASSERT_NE(withLog.GetVirtualMS(), nullptr) << withLog.GetErrorMessage();
            EXPECT_EQ(withLog.GetVirtualMS()->NumSpectra(), kScans);
        }
        std::ofstream(folder + "/go").put('x');
        ASSERT_TRUE(zx::test::waitUntil([&] { return exists(folder + "/let-go"); }, 60000));
        // The copy lands in the file a moment later (the reader does not
        // say when it lets go): until then a copy of the file alone lacks
        // some of it.
        std::string lacks;
        EXPECT_TRUE(zx::test::waitUntil(
            [&] { return (lacks = whatTheFileAloneLacks(path, dir.path(), kScans)).empty(); }, 60000))
            << lacks;
        if (std::string(c.then) == "keeps") {
            EXPECT_TRUE(exists(path + "-wal")) << "the reader's connection keeps the log";
        }
        EXPECT_EQ(ended.end(), 0);
    }
}

}  // namespace
