// The two types of the Hostbridge type library that the instrument data
// model and the peak detection share with the bridge: the generic data
// type of a status-log or tune-data field, and the scan index handed to the
// raw data writer with every scan. Header-only, so that libraries that do
// not link the bridge can use them.
#pragma once
#include <cstddef>
#include <cstdint>

enum MBS_DataTypes : int32_t {
    MBS_DataTypes_NULL = 0,
    MBS_DataTypes_CHAR = 1,
    MBS_DataTypes_TRUEFALSE = 2,
    MBS_DataTypes_YESNO = 3,
    MBS_DataTypes_ONOFF = 4,
    MBS_DataTypes_UCHAR = 5,
    MBS_DataTypes_SHORT = 6,
    MBS_DataTypes_USHORT = 7,
    MBS_DataTypes_LONG = 8,
    MBS_DataTypes_ULONG = 9,
    MBS_DataTypes_FLOAT = 10,
    MBS_DataTypes_DOUBLE = 11,
    MBS_DataTypes_CHAR_STRING = 12,
    MBS_DataTypes_WCHAR_STRING = 13,
};

// One scan's index entry: 72 bytes, little-endian, no padding.
struct MBS_ScanIndex {
    uint32_t m_ulDataOffset;
    int32_t m_nlTrailerOffset;
    int32_t m_nlScanTypeIndex;
    int32_t m_nScanNumber;
    int32_t m_nPacketType;  // 0 profile, 1 centroid
    int32_t m_nNumberPackets;
    double m_dStartTime;
    double m_dTIC;
    double m_dBasePeakIntensity;
    double m_dBasePeakMass;
    double m_dLowMass;
    double m_dHighMass;
};
static_assert(sizeof(MBS_DataTypes) == 4);
static_assert(sizeof(MBS_ScanIndex) == 72);
static_assert(offsetof(MBS_ScanIndex, m_nlScanTypeIndex) == 8);
static_assert(offsetof(MBS_ScanIndex, m_nPacketType) == 16);
static_assert(offsetof(MBS_ScanIndex, m_nNumberPackets) == 20);
static_assert(offsetof(MBS_ScanIndex, m_dStartTime) == 24);
static_assert(offsetof(MBS_ScanIndex, m_dTIC) == 32);
static_assert(offsetof(MBS_ScanIndex, m_dBasePeakIntensity) == 40);
static_assert(offsetof(MBS_ScanIndex, m_dBasePeakMass) == 48);
static_assert(offsetof(MBS_ScanIndex, m_dLowMass) == 56);
static_assert(offsetof(MBS_ScanIndex, m_dHighMass) == 64);
