// What the cross-process host-run tests read of a demo run: the raw file
// through sqlite3 and through the host data bridge as a host decodes it,
// and the environment the programs a test starts take.
#pragma once
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hostbridge/RawInterfaces.h"
#include "platform/base/cnum.h"
#include "platform/testkit/testkit.h"
#include "rawscribe/demo/RawSide.h"

namespace acqtest {

// The query's answer by the sqlite3 command, which waits for the file's
// locks as the store's own readers do (a connection that closes the file
// holds it alone for a moment, a loaded machine's moment too).
inline std::string sqlite(const std::string& raw, const std::string& query) {
    std::string out;
    zx::test::runCommand("sqlite3 -readonly -cmd '.timeout 60000' '" + raw + "' '" + query + "' 2>&1", &out);
    return out;
}

inline long scanCount(const std::string& raw) {
    return std::atol(sqlite(raw, "SELECT count(*) FROM scan_index").c_str());
}

// The scan events of the demo method's first n scans in the file, as
// sqlite3's group_concat gives them: each cycle is the profile scan, the
// centroid scan and the group of three SIM scans, kept as one scan; a scan
// missing between two kept ones breaks the cycle.
inline std::string expectedCycles(long n) {
    std::string out;
    for (long k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(k % 3);
    return out + "\n";
}
inline constexpr const char* kScanEventsInOrder =
    "SELECT group_concat(scan_type_index) FROM (SELECT scan_type_index FROM scan_index ORDER BY "
    "scan_number)";

// The simulated sample's masses (the simulator puts its peaks there, a SIM
// scan at its centre mass), as the peaks' 16-bit fractions keep them.
inline constexpr double kMassTolerance = 1e-4;
inline bool near(double a, double b) { return std::fabs(a - b) < kMassTolerance; }

// The masses of a spectrum's peaks.
inline std::vector<double> massesOf(const demo::Spectrum& s) {
    std::vector<double> out;
    for (const auto& [mass, intensity] : s) out.push_back(mass);
    return out;
}

inline bool sameMasses(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!near(a[i], b[i])) return false;
    return true;
}

// Every scan of a demo run's raw file, decoded through the host data
// bridge as a host reads it: count scans numbered from 1, each cycle's
// profile scan over 100-200 with its base peak at 118.1, its centroid scan
// with the sample's two peaks and its SIM group with the three SIM masses,
// each spectrum's intensities summing to the scan's stored total.
inline void expectSampleScans(const std::string& raw, long count) {
    demo::ReadBack back;
    std::string error;
    ASSERT_TRUE(demo::ReadBackRaw(raw, back, error)) << error;
    ASSERT_EQ(back.count, count);
    ASSERT_EQ(back.first, 1);
    zx::com::ComPtr<IXRawStore> store = demo::OpenRaw(raw, error);
    ASSERT_TRUE(store) << error;
    for (const demo::ScanSummary& s : back.scans) {
        SCOPED_TRACE(s.number);
        demo::Spectrum spectrum;
        ASSERT_TRUE(demo::ReadSpectrum(store.get(), s.number, spectrum));
        EXPECT_EQ(s.intensitySum, s.tic);
        switch ((s.number - 1) % 3) {
            case 0:
                ASSERT_FALSE(spectrum.empty());
                EXPECT_NEAR(spectrum.front().first, 100, kMassTolerance);
                EXPECT_NEAR(spectrum.back().first, 200, kMassTolerance);
                EXPECT_NEAR(s.basePeakMass, 118.1, 0.05);
                break;
            case 1:
                EXPECT_TRUE(sameMasses(massesOf(spectrum), {118.1, 322.0}));
                break;
            default:
                EXPECT_TRUE(sameMasses(massesOf(spectrum), {150, 250.5, 350}));
                break;
        }
    }
    store->Close();
}

// A demo run recorded whole: the file complete, at least minScans scans,
// its cycles in order, each spectrum where the simulated sample puts it,
// and the host's output naming the count it read back.
inline void expectWholeRun(const std::string& raw, const std::string& hostOut, long minScans = 3) {
    EXPECT_EQ(sqlite(raw, "SELECT in_acquisition FROM file_header"), "0\n");
    const long kept = scanCount(raw);
    EXPECT_GE(kept, minScans);
    EXPECT_EQ(sqlite(raw, kScanEventsInOrder), expectedCycles(kept));
    EXPECT_NE(hostOut.find(zx::cformat(": %ld scans, ", kept)), std::string::npos) << hostOut;
    expectSampleScans(raw, kept);
}

// The environment entries set in this process while it lives (the
// programs it starts take them), as they were after.
struct EnvironmentFor {
    std::vector<std::pair<std::string, std::optional<std::string>>> was;
    explicit EnvironmentFor(const std::vector<std::string>& entries) {
        for (const std::string& e : entries) {
            const std::string name = e.substr(0, e.find('='));
            const char* old = std::getenv(name.c_str());
            was.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
        }
    }
    ~EnvironmentFor() {
        for (auto it = was.rbegin(); it != was.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
};

}  // namespace acqtest
