// Enumerations of the instrument data model: control-block members, the
// server's limits, value sources, tune views and the instrument identity.
#pragma once
#include <cstdint>

// The limits of one instrument server.
enum MSIOLimits : int32_t {
    MaxScanEvents = 511,
    MaxControls = 511,
    MCBFirst = 93,  // first master-control-block member
    MCBLast = 120,  // last master-control-block member
};

// The control-block members, in catalogue order: X(enumerator, accessor
// name, S for a member with its own accessors or P for the plain pattern).
#define ZX_CB_MEMBERS(X)                                                                      \
    X(DMCBName, Unsupported, S) X(DMLCLoCone, DMLCLoCone, S) X(DMLCHiCone, DMLCHiCone, S)     \
    X(DMLCLoConeMass, DMLCLoConeMass, S) X(DMLCHiConeMass, DMLCHiConeMass, S)                 \
    X(CBScanTime, CBScanTime, S) X(CBLCSourceMode, CBLCSourceMode, S)                         \
    X(CBGCSourceMode, CBGCSourceMode, S) X(CBNegative, CBNegative, P)                         \
    X(CBLCNitrogen, CBLCNitrogen, S) X(CBGCRefInlet, CBGCRefInlet, P)                         \
    X(CBLCCalResPress, CBLCCalResPress, P) X(CBGCPumpRefInlet, CBGCPumpRefInlet, P)           \
    X(CBGCProbeCurrent, CBGCProbeCurrent, P) X(CBLCSwitchFlow, CBLCSwitchFlow, P)             \
    X(CBGCProbeLockVac, CBGCProbeLockVac, P) X(CBOperate, CBOperate, S)                       \
    X(CBPeakFormat, CBPeakFormat, S) X(CBProfileRes, CBProfileRes, S) X(CBGain, CBGain, P)    \
    X(CBLCSourceTemp, CBLCSourceTemp, P) X(CBGCSourceTemp, CBGCSourceTemp, P)                 \
    X(CBLCNeedle, CBLCNeedle, S) X(CBLCCorona, CBLCCorona, S)                                 \
    X(CBGCInterfaceTemp, CBGCInterfaceTemp, P) X(CBGCLens1, CBGCLens1, P)                     \
    X(CBLCConeDAC, CBLCConeDAC, S) X(CBGCLens2, CBGCLens2, P)                                 \
    X(CBGCCIGasFlow, CBGCCIGasFlow, P) X(CBGCRepeller, CBGCRepeller, P)                       \
    X(CBGCProbeTemp, CBGCProbeTemp, P) X(CBGCEEnergy, CBGCEEnergy, P)                         \
    X(CBGCEmission, CBGCEmission, P) X(CBDetector, CBDetector, P)                             \
    X(GCMultiplier, GCMultiplier, P) X(CBLMRes, CBLMRes, P) X(CBGCLMRes, CBGCLMRes, P)        \
    X(CBIonEnergy, CBIonEnergy, P) X(CBLCRFLensBias, CBLCRFLensBias, P)                       \
    X(CBIonEnergyRamp, CBIonEnergyRamp, P) X(CBHMRes, CBHMRes, P) X(CBGCHMRes, CBGCHMRes, P)  \
    X(CBLCConeRampDAC, CBLCConeRampDAC, S) X(CBDebugParam, CBDebugParam, P)                   \
    X(CBScanTimeRdbk, CBScanTimeRdbk, P) X(CBProfileResRdbk, CBProfileResRdbk, P)             \
    X(CBDetectorRdbk, CBDetectorRdbk, P) X(GCMultiplierRdbk, GCMultiplierRdbk, P)             \
    X(CBTurbo1Rdbk, CBTurbo1Rdbk, P) X(CBTurbo2Rdbk, CBTurbo2Rdbk, P)                         \
    X(CBDCGen1Rdbk, CBDCGen1Rdbk, P) X(CBDCGen2Rdbk, CBDCGen2Rdbk, P)                         \
    X(CBPos15Rdbk, CBPos15Rdbk, P) X(CBNeg15Rdbk, CBNeg15Rdbk, P)                             \
    X(CBRectRFRdbk, CBRectRFRdbk, P) X(CBVacGaugeRdbk, CBVacGaugeRdbk, P)                     \
    X(CBRFDriveRdbk, CBRFDriveRdbk, P) X(CBDynodeRdbk, CBDynodeRdbk, P)                       \
    X(CBPrefilterRdbk, CBPrefilterRdbk, P) X(CBLCRFLensBiasRdbk, CBLCRFLensBiasRdbk, P)       \
    X(CBPos5Rdbk, CBPos5Rdbk, P) X(CBPos24Rdbk, CBPos24Rdbk, P)                               \
    X(CBLCExitConeRdbk, CBLCExitConeRdbk, P) X(CBGCLens1Rdbk, CBGCLens1Rdbk, P)               \
    X(CBLCConeRdbk, CBLCConeRdbk, S) X(CBGCLens2Rdbk, CBGCLens2Rdbk, P)                       \
    X(CBLCSourceTempRdbk, CBLCSourceTempRdbk, S) X(CBGCTrapRdbk, CBGCTrapRdbk, P)             \
    X(CBLCNeedleRdbk, CBLCNeedleRdbk, S) X(CBLCCoronaRdbk, CBLCCoronaRdbk, P)                 \
    X(CBGCRepellerRdbk, CBGCRepellerRdbk, P) X(CBLCESPCurrentRdbk, CBLCESPCurrentRdbk, P)     \
    X(CBGCEEnergyRdbk, CBGCEEnergyRdbk, P) X(CBLCSourceVccRdbk, CBLCSourceVccRdbk, P)         \
    X(CBGCEmissionRdbk, CBGCEmissionRdbk, P) X(CBLCSourcePos15Rdbk, CBLCSourcePos15Rdbk, P)   \
    X(CBGCFilCurrentRdbk, CBGCFilCurrentRdbk, P)                                              \
    X(CBLCSourceNeg15Rdbk, CBLCSourceNeg15Rdbk, P)                                            \
    X(CBGCSourceTypeRdbk, CBGCSourceTypeRdbk, P) X(CBGCSourceTempRdbk, CBGCSourceTempRdbk, P) \
    X(CBGCInterfaceTempRdbk, CBGCInterfaceTempRdbk, P)                                        \
    X(CBGCSourcePosHTRdbk, CBGCSourcePosHTRdbk, P)                                            \
    X(CBGCProbeCurrentRdbk, CBGCProbeCurrentRdbk, P)                                          \
    X(CBGCTrapCurrentRdbk, CBGCTrapCurrentRdbk, P) X(eCBGCPos28Rdbk, CBGCPos28Rdbk, P)        \
    X(CBGCSourceNeg15Rdbk, CBGCSourceNeg15Rdbk, P) X(CBGCCIGasFlowRdbk, CBGCCIGasFlowRdbk, P) \
    X(CBPos5RefRdbk, CBPos5RefRdbk, P) X(CB0RefRdbk, CB0RefRdbk, P)                           \
    X(CBLCRFLensRampRdbk, CBLCRFLensRampRdbk, P) X(CBGCProbeTempRdbk, CBGCProbeTempRdbk, P)   \
    X(CBLCRFLensOutputRdbk, CBLCRFLensOutputRdbk, P)                                          \
    X(CBLCRFLensGainRdbk, CBLCRFLensGainRdbk, P)                                              \
    X(MCBLastControl, MCBLastControl, P) X(MCBLastScanEvent, MCBLastScanEvent, P)             \
    X(MCBLastGroupSE, MCBLastGroupSE, P) X(MCBAcquControl, MCBAcquControl, P)                 \
    X(MCBAcquMode, MCBAcquMode, P) X(MCBAutoMode, MCBAutoMode, P)                             \
    X(MCBVacuum, MCBVacuum, P) X(MCBRFFreq_kHz, MCBRFFreq_kHz, P)                             \
    X(MCBDisablePrePulse, MCBEnablePrePulse, S) X(MCBRFFrequency, MCBRFFrequency, P)          \
    X(MCBLinearityAdjust, MCBLinearityAdjust, P) X(MCBLMResMidPoint, MCBLMResMidPoint, P)     \
    X(MCBHMResMidPoint, MCBHMResMidPoint, P) X(MCBRFLensRamp, MCBRFLensRamp, P)               \
    X(MCBDisablePrescan, MCBEnablePrescan, S) X(MCBIonCountingThresh, MCBIonCountingThresh, S) \
    X(MCBIonCountingThreshProfile, MCBIonCountingThreshProfile, P)                            \
    X(MCBIonCountingThreshCentroid, MCBIonCountingThreshCentroid, P)                          \
    X(MCBIonCountingThreshSIM, MCBIonCountingThreshSIM, P)                                    \
    X(MCBAcquModeRdbk, MCBAcquModeRdbk, P) X(MCBAcquControlRdbk, MCBAcquControlRdbk, P)       \
    X(MCBAutoModeStatusRdbk, MCBAutoModeStatusRdbk, P) X(MCBAutoModeRdbk, MCBAutoModeRdbk, S) \
    X(MCBVacOKRdbk, MCBVacOKRdbk, P) X(MCBRFFrequencyRdbk, MCBRFFrequencyRdbk, P)             \
    X(MCBVacStatusRdbk, MCBVacStatusRdbk, P) X(MCBDoorSwitchRdbk, MCBDoorSwitchRdbk, P)       \
    X(MCBAcquRTRdbk, MCBAcquRTRdbk, P)                                                        \
    X(SEQLCInjectFromRefInlet, SEQLCInjectFromRefInlet, S)                                    \
    X(SEQLCPressuriseTime, SEQLCPressuriseTime, S) X(SEQLCInjectionTime, SEQLCInjectionTime, S) \
    X(DigiBoardTestModeEnabled, DigiBoardTestModeEnabled, S) X(SEQGCPumpRef, SEQGCPumpRef, S) \
    X(SEQGCPumpRefTime, SEQGCPumpRefTime, S) X(GCInletConfig, GCInletConfig, S)               \
    X(SEQGCProbeRamp, SEQGCProbeRamp, S)

#define ZX_CB_ENUMERATOR(name, acc, kind) name,
enum MSIOCBDataMember : int32_t { ZX_CB_MEMBERS(ZX_CB_ENUMERATOR) CBMembers };
#undef ZX_CB_ENUMERATOR
using eMSIOCBDataMember = MSIOCBDataMember;
static_assert(CBMembers == 129);
static_assert(int(MCBLastControl) == int(MCBFirst) && int(MCBAcquRTRdbk) == int(MCBLast));
static_assert(eCBGCPos28Rdbk == 84 && MCBDisablePrePulse == 101 && MCBDisablePrescan == 107);

enum eMSIOValueSource : uint32_t { MSIO_SOURCE_LOCAL = 1, MSIO_SOURCE_GLOBAL = 2, MSIO_SOURCE_CORE = 4 };

enum eMSIOTuneView : uint32_t {
    MSIO_TUNEVIEW_NEVER = 0,
    MSIO_TUNEVIEW_ENGINEER = 1,
    MSIO_TUNEVIEW_ADVANCED = 2,
    MSIO_TUNEVIEW_STANDARD = 3,
};

enum eMSIO_SystemID : int32_t { MSIO_ID_LCPROTOTYPE = 12, MSIO_ID_LCGC = 13 };
enum eMSIO_SourceID : int32_t { MSIO_ID_EI = 0, MSIO_ID_EICI = 1, MSIO_ID_ESAP = 2, MSIO_ID_NONE = 3 };
enum eMSIO_DetectorID : int32_t { MSIO_ID_POSONLY = 0, MSIO_ID_POSNEG = 1 };
enum eMSIO_InstrumentTypeID : int32_t { MSIO_TYPE_NONE = -1, MSIO_TYPE_LC = 0, MSIO_TYPE_GC = 1 };
enum eMSIO_LinkType : uint32_t { MSIO_LINK_USB = 0, MSIO_LINK_CLIENT = 1, MSIO_LINK_DEVICE = 2 };
