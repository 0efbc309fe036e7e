// Records and enumerations of the Hostbridge type library: the plain
// records of fixed 32-bit layout that cross the bridge's interfaces (scan
// filters, scan events, scan indexes, mass ranges, peaks).
//
// Every field is a fixed-width type; enumerations are 32-bit. Offsets and
// sizes are checked below. One record holds pointers (MBS_ScanEvent): a
// 64-bit pointer cannot sit in its 4-byte slots, so those slots stay in
// place, reserved, and the pointers follow the record's 32-bit body; every
// other offset is the 32-bit one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "hostbridge/MbsCore.h"

// ------------------------------------------------------------ enumerations

enum MBS_ToleranceUnit : int32_t { MBS_ToleranceUnit_MMU = 0, MBS_ToleranceUnit_PPM = 1, MBS_ToleranceUnit_AMU = 2 };

// Real devices count up from 0, and -1 is kept for no device. A zeroed value therefore selects the
// MS device, not none.
enum MBS_DetectorTypes : int32_t {
    MBS_DetectorTypes_NO_Device = -1,
    MBS_DetectorTypes_MS_Device = 0,
    MBS_DetectorTypes_MS_Analog_Device = 1,
    MBS_DetectorTypes_Analog_Device = 2,
    MBS_DetectorTypes_PDA_Device = 3,
    MBS_DetectorTypes_UV_Device = 4,
};

// The Start and End values bracket each family of traces and are not traces themselves. Both
// bounds are exclusive: a type t is an MS trace when -1 < t < 4, and 21 is a PDA trace because it
// lies between 20 and 24. The gaps, such as 5 to 9 and 16 to 19, belong to no family, so one test
// against the next Start value is not enough to classify a number.
enum MBS_ChroTraceTypes : int32_t {
    MBS_StartMSTraces = -1,
    MBS_ChroMassRangeTrace = 0,
    MBS_ChroTICTrace = 1,
    MBS_ChroBasePeakTrace = 2,
    MBS_ChroFragmentTrace = 3,
    MBS_EndMSTraces = 4,
    MBS_StartAnalogTraces = 10,
    MBS_ChroAnalog1Trace = 11,
    MBS_ChroAnalog2Trace = 12,
    MBS_ChroAnalog3Trace = 13,
    MBS_ChroAnalog4Trace = 14,
    MBS_EndAnalogTraces = 15,
    MBS_StartPDATraces = 20,
    MBS_ChroWavelengthRangeTrace = 21,
    MBS_ChroTotalAbsorbanceTrace = 22,
    MBS_ChroSpectrumMaxTrace = 23,
    MBS_EndPDATraces = 24,
    MBS_StartUVTraces = 30,
    MBS_ChroChannelATrace = 31,
    MBS_ChroChannelBTrace = 32,
    MBS_ChroChannelCTrace = 33,
    MBS_ChroChannelDTrace = 34,
    MBS_EndUVTraces = 35,
    MBS_StartPCA2DTraces = 40,
    MBS_ChroA2DChannel1Trace = 41,
    MBS_ChroA2DChannel2Trace = 42,
    MBS_ChroA2DChannel3Trace = 43,
    MBS_ChroA2DChannel4Trace = 44,
    MBS_EndPCA2DTraces = 45,
    MBS_StartArtificialTraces = 100,
    MBS_ArtificialMSnCorrelationTrace = 101,
    MBS_EndArtificialTraces = 102,
    MBS_EndAllTraces = 103,
};

enum MBS_ChroTraceOperators : int32_t { MBS_eBlank = 0, MBS_eMinus = 1, MBS_ePlus = 2 };
enum MBS_SmoothType : int32_t { MBS_NoSmooth = 0, MBS_BoxSmooth = 1, MBS_GaussSmooth = 2, MBS_DefaultSmooth = 3 };
// Zero is a concrete polarity and accept-any is 2. A filter filled with zeros is therefore not a
// filter that accepts everything: it asks for negative centroid scans, while its zero eMSOrder
// does accept any order.
enum MBS_Polarity : int32_t { MBS_Negative = 0, MBS_Positive = 1, MBS_AnyPolarity = 2 };
// The numbering is the reverse of MBS_ScanIndex::m_nPacketType, where 0 is profile and 1 is
// centroid. A value passed between the two has to be mapped, since a plain cast would swap the
// kinds.
enum MBS_ScanData : int32_t { MBS_Centroid = 0, MBS_Profile = 1, MBS_AcceptAnyScanData = 2 };
enum MBS_Dep : int32_t { MBS_NotDependent = 0, MBS_Dependent = 1, MBS_AcceptAnyDep = 2 };
enum MBS_Wideband : int32_t { MBS_WidebandOff = 0, MBS_WidebandOn = 1, MBS_AcceptAnyWideband = 2 };
enum MBS_SupplementalActivation : int32_t {
    MBS_SupplementalActivationOff = 0,
    MBS_SupplementalActivationOn = 1,
    MBS_AcceptAnySupplementalActivation = 2,
};
// On is 0 here, unlike MBS_Wideband or MBS_Dep, where 0 is the off state. The same inverted order
// holds for the turbo, corona, lock, ultra and enhanced switches, so compare with the named values
// and never use the number as a truth value.
enum MBS_SourceCID : int32_t { MBS_SourceCIDon = 0, MBS_SourceCIDoff = 1, MBS_AcceptAnySourceCID = 2 };
enum MBS_SourceCIDType : int32_t {
    MBS_SourceCIDTypeNoValue = 0,
    MBS_SourceCIDTypeSingleValue = 1,
    MBS_SourceCIDTypeRamp = 2,
    MBS_SourceCIDTypeSIM = 3,
    MBS_AcceptAnySourceCIDType = 4,
};
// Valid is 0, so testing this value as a boolean gives the opposite answer. MBS_PrecursorEnergy is
// numbered the same way.
enum MBS_SourceCIDValid : int32_t { MBS_SourceCIDEnergyValid = 0, MBS_AcceptAnySourceCIDEnergy = 1 };
enum MBS_CompensationVoltage : int32_t {
    MBS_CompensationVoltageOn = 0,
    MBS_CompensationVoltageOff = 1,
    MBS_AcceptAnyCompensationVoltage = 2,
};
enum MBS_CompensationVoltageType : int32_t {
    MBS_CompensationVoltageNoValue = 0,
    MBS_CompensationVoltageSingleValue = 1,
    MBS_CompensationVoltageRamp = 2,
    MBS_CompensationVoltageSIM = 3,
    MBS_AcceptAnyCompensationVoltageType = 4,
};
// Accept-any sits in the middle at 5, with two real scan types after it. A range check such as
// "below accept-any" would drop MBS_Q1MSsc and MBS_Q3MSsc.
enum MBS_ScanType : int32_t {
    MBS_Fullsc = 0,
    MBS_Zoomsc = 1,
    MBS_SIMsc = 2,
    MBS_SRMsc = 3,
    MBS_CRMsc = 4,
    MBS_AcceptAnyScanType = 5,
    MBS_Q1MSsc = 6,
    MBS_Q3MSsc = 7,
};
enum MBS_TurboScan : int32_t { MBS_TurboScanOn = 0, MBS_TurboScanOff = 1, MBS_AcceptAnyTurboScan = 2 };
// A positive value is the order itself, so MBS_ms3 is 3, and the highest equals MBS_MAX_MS_ORDER.
// Zero accepts any order, and the three negative values are separate kinds with no stage number.
// Check the sign before using a value as a count or an index.
enum MBS_MSOrder : int32_t {
    MBS_ng = -3,
    MBS_nl = -2,
    MBS_par = -1,
    MBS_AcceptAnyMSorder = 0,
    MBS_ms = 1,
    MBS_ms2 = 2,
    MBS_ms3 = 3,
    MBS_ms4 = 4,
    MBS_ms5 = 5,
    MBS_ms6 = 6,
    MBS_ms7 = 7,
    MBS_ms8 = 8,
    MBS_ms9 = 9,
    MBS_ms10 = 10,
};
// Accept-any is 10 and two real modes follow it, so it is neither the last value nor an upper
// bound for the real ones.
enum MBS_IonizationMode : int32_t {
    MBS_ElectronImpact = 0,
    MBS_ChemicalIonization = 1,
    MBS_FastAtomBombardment = 2,
    MBS_Electrospray = 3,
    MBS_APCI = 4,
    MBS_Nanospray = 5,
    MBS_Thermospray = 6,
    MBS_FieldDesorption = 7,
    MBS_MALDI = 8,
    MBS_GlowDischarge = 9,
    MBS_AcceptAnyIonizationMode = 10,
    MBS_APPI = 11,
    MBS_APCI_APPI = 12,
};
enum MBS_Corona : int32_t { MBS_CoronaOn = 0, MBS_CoronaOff = 1, MBS_AcceptAnyCorona = 2 };
// Accept-any is 1 and the unused state is 2, the reverse of the order in MBS_Corona. Code that
// treats 2 as accept-any for every switch would misread this one.
enum MBS_Detector : int32_t { MBS_DetectorValid = 0, MBS_AcceptAnyDetector = 1, MBS_DetectorNotUsed = 2 };
enum MBS_PrecursorEnergy : int32_t { MBS_PrecursorEnergyValid = 0, MBS_AcceptAnyPrecursorEnergy = 1 };
// The form used by MBS_Filter. It has a plain "on" and an accept-any value, which
// MBS_SEAccurateMass lacks.
enum MBS_AccurateMass : int32_t {
    MBS_AccurateMassOff = 0,
    MBS_AccurateMassOn = 1,
    MBS_AccurateMassInternal = 2,
    MBS_AccurateMassExternal = 3,
    MBS_AcceptAnyAccurateMass = 4,
};
// The form used by MBS_ScanEvent, numbered differently from MBS_AccurateMass. Internal is 0 here
// and 2 there, external 1 and 3, off 2 and 0. Casting a filter's off (0) to this type would yield
// internal, so convert value by value.
enum MBS_SEAccurateMass : int32_t {
    MBS_SEAccurateMassInternal = 0,
    MBS_SEAccurateMassExternal = 1,
    MBS_SEAccurateMassOff = 2,
};
enum MBS_MassAnalyzer : int32_t {
    MBS_MassAnalyzerITMS = 0,
    MBS_MassAnalyzerTQMS = 1,
    MBS_MassAnalyzerSQMS = 2,
    MBS_MassAnalyzerTOFMS = 3,
    MBS_MassAnalyzerFTMS = 4,
    MBS_MassAnalyzerSector = 5,
    MBS_AcceptAnyMassAnalyzer = 6,
};
enum MBS_SectorScan : int32_t { MBS_SectorBSCAN = 0, MBS_SectorESCAN = 1, MBS_AcceptAnySectorScan = 2 };
enum MBS_Lock : int32_t { MBS_LockOn = 0, MBS_LockOff = 1, MBS_AcceptAnyLock = 2 };
enum MBS_FreeRegion : int32_t { MBS_FreeRegion1 = 0, MBS_FreeRegion2 = 1, MBS_AcceptAnyFreeRegion = 2 };
enum MBS_Ultra : int32_t { MBS_UltraOn = 0, MBS_UltraOff = 1, MBS_AcceptAnyUltra = 2 };
enum MBS_Enhanced : int32_t { MBS_EnhancedOn = 0, MBS_EnhancedOff = 1, MBS_AcceptAnyEnhanced = 2 };
// Accept-any is 1 and off is 2, as in MBS_MultiPhotonDissociation but not in MBS_PhotoIonization,
// where off is 1 and accept-any is 2.
enum MBS_ElectronCaptureDissociation : int32_t {
    MBS_ElectronCaptureDissociationOn = 0,
    MBS_AcceptAnyElectronCaptureDissociation = 1,
    MBS_ElectronCaptureDissociationOff = 2,
};
enum MBS_PhotoIonization : int32_t {
    MBS_PhotoIonizationOn = 0,
    MBS_PhotoIonizationOff = 1,
    MBS_AcceptAnyPhotoIonization = 2,
};
enum MBS_MultiPhotonDissociation : int32_t {
    MBS_MultiPhotonDissociationOn = 0,
    MBS_AcceptAnyMultiPhotonDissociation = 1,
    MBS_MultiPhotonDissociationOff = 2,
};
// Accept-any takes 6 and further activations continue from 7. MBS_ActivationType_NumItems counts
// the values 0 to 10, accept-any included, so it suits the size of a lookup table but is not an
// activation itself.
enum MBS_ActivationType : int32_t {
    MBS_ActivationType_CID = 0,
    MBS_ActivationType_MPD = 1,
    MBS_ActivationType_ECD = 2,
    MBS_ActivationType_PQD = 3,
    MBS_ActivationType_ETD = 4,
    MBS_ActivationType_HCD = 5,
    MBS_ActivationType_AcceptAny = 6,
    MBS_SAactivation = 7,
    MBS_PTRactivation = 8,
    MBS_NETDactivation = 9,
    MBS_NPTRactivation = 10,
    MBS_ActivationType_NumItems = 11,
};
enum MBS_TableType : int32_t { eMBS_Default = 0, eMBS_HistoryLog = 1, eMBS_AuditLog = 2 };
// Variants of one kind are not neighbours: the PROF_SP types are 0, 14 and 16, and the LR_SP types
// 1, 15 and 17. A test for a kind has to name each value instead of comparing a range.
enum MBS_PacketTypes : int32_t {
    MBS_PacketTypes_PROF_SP_TYPE = 0,
    MBS_PacketTypes_LR_SP_TYPE = 1,
    MBS_PacketTypes_HR_SP_TYPE = 2,
    MBS_PacketTypes_PROF_INDEX_TYPE = 3,
    MBS_PacketTypes_COMP_ACC_SP_TYPE = 4,
    MBS_PacketTypes_STD_ACC_SP_TYPE = 5,
    MBS_PacketTypes_STD_UNCAL_SP_TYPE = 6,
    MBS_PacketTypes_ACC_MASS_PROF_SP_TYPE = 7,
    MBS_PacketTypes_DG_xAQR_TYPE = 8,
    MBS_PacketTypes_DG_xAQR_INDEX_TYPE = 9,
    MBS_PacketTypes_DG_xASR_TYPE = 10,
    MBS_PacketTypes_DG_xASR_INDEX_TYPE = 11,
    MBS_PacketTypes_CHANNEL_UV_TYPE = 12,
    MBS_PacketTypes_MS_ANALOG_TYPE = 13,
    MBS_PacketTypes_PROF_SP_TYPE2 = 14,
    MBS_PacketTypes_LR_SP_TYPE2 = 15,
    MBS_PacketTypes_PROF_SP_TYPE3 = 16,
    MBS_PacketTypes_LR_SP_TYPE3 = 17,
    MBS_PacketTypes_Rellix_CENT_TYPE = 18,
    MBS_PacketTypes_Rellix_PROF_TYPE = 19,
    MBS_PacketTypes_FT_CENT_TYPE = 20,
    MBS_PacketTypes_FT_PROF_TYPE = 21,
};

// This and the next constant are negative, so a field that carries them must be signed, as
// m_nlTrailerOffset and m_nlScanTypeIndex of MBS_ScanIndex are.
constexpr int32_t MBS_TRAILER_NOT_AVAILABLE = -1;
constexpr int32_t MBS_SCAN_TYPE_NOT_SPECIFIED = -1;
// Sizes an inline array of MBS_Filter, so it is part of the binary layout: 50 ranges of 16 bytes
// fill offsets 136 to 936. Another value moves every later field and stops the build at the checks
// below.
constexpr int32_t MBS_MAX_NUM_MASS_RANGES = 50;
// One MBS_Activations entry per order in both the filter and the scan event. Ten entries of 176
// bytes take 1760 bytes, which carries the filter from offset 944 to 2704 and the event from 144
// to 1904.
constexpr int32_t MBS_MAX_MS_ORDER = 10;
// Stages held for one precursor. Ten entries of 16 bytes after the 8-byte mass put nNumActivations
// at offset 168.
constexpr int32_t MBS_MAX_ACTIVATION_STAGES = 10;
// Further array sizes of the records.
constexpr int32_t MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES = 50;
// Sizes two arrays in each record, the voltages and their flags. In the filter they take 400 and
// 200 bytes, from offset 3328 to its end at 3928.
constexpr int32_t MBS_MAX_COMPENSATION_VOLTAGES = 50;
constexpr int32_t MBS_MAX_MASS_CALIBRATION_VALUES = 10;

// ----------------------------------------------------------------- records

struct MBS_MassRange {
    double dLowMass;
    double dHighMass;
};

// One activation stage. The enumeration and the 32-bit flag together fill 8 bytes, so dEnergy is
// aligned without hidden padding; a bool flag would leave undefined bytes between them.
struct MBS_Activation {
    MBS_ActivationType eType;
    int32_t bEnergyValid;
    double dEnergy;
};

// One precursor mass with the activation stages applied to it. Only the first nNumActivations
// entries are in use, and the count must stay within 0 to MBS_MAX_ACTIVATION_STAGES because the
// array is inline.
struct MBS_Activations {
    double dPrecursorMass;
    MBS_Activation arrActivations[MBS_MAX_ACTIVATION_STAGES];
    int32_t nNumActivations;
    // Rounds the size from 172 to 176, a multiple of 8, so the masses stay aligned when these
    // records form an array.
    int32_t reserved0;
};

// A scan filter; every enumeration has an accept-any value.
struct MBS_Filter {
    int32_t bIsComplete;
    MBS_ScanData eScanData;
    MBS_Polarity ePolarity;
    MBS_MSOrder eMSOrder;
    MBS_Dep eDependent;
    MBS_Wideband eWideband;
    MBS_SupplementalActivation eSupplementalActivation;
    MBS_SourceCID eSourceCID;
    MBS_ScanType eScanType;
    MBS_TurboScan eTurboScan;
    MBS_IonizationMode eIonizationMode;
    MBS_Corona eCorona;
    MBS_Detector eDetector;
    // Thirteen 32-bit fields end at offset 52 and the next double belongs at 56. Naming the gap
    // keeps the offset the same even where a compiler aligns doubles to 4 bytes. The other
    // reserved fields ahead of doubles do the same.
    int32_t reserved0;
    double dDetectorValue;
    MBS_SourceCIDType eSourceCIDType;
    MBS_AccurateMass eAccurateMass;
    MBS_MassAnalyzer eMassAnalyzer;
    MBS_SectorScan eSectorScan;
    MBS_Lock eLock;
    MBS_FreeRegion eFieldFreeRegion;
    MBS_Ultra eUltra;
    MBS_Enhanced eEnhanced;
    MBS_ElectronCaptureDissociation eECD;
    int32_t reserved1;
    double dECDValue;
    MBS_PhotoIonization ePI;
    MBS_MultiPhotonDissociation eMPD;
    double dMPDValue;
    int32_t nlScanTypeIndex;
    // The number of leading arrMassRanges entries in use. The conversions to and from CFilter cut
    // a larger count to 50; other code that walks the array has to keep that limit itself.
    int32_t nNumMassRanges;
    MBS_MassRange arrMassRanges[MBS_MAX_NUM_MASS_RANGES];
    // Counts the entries of arrActivations, each of which holds one precursor mass along with its
    // own stages.
    int32_t nNumPrecursorMasses;
    int32_t reserved2;
    MBS_Activations arrActivations[MBS_MAX_MS_ORDER];
    int32_t nNumSourceFragmentationEnergies;
    int32_t reserved3;
    double arrSourceFragmentationEnergies[MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES];
    // Runs parallel to the energies: entry i here belongs to energy i, and one count covers both
    // arrays. Move or remove entries in both together.
    int32_t arrSourceFragmentationEnergiesValid[MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES];
    MBS_CompensationVoltage eCompensationVoltage;
    MBS_CompensationVoltageType eCompensationVoltageType;
    int32_t nNumCompensationVoltages;
    int32_t reserved4;
    double arrCompensationVoltages[MBS_MAX_COMPENSATION_VOLTAGES];
    // Parallel to arrCompensationVoltages in the same way. It ends at 3928, a multiple of 8, so
    // the record needs no padding at its tail.
    int32_t arrCompensationVoltagesValid[MBS_MAX_COMPENSATION_VOLTAGES];
};

// One scan event of an acquisition method as the MS writer stores it.
struct MBS_ScanEvent {
    int32_t bIsValid;
    // This field has no counterpart in MBS_Filter. It shifts the switches that follow by 4 bytes,
    // so eScanData is at 8 here and at 4 in the filter, and the two records cannot be copied as
    // one block.
    int32_t bCustom;
    MBS_ScanData eScanData;
    MBS_Polarity ePolarity;
    MBS_MSOrder eMSOrder;
    MBS_Dep eDependent;
    MBS_Wideband eWideband;
    MBS_SupplementalActivation eSupplementalActivation;
    MBS_SourceCID eSourceCID;
    MBS_ScanType eScanType;
    MBS_TurboScan eTurboScan;
    MBS_IonizationMode eIonizationMode;
    MBS_Corona eCorona;
    MBS_Detector eDetector;
    // Fourteen 32-bit fields end at 56, so no reserved field is needed here. From this point up to
    // nNumMassRanges the offsets equal those of MBS_Filter, though the type of eAccurateMass does
    // not.
    double dDetectorValue;
    MBS_SourceCIDType eSourceCIDType;
    MBS_SEAccurateMass eAccurateMass;
    MBS_MassAnalyzer eMassAnalyzer;
    MBS_SectorScan eSectorScan;
    MBS_Lock eLock;
    MBS_FreeRegion eFieldFreeRegion;
    MBS_Ultra eUltra;
    MBS_Enhanced eEnhanced;
    MBS_ElectronCaptureDissociation eECD;
    int32_t reserved0;
    double dECDValue;
    MBS_PhotoIonization ePI;
    MBS_MultiPhotonDissociation eMPD;
    double dMPDValue;
    int32_t nlScanTypeIndex;
    int32_t nNumMassRanges;
    // Keeps nNumPrecursorMasses at offset 140. Read the ranges through arrMassRanges; this slot is
    // too narrow for a 64-bit address.
    uint32_t slotMassRanges;  // the 32-bit pointer slot; arrMassRanges is at the end
    int32_t nNumPrecursorMasses;
    MBS_Activations arrActivations[MBS_MAX_MS_ORDER];
    int32_t nNumSourceFragmentationEnergies;
    uint32_t slotSourceFragmentationEnergies;  // likewise; see arrSourceFragmentationEnergies
    // Mass calibration values exist only in the scan event. The count is limited to the ten inline
    // entries.
    int32_t nNumMassCalibrationValues;
    int32_t reserved1;
    double arrMassCalibrationValues[MBS_MAX_MASS_CALIBRATION_VALUES];
    MBS_CompensationVoltage eCompensationVoltage;
    MBS_CompensationVoltageType eCompensationVoltageType;
    int32_t nNumCompensationVoltages;
    int32_t reserved2;
    // Compensation voltages are stored inline as in the filter, while mass ranges and source
    // energies are reached through pointers. A copy of the record therefore duplicates the
    // voltages but shares the other two arrays.
    double arrCompensationVoltages[MBS_MAX_COMPENSATION_VOLTAGES];
    int32_t arrCompensationVoltagesValid[MBS_MAX_COMPENSATION_VOLTAGES];
    // The caller's arrays (end of the 32-bit body: offset 2616).
    MBS_MassRange* arrMassRanges;             // nNumMassRanges entries
    // The event has no validity array beside these energies, unlike the filter. As with
    // arrMassRanges, the record carries only the address: the array has to outlive each use of the
    // record, and its count must match the entries really present.
    double* arrSourceFragmentationEnergies;   // nNumSourceFragmentationEnergies entries
};

struct MBS_UVScanIndex {
    int32_t nPacketType;
    int32_t nNumberOfChannels;
    double dStartTime;
    double dTIC;
};

// The float and the 32-bit position share the last 8 bytes, which gives 24 bytes per peak.
// Widening fBasePeakMass to double would make it 32 and break arrays of peaks.
struct MBS_DataPeak {
    double dPosition;
    double dIntensity;
    float fBasePeakMass;
    int32_t nScanPosition;
};

// A compact peak of 8 bytes in place of 24. Single precision limits the position: near 1000
// neighbouring floats lie about 0.00006 apart, so finer differences are lost when a double is
// narrowed.
struct MBS_DataPeak_Float {
    float fPosition;
    float fIntensity;
};

struct MBS_DataPeakLabelInfo {
    double dBasePeakMass;
    int32_t nScanPosition;
    // Fills the record from 12 to 16 bytes, keeping the double aligned in an array.
    int32_t reserved0;
};

struct MBS_ExtraPeakLabel {
    double dMass;
    float fIntensity;
    float fResolution;
    float fBaseline;
    float fNoise;
    int8_t cCharge;
    int8_t cFlags;
    // The two single-byte fields end at offset 26. These six bytes bring the record to 32, again a
    // multiple of 8.
    int8_t reserved0[6];
};

// ------------------------------------------------------------------ layout

static_assert(sizeof(MBS_MassRange) == 16);
// These checks run at compile time, so a changed field type or order stops the build instead of
// silently shifting data for the other side of an interface.
static_assert(sizeof(MBS_Activation) == 16 && offsetof(MBS_Activation, dEnergy) == 8);
static_assert(sizeof(MBS_Activations) == 176);
static_assert(offsetof(MBS_Activations, arrActivations) == 8 && offsetof(MBS_Activations, nNumActivations) == 168);

// The total catches a change in the last array, which the offset checks alone would miss because
// no field follows it.
static_assert(sizeof(MBS_Filter) == 3928);
static_assert(offsetof(MBS_Filter, eScanData) == 4 && offsetof(MBS_Filter, ePolarity) == 8);
static_assert(offsetof(MBS_Filter, eMSOrder) == 12 && offsetof(MBS_Filter, eDependent) == 16);
static_assert(offsetof(MBS_Filter, eWideband) == 20 && offsetof(MBS_Filter, eSupplementalActivation) == 24);
static_assert(offsetof(MBS_Filter, eSourceCID) == 28 && offsetof(MBS_Filter, eScanType) == 32);
static_assert(offsetof(MBS_Filter, eTurboScan) == 36 && offsetof(MBS_Filter, eIonizationMode) == 40);
static_assert(offsetof(MBS_Filter, eCorona) == 44 && offsetof(MBS_Filter, eDetector) == 48);
static_assert(offsetof(MBS_Filter, dDetectorValue) == 56 && offsetof(MBS_Filter, eSourceCIDType) == 64);
static_assert(offsetof(MBS_Filter, eAccurateMass) == 68 && offsetof(MBS_Filter, eMassAnalyzer) == 72);
static_assert(offsetof(MBS_Filter, eSectorScan) == 76 && offsetof(MBS_Filter, eLock) == 80);
static_assert(offsetof(MBS_Filter, eFieldFreeRegion) == 84 && offsetof(MBS_Filter, eUltra) == 88);
static_assert(offsetof(MBS_Filter, eEnhanced) == 92 && offsetof(MBS_Filter, eECD) == 96);
static_assert(offsetof(MBS_Filter, dECDValue) == 104 && offsetof(MBS_Filter, ePI) == 112);
static_assert(offsetof(MBS_Filter, eMPD) == 116 && offsetof(MBS_Filter, dMPDValue) == 120);
static_assert(offsetof(MBS_Filter, nlScanTypeIndex) == 128 && offsetof(MBS_Filter, nNumMassRanges) == 132);
static_assert(offsetof(MBS_Filter, arrMassRanges) == 136 && offsetof(MBS_Filter, nNumPrecursorMasses) == 936);
static_assert(offsetof(MBS_Filter, arrActivations) == 944);
static_assert(offsetof(MBS_Filter, nNumSourceFragmentationEnergies) == 2704);
static_assert(offsetof(MBS_Filter, arrSourceFragmentationEnergies) == 2712);
static_assert(offsetof(MBS_Filter, arrSourceFragmentationEnergiesValid) == 3112);
static_assert(offsetof(MBS_Filter, eCompensationVoltage) == 3312);
static_assert(offsetof(MBS_Filter, eCompensationVoltageType) == 3316);
static_assert(offsetof(MBS_Filter, nNumCompensationVoltages) == 3320);
static_assert(offsetof(MBS_Filter, arrCompensationVoltages) == 3328);
static_assert(offsetof(MBS_Filter, arrCompensationVoltagesValid) == 3728);

// The reserved fields and slots are mostly held in place by the checks on their neighbours. When a
// field is added or moved, update the numbers here only if the other side of the interface changes
// with it.
static_assert(offsetof(MBS_ScanEvent, bCustom) == 4 && offsetof(MBS_ScanEvent, eScanData) == 8);
static_assert(offsetof(MBS_ScanEvent, ePolarity) == 12 && offsetof(MBS_ScanEvent, eMSOrder) == 16);
static_assert(offsetof(MBS_ScanEvent, eDependent) == 20 && offsetof(MBS_ScanEvent, eWideband) == 24);
static_assert(offsetof(MBS_ScanEvent, eSupplementalActivation) == 28 && offsetof(MBS_ScanEvent, eSourceCID) == 32);
static_assert(offsetof(MBS_ScanEvent, eScanType) == 36 && offsetof(MBS_ScanEvent, eTurboScan) == 40);
static_assert(offsetof(MBS_ScanEvent, eIonizationMode) == 44 && offsetof(MBS_ScanEvent, eCorona) == 48);
static_assert(offsetof(MBS_ScanEvent, eDetector) == 52 && offsetof(MBS_ScanEvent, dDetectorValue) == 56);
static_assert(offsetof(MBS_ScanEvent, eSourceCIDType) == 64 && offsetof(MBS_ScanEvent, eAccurateMass) == 68);
static_assert(offsetof(MBS_ScanEvent, eMassAnalyzer) == 72 && offsetof(MBS_ScanEvent, eSectorScan) == 76);
static_assert(offsetof(MBS_ScanEvent, eLock) == 80 && offsetof(MBS_ScanEvent, eFieldFreeRegion) == 84);
static_assert(offsetof(MBS_ScanEvent, eUltra) == 88 && offsetof(MBS_ScanEvent, eEnhanced) == 92);
static_assert(offsetof(MBS_ScanEvent, eECD) == 96 && offsetof(MBS_ScanEvent, dECDValue) == 104);
static_assert(offsetof(MBS_ScanEvent, ePI) == 112 && offsetof(MBS_ScanEvent, eMPD) == 116);
static_assert(offsetof(MBS_ScanEvent, dMPDValue) == 120 && offsetof(MBS_ScanEvent, nlScanTypeIndex) == 128);
static_assert(offsetof(MBS_ScanEvent, nNumMassRanges) == 132 && offsetof(MBS_ScanEvent, slotMassRanges) == 136);
static_assert(offsetof(MBS_ScanEvent, nNumPrecursorMasses) == 140 && offsetof(MBS_ScanEvent, arrActivations) == 144);
static_assert(offsetof(MBS_ScanEvent, nNumSourceFragmentationEnergies) == 1904);
static_assert(offsetof(MBS_ScanEvent, slotSourceFragmentationEnergies) == 1908);
static_assert(offsetof(MBS_ScanEvent, nNumMassCalibrationValues) == 1912);
static_assert(offsetof(MBS_ScanEvent, arrMassCalibrationValues) == 1920);
static_assert(offsetof(MBS_ScanEvent, eCompensationVoltage) == 2000);
static_assert(offsetof(MBS_ScanEvent, eCompensationVoltageType) == 2004);
static_assert(offsetof(MBS_ScanEvent, nNumCompensationVoltages) == 2008);
static_assert(offsetof(MBS_ScanEvent, arrCompensationVoltages) == 2016);
static_assert(offsetof(MBS_ScanEvent, arrCompensationVoltagesValid) == 2416);
// The 32-bit body ends at 2616, which is divisible by 8, so the first pointer follows it directly
// on 32-bit and 64-bit builds alike.
static_assert(offsetof(MBS_ScanEvent, arrMassRanges) == 2616);
// Only from here on does the layout depend on the pointer size: this field is at 2624 with 8-byte
// pointers and at 2620 with 4-byte ones, and the whole record takes 2632 or 2624 bytes.
static_assert(offsetof(MBS_ScanEvent, arrSourceFragmentationEnergies) == 2616 + sizeof(void*));
static_assert(sizeof(MBS_ScanEvent) == 2616 + 2 * sizeof(void*));

static_assert(sizeof(MBS_UVScanIndex) == 24 && offsetof(MBS_UVScanIndex, dStartTime) == 8 &&
              offsetof(MBS_UVScanIndex, dTIC) == 16);
static_assert(sizeof(MBS_DataPeak) == 24 && offsetof(MBS_DataPeak, fBasePeakMass) == 16 &&
              offsetof(MBS_DataPeak, nScanPosition) == 20);
static_assert(sizeof(MBS_DataPeak_Float) == 8 && offsetof(MBS_DataPeak_Float, fIntensity) == 4);
static_assert(sizeof(MBS_DataPeakLabelInfo) == 16 && offsetof(MBS_DataPeakLabelInfo, nScanPosition) == 8);
static_assert(sizeof(MBS_ExtraPeakLabel) == 32 && offsetof(MBS_ExtraPeakLabel, fIntensity) == 8 &&
              offsetof(MBS_ExtraPeakLabel, fResolution) == 12 && offsetof(MBS_ExtraPeakLabel, fBaseline) == 16 &&
              offsetof(MBS_ExtraPeakLabel, fNoise) == 20 && offsetof(MBS_ExtraPeakLabel, cCharge) == 24 &&
              offsetof(MBS_ExtraPeakLabel, cFlags) == 25);
