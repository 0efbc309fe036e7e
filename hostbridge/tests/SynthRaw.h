// A synthetic raw file whose values are known by hand.
//
// Scan n (1 to count) starts at 0.25 x n minutes and holds centroids
// (100, 10n), (150, 1000 + n), (200, 5n) and, on MS2 scans, (220, 7n).
// Even scans are MS2 scans of precursor 250 (CID 35 eV) over 65-255;
// scan 15 is a SIM scan over 149.5-150.5; the others are full MS scans
// over 100-200. The scan index holds the TIC and the base peak (150,
// 1000 + n). Status-log records ("Vacuum" double, "Pump" on/off) are
// written at 0.25 x n - 0.1 for odd n, a trailer record ("Charge") per scan
// and one tune-data record ("Gain").
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "hostbridge/hostfile/hostfile.h"

namespace synth {

inline double timeOf(int n) {
    return 0.25 * n;
}
inline bool isMs2(int n) {
    return n % 2 == 0;
}
inline int eventOf(int n) {
    return isMs2(n) ? 1 : n == 15 ? 2 : 0;
}
inline std::vector<std::pair<double, double>> peaksOf(int n) {
    std::vector<std::pair<double, double>> p{{100.0, 10.0 * n}, {150.0, 1000.0 + n}, {200.0, 5.0 * n}};
    if (isMs2(n)) p.push_back({220.0, 7.0 * n});
    return p;
}
inline double ticOf(int n) {
    double t = 0;
    for (auto [m, i] : peaksOf(n)) t += i;
    return t;
}

inline std::vector<uint8_t> centroidPacket(const std::vector<std::pair<double, double>>& peaks) {
    std::vector<uint8_t> out;
    for (auto [mass, inten] : peaks) {
        uint32_t i = static_cast<uint32_t>(inten);
        uint16_t whole = static_cast<uint16_t>(mass);
        uint16_t frac = static_cast<uint16_t>((mass - whole) * 65536.0);
        uint8_t rec[8] = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
                          static_cast<uint8_t>(whole), static_cast<uint8_t>(whole >> 8), static_cast<uint8_t>(frac),
                          static_cast<uint8_t>(frac >> 8)};
        out.insert(out.end(), rec, rec + 8);
    }
    return out;
}

inline hostfile::CScanEvent eventNumber(int k) {
    hostfile::CScanEvent e;
    e.profile = 0;
    e.polarityPositive = 1;
    e.ionizationMode = 3;
    e.accurateMass = 2;
    e.massAnalyzer = 2;
    // What the writer stores for settings the method leaves open.
    e.sectorScan = e.lock = e.fieldFreeRegion = e.ultra = e.enhanced = e.corona = e.photoIonization = 2;
    e.ecd = e.mpd = 1;
    e.scanType = 0;
    e.msOrder = 1;
    if (k == 0) e.massRanges = {{100.0, 200.0}};
    if (k == 1) {
        e.msOrder = 2;
        e.massRanges = {{65.0, 255.0}};
        hostfile::CMSReaction r;
        r.precursorMass = 250.0;
        r.energy = 35.0;
        r.energyValid = true;
        r.activationType = 0;
        e.reactions = {r};
    }
    if (k == 2) {
        e.scanType = 2;
        e.massRanges = {{149.5, 150.5}};
    }
    return e;
}

inline CGenericDataHeader header(std::initializer_list<std::tuple<const char*, MBS_DataTypes, int>> fields) {
    CGenericDataHeader h;
    for (auto [label, type, precision] : fields) {
        CGenericDataItem it;
        it.label = label;
        it.dataType = type;
        it.precision = precision;
        it.size = static_cast<uint32_t>(hostfile::FieldSize(type, precision));
        h.Add(it);
    }
    return h;
}

// The method scan events, the record headers and the tune record.
inline void writeHeaders(hostfile::CVirtualMS& w) {
    hostfile::CMSScanEvents events;
    for (int k = 0; k < 3; ++k) events.Insert(eventNumber(k), k);
    w.WriteScanEventData(events);
    w.WriteStatusLogHeader(header({{"Vacuum", MBS_DataTypes_DOUBLE, 2}, {"Pump", MBS_DataTypes_ONOFF, 0}}));
    w.WriteTrailerHeader(header({{"Charge", MBS_DataTypes_LONG, 0}}));
    w.WriteTuneDataHeader(header({{"Gain", MBS_DataTypes_FLOAT, 1}}));
    float gain = 2.5f;
    w.WriteTuneData(reinterpret_cast<const uint8_t*>(&gain), sizeof gain);
}

// Scan n, starting at startTime (timeOf(n) unless a file's times differ).
inline bool writeScan(hostfile::CVirtualMS& w, int n, bool records, double startTime) {
    if (records && n % 2 == 1) {
        uint8_t rec[9];
        double vac = 1e-5 * n;
        std::memcpy(rec, &vac, 8);
        rec[8] = n % 4 == 1 ? 1 : 0;
        w.WriteStatusLog(static_cast<float>(startTime - 0.1), rec, sizeof rec);
    }
    if (records) {
        int32_t charge = n;
        w.WriteTrailerExtraData(reinterpret_cast<const uint8_t*>(&charge), sizeof charge);
    }
    auto packet = centroidPacket(peaksOf(n));
    if (!w.WriteInstData(packet.data(), packet.size(), hostfile::kCentroid)) return false;
    hostfile::_fi_scan_index ix;
    ix.m_nScanNumber = n;
    ix.m_nPacketType = hostfile::kCentroid;
    ix.m_nNumberPackets = 1;
    ix.m_nlScanTypeIndex = eventOf(n);
    ix.m_dStartTime = startTime;
    ix.m_dTIC = ticOf(n);
    ix.m_dBasePeakIntensity = 1000.0 + n;
    ix.m_dBasePeakMass = 150.0;
    auto range = eventNumber(eventOf(n)).massRanges.front();
    ix.m_dLowMass = range.low;
    ix.m_dHighMass = range.high;
    return w.WriteInstScanIndex(ix) != 0;
}

inline bool writeScan(hostfile::CVirtualMS& w, int n, bool records = true) {
    return writeScan(w, n, records, timeOf(n));
}

// A finished file of count scans, scan n starting at time(n) (times that do
// not fall; scans stamped together share one).
inline void writeFile(const std::string& path, int count, double (*time)(int), bool records = true) {
    hostfile::CRawfile raw(path, 1);
    {
        hostfile::CVirtualMS w(path, -1, 0);
        if (records) writeHeaders(w);
        for (int n = 1; n <= count; ++n) writeScan(w, n, records, time(n));
    }
    raw.OnFinish(0);
}

// A finished file of count scans.
inline void writeFile(const std::string& path, int count, bool records = true) {
    writeFile(path, count, timeOf, records);
}

}  // namespace synth
