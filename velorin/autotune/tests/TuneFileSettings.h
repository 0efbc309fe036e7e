// The settings a tune parameter file holds, read from its "Data" stream by a
// reader of the tests' own (the data model's reader would also change the
// value sources of the process it runs in), one entry per value: the
// heading, the value sources, and every scan-event and control-block member
// that is a setting. Not settings: a scan event's information about its last
// scan (scan number to width), and the control-block members the server
// never takes from a tune file (read-backs, the run's state, the values the
// instrument keeps itself). Two files whose maps are equal give the
// instrument the same tune. With everyMember the map holds those members
// too: every value the file stores.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"
#include "instlink/ByteStream.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/base/cnum.h"

namespace tunefile {

using Settings = std::map<std::string, std::string>;

inline Settings Read(const std::string& path, bool everyMember = false) {
    Settings out;
    std::string storage;
    CMSStrings::GetStorageName(storage);
    CStorageEnh st;
    if (!st.Open(path, storage, false, true) || !st.OpenStream("Data", false)) return {{"error", "cannot open " + path}};
    std::vector<uint8_t> image;
    zx::bytes::ReadChunks(image, [&st](uint8_t* p, uint32_t n, uint32_t& got) {
        ULONG read = 0;
        const bool ok = st.Read(p, n, &read);
        got = read;
        return ok;
    });
    st.Close();
    CByteReader in(image.data(), image.size());
    auto fail = [&](const char* where) { return Settings{{"error", std::string("bad stream at ") + where}}; };
    int32_t version = 0, which = 0;
    uint32_t seCount = 0, cbCount = 0, sim = 0, ids[3] = {};
    if (!in.Get(version) || !in.Get(which) || !in.Get(seCount) || !in.Get(cbCount) || !in.Get(sim) ||
        !in.Get(ids[0]) || !in.Get(ids[1]) || !in.Get(ids[2]) || seCount > 512 || cbCount > 512)
        return fail("heading");
    out["heading"] = zx::cformat("version %d default %d scan events %u blocks %u sim %u identity %u %u %u", version,
                                 which, seCount, cbCount, sim, ids[0], ids[1], ids[2]);
    for (const char* list : {"master settings", "system settings"}) {
        uint32_t n = 0;
        if (!in.Get(n) || n > in.Left() / 4) return fail(list);
        std::string values;
        for (uint32_t i = 0; i < n; ++i) {
            int32_t v = 0;
            in.Get(v);
            values += std::to_string(v) + " ";
        }
        out[list] = values;
    }
    uint32_t sources = 0;
    if (!in.Get(sources) || sources > in.Left() / 8) return fail("sources");
    for (uint32_t i = 0; i < sources; ++i) {
        uint32_t id = 0, source = 0;
        in.Get(id);
        in.Get(source);
        out[zx::cformat("source of member %u", id)] = std::to_string(source);
    }
    auto members = [&](const std::string& prefix, bool scanEvent) {
        std::string name;
        uint32_t n = 0;
        if (!in.String(name) || !in.Get(n) || n > in.Left() / 12) return false;
        out[prefix + " name"] = name;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t id = 0;
            double v = 0;
            in.Get(id);
            in.Get(v);
            const bool setting = everyMember || (scanEvent ? id < uint32_t(SIScanNumber)
                                                           : (CMSIOControlBlock::GetSource(int(id)) & 0x200) == 0);
            if (setting) out[zx::cformat("%s member %u", prefix.c_str(), id)] = zx::cformat("%.17g", v);
        }
        return true;
    };
    for (uint32_t k = 0; k < seCount; ++k) {
        double number = 0;
        if (!in.Get(number) || !members(zx::cformat("scan event %u", k), true)) return fail("scan event");
        out[zx::cformat("scan event %u number", k)] = zx::cformat("%.17g", number);
    }
    for (uint32_t k = 0; k <= cbCount; ++k) {
        int32_t blockVersion = 0;
        const std::string prefix = k == 0 ? std::string("global default block") : zx::cformat("block %u", k - 1);
        if (!in.Get(blockVersion) || !members(prefix, false)) return fail("control block");
    }
    return out;
}

// The entries in which two maps differ, one line each ("key: a | b").
inline std::string Differences(const Settings& a, const Settings& b) {
    std::string d;
    for (const auto& [k, v] : a)
        if (auto it = b.find(k); it == b.end() || it->second != v)
            d += k + ": " + v + " | " + (it == b.end() ? "<none>" : it->second) + "\n";
    for (const auto& [k, v] : b)
        if (!a.count(k)) d += k + ": <none> | " + v + "\n";
    return d;
}

}  // namespace tunefile
