// The mass calibration class: healing at construction, calibration through
// Rawscribe on a raw file written through Rawscribe, the failures that must
// never pass, the ion-abundance check, backups and the download tables.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "diagsheet/TuneReport.h"
#include "platform/base/cnum.h"
#include "platform/base/text.h"
#include "platform/com/server.h"
#include "rawscribe/Rawscribe.h"
#include "tunecal/VelorinCalibration.h"

#include "EngineFixture.h"

namespace {

// Stands in for the server side and counts the update requests, so that a test can tell a stored
// calibration from a refused one. The default type 0 is LC/MS. Gain requests are accepted but not
// counted.
struct FakeLink : CCalibrationLink {
    int type = 0;
    int updates = 0, speedUpdates = 0;
    int GetInstrumentTypeID() override { return type; }
    void UpdateCalibration() override { ++updates; }
    void UpdateScanSpeedCompensation() override { ++speedUpdates; }
    void UpdateGainEqualisation() override {}
};

// Builds the registry value name of one coefficient: coeff(3, 1) gives
// Coeff_CALIBRATION_SLOW_HM_1.
std::string coeff(int type, int i) { return zx::cformat("Coeff_%s_%d", CMSStrings::GetCaliTypeName(type).c_str(), i); }

// The constructor does the healing, so the registry has to be filled before the object is built. A
// rejected curve is replaced by the identity, both in the object and in the registry.
TEST(CalibrationClass, ConstructionHealsTheStoredCurves) {
    EngineRoot r;
    // Type 0: flag false. Type 1: valid but only three coefficients. Type 3:
    // valid and complete. Type 5: a count the array cannot hold.
    r.calibration.Write("CoeffFlag_CALIBRATION_SLOW", false);
    r.calibration.Write("Coeff_CALIBRATION_SLOW_0", 0.5);
    r.calibration.Write("CoeffFlag_CALIBRATION_FAST", true);
    // The count of 3 does not make three values enough: indices 3 and 4 are absent and the curve
    // is rejected, while type 3 below has the same count with five values and is kept.
    r.calibration.Write("CoeffNum_CALIBRATION_FAST", DWORD{3});
    for (int i = 0; i < 3; ++i) r.calibration.Write(coeff(1, i), 0.1 * (i + 1));
    r.calibration.Write("CoeffFlag_CALIBRATION_SLOW_HM", true);
    r.calibration.Write("CoeffNum_CALIBRATION_SLOW_HM", DWORD{3});
    for (int i = 0; i < 5; ++i) r.calibration.Write(coeff(3, i), i == 1 ? 0.999 : 0.01);
    r.calibration.Write("CoeffFlag_SCAN_SPEED_GRADIENT", true);
    r.calibration.Write("CoeffNum_SCAN_SPEED_GRADIENT", DWORD{1000});
    // With the flag true and five values present, the count of 1000 (the array holds 8) is what
    // makes this curve invalid.
    for (int i = 0; i < 5; ++i) r.calibration.Write(coeff(5, i), 2.0);
    // Order 5 is expected to come back as 2, and ion check 9, outside the four sets 0 to 3, as 0.
    r.calibration.Write("PolynomialOrder", 5);
    r.calibration.Write("IonCheck", 9);

    CVelorinCalibration cal;
    // Types 2, 4 and 6 have nothing stored and must end up like the rejected ones: flag false,
    // count 3, coefficients 0, 1, 0. Index 4 is checked in the registry because the healing writes
    // five values, more than the count.
    for (int t : {0, 1, 2, 4, 5, 6}) {
        EXPECT_FALSE(cal.GetCoeffFlag(t)) << t;
        EXPECT_EQ(cal.GetCoeffNum(t), 3u) << t;
        EXPECT_EQ(cal.GetCoeff(t, 0), 0) << t;
        EXPECT_EQ(cal.GetCoeff(t, 1), 1) << t;
        EXPECT_EQ(r.text(r.calibration, "CoeffFlag_" + CMSStrings::GetCaliTypeName(t)), "0") << t;
        EXPECT_EQ(r.number(r.calibration, coeff(t, 4)), 0) << t;
    }
    EXPECT_TRUE(cal.GetCoeffFlag(3));
    EXPECT_EQ(cal.GetCoeff(3, 1), 0.999);
    EXPECT_EQ(r.text(r.calibration, "PolynomialOrder"), "2");
    EXPECT_EQ(cal.GetIonCheck(), 0);
    EXPECT_EQ(cal.GetIonIntensities(), "0F");
}

TEST(CalibrationClass, BackupAndResetThenRestoreLeaveEveryTypeAsItWas) {
    EngineRoot r;
    r.calibration.Write("CoeffFlag_CALIBRATION_MANUAL", true);
    r.calibration.Write("CoeffNum_CALIBRATION_MANUAL", DWORD{3});
    const double c[5] = {-0.125, 1.0005, 3e-7, 0, 0};
    // Five values are written although the count is 3; with fewer, construction would reset the
    // curve before the backup could save it.
    for (int i = 0; i < 5; ++i) r.calibration.Write(coeff(6, i), c[i]);
    FakeLink link;
    CVelorinCalibration cal(&link);
    cal.BackupAndResetCalibration();
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_MANUAL"), "0");
    EXPECT_EQ(r.number(r.calibration, coeff(6, 0)), 0);
    EXPECT_EQ(r.number(r.calibration, coeff(6, 1)), 1);
    cal.RestoreCalibrationBackup();
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_MANUAL"), "1");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.number(r.calibration, coeff(6, i)), c[i]);
    // A type that was never calibrated must not come back from the restore with a valid flag.
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_SLOW"), "0");
    // The totals cover the reset and the restore together: two calibration updates but one scan
    // speed update.
    EXPECT_EQ(link.updates, 2);
    EXPECT_EQ(link.speedUpdates, 1);
}

// ---- the download tables --------------------------------------------------------

void validCurve(EngineRoot& r, int type, std::initializer_list<double> c) {
    r.calibration.Write("CoeffFlag_" + CMSStrings::GetCaliTypeName(type), true);
    r.calibration.Write("CoeffNum_" + CMSStrings::GetCaliTypeName(type), DWORD{3});
    int i = 0;
    for (double v : c) r.calibration.Write(coeff(type, i++), v);
    // Pads the curve with zeros to the five values the constructor requires, so a caller may give
    // just the first three.
    for (; i < 5; ++i) r.calibration.Write(coeff(type, i), 0.0);
}

std::string golden(const char* name) {
    return zx::test::readFile(std::string(ZX_SOURCE_DIR) + "/tunecal/tests/golden/" + name);
}

TEST(CalibrationClass, MassCorrectionTableAndItsCsv) {
    EngineRoot r;
    r.product.Write("MassRange", DWORD{8});  // whole masses 0 to 7
    validCurve(r, 3, {0.5, 1, 0});    // h = c + 0.5
    validCurve(r, 2, {0.25, 1, 0});   // l = 173 - P2(173 - h) = h - 0.25
    validCurve(r, 6, {0, 1, -1});     // u = l - l^2: the correction grows fast
    CAcqhostCalibration cal;
    // An empty span asks for the entry count, here 7 - 0 + 1 = 8, and fills nothing.
    const int n = cal.GetMassCalibrationTable({});
    ASSERT_EQ(n, 8);
    // The extra last element is a guard: the span passed on ends before it, so 4242 must survive
    // each fill.
    std::vector<int32_t> table(n + 1, 4242);
    EXPECT_EQ(cal.GetMassCalibrationTable(std::span(table).first(n)), n);
    // Entry of mass m at m - 0. Mass 2 jumps by more than 128 steps and mass
    // 3 beyond 640: both keep the previous entry.
    EXPECT_EQ(table, (std::vector<int32_t>{-12, 84, 84, 84, 84, 84, 84, 84, 4242}));
    // Compared before the disabled build further down, because a successful fill writes this file
    // again.
    EXPECT_EQ(zx::test::readFile(zx::mapPath(zx::installDir() + "/cali/dac.csv")), golden("dac.csv"));
    // Too small a table is refused without a write.
    std::vector<int32_t> small(4, 7);
    // Four entries cannot hold eight masses, so the answer is 0 and the 7s stay.
    EXPECT_EQ(cal.GetMassCalibrationTable(small), 0);
    EXPECT_EQ(small, std::vector<int32_t>(4, 7));

    // Calibration disabled: the identity everywhere.
    r.calibration.Write("CalibrationDisabled", 1);
    // A new object is built after the write, so that it starts from the changed setting.
    CAcqhostCalibration off;
    EXPECT_EQ(off.GetMassCalibrationTable(std::span(table).first(n)), n);
    EXPECT_EQ(table, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 0, 4242}));
}

TEST(CalibrationClass, GainTableFromTheIonIntensities) {
    EngineRoot r;
    r.product.Write("MassRange", DWORD{200});  // masses 0 to 199
    // BFB with the gain of ion 95 at 0x7F and of 96 at 0x80.
    r.calibration.Write("IonIntensities", "2FFFF7F80FFFFFFFFFF");
    CAcqhostCalibration cal;
    // The first call with an empty span gives the size; the second one fills the table.
    std::vector<int32_t> table(static_cast<size_t>(cal.GetGainEqualisationTable({})));
    ASSERT_EQ(table.size(), 200u);
    ASSERT_EQ(cal.GetGainEqualisationTable(table), 200);
    EXPECT_EQ(table[0], 255);
    EXPECT_EQ(table[75], 255);
    // Halfway between the gains of ions 75 and 95: 255 + 10 * -128 / 20 = 191.
    EXPECT_EQ(table[85], 255 + 10 * (127 - 255) / 20);  // between 75 and 95
    EXPECT_EQ(table[95], 127);
    EXPECT_EQ(table[96], 128);
    EXPECT_EQ(table[199], 255);
    // A text of the wrong length does not parse.
    r.calibration.Write("IonIntensities", "2FFFF");
    // The text has a set digit and two ion bytes where the BFB text above has nine. Construction
    // leaves it as it is, and the table build reports it with 0.
    CAcqhostCalibration bad;
    EXPECT_EQ(bad.GetGainEqualisationTable(table), 0);
    std::vector<double> k;
    EXPECT_EQ(bad.GetScanSpeedCompensation(&k), 3);
    // No curve of type 5 is stored, so the identity is delivered; the bad intensity text has no
    // effect on it.
    EXPECT_EQ(k, (std::vector<double>{0, 1, 0}));
}

// ---- calibration through Rawscribe ----------------------------------------------

int32_t oneScanEvent(int32_t row, int32_t, int32_t key, double* value) {
    // Row 0 is the one event described. For other rows key 0 answers 0 and the remaining keys
    // return 1, leaving *value untouched. A return of 0 means that a value was delivered.
    if (row != 0) {
        if (key == 0) *value = 0;
        return key == 0 ? 0 : 1;
    }
    // A negative entry marks a key without an answer, so this table cannot deliver a negative
    // value. The key range is tested first because it guards the index.
    static const double answers[] = {1, 1, 3, 0, 0, 2, -1, -1, 1, -1, 1, 100, 2000};
    if (key < 0 || key > 12 || answers[key] < 0) return 1;
    *value = answers[key];
    return 0;
}

// Writes a centroid raw file whose peaks are the given masses.
void writeRawFile(const std::string& path, const std::vector<double>& masses) {
    void* lib = dlopen(zx::com::moduleFilePath("Rawscribe.DLL").c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT leaves just this helper; the calling test goes on without a complete raw
    // file.
    ASSERT_NE(lib, nullptr);
    auto create = reinterpret_cast<CreateRawFileFn>(dlsym(lib, "CreateRawFile"));
    auto write = reinterpret_cast<WriteRawScanAndIndexFn>(dlsym(lib, "WriteRawScanAndIndex"));
    auto close = reinterpret_cast<CloseRawFileFn>(dlsym(lib, "CloseRawFile"));
    std::u16string p = zx::toUtf16(path);
    IXRawStore* store = nullptr;
    IXVirMS* ms = nullptr;
    ASSERT_EQ(create(p.c_str(), &store, &ms, 1.0, u"Zorvexion", u"ZX", u"1", u"S", oneScanEvent), 1);
    std::vector<unsigned char> d;
    for (double m : masses) {
        const uint32_t inten = 5000;
        // Each peak is one packet of eight bytes: the intensity low byte first in bytes 1 and 2
        // (5000 is 0x1388, so 0x88, 0x13), the whole mass in bytes 4 and 5, and the fraction in
        // 1/65536 in bytes 6 and 7. Mass 278.578125 becomes 278 and 37888.
        unsigned char b[8] = {0, inten & 0xFF, inten >> 8 & 0xFF, 0};
        uint16_t ip = static_cast<uint16_t>(m), fp = static_cast<uint16_t>((m - ip) * 65536);
        std::memcpy(b + 4, &ip, 2);
        std::memcpy(b + 6, &fp, 2);
        d.insert(d.end(), b, b + 8);
    }
    MBS_ScanIndex ix{};
    ix.m_nScanNumber = 1;
    ix.m_nPacketType = 1;
    // Counts packets, one per mass, whereas the write call below takes the size in bytes, eight
    // times as much.
    ix.m_nNumberPackets = static_cast<int32_t>(masses.size());
    ix.m_dStartTime = 0.5;
    ix.m_dLowMass = 100;
    ix.m_dHighMass = 2000;
    ASSERT_EQ(write(ms, 0, d.data(), static_cast<LONG>(d.size()), &ix), 1);
    ASSERT_EQ(close(store, ms), 1);
    dlclose(lib);
}

// The error built into the calibrant, and so the curve the fit has to find. At mass 1000 it is
// 0.05 + 0.1 + 0.02 = 0.17.
double massError(double m) { return 0.05 + 1e-4 * m + 2e-8 * m * m; }

class Calibrating : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitialize(nullptr);
        ASSERT_EQ(zx::com::registerModule("Hostbridge.dll"), S_OK);
        // The pass limits are set explicitly, so the outcome of these tests does not depend on the
        // defaults.
        r.calibration.Write("PassMaxSDev", 0.2);
        r.calibration.Write("PassMaxAbsResidual", 0.5);
        r.calibration.Write("PassMaxMissedRefPeaks", 2.0);
        r.calibration.Write("SpecifyRT", false);
        refPath = zx::installDir() + "/ref.REF";
        rawPath = zx::installDir() + "/cal.raw";
        r.calibration.Write("ReferenceFile", refPath);
        r.calibration.Write("RawFile", rawPath);
    }
    // A calibrant of `peaks` masses from 150 up, the raw masses on the 1/64
    // grid, with the known error; the reference file's first line `heading`.
    void calibrant(int peaks, const char* heading = "Calibrant ES+") {
        std::vector<double> raw;
        std::string ref = std::string(heading) + "\n";
        for (int k = 0; k < peaks; ++k) {
            // Multiples of 1/64 fit the 16-bit fraction of a packet exactly, so storing the masses
            // adds no rounding error to the fit. With 14 peaks, k = 1 gives 278.571..., rounded to
            // 278.578125.
            double m = std::round((150 + (1800.0 / peaks) * k) * 64) / 64;
            raw.push_back(m);
            // The reference mass is the raw mass less its error. Seventeen significant digits
            // carry the double through the text unchanged, which the tight tolerances of the pass
            // test need.
            ref += zx::cformat("%.17g 100\n", m - massError(m));
        }
        std::ofstream(refPath) << ref;
        writeRawFile(rawPath, raw);
    }

    EngineRoot r;
    std::string refPath, rawPath;
};

TEST_F(Calibrating, PassStoresTheCorrectionCurve) {
    calibrant(14);
    FakeLink link;
    CTuneCalibration record;
    {
        CVelorinCalibration cal(&link);
        // The object is built after the files and settings exist. The answer 0 is the pass that
        // lets StoreResults write the coefficients.
        EXPECT_EQ(cal.Calibrate(CALTYPE_SLOW, &record, 1, 1000, 0.01), 0u) << cal.GetResultMessage();
        EXPECT_TRUE(cal.GetCoeffFlag(0));
        // Polynomial order 2 gives three coefficients; the fatal check keeps the comparisons below
        // from reading a curve of another length.
        ASSERT_EQ(cal.GetCoeffNum(0), 3u);
        // The correction is the identity minus the fitted mass error.
        EXPECT_NEAR(cal.GetCoeff(0, 0), -0.05, 1e-11);
        // The stored curve turns a raw mass into the corrected one: 1000 becomes 1000 - 0.05 - 0.1
        // - 0.02 = 999.83.
        EXPECT_NEAR(cal.GetCoeff(0, 1), 1 - 1e-4, 1e-12);
        EXPECT_NEAR(cal.GetCoeff(0, 2), -2e-8, 1e-16);
        EXPECT_EQ(cal.GetMissedRefPeaks(), 0);
        cal.StoreResults(CALTYPE_SLOW);
    }
    // Read after the calibration object is gone, so the values checked from here on are those that
    // StoreResults left in the registry.
    EXPECT_EQ(link.updates, 1);
    EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_SLOW"), "1");
    EXPECT_NEAR(r.number(r.calibration, coeff(0, 0)), -0.05, 1e-11);
    EXPECT_EQ(record.GetPeakCount(), 14u);
    EXPECT_EQ(record.FailType, 0u);
    EXPECT_NE(CalibrationProgressTextSoFar().find("\nRef-Peak\tResidual\n"), std::string::npos);
}

// Failures never pass and never become the stored calibration: an unknown
// instrument type, a reference without the instrument's ionisation modes,
// no raw file, and more reference peaks than the matching can hold.
TEST_F(Calibrating, FailuresLeaveTheCalibrationAlone) {
    struct Case {
        int instrument;
        int peaks;
        const char* heading;
        bool removeRaw;
        uint32_t bits;
        const char* message;
    } cases[] = {
        {7, 14, "ES+", false, CALFAIL_INTERNAL, "Instrument type cannot be determined; check Vantoram Instrument Config."},
        {0, 14, "EI+", false, CALFAIL_REFERENCE, "Reference file does not support LC ionisation modes."},
        {1, 14, "ES+", false, CALFAIL_REFERENCE, "Reference file does not support GC ionisation modes."},
        {0, 14, "ES+", true, CALFAIL_NO_RAW_FILE, "No Raw File"},
        {0, 40, "ES+", false, CALFAIL_REFERENCE, "Too many reference peaks in the mass range to calibrate."},
    };
    for (const Case& c : cases) {
        // The files are written anew for each case, because an earlier case may have removed the
        // raw file; the removal therefore has to follow this call. The case of 40 peaks exceeds
        // the 31 rows of one matching, while 14 fit.
        calibrant(c.peaks, c.heading);
        if (c.removeRaw) std::remove(rawPath.c_str());
        FakeLink link;
        link.type = c.instrument;
        CTuneCalibration record;
        CVelorinCalibration cal(&link);
        const uint32_t fail = cal.Calibrate(CALTYPE_SLOW_HM, &record, 1, 1000, 0.01);
        // Tests that the expected bit is among those set; a failure may raise others as well.
        EXPECT_EQ(fail & c.bits, c.bits) << c.message;
        EXPECT_NE(fail, 0u) << c.message;
        EXPECT_EQ(cal.GetResultMessage(), c.message);
        EXPECT_FALSE(cal.GetCoeffFlag(CALTYPE_SLOW_HM)) << c.message;
        // Storing after a failure must neither make the curve valid nor ask the server to read it
        // again. The flag reads "0" because construction had already put the identity there.
        cal.StoreResults(CALTYPE_SLOW_HM);
        EXPECT_EQ(r.text(r.calibration, "CoeffFlag_CALIBRATION_SLOW_HM"), "0") << c.message;
        EXPECT_EQ(link.updates, 0) << c.message;
    }
}

TEST_F(Calibrating, IonAbundanceOnTheBuiltInSpectra) {
    struct Case {
        int set;
        bool passes;
        const char* intensities;
    } cases[] = {
        {2, true, "2FFFFFFFFFFFFFFFFFF"},
        // DFTPP passes once the codes of 127, 198, 199, 275, 441, 442 and 443 come down.
        {3, true, "3FFFFFFFFFEFFAAA9A9FFC1BBBB"},
        {0, false, "0F"},  // FC43 has no criteria to pass
    };
    for (const Case& c : cases) {
        r.calibration.Write("IonCheck", c.set);
        r.calibration.Write("IonRawFile", "");
        CVelorinCalibration cal;
        EXPECT_EQ(cal.CheckIonAbundance(true), c.passes) << c.set << " " << cal.GetResultMessage();
        // The first digit repeats the set, and each following pair is the gain code of one ion, FF
        // being the highest. In the DFTPP text the pair FE lowers ion 127 by one step, from 255 to
        // 254, and BB lowers ion 442 to 187.
        EXPECT_EQ(cal.GetIonIntensities(), c.intensities);
    }
    // The registry still holds set 0 from the last row of the table, and the message expected
    // below depends on that; a row added after it would change the set checked here.
    CVelorinCalibration cal;
    EXPECT_FALSE(cal.CheckIonAbundance(true));
    EXPECT_EQ(cal.GetResultMessage(), "FC43 ion abundance criteria check failed; check tune and calibration.");
}

}  // namespace
