// What the server tests share as the server's clients: dispatch calls by
// DISPID with typed arguments, a wait that serves this thread's incoming
// calls (the events), and an event sink that records the tune events.
#pragma once
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/tests/tune_sink.h"
#include "platform/com/bstr.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"

namespace acqtest {

using namespace zx::com;

inline HRESULT call(IDispatch* d, DISPID id, std::vector<Variant> args, VARIANT* result = nullptr,
             WORD flags = DISPATCH_METHOD) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return d->Invoke(id, GUID_NULL, 0, flags, &dp, result, nullptr, nullptr);
}
inline Variant i4(LONG v) {
    Variant x;
    x.vt = VT_I4;
    x.lVal = v;
    return x;
}
inline Variant r8(double v) {
    Variant x;
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
}
inline Variant text(const std::string& s) {
    Variant x;
    x.vt = VT_BSTR;
    x.bstrVal = allocBstr(s);
    return x;
}
inline Variant vbool(bool b) {
    Variant x;
    x.vt = VT_BOOL;
    x.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}

// Waits up to ms for ready(), serving this thread's calls (the events)
// meanwhile and looking again every 50 ms.
inline bool waitFor(const std::function<bool()>& ready, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 50)
        if (zx::msg::waitKeepingCalls(ready, 50)) return true;
    return ready();
}

// A sink advised on a tune object's events.
struct TuneAdvise {
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT advise(const ComPtr<IDispatch>& tune, IDispatch* sink) {
        ComPtr<IConnectionPointContainer> cpc;
        HRESULT hr = tune.as(&cpc);
        if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(acqhost::kIidTuneEvent, point.put());
        if (SUCCEEDED(hr)) hr = point->Advise(sink, &cookie);
        return hr;
    }
    void unadvise() {
        if (point && cookie) point->Unadvise(cookie);
        point = nullptr;
        cookie = 0;
    }
};

// The servers on the bus of that address (other tests run servers of
// their own).
inline std::vector<int> serversOn(const std::string& address) {
    const std::string mine = "ZORVEX_BUS_ADDRESS=" + address;
    std::vector<int> pids;
    for (const zx::ProcessEntry& p : zx::findProcesses("acqhost")) {
        std::ifstream env("/proc/" + std::to_string(p.pid) + "/environ");
        std::string entry;
        while (std::getline(env, entry, '\0'))
            if (entry == mine) pids.push_back(p.pid);
    }
    return pids;
}

}  // namespace acqtest
