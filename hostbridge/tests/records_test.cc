// Records of the bridge: start values, filter conversions, generic data
// texts and values, number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "hostbridge/MbsConvert.h"

namespace {

// The default fill 0xCD is neither zero nor a usual start value, so a field that the code under
// test leaves alone can be told from one it has set. Tests that build an input pass 0 instead.
std::unique_ptr<MBS_Filter> blankFilter(unsigned char fill = 0xCD) {
    auto f = std::make_unique<MBS_Filter>();
    std::memset(f.get(), fill, sizeof *f);
    return f;
}

}  // namespace

TEST(Records, StartValues) {
    auto f = blankFilter();
    InitializeFilterDefaults(f.get());
    EXPECT_EQ(f->bIsComplete, 1);
    EXPECT_EQ(f->eScanData, MBS_AcceptAnyScanData);
    EXPECT_EQ(f->eCompensationVoltage, MBS_AcceptAnyCompensationVoltage);
    EXPECT_EQ(f->eMSOrder, MBS_AcceptAnyMSorder);
    EXPECT_EQ(f->eScanType, MBS_AcceptAnyScanType);
    EXPECT_EQ(f->eIonizationMode, MBS_AcceptAnyIonizationMode);
    EXPECT_EQ(f->eDetector, MBS_AcceptAnyDetector);
    EXPECT_EQ(f->eECD, MBS_AcceptAnyElectronCaptureDissociation);
    EXPECT_EQ(f->eMPD, MBS_AcceptAnyMultiPhotonDissociation);
    EXPECT_EQ(f->eSourceCIDType, MBS_AcceptAnySourceCIDType);
    EXPECT_EQ(f->eAccurateMass, MBS_AcceptAnyAccurateMass);
    EXPECT_EQ(f->eMassAnalyzer, MBS_AcceptAnyMassAnalyzer);
    EXPECT_EQ(f->nlScanTypeIndex, -1);
    EXPECT_EQ(f->nNumPrecursorMasses, 0);
    // Activation entry 9 and voltage flag 49 lie deep in their arrays, so a start value written to
    // the first element alone would not pass.
    EXPECT_EQ(f->arrActivations[9].nNumActivations, 0);
    EXPECT_EQ(f->arrCompensationVoltagesValid[49], 0);
    unsigned char untouched;
    // One raw byte is copied out because the fill pattern is not a meaningful mass; the check is
    // about bytes left alone, not about a number.
    std::memcpy(&untouched, &f->arrMassRanges[0], 1);
    EXPECT_EQ(untouched, 0xCD);  // the caller's mass ranges stay

    auto e = std::make_unique<MBS_ScanEvent>();
    std::memset(e.get(), 0xCD, sizeof *e);
    MBS_MassRange ranges[2];
    double calibration = 0;
    // In the scan event the mass ranges are a pointer supplied by the caller, not an array inside
    // the record as in the filter. It is set before the call so the test can see that it survives,
    // while the fragmentation energy pointer is reset to null.
    e->arrMassRanges = ranges;
    // The bytes are taken before the call and compared with memcmp afterwards: the count of
    // calibration values drops to 0, but the values themselves stay as they were.
    std::memcpy(&calibration, &e->arrMassCalibrationValues[3], sizeof calibration);
    InitializeScanEventDefaults(e.get());
    EXPECT_EQ(e->bIsValid, 1);
    EXPECT_EQ(e->bCustom, 0);
    EXPECT_EQ(e->eAccurateMass, MBS_SEAccurateMassOff);
    EXPECT_EQ(e->eScanType, MBS_AcceptAnyScanType);
    EXPECT_EQ(e->nNumMassCalibrationValues, 0);
    EXPECT_EQ(e->arrMassRanges, ranges);
    EXPECT_EQ(e->arrSourceFragmentationEnergies, nullptr);
    EXPECT_EQ(std::memcmp(&calibration, &e->arrMassCalibrationValues[3], sizeof calibration), 0);
}

TEST(Records, FilterConversions) {
    // Each row gives one input and what is expected after each leg: In goes into the record, Host
    // is read from the CFilter, and Back from the record converted again.
    struct Case {
        const char* what;
        MBS_IonizationMode ionIn, ionHost, ionBack;
        // Plain integers let a row hold a detector number outside the enum, such as 7.
        int32_t detIn, detHost;
        double valueIn, valueHost;
        int32_t detBack;
        double valueBack;
    };
    // The conversion loses information on purpose, so Back is compared with its own column and not
    // with In: APCI/APPI becomes APCI and stays so. The detector value survives only with detector
    // 0: 25.0 comes back as 25.0 there, but as 0.0 with detector 2, and detector 7 turns into 1
    // with value 0.0.
    const Case cases[] = {
        {"APCI/APPI to APCI", MBS_APCI_APPI, MBS_APCI, MBS_APCI, 1, 1, 0.0, 0.0, 1, 0.0},
        {"APPI to any", MBS_APPI, MBS_AcceptAnyIonizationMode, MBS_AcceptAnyIonizationMode, 1, 1, 0, 0, 1, 0},
        {"electrospray kept", MBS_Electrospray, MBS_Electrospray, MBS_Electrospray, 1, 1, 0, 0, 1, 0},
        {"valid detector keeps its value", MBS_APCI, MBS_APCI, MBS_APCI, 0, 0, 25.0, 25.0, 0, 25.0},
        {"detector not used drops the value", MBS_APCI, MBS_APCI, MBS_APCI, 2, 2, 25.0, 0.0, 2, 0.0},
        {"unknown detector becomes any", MBS_APCI, MBS_APCI, MBS_APCI, 7, 1, 25.0, 0.0, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = blankFilter(0);
        InitializeFilterDefaults(f.get());
        f->eIonizationMode = c.ionIn;
        f->eDetector = MBS_Detector(c.detIn);
        f->dDetectorValue = c.valueIn;
        CFilter host;
        MbsFilterToCFilter(*f, host);
        EXPECT_EQ(host.eIonizationMode, c.ionHost);
        EXPECT_EQ(host.eDetector, c.detHost);
        EXPECT_EQ(host.dDetectorValue, c.valueHost);
        // The target starts as 0xCD bytes, so a field that the back conversion forgot to write
        // would not pass as a proper value.
        auto back = blankFilter();
        CFilterToMbsFilter(host, *back);
        EXPECT_EQ(back->eIonizationMode, c.ionBack);
        EXPECT_EQ(back->eDetector, c.detBack);
        EXPECT_EQ(back->dDetectorValue, c.valueBack);
    }
}

TEST(Records, FilterListsRoundTrip) {
    auto f = blankFilter(0);
    InitializeFilterDefaults(f.get());
    f->ePolarity = MBS_Positive;
    f->eMSOrder = MBS_ms3;
    f->nlScanTypeIndex = 7;
    f->nNumMassRanges = 2;
    f->arrMassRanges[0] = {100, 200};
    f->arrMassRanges[1] = {300.5, 400.25};
    // Precursor 0 with two activations (CID valid, HCD without energy),
    // precursor 1 with one (ETD valid).
    f->nNumPrecursorMasses = 2;
    // The record nests activations under their precursor, while the host filter keeps one flat
    // list with an entry per activation. These two precursors therefore become the masses 500.5,
    // 500.5 and 250.25.
    f->arrActivations[0].dPrecursorMass = 500.5;
    f->arrActivations[0].nNumActivations = 2;
    f->arrActivations[0].arrActivations[0] = {MBS_ActivationType_CID, 1, 35.0};
    // The energy 99.0 is marked not valid and must not leak through: the host reports 0.0 for this
    // entry.
    f->arrActivations[0].arrActivations[1] = {MBS_ActivationType_HCD, 0, 99.0};
    f->arrActivations[1].dPrecursorMass = 250.25;
    f->arrActivations[1].nNumActivations = 1;
    f->arrActivations[1].arrActivations[0] = {MBS_ActivationType_ETD, 1, 12.5};
    f->nNumSourceFragmentationEnergies = 1;
    f->arrSourceFragmentationEnergies[0] = 15;
    f->arrSourceFragmentationEnergiesValid[0] = 1;
    f->nNumCompensationVoltages = 2;
    // Only the second voltage gets a value and no valid flag is set, so the count of 2 alone must
    // carry both entries across.
    f->arrCompensationVoltages[1] = -3.5;

    CFilter host;
    MbsFilterToCFilter(*f, host);
    EXPECT_EQ(host.ePolarity, MBS_Positive);
    ASSERT_EQ(host.NumMassRanges(), 2);
    EXPECT_EQ(host.Range(1).high, 400.25);
    ASSERT_EQ(host.NumMasses(), 3);  // one entry per activation
    EXPECT_EQ(host[0], 500.5);
    EXPECT_EQ(host[2], 250.25);
    // The host packs three facts into one number: the activation type times 2, 0x1000 for a
    // further activation of the same precursor, and a lowest bit that is set when the energy is
    // not valid. For HCD, type 5, that gives 10 + 4096 + 1 = 4107; for CID, type 0, with a valid
    // energy it gives 0.
    EXPECT_EQ(host.PrecursorEnergyIsValidEx(0), 0);                  // CID, valid
    EXPECT_EQ(host.PrecursorEnergyIsValidEx(1), 2 * 5 + 0x1000 + 1); // HCD, further, not valid
    EXPECT_EQ(host.PrecursorEnergy(1), 0.0);
    EXPECT_EQ(host.PrecursorEnergyIsValidEx(2), 2 * 4);              // ETD, valid
    EXPECT_EQ(host.PrecursorEnergy(2), 12.5);
    ASSERT_EQ(host.NumCompensationVoltageValues(), 2);
    EXPECT_EQ(host.CompensationVoltageValue(1), -3.5);

    auto back = blankFilter();
    CFilterToMbsFilter(host, *back);
    EXPECT_EQ(back->eMSOrder, MBS_ms3);
    EXPECT_EQ(back->nlScanTypeIndex, 7);
    EXPECT_EQ(back->nNumMassRanges, 2);
    EXPECT_EQ(back->arrMassRanges[1].dLowMass, 300.5);
    // The three flat entries must fold back into two precursors: entries 0 and 1 become the two
    // activations of 500.5, and entry 2 stands alone.
    ASSERT_EQ(back->nNumPrecursorMasses, 2);
    EXPECT_EQ(back->arrActivations[0].dPrecursorMass, 500.5);
    ASSERT_EQ(back->arrActivations[0].nNumActivations, 2);
    EXPECT_EQ(back->arrActivations[0].arrActivations[0].eType, MBS_ActivationType_CID);
    EXPECT_EQ(back->arrActivations[0].arrActivations[0].dEnergy, 35.0);
    EXPECT_EQ(back->arrActivations[0].arrActivations[1].eType, MBS_ActivationType_HCD);
    EXPECT_EQ(back->arrActivations[0].arrActivations[1].bEnergyValid, 0);
    EXPECT_EQ(back->arrActivations[1].dPrecursorMass, 250.25);
    EXPECT_EQ(back->arrActivations[1].arrActivations[0].eType, MBS_ActivationType_ETD);
    EXPECT_EQ(back->arrActivations[1].arrActivations[0].dEnergy, 12.5);
    EXPECT_EQ(back->nNumSourceFragmentationEnergies, 1);
    EXPECT_EQ(back->arrSourceFragmentationEnergiesValid[0], 1);
    EXPECT_EQ(back->nNumCompensationVoltages, 2);

    // Counts beyond the record's arrays are cut, never read past.
    f->nNumMassRanges = 1000;
    // A negative count is taken as an empty list. As host still holds three masses from the first
    // conversion, this also shows that old entries are replaced and not added to.
    f->nNumPrecursorMasses = -5;
    f->nNumCompensationVoltages = 51;
    MbsFilterToCFilter(*f, host);
    EXPECT_EQ(host.NumMassRanges(), MBS_MAX_NUM_MASS_RANGES);
    EXPECT_EQ(host.NumMasses(), 0);
    EXPECT_EQ(host.NumCompensationVoltageValues(), MBS_MAX_COMPENSATION_VOLTAGES);
    // Now the host lists are the longer ones. Without a limit in this direction the conversion
    // would write past the fixed arrays of the record.
    host.NumMassRanges(80);
    host.NumMasses(30);  // 30 precursors of one activation each
    CFilterToMbsFilter(host, *back);
    EXPECT_EQ(back->nNumMassRanges, MBS_MAX_NUM_MASS_RANGES);
    EXPECT_EQ(back->nNumPrecursorMasses, MBS_MAX_MS_ORDER);
}

TEST(Records, GenericDataTextsAndValues) {
    // Each item gives label, type, size in bytes, precision and whether to use scientific
    // notation. Items lie one after another without padding, so the offsets used below are running
    // sums of the sizes: 0, 1, 17, 25, 27, 31, 37, 41 and 42. Changing a size or the order here
    // moves every later offset.
    CGenericDataHeader header;
    header.Add({"Vacuum OK", MBS_DataTypes_TRUEFALSE, 1, 0, false});
    header.Add({"Name", MBS_DataTypes_WCHAR_STRING, 16, 8, false});
    header.Add({"Pressure", MBS_DataTypes_DOUBLE, 8, 2, false});
    header.Add({"Code", MBS_DataTypes_SHORT, 2, 0, false});
    header.Add({"Count", MBS_DataTypes_ULONG, 4, 0, false});
    header.Add({"Note", MBS_DataTypes_CHAR_STRING, 6, 6, false});
    header.Add({"Gain", MBS_DataTypes_FLOAT, 4, 3, true});
    header.Add({"Pump", MBS_DataTypes_ONOFF, 1, 0, false});
    // No conversion knows type 42. Such an item still keeps its label and its two bytes, but gives
    // an empty text and a VT_ERROR value.
    header.Add({"Odd", static_cast<MBS_DataTypes>(42), 2, 0, false});
    std::vector<unsigned char> rec(header.RecordSize());
    // Fields of the packed record may start at odd offsets, the double at 17 for example, so
    // values are copied in with memcpy and not stored through a typed pointer.
    unsigned char* p = rec.data();
    p[0] = 1;
    // Eight units fill the 16 bytes completely and the pressure follows at once, so a reader must
    // stop at the item size and not look for a terminator.
    const char16_t name[8] = {u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H'};  // no terminator
    std::memcpy(p + 1, name, 16);
    double pressure = 1234.5;
    std::memcpy(p + 17, &pressure, 8);
    int16_t code = -42;
    std::memcpy(p + 25, &code, 2);
    // This count does not fit a signed 32-bit integer; read as signed it would show as -294967296.
    uint32_t count = 4000000000u;
    std::memcpy(p + 27, &count, 4);
    // The literal has six bytes with its own terminator. The text ends at the first zero byte, so
    // only "ab" is expected and "cd" is ignored.
    std::memcpy(p + 31, "ab\0cd", 6);
    float gain = 0.5f;
    std::memcpy(p + 37, &gain, 4);
    p[41] = 0;

    // The lists start with one entry each to show that the function appends and does not clear
    // what the caller already has.
    std::vector<std::string> labels{"kept"}, values{"kept"};
    EXPECT_TRUE(GenericRecordToTextLists(labels, values, header, rec.data()));
    const std::vector<std::string> expectLabels{"kept", "Vacuum OK", "Name", "Pressure", "Code", "Count",
                                                "Note", "Gain", "Pump", "Odd"};
    const std::vector<std::string> expectValues{"kept", "True", "ABCDEFGH", "1234.50", "-42", "4000000000",
                                                "ab", "5.000e-01", "Off", ""};
    EXPECT_EQ(labels, expectLabels);
    EXPECT_EQ(values, expectValues);

    // The VARIANT is an out-parameter: it may come uninitialised (here
    // filled with garbage) and is written, never cleared.
    auto garbage = [] {
        VARIANT g;
        std::memset(&g, 0xA5, sizeof g);
        return g;
    };
    // Labels match without regard to case, as "VACUUM ok" shows. The return value and the type say
    // different things: "Odd" is found but has no usable value, "Missing" is not found, and both
    // leave VT_ERROR.
    struct Case {
        const char* label;
        bool found;
        VARTYPE vt;
    } cases[] = {{"VACUUM ok", true, VT_BOOL}, {"name", true, VT_BSTR}, {"Count", true, VT_UI4},
                 {"Code", true, VT_I2},        {"Odd", true, VT_ERROR}, {"Missing", false, VT_ERROR}};
    for (const Case& c : cases) {
        VARIANT v = garbage();
        EXPECT_EQ(GenericValueByLabel(header, rec.data(), c.label, &v), c.found) << c.label;
        EXPECT_EQ(v.vt, c.vt) << c.label;
        if (v.vt == VT_BOOL) {
            // The expected true value is 1, not the customary VARIANT_TRUE, which is -1, so code
            // that reads it should compare with zero.
            EXPECT_EQ(v.boolVal, 1);
        }
        if (v.vt == VT_BSTR) {
            EXPECT_EQ(zx::com::bstrToUtf8(v.bstrVal), "ABCDEFGH");
        }
        if (v.vt == VT_UI4) {
            EXPECT_EQ(v.ulVal, 4000000000u);
        }
        if (v.vt == VT_I2) {
            EXPECT_EQ(v.iVal, -42);
        }
        // The string case hands over a BSTR that the VARIANT owns, so each round must clear it or
        // the string leaks.
        VariantClear(&v);
    }
    VARIANT v = garbage();
    EXPECT_FALSE(GenericValueByLabel(CGenericDataHeader(), rec.data(), "Name", &v));

    // The item functions take a pointer to the item's own bytes, not to the start of the record.
    // The item at offset 0 makes the two the same, so one zero byte serves both the true/false and
    // the yes/no item.
    p[0] = 0;
    CGenericDataItem yesNo{"x", MBS_DataTypes_YESNO, 1, 0, false};
    EXPECT_EQ(GenericItemToText(header[0], p), "False");
    EXPECT_EQ(GenericItemToText(yesNo, p), "No");
    v = garbage();
    GenericItemToVariant(header[0], p, &v);
    EXPECT_EQ(v.vt, VT_BOOL);
    EXPECT_EQ(v.boolVal, 0);
}

TEST(Records, NumberTexts) {
    struct Case {
        double value;
        int precision;
        bool scientific;
        const char* text;
    };
    // Fixed notation gives way to an exponent for large positive values, and the precision is then
    // dropped: 1e39 with precision 3 is "1e+39", while 9.99e38 is still written out. The switch
    // looks at the signed value, so -1e50 stays in fixed notation with all its digits.
    const Case cases[] = {
        {1234.5, 2, false, "1234.50"},
        {2e40, 2, false, "2e+40"},
        {1234.5, 2, true, "1.23e+03"},
        {2e-105, 2, true, "2.00e-105"},
        {1e39, 3, false, "1e+39"},
        {9.99e38, 0, false, "998999999999999973166032972085706358784"},
        {-1e50, 1, false, "-100000000000000007629769841091887003294964970946560.0"},
        {0.5, 0, true, "5e-01"},
        {std::numeric_limits<double>::quiet_NaN(), 2, false, "nan"},
        {-0.125, 3, false, "-0.125"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatReal(c.value, 0, c.precision, c.scientific), c.text) << c.text;

    EXPECT_EQ(FormatSigned(-42), "-42");
    EXPECT_EQ(FormatUnsigned(4000000000u), "4000000000");
    // Other bases use capital digits and carry no prefix.
    EXPECT_EQ(FormatUnsigned(255, 0, 16), "FF");
    EXPECT_EQ(FormatSigned(8, 0, 8), "10");
    // At width 5 the number 42 needs three blanks: in front with right justify, behind with keep
    // blanks, and trimmed away when neither flag is given.
    EXPECT_EQ(FormatSigned(42, 5, 10, kFormatRightJustify), "   42");
    EXPECT_EQ(FormatSigned(42, 5, 10, kFormatKeepBlanks), "42   ");
    EXPECT_EQ(FormatSigned(42, 5), "42");
    // A number too wide for its field is never cut, since that would read as another number; the
    // field is filled with # instead.
    EXPECT_EQ(FormatSigned(123456, 4), "####");
    EXPECT_EQ(FormatExponent(1234.5, 5, 3), "1e+03");  // decimals given up to fit
    // Even without decimals "-1e+03" takes six characters, so width 4 leaves no form that fits.
    EXPECT_EQ(FormatExponent(-1234.5, 4, 3), "####");
}
