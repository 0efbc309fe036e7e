// The host file library's scan filter: which scans a chromatogram, mass list
// or scan step takes. Every setting has an accept-any value; a new filter
// accepts everything. Mass ranges, precursor entries, source-fragmentation
// values and compensation voltages are lists that grow with their counts.
//
// Precursor entries: one per activation of a precursor. Each entry holds a
// mass, an energy and a packed word: the activation type code in bits 1 to
// 8, bit 0 set when the energy is not valid, 0x1000 on the second and later
// activations of one precursor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CMassRange {
    double low = 0.0;
    double high = 0.0;
};

class CFilter {
public:
    CFilter() = default;

    // The filter as text (the grammar is in hostfile.h); an accept-any
    // filter gives an empty text. The arguments are kept for the callers'
    // sake and change nothing.
    std::string GetFilterString(int = -1, int = -1, int = 2) const;
    // Non-zero when the filter accepts every scan: every setting accepts
    // any value and no list holds an entry.
    int AllScansPass() const;
    bool operator==(const CFilter&) const;

    // Settings (values of the MBS_ enumerations of the same meaning).
    int32_t bIsComplete = 1;
    int32_t eScanData = 2;
    int32_t ePolarity = 2;
    int32_t eMSOrder = 0;
    int32_t eDependent = 2;
    int32_t eWideband = 2;
    int32_t eSupplementalActivation = 2;
    int32_t eSourceCID = 2;
    int32_t eScanType = 5;
    int32_t eTurboScan = 2;
    int32_t eIonizationMode = 10;
    int32_t eCorona = 2;
    int32_t eDetector = 1;
    double dDetectorValue = 0.0;
    int32_t nlScanTypeIndex = -1;
    int32_t eSourceCIDType = 4;
    int32_t eAccurateMass = 4;
    int32_t eMassAnalyzer = 6;
    int32_t eSectorScan = 2;
    int32_t eLock = 2;
    int32_t eFieldFreeRegion = 2;
    int32_t eUltra = 2;
    int32_t eEnhanced = 2;
    int32_t eECD = 1;
    double dECDValue = 0.0;
    int32_t ePI = 2;
    int32_t eMPD = 1;
    double dMPDValue = 0.0;
    int32_t eCompensationVoltage = 2;
    int32_t eCompensationVoltageType = 4;

    // Mass ranges.
    void NumMassRanges(int n);
    int NumMassRanges() const { return static_cast<int>(ranges_.size()); }
    CMassRange& Range(int i) { return ranges_.at(static_cast<size_t>(i)); }
    const CMassRange& Range(int i) const { return ranges_.at(static_cast<size_t>(i)); }

    // Precursor entries.
    void NumMasses(int n);
    int NumMasses() const { return static_cast<int>(precursors_.size()); }
    double& operator[](int i) { return precursors_.at(static_cast<size_t>(i)).mass; }
    double operator[](int i) const { return precursors_.at(static_cast<size_t>(i)).mass; }
    void PrecursorEnergy(int i, double energy) { precursors_.at(static_cast<size_t>(i)).energy = energy; }
    double PrecursorEnergy(int i) const { return precursors_.at(static_cast<size_t>(i)).energy; }
    void PrecursorEnergyIsValidEx(int i, int32_t word) { precursors_.at(static_cast<size_t>(i)).word = word; }
    int32_t PrecursorEnergyIsValidEx(int i) const { return precursors_.at(static_cast<size_t>(i)).word; }
    // 0 (valid) or 1 (accept any), from bit 0 of the packed word.
    int32_t PrecursorEnergyIsValid(int i) const { return PrecursorEnergyIsValidEx(i) & 1; }

    // Source-fragmentation values with their valid flags.
    void NumSourceFragmentationValues(int n);
    int NumSourceFragmentationValues() const { return static_cast<int>(sourceFragmentation_.size()); }
    void SourceFragmentationValue(int i, double value, int32_t valid);
    double SourceFragmentationValue(int i) const { return sourceFragmentation_.at(static_cast<size_t>(i)).value; }
    int32_t SourceFragmentationValueIsValid(int i) const {
        return sourceFragmentation_.at(static_cast<size_t>(i)).valid;
    }

    // Compensation voltages with their valid flags.
    void NumCompensationVoltageValues(int n);
    int NumCompensationVoltageValues() const { return static_cast<int>(compensation_.size()); }
    void CompensationVoltageValue(int i, double value, int32_t valid);
    double CompensationVoltageValue(int i) const { return compensation_.at(static_cast<size_t>(i)).value; }
    int32_t CompensationVoltageValueIsValid(int i) const { return compensation_.at(static_cast<size_t>(i)).valid; }

private:
    struct Precursor {
        double mass = 0.0;
        double energy = 0.0;
        int32_t word = 0;
        bool operator==(const Precursor&) const = default;
    };
    struct Valued {
        double value = 0.0;
        int32_t valid = 0;
        bool operator==(const Valued&) const = default;
    };
    std::vector<CMassRange> ranges_;
    std::vector<Precursor> precursors_;
    std::vector<Valued> sourceFragmentation_;
    std::vector<Valued> compensation_;
};

// Parses filter texts (the grammar is in hostfile.h). The constructor's
// arguments are kept for the callers' sake and change nothing.
class CFC_FilterStruct {
public:
    CFC_FilterStruct(int = 9, int = 2, int = 2) {}
    // 1 when the whole text is a filter, else 0 (and nothing is kept).
    int ParseFilter(const char* text, int = 1);
    int State() const { return state_; }
    // Fills the filter with what the text named; false before a
    // successful parse.
    bool ToCFilter(CFilter& out) const;
    int NumMassRanges() const { return state_ == 1 ? parsed_.NumMassRanges() : 0; }
    bool GetMassRangeN(int i, double* low, double* high) const;

private:
    int state_ = 0;
    CFilter parsed_;
};
