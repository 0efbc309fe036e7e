/*
 * Builds the table of control-block members at compile time and keeps a writable copy of it for
 * the running process. Each row ties a member's ranges and scale to its accessor pair,
 * availability function, texts and log flags, and sits at the index given by the member itself.
 * The build stops if a member has no row. The constant table keeps the shipped values, while the
 * accessor at the end hands out the copy, which all its callers share.
 */
#include <cfloat>
#include <type_traits>

#include "instlink/MSIOControlBlock.h"

// The control-block member catalogue, one row per member as the instrument
// ships: display range, decimals, internal (conversion) range, internal
// decimals, scale (counts per unit), availability, default value source,
// source choice, tune view, XML element, description, generic data type and
// log flags. Run-time changes (instrument type, board test mode, table
// setters) go to the process's current rows, never to this table.

namespace {

using C = CMSIOControlBlock;

// Turns one table cell into a Limit, so that a column can mix plain numbers with limits that are
// worked out by a function. The function pointer tells the two apart: it is null for a fixed
// number, and when it is set the number beside it is only a filler of 0.
template <class T>
constexpr C::Limit lim(T v) {
    // The match is on the exact type, so a function has to arrive as a C::LimitFn, as MassMax
    // does. The choice is made at compile time, which matters because the cast to double in the
    // other branch would not compile for a function pointer.
    if constexpr (std::is_same_v<T, C::LimitFn>)
        return C::Limit{0.0, v};
    else
        return C::Limit{static_cast<double>(v), nullptr};
}

// The upper mass limit is stored as a function, so it can be asked for when it is needed instead
// of being frozen into the table.
constexpr C::LimitFn MassMax = &C::GetMassMax;
// The largest finite double serves as an upper limit that no finite value exceeds, so a range
// check needs no special case for a member without a real maximum.
constexpr double Largest = DBL_MAX;

// Availability is a function per row, not a stored flag, so the answer can be worked out at the
// time of asking. The short names only keep the table columns narrow.
constexpr C::AvailFn A = &C::AlwaysAvailable, N = &C::NeverAvailable, LC = &C::OnlyAvailableOnLC,
                     LCESP = &C::OnlyAvailableOnLCESP, LCAPCI = &C::OnlyAvailableOnLCAPCI,
                     GC = &C::OnlyAvailableOnGC, GCEI = &C::OnlyAvailableOnGCEI,
                     GCCI = &C::OnlyAvailableOnGCCI, GCDCI = &C::OnlyAvailableOnGCDCI,
                     GCDIP = &C::OnlyAvailableOnGCDIP;

// ROW joins the data type and the log flags with OR into one field. The flag bits therefore have
// to stay clear of the type values, or the two could not be separated again.
constexpr uint32_t tNULL = MBS_DataTypes_NULL, tONOFF = MBS_DataTypes_ONOFF,
                   tYESNO = MBS_DataTypes_YESNO, tLONG = MBS_DataTypes_LONG,
                   tULONG = MBS_DataTypes_ULONG, tDOUBLE = MBS_DataTypes_DOUBLE;
constexpr uint32_t kS = 0x10;    // carried in the status log
constexpr uint32_t kT = 0x20;    // carried in the tune log
constexpr uint32_t kX40 = 0x40;  // marks the RF lens ramp; read by nothing here

// Fills the table by member index, so the order of the rows in the source does not affect the
// result. A second row for the same member would silently replace the first. An index outside the
// array cannot pass, because the table is evaluated as a constant expression and the compiler
// rejects it there.
constexpr std::array<C::MemberProps, CBMembers> buildCatalogue() {
    // The empty braces set the text pointers of every row to null before any row is written. The
    // completeness check relies on this to recognise a member that was left out.
    std::array<C::MemberProps, CBMembers> t{};
    // clang-format off
#define ROW(m, acc, dmin, dmax, dps, imin, imax, idps, scale, avail, src, choice, view, xml, desc, \
            type, log)                                                                             \
    t[m] = C::MemberProps{lim(dmin), lim(dmax), dps,  lim(imin), lim(imax), idps, lim(scale),       \
                          &C::Get##acc, &C::Set##acc, avail, src, choice, view, xml, desc, type | log}
    //  member, accessors, display range, dps, internal range, idps, scale, avail, source, choice, view, XML element, description, type, log
    ROW(DMCBName,                     Unsupported,                  0,      0,          0, 0,      0,          0, 1,                  A,      0x101, 7, 3, "UNSUPPORT",             " No Text",                     tDOUBLE, 0);
    // The scale is 255 divided by the width of the range: 255 / 200 = 1.275, so 200 comes to 255
    // counts. Many of the setting rows below follow the same rule, and changing an internal limit
    // there means working out the scale again.
    ROW(DMLCLoCone,                   DMLCLoCone,                   0,      200,        0, 0,      200,        0, 1.275,              LC,     0x101, 7, 3, "DMLCLOCONE",            " No Text",                     tDOUBLE, 0);
    ROW(DMLCHiCone,                   DMLCHiCone,                   0,      200,        0, 0,      200,        0, 1.275,              LC,     0x101, 7, 3, "DMLCHICONE",            " No Text",                     tDOUBLE, 0);
    // The upper limit comes from the MassMax function, not from a number. At 64 counts per unit a
    // mass of 100.5 is 6432 counts. One count is 0.015625, which takes exactly the six internal
    // decimals to write, while the display shows two.
    ROW(DMLCLoConeMass,               DMLCLoConeMass,               1,      MassMax,    2, 1,      MassMax,    6, 64,                 LC,     0x101, 7, 3, "DMLCLOCONEMASS",        " No Text",                     tDOUBLE, 0);
    ROW(DMLCHiConeMass,               DMLCHiConeMass,               1,      MassMax,    2, 1,      MassMax,    6, 64,                 LC,     0x101, 7, 3, "DMLCHICONEMASS",        " No Text",                     tDOUBLE, 0);
    // The display range starts at 0.02 but the internal range starts at 0, so the limit offered to
    // the user is tighter than the one used for conversion. At 1000 counts per unit, 0.02 is 20
    // counts and 8 is 8000.
    ROW(CBScanTime,                   CBScanTime,                   0.02,   8,          2, 0,      8,          2, 1000,               A,      0x101, 7, 3, "SCANTIME",              "Scan Time",                    tDOUBLE, kS);
    // The LC and GC source modes are separate members with different ranges, 0 to 1 here and 0 to
    // 2 in the next row, yet both carry the description "Source Mode". The description is
    // therefore no unique key; the member index and the XML element tell them apart.
    ROW(CBLCSourceMode,               CBLCSourceMode,               0,      1,          0, 0,      1,          0, 1,                  LC,     0x102, 3, 3, "LCSOURCEMODE",          "Source Mode",                  tULONG,  kS);
    ROW(CBGCSourceMode,               CBGCSourceMode,               0,      2,          0, 0,      2,          0, 1,                  GC,     0x2,   3, 3, "GCSOURCEMODE",          "Source Mode",                  tULONG,  kS);
    ROW(CBNegative,                   CBNegative,                   0,      1,          0, 0,      1,          0, 1,                  LC,     0x101, 3, 3, "NEGATIVE",              "Negative Polarity",            tONOFF,  kS);
    // Plain switches use the range 0 to 1 with a scale of 1, so the value and its count are the
    // same number.
    ROW(CBLCNitrogen,                 CBLCNitrogen,                 0,      1,          0, 0,      1,          0, 1,                  LC,     0x302, 7, 3, "LCNITROGEN",            "Nitrogen Gas",                 tONOFF,  kT);
    ROW(CBGCRefInlet,                 CBGCRefInlet,                 0,      1,          0, 0,      1,          0, 1,                  GC,     0x302, 7, 3, "GCREFINLET",            "Reference Inlet",              tONOFF,  kT);
    ROW(CBLCCalResPress,              CBLCCalResPress,              0,      1,          0, 0,      1,          0, 1,                  LC,     0x302, 7, 1, "LCCALRESPRESS",         "Calibrant Resevoir",           tONOFF,  kT);
    ROW(CBGCPumpRefInlet,             CBGCPumpRefInlet,             0,      1,          0, 0,      1,          0, 1,                  GC,     0x304, 7, 1, "GCPUMPREFINLET",        "Reference Inlet",              tONOFF,  kT);
    // Here 255 / 1500 = 0.17, so the top of the range is again 255 counts.
    ROW(CBGCProbeCurrent,             CBGCProbeCurrent,             0,      1500,       0, 0,      1500,       0, 0.17,               GCDCI,  0x102, 7, 2, "GCPROBECURRENT",        "DCI Current",                  tONOFF,  kT);
    ROW(CBLCSwitchFlow,               CBLCSwitchFlow,               0,      1,          0, 0,      1,          0, 1,                  LC,     0x302, 7, 1, "LCSWITCHFLOW",          "Switch Flow",                  tONOFF,  kT);
    // A member marked as never available still needs its row: the index has to hold valid texts
    // and accessors, and the build check makes no exception for availability.
    ROW(CBGCProbeLockVac,             CBGCProbeLockVac,             0,      1,          0, 0,      1,          0, 1,                  N,      0x2,   7, 3, "GCPROBELOCKVAC",        "Probe Vacuum lock",            tONOFF,  kT);
    ROW(CBOperate,                    CBOperate,                    0,      1,          0, 0,      1,          0, 1,                  A,      0x302, 7, 3, "OPERATE",               "Operate",                      tONOFF,  kT);
    ROW(CBPeakFormat,                 CBPeakFormat,                 0,      3,          0, 0,      3,          0, 1,                  A,      0x101, 7, 3, "PEAKFORMAT",            "Peak Format",                  tULONG,  kS);
    ROW(CBProfileRes,                 CBProfileRes,                 0,      255,        0, 0,      255,        0, 1,                  A,      0x2,   7, 0, "PROFILERES",            "Profile Resolution",           tULONG,  kS);
    ROW(CBGain,                       CBGain,                       0,      1023,       0, 0,      1023,       0, 1,                  LC,     0x102, 7, 1, "GAIN",                  "Detector Gain",                tULONG,  0);
    // The long fraction is 255 / 655 written out to the precision of a double. Rounding it to
    // fewer digits would move the top of the range away from exactly 255 counts.
    ROW(CBLCSourceTemp,               CBLCSourceTemp,               0,      655,        0, 0,      655,        0, 0.3893129770992366, LC,     0x2,   7, 3, "LCSOURCETEMP",          "Source Temperature",           tDOUBLE, kS);
    // The scale follows the internal range and not the display range: 322 - 20 = 302, and 255 /
    // 302 = 0.84437. Tightening the display maximum of 300 would leave the scale alone, whereas
    // moving 322 would not.
    ROW(CBGCSourceTemp,               CBGCSourceTemp,               20,     300,        0, 20,     322,        0, 0.8443708609271523, GC,     0x2,   7, 3, "GCSOURCETEMP",          "Source Temperature",           tDOUBLE, kS);
    // Not every setting ends at 255 counts: 5 times 102 is 510, and the corona row below also
    // reaches 510 with 50 times 10.2. Code that packs counts must not assume that one byte is
    // enough for each setting.
    ROW(CBLCNeedle,                   CBLCNeedle,                   0,      5,          2, 0,      5,          2, 102,                LCESP,  0x2,   7, 3, "LCNEEDLE",              "Needle Voltage",               tDOUBLE, kS);
    ROW(CBLCCorona,                   CBLCCorona,                   0,      50,         1, 0,      50,         1, 10.2,               LCAPCI, 0x2,   7, 3, "LCCORONA",              "Corona",                       tDOUBLE, kS);
    // The offset of 20 counts here as well: 419 - 20 = 399, and 255 / 399 = 0.63910.
    ROW(CBGCInterfaceTemp,            CBGCInterfaceTemp,            20,     419,        0, 20,     419,        0, 0.6390977443609023, GC,     0x2,   7, 3, "GCINTERFACETEMP",       "Interface Temp.",              tDOUBLE, kS);
    ROW(CBGCLens1,                    CBGCLens1,                    0,      220,        0, 0,      220,        0, 1.1590909090909092, GC,     0x2,   7, 3, "GCLEN1",                "Lens 1",                       tDOUBLE, kS);
    ROW(CBLCConeDAC,                  CBLCConeDAC,                  0,      200,        0, 0,      200,        0, 1.275,              LC,     0x301, 7, 3, "LCCONDDAC",             " No Text",                     tDOUBLE, 0);
    ROW(CBGCLens2,                    CBGCLens2,                    0,      220,        0, 0,      220,        0, 1.1590909090909092, GC,     0x2,   7, 3, "GCLENS2",               "Lens 2",                       tDOUBLE, kS);
    ROW(CBGCCIGasFlow,                CBGCCIGasFlow,                0,      10,         1, 0,      10,         1, 25.5,               GCCI,   0x2,   7, 3, "GCCIGASFLOW",           "CI Gas Flow",                  tDOUBLE, kS);
    // The range runs downwards, with 12 in the minimum column and -12 in the maximum column. The
    // scale stays positive, as 255 / 24 = 10.625. Code that clamps or checks a value has to order
    // the two limits first, since no number is both above 12 and below -12.
    ROW(CBGCRepeller,                 CBGCRepeller,                 12,     -12,        1, 12,     -12,        1, 10.625,             GC,     0x2,   7, 3, "GCREPELLER",            "Repeller",                     tDOUBLE, kS);
    // The scale is taken over the internal range from 0, 255 / 756 = 0.33730, although the display
    // starts at 20.
    ROW(CBGCProbeTemp,                CBGCProbeTemp,                20,     756,        0, 0,      756,        0, 0.3373015873015873, GCDIP,  0x102, 7, 3, "GCPROBETEMP",           "Probe Temp.",                  tDOUBLE, kS);
    ROW(CBGCEEnergy,                  CBGCEEnergy,                  0,      70,         0, 0,      70,         0, 3.642857142857143,  GC,     0x2,   7, 3, "GCEENERGY",             "Electron Energy",              tDOUBLE, kS);
    ROW(CBGCEmission,                 CBGCEmission,                 0,      1000,       0, 0,      1000,       0, 0.255,              GC,     0x2,   7, 3, "GCEMISSION",            "Emission Current",             tDOUBLE, kS);
    ROW(CBDetector,                   CBDetector,                   0,      3000,       0, 0,      3000,       0, 0.085,              LC,     0x304, 7, 2, "DETECTOR",              "Detector Voltage",             tDOUBLE, kS);
    // The XML element here leaves out the GC prefix of the member. Element names are data in their
    // own right and cannot be worked out from member names by a fixed rule.
    ROW(GCMultiplier,                 GCMultiplier,                 0,      1000,       0, 0,      1000,       0, 0.255,              GC,     0x101, 7, 1, "MULTIPLIER",            "Multiplier",                   tDOUBLE, kS);
    // This range ends at 63 counts, as 25 times 2.52 is 63. The GC row below covers the same 25
    // units with 255 counts and in the falling direction, so the two rows cannot stand in for each
    // other.
    ROW(CBLMRes,                      CBLMRes,                      0,      25,         1, 0,      25,         1, 2.52,               LC,     0x2,   7, 0, "LMRES",                 "LM Res",                       tULONG,  0);
    ROW(CBGCLMRes,                    CBGCLMRes,                    25,     0,          1, 25,     0,          1, 10.2,               GC,     0x2,   7, 0, "GCLMRES",               "LM Res",                       tULONG,  0);
    // Zero lies in the middle of this range: the width is 24 units, and 255 / 24 = 10.625, the
    // same scale as the repeller but with rising limits.
    ROW(CBIonEnergy,                  CBIonEnergy,                  -12,    12,         1, -12,    12,         1, 10.625,             A,      0x2,   7, 1, "IONENERGY",             "Ion Energy",                   tDOUBLE, kS);
    ROW(CBLCRFLensBias,               CBLCRFLensBias,               10,     -10,        1, 10,     -10,        1, 12.75,              LC,     0x2,   7, 1, "LCRFLENSBIAS",          "RF Lens Bias",                 tDOUBLE, kS);
    ROW(CBIonEnergyRamp,              CBIonEnergyRamp,              0,      12,         1, 0,      12,         1, 21.25,              A,      0x2,   7, 1, "IONENERGYRAMP",         "Ion Energy ramp",              tDOUBLE, kS);
    // For the high-mass resolution the LC row falls from 25 to 0 and the GC row below rises from 0
    // to 25, the opposite of the low-mass pair. The direction belongs to the single member and
    // should not be copied from a neighbour.
    ROW(CBHMRes,                      CBHMRes,                      25,     0,          1, 25,     0,          1, 10.2,               LC,     0x2,   7, 1, "HMRES",                 "HM Res",                       tULONG,  0);
    ROW(CBGCHMRes,                    CBGCHMRes,                    0,      25,         1, 0,      25,         1, 10.2,               GC,     0x2,   7, 0, "GCHMRES",               "HM Res",                       tULONG,  0);
    ROW(CBLCConeRampDAC,              CBLCConeRampDAC,              0,      200,        0, 0,      200,        0, 1.275,              LC,     0x301, 7, 1, "LCONERAMPDAC",          "Cone Ramp DAC",                tDOUBLE, kS);
    // The limit 4294967295 is 2^32 - 1. A double holds every 32-bit integer exactly, so nothing is
    // lost when lim converts it.
    ROW(CBDebugParam,                 CBDebugParam,                 0,      4294967295, 0, 0,      4294967295, 0, 1,                  A,      0x2,   7, 0, "DEBUGPARAM",            "Debug Param",                  tULONG,  0);
    // This readback repeats the limits and the scale of the scan time setting, so both are in the
    // same counts. The rows from the detector readback on use another rule.
    ROW(CBScanTimeRdbk,               CBScanTimeRdbk,               0.02,   8,          2, 0,      8,          2, 1000,               A,      0x201, 7, 3, "SCANTIMERDBK",          "Scan Time Rdback",             tDOUBLE, kS);
    ROW(CBProfileResRdbk,             CBProfileResRdbk,             0,      255,        0, 0,      255,        0, 1,                  A,      0x202, 7, 3, "PROFILERESRDBK",        "Profile Res Rdback",           tULONG,  kS);
    // From here to the RF lens gain readback, the scale is the internal width divided by 4096,
    // which makes it units per step and not steps per unit: 4710 + 4710 = 9420, and 9420 / 4096 =
    // 2.2998046875. A changed internal limit needs a new scale by this rule, not by the 255 rule
    // of the settings.
    ROW(CBDetectorRdbk,               CBDetectorRdbk,               -4710,  4710,       0, -4710,  4710,       0, 2.2998046875,       LC,     0x202, 7, 2, "DETECTORRDBK",          "Det Voltage Rdback",           tDOUBLE, kS);
    // The range need not be centred on zero. The width is 1074 + 3201 = 4275, and 4275 / 4096
    // gives the scale.
    ROW(GCMultiplierRdbk,             GCMultiplierRdbk,             -3201,  1074,       0, -3201,  1074,       0, 1.043701171875,     GC,     0x202, 7, 2, "MULTIPLIERRDBK",        "Multiplier Rdback",            tDOUBLE, kS);
    ROW(CBTurbo1Rdbk,                 CBTurbo1Rdbk,                 -100,   100,        1, -100,   100,        1, 0.048828125,        N,      0x304, 7, 1, "TURBO1RDBK",            "Turbo 1 Rdback",               tDOUBLE, kS);
    ROW(CBTurbo2Rdbk,                 CBTurbo2Rdbk,                 -100,   100,        1, -100,   100,        1, 0.048828125,        N,      0x304, 7, 1, "TURBO2RDBK",            "Turbo 2 Rdback",               tDOUBLE, kS);
    ROW(CBDCGen1Rdbk,                 CBDCGen1Rdbk,                 -464,   464,        1, -464,   464,        1, 0.2265625,          A,      0x304, 7, 1, "DCGEN1RDBK",            "DC Gen 1 Rdback",              tDOUBLE, kS);
    ROW(CBDCGen2Rdbk,                 CBDCGen2Rdbk,                 -464,   464,        1, -464,   464,        1, 0.2265625,          A,      0x304, 7, 1, "DCGEN2RDBK",            "DC Gen 2 Rdback",              tDOUBLE, kS);
    // The display shows only the positive half, but the scale covers the whole internal range: 40
    // / 4096 = 0.009765625. The next row keeps the same internal range and scale and shows the
    // negative half.
    ROW(CBPos15Rdbk,                  CBPos15Rdbk,                  0,      20,         1, -20,    20,         1, 0.009765625,        A,      0x304, 7, 1, "POS15RDBK",             "Pos 15v Rdback",               tDOUBLE, kS);
    ROW(CBNeg15Rdbk,                  CBNeg15Rdbk,                  -20,    0,          1, -20,    20,         1, 0.009765625,        A,      0x304, 7, 1, "NEG15RDBK",             "Neg 15v Rdback",               tDOUBLE, kS);
    ROW(CBRectRFRdbk,                 CBRectRFRdbk,                 0,      100,        1, 0,      100,        1, 0.0244140625,       A,      0x304, 7, 1, "RECTRFRDBK",            "Rectified RF Rdback",          tDOUBLE, kS);
    // Display and internal minimum differ here too, and the scale is 200 / 4096 from the internal
    // limits.
    ROW(CBVacGaugeRdbk,               CBVacGaugeRdbk,               0,      100,        1, -100,   100,        1, 0.048828125,        A,      0x304, 7, 1, "VACGAUGERBK",           "Vacuum Gauge Rdback",          tDOUBLE, kS);
    ROW(CBRFDriveRdbk,                CBRFDriveRdbk,                -15,    15,         2, -15,    15,         2, 0.00732421875,      LC,     0x304, 7, 1, "RFDRIVERDBK",           "RF Drive Rdback",              tDOUBLE, kS);
    ROW(CBDynodeRdbk,                 CBDynodeRdbk,                 -15,    15,         1, -15,    15,         1, 0.00732421875,      A,      0x304, 7, 1, "DYNODERDBK",            "Dynode Rdback",                tDOUBLE, kS);
    ROW(CBPrefilterRdbk,              CBPrefilterRdbk,              -10,    10,         1, -10,    10,         1, 0.0048828125,       A,      0x304, 7, 1, "PREFILTERRDBK",         "PreFilter Rdback",             tDOUBLE, kS);
    ROW(CBLCRFLensBiasRdbk,           CBLCRFLensBiasRdbk,           -10,    10,         1, -10,    10,         1, 0.0048828125,       LC,     0x204, 7, 2, "LCRFLENSBIASRDBK",      "RF Lens Bias Rdback",          tDOUBLE, kS);
    ROW(CBPos5Rdbk,                   CBPos5Rdbk,                   0,      10,         1, -10,    10,         1, 0.0048828125,       A,      0x304, 7, 1, "POS5RDBK",              "Pos 5v Rdback",                tDOUBLE, kS);
    ROW(CBPos24Rdbk,                  CBPos24Rdbk,                  -30,    30,         1, -30,    30,         1, 0.0146484375,       LC,     0x304, 7, 1, "POS24RDBK",             "Pos 24v Rdback",               tDOUBLE, kS);
    ROW(CBLCExitConeRdbk,             CBLCExitConeRdbk,             -20,    20,         1, -20,    20,         1, 0.009765625,        LC,     0x204, 7, 1, "LCEXITCONERDBK",        "Exit Cone Rdback",             tDOUBLE, kS);
    // The internal range is lopsided and far wider than the display range: 1510 + 2510 = 4020, and
    // 4020 / 4096 = 0.9814453125. Deriving the scale from the displayed 440 units would give a
    // wrong conversion factor.
    ROW(CBGCLens1Rdbk,                CBGCLens1Rdbk,                -220,   220,        1, -2510,  1510,       1, 0.9814453125,       GC,     0x204, 7, 2, "GCLENS1RDBK",           "Lens 1 Rdback",                tDOUBLE, kS);
    ROW(CBLCConeRdbk,                 CBLCConeRdbk,                 -250,   250,        0, -250,   250,        0, 0.1220703125,       LC,     0x201, 7, 3, "LCCONERDBK",            "Cone Rdback",                  tDOUBLE, kS);
    ROW(CBGCLens2Rdbk,                CBGCLens2Rdbk,                -220,   220,        1, -2510,  1510,       1, 0.9814453125,       GC,     0x204, 7, 2, "GCLENS2RDBK",           "Lens 2 Rdback",                tDOUBLE, kS);
    ROW(CBLCSourceTempRdbk,           CBLCSourceTempRdbk,           -1310,  1310,       0, -1310,  1310,       0, 0.6396484375,       LC,     0x202, 7, 3, "LCSOURCETEMPRDBK",      "Source Temp. Rdback",          tDOUBLE, kS);
    // The internal range reaches 340 on both sides while 0 to 60 is shown, so 680 / 4096 sets the
    // scale.
    ROW(CBGCTrapRdbk,                 CBGCTrapRdbk,                 0,      60,         1, -340,   340,        1, 0.166015625,        GCEI,   0x204, 7, 2, "GCTRAPRDBK",            "Trap Rdback",                  tDOUBLE, kS);
    ROW(CBLCNeedleRdbk,               CBLCNeedleRdbk,               -10,    10,         2, -10,    10,         2, 0.0048828125,       LCESP,  0x204, 7, 3, "LCNEEDLERDBK",          "Needle Rdback",                tDOUBLE, kS);
    ROW(CBLCCoronaRdbk,               CBLCCoronaRdbk,               -50,    50,         1, -50,    50,         1, 0.0244140625,       LCAPCI, 0x204, 7, 3, "LCCORONARDBK",          "Corona Rdback",                tDOUBLE, kS);
    // The display keeps the limits of the repeller setting in rising order, whereas the internal
    // limits are -127.5 and 80.5, a width of 208 units, and 208 / 4096 = 0.05078125.
    ROW(CBGCRepellerRdbk,             CBGCRepellerRdbk,             -12,    12,         1, -127.5, 80.5,       1, 0.05078125,         GC,     0x204, 7, 2, "GCREPELLERRDBK",        "Repeller Rdback",              tDOUBLE, kS);
    ROW(CBLCESPCurrentRdbk,           CBLCESPCurrentRdbk,           -200,   200,        1, -200,   200,        1, 0.09765625,         LCESP,  0x304, 7, 1, "LCESPCURRENTRDBK",      "ESP Current Rdback",           tDOUBLE, kS);
    ROW(CBGCEEnergyRdbk,              CBGCEEnergyRdbk,              -70,    0,          0, -340,   120,        0, 0.1123046875,       GC,     0x204, 7, 1, "GCENERGYRDBK",          "Ion Energy Rdback",            tDOUBLE, kS);
    ROW(CBLCSourceVccRdbk,            CBLCSourceVccRdbk,            -10,    10,         1, -10,    10,         1, 0.0048828125,       LC,     0x304, 7, 1, "LCSOURCEVCCRDBK",       "Source Vcc Rdback",            tDOUBLE, kS);
    ROW(CBGCEmissionRdbk,             CBGCEmissionRdbk,             0,      5000,       0, -7500,  7500,       0, 3.662109375,        GC,     0x204, 7, 3, "GCEMISSIONRDBK",        "Emission Rdback",              tDOUBLE, kS);
    ROW(CBLCSourcePos15Rdbk,          CBLCSourcePos15Rdbk,          -20,    20,         1, -20,    20,         1, 0.009765625,        LC,     0x304, 7, 1, "LCSOURCEPOS15RDBK",     "Source +15v Rdback",           tDOUBLE, kS);
    // The internal range falls, so the scale is negative: (-9.6 - 28.8) / 4096 = -0.009375.
    // Starting from 28.8, it takes 3072 steps to come down to 0, the lowest value shown. The sign
    // has to be kept with the limits; turning round only one of them would reverse the reading.
    ROW(CBGCFilCurrentRdbk,           CBGCFilCurrentRdbk,           0,      10,         1, 28.8,   -9.6,       1, -0.009375,          GC,     0x304, 7, 3, "GCFILCURRENTRDBK",      "FIL Current Rdback",           tDOUBLE, kS);
    ROW(CBLCSourceNeg15Rdbk,          CBLCSourceNeg15Rdbk,          -20,    20,         1, -20,    20,         1, 0.009765625,        LC,     0x304, 7, 1, "LCSOURCENEG15RDBK",     "Source Energy Rdback",         tDOUBLE, kS);
    ROW(CBGCSourceTypeRdbk,           CBGCSourceTypeRdbk,           -10,    10,         1, -10,    10,         1, 0.0048828125,       GC,     0x202, 7, 3, "GCSOURCETYPERDBK",      "Source Type Rdback",           tDOUBLE, kS);
    // Another falling range: (-614 - 1319) / 4096 = -0.471923828125. The display limits of 20 and
    // 300 stay in rising order, so the two pairs of limits in one row may point in opposite
    // directions.
    ROW(CBGCSourceTempRdbk,           CBGCSourceTempRdbk,           20,     300,        0, 1319,   -614,       0, -0.471923828125,    GC,     0x202, 7, 3, "GCSOURCETEMPRDBK",      "Source Temp. Rdback",          tDOUBLE, kS);
    ROW(CBGCInterfaceTempRdbk,        CBGCInterfaceTempRdbk,        20,     419,        0, 1736,   -818,       0, -0.62353515625,     GC,     0x202, 7, 3, "GCINTERFACETEMPRDBK",   "Interface Temp. Rdback",       tDOUBLE, kS);
    ROW(CBGCSourcePosHTRdbk,          CBGCSourcePosHTRdbk,          -464.5, 464.5,      0, -464.5, 464.5,      0, 0.226806640625,     N,      0x304, 7, 1, "GCSOURCEPOSHTRDBK",     "Source +ve HT Rdback",         tDOUBLE, kS);
    ROW(CBGCProbeCurrentRdbk,         CBGCProbeCurrentRdbk,         0,      1500,       0, -1500,  1500,       0, 0.732421875,        GCDCI,  0x302, 7, 2, "GCPROBECURRENTRDBK",    "DCI Current Rdback",           tDOUBLE, kS);
    // Here (-2100 - 4300) / 4096 = -1.5625, and 2752 steps down from 4300 arrive at 0.
    ROW(CBGCTrapCurrentRdbk,          CBGCTrapCurrentRdbk,          0,      1200,       0, 4300,   -2100,      0, -1.5625,            GCEI,   0x304, 7, 3, "GCTRAPCURRENTRDBK",     "Trap Current Rdback",          tDOUBLE, kS);
    // The index and the accessor suffix are separate arguments of ROW because they may differ:
    // this member has a leading "e" that its Get and Set functions do not have.
    ROW(eCBGCPos28Rdbk,               CBGCPos28Rdbk,                0,      30,         0, -30,    30,         0, 0.0146484375,       GC,     0x304, 7, 1, "GCPOS28RDBK",           "+28v Rdback",                  tDOUBLE, kS);
    ROW(CBGCSourceNeg15Rdbk,          CBGCSourceNeg15Rdbk,          -20,    20,         0, -20,    20,         0, 0.009765625,        N,      0x304, 7, 1, "GCSOURCENEG15RDBK",     "Source Energy 15 V Rdback",    tDOUBLE, kS);
    ROW(CBGCCIGasFlowRdbk,            CBGCCIGasFlowRdbk,            0,      20,         1, -20,    20,         1, 0.009765625,        GCCI,   0x202, 7, 3, "GCCIGASFLOWRDBK",       "Gas Flow Rdback",              tDOUBLE, kS);
    ROW(CBPos5RefRdbk,                CBPos5RefRdbk,                0,      10,         1, -10,    10,         1, 0.0048828125,       A,      0x304, 7, 1, "POS5REFRDBK",           "+5v Ref Rdback",               tDOUBLE, kS);
    ROW(CB0RefRdbk,                   CB0RefRdbk,                   -10,    10,         1, -10,    10,         1, 0.0048828125,       A,      0x304, 7, 1, "CB0REFRDBK",            "CB0 Ref Rdback",               tDOUBLE, kS);
    ROW(CBLCRFLensRampRdbk,           CBLCRFLensRampRdbk,           0,      10000,      0, -10000, 10000,      0, 4.8828125,          LC,     0x304, 7, 1, "CBLCRFLENSRAMPRDBK",    "RF Lens Ramp Rdback",          tDOUBLE, kS);
    // The internal range is mirrored around zero, so the scale is 1512 / 4096 = 0.369140625 even
    // though values below 20 are not shown.
    ROW(CBGCProbeTempRdbk,            CBGCProbeTempRdbk,            20,     756,        0, -756,   756,        0, 0.369140625,        GCDIP,  0x304, 7, 3, "CBPROBETEMPRDBK",       "Probe Temp. Rdback",           tDOUBLE, kS);
    ROW(CBLCRFLensOutputRdbk,         CBLCRFLensOutputRdbk,         -100,   100,        0, -100,   100,        0, 0.048828125,        LC,     0x304, 7, 1, "CBRFLENSOUTPUTRDBK",    "RF Lens Output Rdback",        tDOUBLE, kS);
    ROW(CBLCRFLensGainRdbk,           CBLCRFLensGainRdbk,           -100,   100,        0, -100,   100,        0, 0.048828125,        LC,     0x304, 7, 1, "CBRFLENSGAINRDBK",      "RF Lens Gain Rdback",          tDOUBLE, kS);
    // The 4096 rule ends above this row. Most of the rows that follow hold states, counters or
    // codes with a scale of 1, where the value is the count itself.
    ROW(MCBLastControl,               MCBLastControl,               0,      510,        0, 0,      510,        0, 1,                  A,      0x302, 7, 1, "LASTCONTROL",           "Last Control",                 tNULL,   0);
    ROW(MCBLastScanEvent,             MCBLastScanEvent,             0,      510,        0, 0,      510,        0, 1,                  A,      0x302, 7, 1, "LASTSCANEVENT",         "Last Scan Event",              tNULL,   0);
    ROW(MCBLastGroupSE,               MCBLastGroupSE,               0,      510,        0, 0,      510,        0, 1,                  A,      0x302, 7, 1, "LASTGROUPSE",           "Last Groups SE",               tNULL,   0);
    ROW(MCBAcquControl,               MCBAcquControl,               0,      16,         0, 0,      16,         0, 1,                  A,      0x302, 7, 1, "ACQUCONTROL",           "Aqu Control",                  tNULL,   0);
    ROW(MCBAcquMode,                  MCBAcquMode,                  0,      3,          0, 0,      3,          0, 1,                  A,      0x302, 7, 1, "ACQUMODE",              "Aqu Mode",                     tNULL,   0);
    ROW(MCBAutoMode,                  MCBAutoMode,                  0,      5,          0, 0,      5,          0, 1,                  LC,     0x302, 7, 0, "AUTOMODE",              "Auto Mode",                    tNULL,   0);
    ROW(MCBVacuum,                    MCBVacuum,                    0,      1,          0, 0,      1,          0, 1,                  A,      0x302, 7, 3, "VACUUM",                "Vacuum",                       tULONG,  kT);
    ROW(MCBRFFreq_kHz,                MCBRFFreq_kHz,                0,      1500,       0, 0,      1500,       0, 1,                  A,      0x302, 7, 1, "RFFREQKHZ",             "RF Freq kHz",                  tNULL,   0);
    // The index is the "Disable" member, but the accessors, the XML element and the description
    // all use the "Enable" sense. Read the value of this row through its accessors and do not
    // infer its meaning from the index name. The pre-scan row further down is built the same way.
    ROW(MCBDisablePrePulse,           MCBEnablePrePulse,            0,      1,          0, 0,      1,          0, 1,                  LC,     0x304, 7, 0, "ENABLEPREPULSE",        "Pre-filter Pulse",             tONOFF,  kT);
    ROW(MCBRFFrequency,               MCBRFFrequency,               0,      4294967295, 0, 0,      4294967295, 0, 1,                  LC,     0x304, 7, 1, "RFFREQUENCY",           "RF Frequency",                 tULONG,  kT);
    // The width of 0.2 times 1275 is 255 counts, so one count is less than 0.001 and finer than
    // the two decimals shown.
    ROW(MCBLinearityAdjust,           MCBLinearityAdjust,           -0.1,   0.1,        2, -0.1,   0.1,        2, 1275,               LC,     0x304, 7, 1, "LINEARITYADJUST",       "Linear Adjust",                tNULL,   0);
    // The display range leaves a margin at both ends of the internal range 0 to 255. The next row
    // does the same inside 0 to 16383, which is 2^14 - 1.
    ROW(MCBLMResMidPoint,             MCBLMResMidPoint,             32,     224,        0, 0,      255,        0, 1,                  LC,     0x304, 7, 0, "LMRESMIDPOINT",         "LM Res Mid Point",             tULONG,  kT);
    ROW(MCBHMResMidPoint,             MCBHMResMidPoint,             128,    16256,      0, 0,      16383,      0, 1,                  LC,     0x304, 7, 0, "HMRESMIDPOINT",         "HM Res Mid Point",             tULONG,  kT);
    // This is the one row that carries kX40, and it has neither the status log flag nor the tune
    // log flag.
    ROW(MCBRFLensRamp,                MCBRFLensRamp,                0,      255,        0, 0,      255,        0, 1,                  LC,     0x304, 7, 1, "LCRFLENSRAMP",          "RF Lens Ramp",                 tDOUBLE, kX40);
    ROW(MCBDisablePrescan,            MCBEnablePrescan,             0,      1,          0, 0,      1,          0, 1,                  A,      0x304, 7, 0, "ENABLEPRESCAN",         "Pre-scan",                     tONOFF,  kT);
    // Both ends belong to the range, which makes 257 values, one more than a signed byte can hold.
    // LC has this single threshold, while GC has one each for profile, centroid and SIM in the
    // rows below.
    ROW(MCBIonCountingThresh,         MCBIonCountingThresh,         -128,   128,        0, -128,   128,        0, 1,                  LC,     0x304, 7, 0, "IONCOUNTINGTHRESH",     "Ion Counting Threshold",       tLONG,   kT);
    ROW(MCBIonCountingThreshProfile,  MCBIonCountingThreshProfile,  -128,   128,        0, -128,   128,        0, 1,                  GC,     0x304, 7, 1, "IONCOUNTINGTHRESHPROF", "Ion Counting Thresh Profile",  tLONG,   kT);
    ROW(MCBIonCountingThreshCentroid, MCBIonCountingThreshCentroid, -128,   128,        0, -128,   128,        0, 1,                  GC,     0x304, 7, 1, "IONCOUNTINGTHRESHCENT", "Ion Counting Thresh Centroid", tLONG,   kT);
    ROW(MCBIonCountingThreshSIM,      MCBIonCountingThreshSIM,      -128,   128,        0, -128,   128,        0, 1,                  GC,     0x304, 7, 1, "IONCOUNTINGTHRESHSIM",  "Ion Counting Thresh SIM",      tLONG,   kT);
    ROW(MCBAcquModeRdbk,              MCBAcquModeRdbk,              0,      3,          0, 0,      3,          0, 1,                  A,      0x302, 7, 1, "ACQUMODERDBK",          "Aqu Mode",                     tULONG,  0);
    ROW(MCBAcquControlRdbk,           MCBAcquControlRdbk,           0,      16,         0, 0,      16,         0, 1,                  A,      0x302, 7, 1, "ACQUCONTROLRDBK",       "Aqu Control",                  tULONG,  0);
    ROW(MCBAutoModeStatusRdbk,        MCBAutoModeStatusRdbk,        0,      4,          0, 0,      4,          0, 1,                  A,      0x302, 7, 1, "AUTOMODESTATUSRDBK",    "Auto Mode Status",             tNULL,   0);
    // The maximum is the largest finite double, so only the lower limit of 0 has a practical
    // effect.
    ROW(MCBAutoModeRdbk,              MCBAutoModeRdbk,              0,      Largest,    2, 0,      Largest,    2, 1,                  LC,     0x302, 7, 0, "AUTOMODERDBK",          "Auto Mode",                    tNULL,   0);
    ROW(MCBVacOKRdbk,                 MCBVacOKRdbk,                 0,      1,          0, 0,      1,          0, 1,                  A,      0x304, 7, 1, "VACOKRDBK",             "Vacuum OK",                    tYESNO,  kT);
    ROW(MCBRFFrequencyRdbk,           MCBRFFrequencyRdbk,           0,      4294967295, 0, 0,      4294967295, 0, 1,                  A,      0x304, 7, 1, "RFFREQUENCYRDBK",       "RF Frequency Rdback",          tULONG,  0);
    ROW(MCBVacStatusRdbk,             MCBVacStatusRdbk,             0,      7,          0, 0,      7,          0, 1,                  A,      0x304, 7, 1, "VACSTATUSRDBK",         "Vacuum Status",                tULONG,  kT);
    ROW(MCBDoorSwitchRdbk,            MCBDoorSwitchRdbk,            0,      1,          0, 0,      1,          0, 1,                  A,      0x302, 7, 1, "DOORSWITCHRDBK",        "Door Switch Interlock",        tULONG,  0);
    // The odd maximum comes from the counts: 2796.2025 times 6000 is 16777215, or 2^24 - 1. One
    // count is about 0.00017, so the five internal decimals keep neighbouring counts apart where
    // the two shown would merge them.
    ROW(MCBAcquRTRdbk,                MCBAcquRTRdbk,                0,      2796.2025,  2, 0,      2796.2025,  5, 6000,               A,      0x304, 7, 3, "ACQURTRDBK",            "Acquire RT",                   tDOUBLE, 0);
    ROW(SEQLCInjectFromRefInlet,      SEQLCInjectFromRefInlet,      0,      1,          0, 0,      1,          0, 1,                  LC,     0x304, 7, 2, "LCINJECTFROMREFINLET",  "Inject from Ref Inlet",        tNULL,   0);
    ROW(SEQLCPressuriseTime,          SEQLCPressuriseTime,          0,      255,        0, 0,      255,        0, 1,                  LC,     0x104, 7, 1, "LCPRESSURISETIME",      "Pressurise Time",              tNULL,   0);
    // At 60 counts per unit the maximum of 1080 is 64800 counts, which still fits in 16 unsigned
    // bits, and the one decimal shown is a step of 6 counts.
    ROW(SEQLCInjectionTime,           SEQLCInjectionTime,           0,      1080,       1, 0,      1080,       1, 60,                 LC,     0x104, 7, 1, "LCINJECTIONTIME",       "Injection Time",               tNULL,   0);
    ROW(DigiBoardTestModeEnabled,     DigiBoardTestModeEnabled,     0,      1,          0, 0,      1,          0, 1,                  LC,     0x304, 7, 0, "ENABLEBOARDTESTMODE",   "Enable Board Test Mode",       tNULL,   0);
    ROW(SEQGCPumpRef,                 SEQGCPumpRef,                 0,      1,          0, 0,      1,          0, 1,                  GC,     0x304, 7, 3, "GCPUMPREF",             "Pump Ref",                     tNULL,   0);
    ROW(SEQGCPumpRefTime,             SEQGCPumpRefTime,             0,      60,         0, 0,      60,         0, 1,                  GC,     0x104, 7, 1, "GCPUMPREFTIME",         "Pump Ref Time",                tNULL,   0);
    ROW(GCInletConfig,                GCInletConfig,                0,      2,          0, 0,      2,          0, 1,                  GC,     0x304, 7, 3, "GCINLETCONFIG",         "Inlet Configuration",          tNULL,   0);
    // Unlike the GC rows just above, this one is never available; it is present so that its index
    // is filled.
    ROW(SEQGCProbeRamp,               SEQGCProbeRamp,               0,      1,          0, 0,      1,          0, 1,                  N,      0x304, 7, 1, "GCPROBERAMP",           "Probe Ramp",                   tNULL,   0);
    // clang-format on
#undef ROW
    return t;
}

// Every member has its row (a row left out has no XML element).
constexpr bool everyRowFilled(const std::array<C::MemberProps, CBMembers>& t) {
    // A row that was never written still has the null pointers of the initial braces. The test
    // looks at the pointers only, so an empty text would count as filled, and it says nothing
    // about whether the numbers in a row agree with each other.
    for (const auto& r : t)
        if (!r.xmlElement || !r.description) return false;
    return true;
}

}  // namespace

// Being constexpr, the table is complete before any code runs, so no static initialiser can meet
// it half built. It also cannot be changed, which keeps the shipped values at hand next to the
// current ones.
constexpr std::array<C::MemberProps, CBMembers> CMSIOControlBlock::m_sDevice = buildCatalogue();
// Adding a member to the enumeration without a ROW line stops the build here, before a null text
// or accessor could reach a caller.
static_assert(everyRowFilled(CMSIOControlBlock::m_sDevice));

namespace {
// The copy is writable, but constinit still requires it to be set at compile time. Static
// initialisers in other source files can therefore use it whatever order they run in.
constinit std::array<C::MemberProps, CBMembers> g_currentRows = CMSIOControlBlock::m_sDevice;
}  // namespace

// Returns the shared copy itself, not a snapshot: a change made through the reference is seen by
// every later reader in the process. The array lives until the process ends, so the reference
// stays valid. There is no lock here, so code that changes rows while other threads read them has
// to do its own locking.
std::array<C::MemberProps, CBMembers>& CurrentCatalogueRows() { return g_currentRows; }
