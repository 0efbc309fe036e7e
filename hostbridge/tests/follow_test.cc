// A raw file read while another process appends to it, and files whose
// headers say more than they hold.
#include <gtest/gtest.h>

#include <chrono>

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

// Writes scans 1 to count, saving every 500 scans, then ends the run.
ZX_CHILD_MAIN(synth_appender) {
    const std::string path = args.at(0);
    const int count = std::stoi(args.at(1));
    hostfile::CRawfile raw(path, 1);
    {
        // The inner scope destroys w before OnFinish(0) below ends the run, so the run is closed
        // only after the scan writer is gone.
        hostfile::CVirtualMS w(path, -1, 0);
        synth::writeHeaders(w);
        for (int n = 1; n <= count; ++n) {
            // The exit code names the step that failed: 2 a scan write, 3 an interim save, 4 the
            // final one. The test expects 0 from waitChild.
            if (!synth::writeScan(w, n, false)) return 2;
            // With 10000 scans this saves at 500, 1000 and so on up to 10000, so even the last
            // scan is saved while the run is still open.
            if (n % 500 == 0 && !raw.OnFinish(1)) return 3;
        }
    }
    return raw.OnFinish(0) ? 0 : 4;
}

ComPtr<IXRawStore> newStore() {
    ComPtr<IXRawStore> s;
    EXPECT_EQ(zx::com::createObject<CXRawStore>(nullptr, &gLock, IXRawStore::iid, s.putVoid()), S_OK);
    return s;
}

}  // namespace

TEST(FollowRaw, ChromatogramsStayConsistentWhileAWriterAppends) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/growing.raw";
    const int kScans = 10000;
    pid_t writer = zx::test::spawnChild("synth_appender", {path, std::to_string(kScans)});
    ComPtr<IXRawStore> store = newStore();
    std::u16string p16 = zx::toUtf16(path);
    // The file may be opened before the writer has made its controller.
    ASSERT_TRUE(zx::test::waitUntil(
        [&] { return store->Open2(p16.data()) == S_OK && store->SetCurrentController(0, 1) == S_OK; }, 20000));
    Bstr range(std::string_view("150"));
    LONG seen = 0, refreshes = 0, acquiring = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        // The count and both traces are read between two refreshes, so they must describe the same
        // view even if the writer saves more scans in the meantime.
        ASSERT_EQ(store->RefreshViewOfFile(), S_OK);
        ASSERT_EQ(store->InAcquisition(&acquiring), S_OK);
        LONG n = 0;
        ASSERT_EQ(store->GetNumSpectra(&n), S_OK);
        ASSERT_GE(n, seen) << "the scan count never falls";
        seen = n;
        if (n > 0) {
            ++refreshes;
            // Every scan the view holds gives one TIC point and one point of
            // the mass at 150, with the values it was written with.
            double start = 0, end = 0;
            LONG types[] = {MBS_ChroTICTrace, MBS_ChroMassRangeTrace}, smooth[] = {0, 0}, sizes[2] = {};
            // Ranges, types and smoothing run parallel by index: slot 0 is the TIC and has no
            // range, slot 1 takes the mass range 150.
            BSTR ranges[] = {nullptr, range.get()};
            MBS_DataPeak* out[2] = {};
            ASSERT_EQ(store->GetChroData2Multi(nullptr, ranges, types, &start, &end, smooth, nullptr, nullptr, out,
                                               sizes, 2),
                      S_OK);
            EXPECT_EQ(sizes[0], n);
            EXPECT_EQ(sizes[1], n);
            bool ok = true;
            // Points count from 0 and scans from 1, so k = 499 is scan 500, with 1500.0 expected
            // in the mass trace. Values are compared exactly, and the loop stops at the first
            // mismatch so that a bad refresh gives one message.
            for (LONG k = 0; k < sizes[0] && ok; ++k) {
                const int s = k + 1;
                ok = out[0][k].nScanPosition == s && out[0][k].dIntensity == synth::ticOf(s) &&
                     out[0][k].dPosition == synth::timeOf(s) && out[1][k].dIntensity == 1000.0 + s;
            }
            EXPECT_TRUE(ok) << "after " << refreshes << " refreshes at " << n << " scans";
            // The call allocates both arrays and hands them over, so each round has to free its
            // own pair.
            CoTaskMemFree(out[0]);
            CoTaskMemFree(out[1]);
        }
        // Neither condition is enough alone, because all scans can be visible before the run has
        // ended. If the deadline passes first, the checks after the loop show the count that was
        // reached.
        if (!acquiring && seen == kScans) break;
    }
    EXPECT_EQ(zx::test::waitChild(writer, 60000), 0);
    EXPECT_EQ(seen, kScans);
    EXPECT_GT(refreshes, 1);
}

TEST(FollowRaw, DamagedHeaderWalksOnlyTheScansThatExist) {
    // A run header that claims two billion scans: the summaries walk the
    // scan index and finish at once with the scans that are there.
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/damaged.raw";
    synth::writeFile(path, 5, false);
    // Only the header's claim changes; the five scans written above stay as they are.
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' 'UPDATE run_header SET last_spectrum = 2000000000'"), 0);
    ComPtr<IXRawInfo> info;
    ASSERT_EQ(zx::com::createObject<CXRawInfo>(nullptr, &gLock, IXRawInfo::iid, info.putVoid()), S_OK);
    Bstr name{std::string_view(path)}, empty;
    Variant trace;
    ASSERT_EQ(info->GetTraceDataPoints(name.get(), empty.get(), &trace), S_OK);
    // Starts at -1 so that a failed bound lookup cannot pass. Five points indexed from 0 end at 4.
    LONG ub = -1;
    SafeArrayGetUBound(trace.parray, 2, &ub);
    EXPECT_EQ(ub, 4);
    Variant spectrum;
    double firstMass = 0, lastMass = 0;
    ASSERT_EQ(info->GetRawSpectrumInfo(name.get(), 0.0, 10.0, &spectrum, &firstMass, &lastMass, nullptr, 0), S_OK);
    EXPECT_EQ(firstMass, 100.0);
}

TEST(FollowRaw, CreationDateThatCannotBeConvertedFails) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    const std::string path = dir.path() + "/date.raw";
    synth::writeFile(path, 1, false);
    ASSERT_EQ(zx::test::runCommand("sqlite3 '" + path + "' 'UPDATE file_header SET created = -1'"), 0);
    ComPtr<IXRawStore> store = newStore();
    std::u16string p16 = zx::toUtf16(path);
    // Opening still succeeds with the bad date; the failure belongs to the getter that converts
    // it.
    ASSERT_EQ(store->Open2(p16.data()), S_OK);
    DATE d = 0;
    EXPECT_EQ(store->GetCreationDate(&d), E_FAIL) << "a failed conversion is not answered with success";
}
