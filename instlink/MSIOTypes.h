// Enumerations of the instrument data model: control-block members, the
// server's limits, value sources, tune views and the instrument identity.
#pragma once
#include <cstdint>

// The limits of one instrument server.
enum MSIOLimits : int32_t {
    MaxScanEvents = 511,
    MaxControls = 511,
    // Both ends are inclusive: m is a master-block member when 93 <= m && m <= 120, which makes
    // 120 - 93 + 1 = 28 members.
    MCBFirst = 93,  // first master-control-block member
    // Not the end of the catalogue: eight more members, 121 to 128, come after it, so a loop over
    // all members must run to CBMembers and not stop here.
    MCBLast = 120,  // last master-control-block member
};

// The control-block members, in catalogue order: X(enumerator, accessor
// name, S for a member with its own accessors or P for the plain pattern).
// clang-format off
#define ZX_CB_MEMBERS(X) \
    X(DMCBName, Unsupported, S)                                      /*   0 */ \
    X(DMLCLoCone, DMLCLoCone, S)                                     /*   1 */ \
    X(DMLCHiCone, DMLCHiCone, S)                                     /*   2 */ \
    X(DMLCLoConeMass, DMLCLoConeMass, S)                             /*   3 */ \
    X(DMLCHiConeMass, DMLCHiConeMass, S)                             /*   4 */ \
    X(CBScanTime, CBScanTime, S)                                     /*   5 */ \
    X(CBLCSourceMode, CBLCSourceMode, S)                             /*   6 */ \
    X(CBGCSourceMode, CBGCSourceMode, S)                             /*   7 */ \
    X(CBNegative, CBNegative, P)                                     /*   8 */ \
    X(CBLCNitrogen, CBLCNitrogen, S)                                 /*   9 */ \
    X(CBGCRefInlet, CBGCRefInlet, P)                                 /*  10 */ \
    X(CBLCCalResPress, CBLCCalResPress, P)                           /*  11 */ \
    X(CBGCPumpRefInlet, CBGCPumpRefInlet, P)                         /*  12 */ \
    X(CBGCProbeCurrent, CBGCProbeCurrent, P)                         /*  13 */ \
    X(CBLCSwitchFlow, CBLCSwitchFlow, P)                             /*  14 */ \
    X(CBGCProbeLockVac, CBGCProbeLockVac, P)                         /*  15 */ \
    X(CBOperate, CBOperate, S)                                       /*  16 */ \
    X(CBPeakFormat, CBPeakFormat, S)                                 /*  17 */ \
    X(CBProfileRes, CBProfileRes, S)                                 /*  18 */ \
    X(CBGain, CBGain, P)                                             /*  19 */ \
    X(CBLCSourceTemp, CBLCSourceTemp, P)                             /*  20 */ \
    X(CBGCSourceTemp, CBGCSourceTemp, P)                             /*  21 */ \
    X(CBLCNeedle, CBLCNeedle, S)                                     /*  22 */ \
    X(CBLCCorona, CBLCCorona, S)                                     /*  23 */ \
    X(CBGCInterfaceTemp, CBGCInterfaceTemp, P)                       /*  24 */ \
    X(CBGCLens1, CBGCLens1, P)                                       /*  25 */ \
    X(CBLCConeDAC, CBLCConeDAC, S)                                   /*  26 */ \
    X(CBGCLens2, CBGCLens2, P)                                       /*  27 */ \
    X(CBGCCIGasFlow, CBGCCIGasFlow, P)                               /*  28 */ \
    X(CBGCRepeller, CBGCRepeller, P)                                 /*  29 */ \
    X(CBGCProbeTemp, CBGCProbeTemp, P)                               /*  30 */ \
    X(CBGCEEnergy, CBGCEEnergy, P)                                   /*  31 */ \
    X(CBGCEmission, CBGCEmission, P)                                 /*  32 */ \
    X(CBDetector, CBDetector, P)                                     /*  33 */ \
    X(GCMultiplier, GCMultiplier, P)                                 /*  34 */ \
    X(CBLMRes, CBLMRes, P)                                           /*  35 */ \
    X(CBGCLMRes, CBGCLMRes, P)                                       /*  36 */ \
    X(CBIonEnergy, CBIonEnergy, P)                                   /*  37 */ \
    X(CBLCRFLensBias, CBLCRFLensBias, P)                             /*  38 */ \
    X(CBIonEnergyRamp, CBIonEnergyRamp, P)                           /*  39 */ \
    X(CBHMRes, CBHMRes, P)                                           /*  40 */ \
    X(CBGCHMRes, CBGCHMRes, P)                                       /*  41 */ \
    X(CBLCConeRampDAC, CBLCConeRampDAC, S)                           /*  42 */ \
    X(CBDebugParam, CBDebugParam, P)                                 /*  43 */ \
    X(CBScanTimeRdbk, CBScanTimeRdbk, P)                             /*  44 */ \
    X(CBProfileResRdbk, CBProfileResRdbk, P)                         /*  45 */ \
    X(CBDetectorRdbk, CBDetectorRdbk, P)                             /*  46 */ \
    X(GCMultiplierRdbk, GCMultiplierRdbk, P)                         /*  47 */ \
    X(CBTurbo1Rdbk, CBTurbo1Rdbk, P)                                 /*  48 */ \
    X(CBTurbo2Rdbk, CBTurbo2Rdbk, P)                                 /*  49 */ \
    X(CBDCGen1Rdbk, CBDCGen1Rdbk, P)                                 /*  50 */ \
    X(CBDCGen2Rdbk, CBDCGen2Rdbk, P)                                 /*  51 */ \
    X(CBPos15Rdbk, CBPos15Rdbk, P)                                   /*  52 */ \
    X(CBNeg15Rdbk, CBNeg15Rdbk, P)                                   /*  53 */ \
    X(CBRectRFRdbk, CBRectRFRdbk, P)                                 /*  54 */ \
    X(CBVacGaugeRdbk, CBVacGaugeRdbk, P)                             /*  55 */ \
    X(CBRFDriveRdbk, CBRFDriveRdbk, P)                               /*  56 */ \
    X(CBDynodeRdbk, CBDynodeRdbk, P)                                 /*  57 */ \
    X(CBPrefilterRdbk, CBPrefilterRdbk, P)                           /*  58 */ \
    X(CBLCRFLensBiasRdbk, CBLCRFLensBiasRdbk, P)                     /*  59 */ \
    X(CBPos5Rdbk, CBPos5Rdbk, P)                                     /*  60 */ \
    X(CBPos24Rdbk, CBPos24Rdbk, P)                                   /*  61 */ \
    X(CBLCExitConeRdbk, CBLCExitConeRdbk, P)                         /*  62 */ \
    X(CBGCLens1Rdbk, CBGCLens1Rdbk, P)                               /*  63 */ \
    X(CBLCConeRdbk, CBLCConeRdbk, S)                                 /*  64 */ \
    X(CBGCLens2Rdbk, CBGCLens2Rdbk, P)                               /*  65 */ \
    X(CBLCSourceTempRdbk, CBLCSourceTempRdbk, S)                     /*  66 */ \
    X(CBGCTrapRdbk, CBGCTrapRdbk, P)                                 /*  67 */ \
    X(CBLCNeedleRdbk, CBLCNeedleRdbk, S)                             /*  68 */ \
    X(CBLCCoronaRdbk, CBLCCoronaRdbk, P)                             /*  69 */ \
    X(CBGCRepellerRdbk, CBGCRepellerRdbk, P)                         /*  70 */ \
    X(CBLCESPCurrentRdbk, CBLCESPCurrentRdbk, P)                     /*  71 */ \
    X(CBGCEEnergyRdbk, CBGCEEnergyRdbk, P)                           /*  72 */ \
    X(CBLCSourceVccRdbk, CBLCSourceVccRdbk, P)                       /*  73 */ \
    X(CBGCEmissionRdbk, CBGCEmissionRdbk, P)                         /*  74 */ \
    X(CBLCSourcePos15Rdbk, CBLCSourcePos15Rdbk, P)                   /*  75 */ \
    X(CBGCFilCurrentRdbk, CBGCFilCurrentRdbk, P)                     /*  76 */ \
    X(CBLCSourceNeg15Rdbk, CBLCSourceNeg15Rdbk, P)                   /*  77 */ \
    X(CBGCSourceTypeRdbk, CBGCSourceTypeRdbk, P)                     /*  78 */ \
    X(CBGCSourceTempRdbk, CBGCSourceTempRdbk, P)                     /*  79 */ \
    X(CBGCInterfaceTempRdbk, CBGCInterfaceTempRdbk, P)               /*  80 */ \
    X(CBGCSourcePosHTRdbk, CBGCSourcePosHTRdbk, P)                   /*  81 */ \
    X(CBGCProbeCurrentRdbk, CBGCProbeCurrentRdbk, P)                 /*  82 */ \
    X(CBGCTrapCurrentRdbk, CBGCTrapCurrentRdbk, P)                   /*  83 */ \
    X(eCBGCPos28Rdbk, CBGCPos28Rdbk, P)                              /*  84 */ \
    X(CBGCSourceNeg15Rdbk, CBGCSourceNeg15Rdbk, P)                   /*  85 */ \
    X(CBGCCIGasFlowRdbk, CBGCCIGasFlowRdbk, P)                       /*  86 */ \
    X(CBPos5RefRdbk, CBPos5RefRdbk, P)                               /*  87 */ \
    X(CB0RefRdbk, CB0RefRdbk, P)                                     /*  88 */ \
    X(CBLCRFLensRampRdbk, CBLCRFLensRampRdbk, P)                     /*  89 */ \
    X(CBGCProbeTempRdbk, CBGCProbeTempRdbk, P)                       /*  90 */ \
    X(CBLCRFLensOutputRdbk, CBLCRFLensOutputRdbk, P)                 /*  91 */ \
    X(CBLCRFLensGainRdbk, CBLCRFLensGainRdbk, P)                     /*  92 */ \
    X(MCBLastControl, MCBLastControl, P)                             /*  93 */ \
    X(MCBLastScanEvent, MCBLastScanEvent, P)                         /*  94 */ \
    X(MCBLastGroupSE, MCBLastGroupSE, P)                             /*  95 */ \
    X(MCBAcquControl, MCBAcquControl, P)                             /*  96 */ \
    X(MCBAcquMode, MCBAcquMode, P)                                   /*  97 */ \
    X(MCBAutoMode, MCBAutoMode, P)                                   /*  98 */ \
    X(MCBVacuum, MCBVacuum, P)                                       /*  99 */ \
    X(MCBRFFreq_kHz, MCBRFFreq_kHz, P)                               /* 100 */ \
    X(MCBDisablePrePulse, MCBEnablePrePulse, S)                      /* 101 */ \
    X(MCBRFFrequency, MCBRFFrequency, P)                             /* 102 */ \
    X(MCBLinearityAdjust, MCBLinearityAdjust, P)                     /* 103 */ \
    X(MCBLMResMidPoint, MCBLMResMidPoint, P)                         /* 104 */ \
    X(MCBHMResMidPoint, MCBHMResMidPoint, P)                         /* 105 */ \
    X(MCBRFLensRamp, MCBRFLensRamp, P)                               /* 106 */ \
    X(MCBDisablePrescan, MCBEnablePrescan, S)                        /* 107 */ \
    X(MCBIonCountingThresh, MCBIonCountingThresh, S)                 /* 108 */ \
    X(MCBIonCountingThreshProfile, MCBIonCountingThreshProfile, P)   /* 109 */ \
    X(MCBIonCountingThreshCentroid, MCBIonCountingThreshCentroid, P) /* 110 */ \
    X(MCBIonCountingThreshSIM, MCBIonCountingThreshSIM, P)           /* 111 */ \
    X(MCBAcquModeRdbk, MCBAcquModeRdbk, P)                           /* 112 */ \
    X(MCBAcquControlRdbk, MCBAcquControlRdbk, P)                     /* 113 */ \
    X(MCBAutoModeStatusRdbk, MCBAutoModeStatusRdbk, P)               /* 114 */ \
    X(MCBAutoModeRdbk, MCBAutoModeRdbk, S)                           /* 115 */ \
    X(MCBVacOKRdbk, MCBVacOKRdbk, P)                                 /* 116 */ \
    X(MCBRFFrequencyRdbk, MCBRFFrequencyRdbk, P)                     /* 117 */ \
    X(MCBVacStatusRdbk, MCBVacStatusRdbk, P)                         /* 118 */ \
    X(MCBDoorSwitchRdbk, MCBDoorSwitchRdbk, P)                       /* 119 */ \
    X(MCBAcquRTRdbk, MCBAcquRTRdbk, P)                               /* 120 */ \
    X(SEQLCInjectFromRefInlet, SEQLCInjectFromRefInlet, S)           /* 121 */ \
    X(SEQLCPressuriseTime, SEQLCPressuriseTime, S)                   /* 122 */ \
    X(SEQLCInjectionTime, SEQLCInjectionTime, S)                     /* 123 */ \
    X(DigiBoardTestModeEnabled, DigiBoardTestModeEnabled, S)         /* 124 */ \
    X(SEQGCPumpRef, SEQGCPumpRef, S)                                 /* 125 */ \
    X(SEQGCPumpRefTime, SEQGCPumpRefTime, S)                         /* 126 */ \
    X(GCInletConfig, GCInletConfig, S)                               /* 127 */ \
    X(SEQGCProbeRamp, SEQGCProbeRamp, S)                             /* 128 */
// clang-format on

#define ZX_CB_ENUMERATOR(name, acc, kind) name,
// Expands the list with a macro that keeps only the first argument, so each entry becomes one
// enumerator whose value is its place in the list, counted from 0. The accessor name and the kind
// letter are dropped here. The comma after the last entry lets CBMembers follow directly; it takes
// the next value, 129, and is a count, not a member. Inserting an entry renumbers everything
// behind it: a new line ahead of CBGain would move CBGain from 19 to 20, and the numbers in the
// list's remarks would have to be edited by hand.
enum MSIOCBDataMember : int32_t { ZX_CB_MEMBERS(ZX_CB_ENUMERATOR) CBMembers };
#undef ZX_CB_ENUMERATOR
using eMSIOCBDataMember = MSIOCBDataMember;
// Entries 0 to 128 make 129, so a valid member satisfies 0 <= m && m < CBMembers. Adding or
// removing a single entry stops the build here, even at the end of the list, where the two asserts
// below would still hold.
static_assert(CBMembers == 129);
// Ties the range in MSIOLimits to the list. With one entry added ahead of the master block and one
// removed behind it, the count would still be 129, yet MCBLastControl would land on 94 and fail
// here. The casts let enumerators of two different enumerations be compared as plain numbers.
static_assert(int(MCBLastControl) == int(MCBFirst) && int(MCBAcquRTRdbk) == int(MCBLast));
// Pins three entries whose enumerator is spelt differently from its accessor: eCBGCPos28Rdbk goes
// with CBGCPos28Rdbk, and the two MCBDisable entries go with MCBEnable accessors. Two neighbours
// swapped between such fixed points, say 85 and 86, leave all three asserts true, so the order
// there depends on the list alone.
static_assert(eCBGCPos28Rdbk == 84 && MCBDisablePrePulse == 101 && MCBDisablePrescan == 107);

// One bit each, so a uint32_t mask can hold several sources at once: local and core together give
// 1 | 4 = 5. Such a mask has to be tested with &, since == misses a combined value, and a further
// source would take the next free bit, 8.
enum eMSIOValueSource : uint32_t {
    MSIO_SOURCE_LOCAL = 1,
    MSIO_SOURCE_GLOBAL = 2,
    // 4 rather than 3, because 3 is already MSIO_SOURCE_LOCAL | MSIO_SOURCE_GLOBAL.
    MSIO_SOURCE_CORE = 4
};

// Consecutive numbers, not bits, so a variable holds one view at a time. Combining them with |
// gives a different view: MSIO_TUNEVIEW_ENGINEER | MSIO_TUNEVIEW_ADVANCED is 1 | 2 = 3, which is
// MSIO_TUNEVIEW_STANDARD.
enum eMSIOTuneView : uint32_t {
    // Being zero, this is what a zero-initialised view holds, and the only view that is false when
    // used as a condition.
    MSIO_TUNEVIEW_NEVER = 0,
    MSIO_TUNEVIEW_ENGINEER = 1,
    MSIO_TUNEVIEW_ADVANCED = 2,
    MSIO_TUNEVIEW_STANDARD = 3,
};

// The values start at 12, so a zero-initialised id matches neither system. CMSIdentity keeps its
// ids as plain int: an enumerator converts to int by itself, while the way back needs a cast.
enum eMSIO_SystemID : int32_t { MSIO_ID_LCPROTOTYPE = 12, MSIO_ID_LCGC = 13 };
// CMSConfig keeps these numbers in the registry under "SourceID", so renumbering would change the
// meaning of values already saved: a stored 2 is MSIO_ID_ESAP.
enum eMSIO_SourceID : int32_t {
    MSIO_ID_EI = 0,
    MSIO_ID_EICI = 1,
    MSIO_ID_ESAP = 2,
    // The empty choice is 3, not 0, since 0 is MSIO_ID_EI. An unset source must be given this
    // value explicitly, as the default of CMSIdentity does.
    MSIO_ID_NONE = 3
};
enum eMSIO_DetectorID : int32_t { MSIO_ID_POSONLY = 0, MSIO_ID_POSNEG = 1 };
// The underlying type must be signed to hold -1. Since LC is 0, a test for no type has to compare
// with MSIO_TYPE_NONE; a plain truth test would be false for LC and true for none. This numbering
// is separate from the system ids, which begin at 12.
enum eMSIO_InstrumentTypeID : int32_t { MSIO_TYPE_NONE = -1, MSIO_TYPE_LC = 0, MSIO_TYPE_GC = 1 };
// Consecutive values, one link per variable. USB is 0, so a zero-initialised link type means USB
// rather than no link.
enum eMSIO_LinkType : uint32_t { MSIO_LINK_USB = 0, MSIO_LINK_CLIENT = 1, MSIO_LINK_DEVICE = 2 };
