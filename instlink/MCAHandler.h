// Multi-scan averaging: the running sums of the profile scans of one scan
// event, and a table of samples of a Gaussian curve.
#pragma once
#include <cstdint>
#include <vector>

#include "corekit/Centroid.h"

class CByteReader;
class CByteWriter;
namespace zx {
class IStream;
}

class CMCAHandler {
  public:
    CMCAHandler();
    virtual ~CMCAHandler();

    // Adds one profile scan (a leading word, then one word per point) and,
    // from the second scan of the same window on, rewrites the points as the
    // running averages and updates the index. False for anything that is no
    // profile scan of exactly index.m_nNumberPackets points; the scan is then
    // left as it is.
    bool ProcessScan(unsigned char* data, unsigned long length, _fi_scan_index& index);

    // The accumulator's part of a scan-event stream, at the stream's
    // current position. OnConvert refuses (false, nothing changed, the
    // position kept) an image that is short or whose counts do not match
    // its sums.
    bool OnSave(zx::IStream* stream) const;
    bool OnConvert(zx::IStream* stream);
    void AppendTo(CByteWriter& out) const;
    bool ReadFrom(CByteReader& in);

    uint32_t GetScansSummed() const { return m_dwScans; }
    uint32_t GetPoints() const { return m_dwPoints; }
    uint32_t GetAllocated() const { return m_dwAllocated; }
    const std::vector<int64_t>& GetSums() const { return m_Sums; }
    double GetLowMass() const { return m_dLowMass; }
    double GetHighMass() const { return m_dHighMass; }

    static constexpr uint32_t kStopSumming = 0xFFFFFFFFu;

  private:
    CMCAHandler(const CMCAHandler&) = delete;
    CMCAHandler& operator=(const CMCAHandler&) = delete;
    bool operator==(const CMCAHandler&) const = delete;

    uint32_t m_dwScans = 0;
    uint32_t m_dwPoints = 0;
    uint32_t m_dwAllocated = 0;
    std::vector<int64_t> m_Sums;
    double m_dLowMass = 0;
    double m_dHighMass = 0;
};

class CNormalDistribution {
  public:
    CNormalDistribution();
    virtual ~CNormalDistribution();

    void Initialise(double mean, double sd, unsigned long count, double pointsPerUnit);
    double NormDist(double x) const;
    // Sample i, or 0 when i is not below the count.
    double GetNormDistSample(unsigned long i) const;
    uint32_t GetCount() const { return m_dwCount; }

  private:
    double m_dPi = 3.14159265358979;
    double m_dMean = 0;
    double m_dSDev = 0;
    double m_dExpFactor = 0;
    double m_dAmpFactor = 0;
    uint32_t m_dwCount = 0;
    std::vector<double> m_Samples;
    double m_dStep = 0;
};
