#include <gtest/gtest.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base/cnum.h"
#include "platform/base/paths.h"
#include "platform/base/prompt.h"
#include "platform/base/spawn.h"
#include "platform/bus/bus.h"
#include "platform/bus/loop.h"
#include "platform/bus/proto.h"
#include "platform/bus/tests/credentials_relay.h"
#include "platform/bus/tests/served_objects.h"
#include "platform/bus/tests/test_server.h"
#include "platform/bus/wire.h"
#include "platform/com/comerror.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "platform/storage/storage.h"
#include "platform/bus/tests/namegate/namegate.h"
#include "platform/testkit/testkit.h"

using namespace zx::com;
using zx::bus::Reader;
using zx::bus::Writer;

extern char** environ;

namespace {

// ------------------------------------------------------------ wire form

SAFEARRAY* matrix(ULONG rows, ULONG cols) {
    SAFEARRAYBOUND b[2] = {{rows, 1}, {cols, -2}};
    SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, b);
    auto* d = static_cast<double*>(psa->pvData);
    for (ULONG i = 0; i < rows * cols; ++i) d[i] = i * 0.5;
    return psa;
}

TEST(Wire, ValuesComeBackAsTheyWent) {
    std::vector<Variant> values(9);
    values[0].vt = VT_EMPTY;
    values[1].vt = VT_I2, values[1].iVal = -7;
    values[2].vt = VT_I4, values[2].lVal = -123456;
    values[3].vt = VT_UI4, values[3].ulVal = 0xFFFFFFF0u;
    values[4].vt = VT_R8, values[4].dblVal = 1.0 / 3;
    values[5].vt = VT_BOOL, values[5].boolVal = VARIANT_TRUE;
    values[6].vt = VT_BSTR, values[6].bstrVal = allocBstr("Grüße \xF0\x9F\x98\x80");
    values[7].vt = VT_ARRAY | VT_R8, values[7].parray = matrix(3, 2);
    values[8].vt = VT_ERROR, values[8].scode = DISP_E_PARAMNOTFOUND;
    for (const Variant& v : values) {
        SCOPED_TRACE(v.vt);
        Writer w;
        ASSERT_EQ(w.variant(v), S_OK);
        Reader r(w.data());
        Variant back;
        ASSERT_TRUE(r.variant(&back));
        EXPECT_EQ(r.left(), 0u);
        ASSERT_EQ(back.vt, v.vt);
        if (v.vt == VT_BSTR) {
            EXPECT_EQ(bstrToUtf8(back.bstrVal), bstrToUtf8(v.bstrVal));
        } else if (v.vt & VT_ARRAY) {
            ASSERT_EQ(SafeArrayGetDim(back.parray), 2u);
            for (UINT d = 1; d <= 2; ++d) {
                LONG a, b;
                SafeArrayGetLBound(back.parray, d, &a);
                SafeArrayGetLBound(v.parray, d, &b);
                EXPECT_EQ(a, b);
                SafeArrayGetUBound(back.parray, d, &a);
                SafeArrayGetUBound(v.parray, d, &b);
                EXPECT_EQ(a, b);
            }
            EXPECT_EQ(0, std::memcmp(back.parray->pvData, v.parray->pvData, 6 * sizeof(double)));
        } else {
            EXPECT_EQ(back.llVal, v.llVal);
        }
    }
}

TEST(Wire, NullTextStaysApartFromEmptyAndByReferenceNeedsAnArgument) {
    Variant nullText, emptyText;
    nullText.vt = emptyText.vt = VT_BSTR;
    emptyText.bstrVal = SysAllocStringLen(u"", 0);
    for (const Variant* v : {&nullText, &emptyText}) {
        Writer w;
        w.variant(*v);
        Reader r(w.data());
        Variant back;
        ASSERT_TRUE(r.variant(&back));
        EXPECT_EQ(back.bstrVal == nullptr, v->bstrVal == nullptr);
    }
    double d = 2.5;
    Variant ref;
    ref.vt = VT_R8 | VT_BYREF;
    ref.pdblVal = &d;
    Writer w;
    w.variant(ref);
    ref.vt = VT_EMPTY;  // not ours to free
    Variant back;
    EXPECT_FALSE(Reader(w.data()).variant(&back));  // a result cannot be by reference
    VARTYPE refVt = VT_EMPTY;
    Reader r(w.data());
    ASSERT_TRUE(r.variant(&back, &refVt));
    EXPECT_EQ(refVt, VT_R8);
    EXPECT_EQ(back.dblVal, 2.5);
}

TEST(Wire, DamagedInputIsRefusedWithoutReadingPastIt) {
    Variant v;
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = SafeArrayCreateVector(VT_BSTR, 0, 3);
    BSTR* s = static_cast<BSTR*>(v.parray->pvData);
    s[0] = allocBstr("a"), s[2] = allocBstr("ccc");
    Writer w;
    ASSERT_EQ(w.variant(v), S_OK);
    const std::vector<uint8_t> whole = w.data();
    // Every cut-short form fails cleanly.
    for (size_t len = 0; len < whole.size(); ++len) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + len);
        Variant back;
        EXPECT_FALSE(Reader(part).variant(&back)) << len;
    }
    // Counts far beyond the input are refused before anything is allocated.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"huge text", {VT_BSTR, 0, 0xFE, 0xFF, 0xFF, 0x7F}},
        {"huge array", {0x05, 0x20, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"two huge dimensions", {0x05, 0x20, 2, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {"too many dimensions", {0x05, 0x20, 99, 0, 0, 0}},
        {"unknown type", {0x77, 0x00}},
    };
    for (const Case& c : cases) {
        Variant back;
        EXPECT_FALSE(Reader(c.bytes).variant(&back)) << c.what;
    }
}

// Mended: what the writer writes, the reader reads, and an array the
// reader refuses is one the writer does not send. The reader refused an
// empty array of several dimensions (3 x 0) when fewer bytes than its first
// dimension's count followed it, and took an array whose upper bound does
// not fit a LONG (lower bound 0x7FFFFFFF, two elements), whose bounds
// overflowed where they were computed again. Each array below stands last
// in its input, with nothing after it.
TEST(Wire, AnArrayIsReadAsWrittenOrRefusedByBothSides) {
    struct Case {
        const char* what;
        VARTYPE vt;
        std::vector<SAFEARRAYBOUND> bounds;  // first dimension first
        bool carried;
    };
    constexpr LONG kMax = INT32_MAX, kMin = INT32_MIN;
    const Case cases[] = {
        {"one element at the top of LONG", VT_UI1, {{1, kMax}}, true},
        {"huge lower bound, two elements", VT_UI1, {{2, kMax}}, false},
        {"upper bound one past LONG", VT_R8, {{3, kMax - 1}}, false},
        {"second dimension past LONG", VT_I4, {{2, 0}, {2, kMax}}, false},
        {"lowest lower bound", VT_I2, {{3, kMin}}, true},
        {"empty at the lowest lower bound", VT_UI1, {{0, kMin}}, false},
        {"empty 3 x 0", VT_R8, {{3, 0}, {0, 0}}, true},
        {"empty 2 x 0 from 1 (no peaks)", VT_R8, {{2, 1}, {0, 1}}, true},
        {"empty 0 x 3", VT_R8, {{0, 0}, {3, 0}}, true},
        {"empty texts 4 x 0", VT_BSTR, {{4, 0}, {0, 0}}, true},
        {"empty values 2 x 5 x 0", VT_VARIANT, {{2, 0}, {5, 0}, {0, 0}}, true},
        {"2 x 3 from -2", VT_I4, {{2, -2}, {3, 7}}, true},
        {"nine dimensions", VT_UI1, std::vector<SAFEARRAYBOUND>(9, {1, 0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Variant v;
        v.vt = VT_ARRAY | c.vt;
        v.parray = SafeArrayCreate(c.vt, static_cast<UINT>(c.bounds.size()), c.bounds.data());
        ASSERT_NE(v.parray, nullptr);
        size_t total = 1;
        for (const SAFEARRAYBOUND& b : c.bounds) total *= b.cElements;
        if (c.vt == VT_I4)
            for (size_t i = 0; i < total; ++i) static_cast<int32_t*>(v.parray->pvData)[i] = static_cast<int32_t>(i * 3);
        Writer w;
        const HRESULT written = w.variant(v);
        EXPECT_EQ(SUCCEEDED(written), c.carried) << std::hex << written;
        if (c.carried) {
            Reader r(w.data());
            Variant back;
            ASSERT_TRUE(r.variant(&back));
            EXPECT_EQ(r.left(), 0u);
            ASSERT_EQ(back.vt, v.vt);
            ASSERT_EQ(SafeArrayGetDim(back.parray), c.bounds.size());
            for (UINT d = 1; d <= c.bounds.size(); ++d) {
                LONG lo = 0, hi = 0, wantHi = 0;
                SafeArrayGetLBound(back.parray, d, &lo);
                SafeArrayGetUBound(back.parray, d, &hi);
                SafeArrayGetUBound(v.parray, d, &wantHi);
                EXPECT_EQ(lo, c.bounds[d - 1].lLbound) << d;
                EXPECT_EQ(hi, wantHi) << d;
            }
            if (total && c.vt == VT_I4) {
                EXPECT_EQ(0, std::memcmp(back.parray->pvData, v.parray->pvData, total * 4));
            }
            continue;
        }
        // The same array in the byte form, made by hand: refused.
        Writer hand;
        hand.u16(VT_ARRAY | c.vt);
        hand.u32(static_cast<uint32_t>(c.bounds.size()));
        for (const SAFEARRAYBOUND& b : c.bounds) {
            hand.u32(b.cElements);
            hand.u32(static_cast<uint32_t>(b.lLbound));
        }
        hand.data().resize(hand.data().size() + total * SafeArrayGetElemsize(v.parray));
        Variant back;
        EXPECT_FALSE(Reader(hand.data()).variant(&back));
    }
}

// ------------------------------------------------------- across processes

// The children of this process, ended ones not yet waited for among them.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    const long me = ::getpid();
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ...", the name counted from its last ')'.
        const std::string stat = zx::test::readFile("/proc/" + pid + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == me)
            children.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    return children;
}

// The processes a test starts, whoever starts them: this process adopts
// the orphans among its descendants (it is their subreaper), so a server
// started by activation, which its starter leaves to itself, is still this
// process's to wait for. A test waits for all of them to end before its
// root and folders are removed: one that ended later (a server that takes
// a while to end) would make them again. What is left is waited for once
// more as the object goes.
class StartedProcesses {
public:
    // A server started for a client that never came ends after
    // kNoClientEndMs; a loaded machine takes its time besides.
    static constexpr int kEndMs = static_cast<int>(bustest::kNoClientEndMs) + 30000;

    StartedProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~StartedProcesses() {
        if (std::string left = waitForAll({}); !left.empty()) ADD_FAILURE() << left;
    }
    StartedProcesses(const StartedProcesses&) = delete;
    StartedProcesses& operator=(const StartedProcesses&) = delete;

    // Waits until every child of this process but the ones kept has ended,
    // and takes their ends (no zombie is left). Empty when they did within
    // timeoutMs; else which did not, and those are killed.
    static std::string waitForAll(const std::set<pid_t>& kept, int timeoutMs = kEndMs) {
        std::vector<pid_t> left;
        auto allEnded = [&] {
            left.clear();
            for (pid_t pid : childrenOfThisProcess()) {
                if (kept.count(pid)) continue;
                const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
                if (r == pid || (r < 0 && errno == ECHILD)) continue;  // it has ended
                left.push_back(pid);
            }
            return left.empty();
        };
        if (zx::test::waitUntil(allEnded, timeoutMs)) return {};
        std::string what = zx::cformat("%zu processes this test started were still running %d s after it ended:",
                                       left.size(), timeoutMs / 1000);
        // Killed, and so are the ones they leave to this process, before
        // the test's folders go.
        for (int round = 0; round < 10 && !left.empty(); ++round) {
            for (pid_t pid : left) {
                std::string command = zx::test::readFile("/proc/" + std::to_string(pid) + "/cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                if (round == 0) what += zx::cformat("\n  process %d: %s", static_cast<int>(pid), command.c_str());
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            zx::test::waitUntil(allEnded, 1000);
        }
        return what + "\n(they were killed)";
    }
};

// Each test gets a fresh root and a private bus, and the test class
// registered with this program as its server.
class Bus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok()) << "dbus-daemon did not start";
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        bustest::registerServer(viaQueue_);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override {
        // Every process the test started has ended (its bus still runs)
        // before the test's root goes.
        EXPECT_EQ(StartedProcesses::waitForAll({daemon_.pid()}), "");
        unsetenv("ZORVEX_BUS_ADDRESS");
    }

    ComPtr<IDispatch> create() {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
        return d;
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    StartedProcesses started_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
    bool viaQueue_ = false;
};

// The same server on a main thread that has an event loop of its own: the
// bus's thread hands every call to it through its queue.
class BusViaQueue : public Bus {
protected:
    BusViaQueue() { viaQueue_ = true; }
};

// Calls a member with the arguments in order (first parameter first).
HRESULT call(IDispatch* d, DISPID id, std::vector<Variant> args, VARIANT* result = nullptr,
             EXCEPINFO* excep = nullptr, WORD flags = DISPATCH_METHOD) {
    std::reverse(args.begin(), args.end());
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    return d->Invoke(id, GUID_NULL, 0, flags, &dp, result, excep, nullptr);
}

Variant i4(LONG v) { return variantI4(v); }
Variant r8(double v) { return variantR8(v); }
Variant text(const char* s) {
    Variant x;
    x.vt = VT_BSTR;
    x.bstrVal = allocBstr(s);
    return x;
}

LONG getLong(IDispatch* d, DISPID id) {
    Variant r;
    if (FAILED(call(d, id, {}, &r, nullptr, DISPATCH_PROPERTYGET))) return -1;
    return r.lVal;
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A sink that records the events it gets and the thread they came on.
class Sink final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IUnknown::iid || riid == IDispatch::iid) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        if (id == bustest::kOnValue && p && p->cArgs == 1) values.push_back(p->rgvarg[0].lVal);
        thread = GetCurrentThreadId();
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::vector<LONG> values;
    DWORD thread = 0;
};

}  // namespace

// A second client: creates its own object in the running server and checks
// that the server is the one given.
ZX_CHILD_MAIN(bus_second_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (FAILED(createInstance(bustest::kProgId, nullptr, CLSCTX_ALL, IDispatch::iid, d.putVoid()))) return 10;
    if (getLong(d.get(), bustest::kProcessId) != std::stol(args.at(0))) return 11;
    if (getLong(d.get(), bustest::kObjectCount) != 2) return 12;
    return 0;
}

// A client that holds an object and an advise, then waits to be killed.
ZX_CHILD_MAIN(bus_doomed_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (FAILED(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid())))
        return 10;
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> cp;
    Sink sink;
    DWORD cookie = 0;
    if (FAILED(d.as(&cpc)) || FAILED(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put())) ||
        FAILED(cp->Advise(&sink, &cookie)))
        return 11;
    std::ofstream(args.at(0)) << "ready";
    for (;;) Sleep(1000);
}

TEST_F(Bus, CreatingByProgIdStartsOneServerThatServesEveryClient) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    EXPECT_GT(pid, 0);
    EXPECT_NE(pid, ::getpid());
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 1);
    EXPECT_EQ(zx::test::runChild("bus_second_client", {std::to_string(pid)}), 0);
    // The second client's object went with it; ours stays.
    EXPECT_TRUE(zx::test::waitUntil([&] { return getLong(d.get(), bustest::kObjectCount) == 1; }));
    // A started server (-Embedding) ends when its last object goes.
    d.reset();
    EXPECT_TRUE(zx::test::waitUntil([&] { return processGone(pid); }));
}

TEST_F(Bus, ValuesOutParametersAndErrorsCrossBothWays) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    Variant r;
    ASSERT_EQ(call(d.get(), bustest::kEcho, {text("grüß dich")}, &r), S_OK);
    EXPECT_EQ(bstrToUtf8(r.bstrVal), "echo:grüß dich");
    ASSERT_EQ(call(d.get(), bustest::kScale, {r8(1.5), r8(-4)}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_R8);
    EXPECT_EQ(r.dblVal, -6.0);

    // A 2-D array back, and sent again.
    ASSERT_EQ(call(d.get(), bustest::kMatrix, {i4(3), i4(4)}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_ARRAY | VT_R8);
    ASSERT_EQ(SafeArrayGetDim(r.parray), 2u);
    LONG idx[2] = {2, 3};
    double v = 0;
    SafeArrayGetElement(r.parray, idx, &v);
    EXPECT_EQ(v, 23.0);
    Variant m(r), sum;
    ASSERT_EQ(call(d.get(), bustest::kTotal, {m}, &sum), S_OK);
    EXPECT_EQ(sum.dblVal, 4 * (0 + 10 + 20) + 3 * (0 + 1 + 2 + 3));

    // A byte blob.
    Variant blob;
    blob.vt = VT_ARRAY | VT_UI1;
    blob.parray = SafeArrayCreateVector(VT_UI1, 0, 256);
    for (int i = 0; i < 256; ++i) static_cast<BYTE*>(blob.parray->pvData)[i] = static_cast<BYTE>(i);
    ASSERT_EQ(call(d.get(), bustest::kReverse, {blob}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_ARRAY | VT_UI1);
    EXPECT_EQ(static_cast<BYTE*>(r.parray->pvData)[0], 255);
    EXPECT_EQ(static_cast<BYTE*>(r.parray->pvData)[255], 0);

    // By-reference out-parameters.
    BSTR s = allocBstr("in");
    double x = 21;
    Variant a, b;
    a.vt = VT_BSTR | VT_BYREF, a.pbstrVal = &s;
    b.vt = VT_R8 | VT_BYREF, b.pdblVal = &x;
    EXPECT_EQ(call(d.get(), bustest::kSwap, {a, b}), S_OK);
    a.vt = b.vt = VT_EMPTY;
    EXPECT_EQ(bstrToUtf8(s), "in!");
    EXPECT_EQ(x, 42.0);
    SysFreeString(s);

    // A failing member: the exception and the error information.
    EXCEPINFO ex{};
    clearErrorInfo();
    EXPECT_EQ(call(d.get(), bustest::kFail, {text("no lamp")}, nullptr, &ex), DISP_E_EXCEPTION);
    EXPECT_EQ(ex.scode, E_INVALIDARG);
    EXPECT_EQ(bstrToUtf8(ex.bstrSource), "BusTest");
    EXPECT_EQ(bstrToUtf8(ex.bstrDescription), "no lamp");
    ClearExcepInfo(&ex);

    // Names are looked up without case; an unknown one says so.
    std::u16string name = u"sCaLe", bad = u"NoSuchThing";
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
    EXPECT_EQ(id, bustest::kScale);
    names[0] = bad.data();
    EXPECT_EQ(d->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
}

namespace {

// A stream of the caller that refuses to be written (as one opened for
// reading only).
class ReadOnlyStream final : public zx::IStream {
public:
    explicit ReadOnlyStream(std::string bytes) : bytes_(std::move(bytes)) {}
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT Read(void* buffer, ULONG cb, ULONG* read) override {
        const size_t n = std::min<size_t>(cb, bytes_.size() - std::min(pos_, bytes_.size()));
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return STG_E_ACCESSDENIED; }
    HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
        pos_ = static_cast<size_t>((origin == zx::STREAM_SEEK_SET ? 0 : origin == zx::STREAM_SEEK_CUR
                                                                           ? static_cast<int64_t>(pos_)
                                                                           : static_cast<int64_t>(bytes_.size())) +
                                   move);
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }
    HRESULT SetSize(uint64_t) override { return STG_E_ACCESSDENIED; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Stat(zx::STATSTG* st, DWORD) override {
        *st = zx::STATSTG{};
        st->type = zx::STGTY_STREAM;
        st->size = bytes_.size();
        return S_OK;
    }
    std::atomic<ULONG> refs{1};

private:
    std::string bytes_;
    size_t pos_ = 0;
};

zx::StgRef<zx::IStream> memoryStream(const std::string& text) {
    zx::StgRef<zx::IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
    ULONG n = 0;
    if (!text.empty()) s->Write(text.data(), static_cast<ULONG>(text.size()), &n);
    return s;
}

std::string contents(zx::IStream* s) {
    uint64_t pos = 0;
    s->Seek(0, zx::STREAM_SEEK_CUR, &pos);
    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    std::string out(4096, '\0');
    ULONG n = 0;
    s->Read(out.data(), static_cast<ULONG>(out.size()), &n);
    out.resize(n);
    s->Seek(static_cast<int64_t>(pos), zx::STREAM_SEEK_SET, nullptr);
    return out;
}

uint64_t position(zx::IStream* s) {
    uint64_t pos = 0;
    s->Seek(0, zx::STREAM_SEEK_CUR, &pos);
    return pos;
}

Variant unknown(IUnknown* o) { return variantUnknown(o); }

}  // namespace

// Mended: an empty array crosses the bus both ways as an empty array of its
// type and shape (it has no storage: nothing is copied into or out of it).
TEST_F(Bus, EmptyArraysCrossBothWays) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    auto bounds = [](SAFEARRAY* psa) {
        std::vector<std::pair<LONG, LONG>> out;
        for (UINT dim = 1; dim <= SafeArrayGetDim(psa); ++dim) {
            LONG lo = 0, hi = 0;
            SafeArrayGetLBound(psa, dim, &lo);
            SafeArrayGetUBound(psa, dim, &hi);
            out.emplace_back(lo, hi);
        }
        return out;
    };
    // An empty byte array to the server, and its reverse (empty) back.
    Variant blob, r;
    blob.vt = VT_ARRAY | VT_UI1;
    blob.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_EQ(call(d.get(), bustest::kReverse, {blob}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_ARRAY | VT_UI1);
    ASSERT_NE(r.parray, nullptr);
    EXPECT_EQ(bounds(r.parray), (std::vector<std::pair<LONG, LONG>>{{0, -1}}));

    // An empty 2-D array of doubles back, and sent again.
    ASSERT_EQ(call(d.get(), bustest::kMatrix, {i4(0), i4(3)}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_ARRAY | VT_R8);
    ASSERT_NE(r.parray, nullptr);
    EXPECT_EQ(bounds(r.parray), (std::vector<std::pair<LONG, LONG>>{{0, -1}, {0, 2}}));
    Variant m(r), sum;
    ASSERT_EQ(call(d.get(), bustest::kTotal, {m}, &sum), S_OK);
    EXPECT_EQ(sum.vt, VT_R8);
    EXPECT_EQ(sum.dblVal, 0.0);
}

// Mended: an empty array of several dimensions crosses as the last value of
// a call and of its reply (a by-reference out-value, as a peak list without
// peaks comes back): the caller's slot holds what the member put there.
TEST_F(Bus, EmptyArraysOfSeveralDimensionsCrossAsTheLastValue) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const std::pair<LONG, LONG> shapes[] = {{3, 0}, {2, 0}, {0, 3}};
    for (auto [rows, cols] : shapes) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        SAFEARRAYBOUND held[2] = {{4, 0}, {0, 0}};  // what the caller's slot held: 4 x 0
        Variant slot;
        slot.vt = VT_ARRAY | VT_R8;
        slot.parray = SafeArrayCreate(VT_R8, 2, held);
        Variant ref;
        ref.vt = VT_VARIANT | VT_BYREF;
        ref.pvarVal = &slot;
        ASSERT_EQ(call(d.get(), bustest::kMatrix, {i4(rows), i4(cols), ref}), S_OK);
        ASSERT_EQ(slot.vt, VT_ARRAY | VT_R8);
        ASSERT_EQ(SafeArrayGetDim(slot.parray), 2u);
        LONG hi1 = 0, hi2 = 0;
        SafeArrayGetUBound(slot.parray, 1, &hi1);
        SafeArrayGetUBound(slot.parray, 2, &hi2);
        EXPECT_EQ(hi1, rows - 1);
        EXPECT_EQ(hi2, cols - 1);
    }
}

// Mended: a call to a member the object does not have changes nothing, so
// nothing goes back for its by-reference arguments: the caller keeps its own.
TEST_F(Bus, AMemberTheObjectLacksSendsNoValuesBack) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    BSTR mine = allocBstr("mine");
    Variant ref;
    ref.vt = VT_BSTR | VT_BYREF;
    ref.pbstrVal = &mine;
    EXPECT_EQ(call(d.get(), 999, {ref}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(bstrToUtf8(mine), "mine");
    // The same string, not a copy sent back in its place.
    BSTR before = mine;
    EXPECT_EQ(call(d.get(), 999, {ref}), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(mine, before);
    SysFreeString(mine);
}

// A stream handed to a member that writes it comes back with what the member
// wrote: by value into the caller's own stream object, by reference into
// the same object or, when the member put another object there, as that
// one. What cannot be carried back fails the call instead of answering
// success with an empty stream.
TEST_F(Bus, StreamsComeBackWithWhatTheMemberWrote) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);

    // By value: the caller's stream holds the member's bytes, its position
    // where the member left it.
    auto s = memoryStream("0123456789");
    ASSERT_EQ(call(d.get(), bustest::kFillStream, {unknown(s.get()), text("abc")}), S_OK);
    EXPECT_EQ(contents(s.get()), "abc3456789");
    EXPECT_EQ(position(s.get()), 3u);

    // A stream the member only reads keeps its contents (a caller's stream
    // that refuses writes is no obstacle then); its position is where the
    // member's reading left it (the member's copy starts at 0).
    ReadOnlyStream fixed("four");
    Variant length;
    ASSERT_EQ(call(d.get(), bustest::kStreamLength, {unknown(&fixed)}, &length), S_OK);
    EXPECT_EQ(length.lVal, 4);
    uint64_t at = 0;
    fixed.Seek(0, zx::STREAM_SEEK_CUR, &at);
    EXPECT_EQ(at, 4u);

    // The same stream given to a member that writes it: the call fails with
    // the stream's own refusal, not success with nothing written.
    EXPECT_EQ(call(d.get(), bustest::kFillStream, {unknown(&fixed), text("x")}), STG_E_ACCESSDENIED);

    // By reference, written in place: the caller's object itself.
    auto r = memoryStream("ref");
    zx::IStream* mine = r.get();
    IUnknown* slot = mine;
    mine->AddRef();
    Variant ref;
    ref.vt = VT_UNKNOWN | VT_BYREF;
    ref.ppunkVal = &slot;
    ASSERT_EQ(call(d.get(), bustest::kStreamRef, {ref, i4(0)}), S_OK);
    EXPECT_EQ(slot, static_cast<IUnknown*>(mine));
    EXPECT_EQ(contents(mine), "ref!");

    // By reference, replaced: the caller's slot holds the member's stream
    // and its old object was let go.
    ASSERT_EQ(call(d.get(), bustest::kStreamRef, {ref, i4(1)}), S_OK);
    ASSERT_NE(slot, nullptr);
    EXPECT_NE(slot, static_cast<IUnknown*>(mine));
    ComPtr<zx::IStream> fresh;
    ASSERT_EQ(slot->QueryInterface(zx::IStream::iid, fresh.putVoid()), S_OK);
    EXPECT_EQ(contents(fresh.get()), "new");
    fresh.reset();
    slot->Release();

    // By reference, replaced by an object that cannot travel: a failure.
    slot = nullptr;
    auto again = memoryStream("x");
    slot = again.get();
    slot->AddRef();
    EXPECT_EQ(call(d.get(), bustest::kStreamRef, {ref, i4(2)}), DISP_E_TYPEMISMATCH);
    if (slot) slot->Release();
    ref.vt = VT_EMPTY;  // not ours to free
}

// The connection points of a served object can be listed through the proxy
// and used as the ones FindConnectionPoint gives.
TEST_F(Bus, ConnectionPointsCanBeEnumerated) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(d.as(&cpc), S_OK);
    ComPtr<IEnumConnectionPoints> e;
    ASSERT_EQ(cpc->EnumConnectionPoints(e.put()), S_OK);
    IConnectionPoint* points[2] = {};
    ULONG got = 0;
    EXPECT_EQ(e->Next(2, points, &got), S_FALSE);
    ASSERT_EQ(got, 1u);
    IID iid{};
    EXPECT_EQ(points[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, bustest::kEventsIid);
    Sink sink;
    DWORD cookie = 0;
    zx::msg::ensureQueue();
    ASSERT_EQ(points[0]->Advise(&sink, &cookie), S_OK);
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(3)}), S_OK);
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return sink.values.size() == 1; }, 10000));
    EXPECT_EQ(points[0]->Unadvise(cookie), S_OK);
    points[0]->Release();
}

TEST_F(Bus, EventsReachTheSinkOnTheThreadThatAdvised) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(d.as(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put()), S_OK);
    Sink sink;
    DWORD cookie = 0;
    zx::msg::ensureQueue();
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(getLong(d.get(), bustest::kAdviseCount), 1);
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(7)}), S_OK);
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(8)}), S_OK);
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return sink.values.size() == 2; }, 10000));
    EXPECT_EQ(sink.values, (std::vector<LONG>{7, 8}));
    EXPECT_EQ(sink.thread, GetCurrentThreadId());
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(getLong(d.get(), bustest::kAdviseCount), 0);
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(9)}), S_OK);
    zx::msg::waitKeepingCalls([] { return false; }, 100);
    EXPECT_EQ(sink.values.size(), 2u);
}

// Mended: the bus's thread took and let go of a sink for each event on its
// way, so an event that came as its proxy went released a sink that had
// ended with it (a crash). Sound behaviour: only the advising thread touches
// a sink, and nothing does once its proxy is gone, whatever events were on
// their way.
TEST_F(Bus, OnlyTheAdvisingThreadTouchesASinkAndNothingOnceItsProxyIsGone) {
    class Watched final : public IDispatch {
    public:
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            touched();
            *ppv = nullptr;
            if (riid != IUnknown::iid && riid != IDispatch::iid) return E_NOINTERFACE;
            *ppv = this;
            return S_OK;
        }
        ULONG AddRef() override { return touched(), 1; }
        ULONG Release() override { return touched(), 1; }  // lives on the test's stack
        HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
        HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
        HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
        HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
            touched();
            ++events;
            return S_OK;
        }
        void touched() {
            if (GetCurrentThreadId() != home) ++elsewhere;
            if (gone) ++afterGone;
        }
        const DWORD home = GetCurrentThreadId();
        std::atomic<int> events{0}, elsewhere{0}, afterGone{0};
        std::atomic<bool> gone{false};
    } sink;
    {
        ComPtr<IDispatch> d = create();
        ASSERT_TRUE(d);
        ComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(d.as(&cpc), S_OK);
        ComPtr<IConnectionPoint> cp;
        ASSERT_EQ(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put()), S_OK);
        DWORD cookie = 0;
        zx::msg::ensureQueue();
        ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
        ASSERT_EQ(call(d.get(), bustest::kFire, {i4(1)}), S_OK);
        EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return sink.events > 0; }, 10000));
        // More on their way as the proxy goes, without an unadvise.
        for (int i = 0; i < 200; ++i) ASSERT_EQ(call(d.get(), bustest::kFire, {i4(i)}), S_OK);
    }
    sink.gone = true;
    zx::msg::waitKeepingCalls([] { return false; }, 500);  // what was on its way comes meanwhile
    EXPECT_EQ(sink.elsewhere, 0) << "touched by another thread";
    EXPECT_EQ(sink.afterGone, 0) << "touched once its proxy was gone";
}

TEST_F(Bus, AKilledClientLosesItsObjectsAndAdvises) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const std::string flag = dir_.path() + "/ready";
    const pid_t child = zx::test::spawnChild("bus_doomed_client", {flag});
    ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::test::readFile(flag).empty(); }));
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 2);
    EXPECT_EQ(getLong(d.get(), bustest::kAdviseCount), 1);
    ::kill(child, SIGKILL);
    zx::test::waitChild(child);
    EXPECT_TRUE(zx::test::waitUntil([&] {
        return getLong(d.get(), bustest::kObjectCount) == 1 && getLong(d.get(), bustest::kAdviseCount) == 0;
    }));
}

// ------------------------------------------------ whose objects are whose

namespace {

namespace proto = zx::bus::proto;

// The value another client fires through the maker's object, if it can.
constexpr LONG kOthersValue = 666;

// Calls member of the object with the arguments given; the HRESULT of
// its reply.
template <class... In>
HRESULT callByPath(sdbus::IProxy& object, const char* member, In... in) {
    auto c = object.createMethodCall(proto::kObjectIface, member);
    ((c << in), ...);
    auto reply = object.callMethod(c);
    int32_t hr = 0;
    reply >> hr;
    return hr;
}

// Each member of a served object, called by the object's path as any
// client of the bus can call it; cookie: an advise of the object's maker.
struct ObjectMember {
    const char* name;
    HRESULT (*call)(sdbus::IProxy& object, uint32_t cookie);
};
const ObjectMember kObjectMembers[] = {
    {proto::kInvoke,
     [](sdbus::IProxy& o, uint32_t) {
         Writer args;  // Fire(kOthersValue), no result wanted
         args.u32(1);
         args.variant(i4(kOthersValue));
         args.u32(0);
         args.u8(0);
         return callByPath(o, proto::kInvoke, static_cast<int32_t>(bustest::kFire),
                           static_cast<uint16_t>(DISPATCH_METHOD), args.data());
     }},
    {proto::kGetIDs, [](sdbus::IProxy& o, uint32_t) { return callByPath(o, proto::kGetIDs, std::string("Fire")); }},
    {proto::kFindPoint,
     [](sdbus::IProxy& o, uint32_t) { return callByPath(o, proto::kFindPoint, formatGuid(bustest::kEventsIid)); }},
    {proto::kEnumPoints, [](sdbus::IProxy& o, uint32_t) { return callByPath(o, proto::kEnumPoints); }},
    {proto::kAdvise,
     [](sdbus::IProxy& o, uint32_t) { return callByPath(o, proto::kAdvise, formatGuid(bustest::kEventsIid)); }},
    {proto::kUnadvise, [](sdbus::IProxy& o, uint32_t cookie) { return callByPath(o, proto::kUnadvise, cookie); }},
    // Last: for the maker it ends the object.
    {proto::kRelease, [](sdbus::IProxy& o, uint32_t) { return callByPath(o, proto::kRelease); }},
};

// What a connection of its own gets from every member of every object the
// test server serves, the objects found as any client finds them (the
// bus's introspection): a line "<path> <member> <HRESULT>" each.
std::string callEveryMemberOfEveryObject(uint32_t cookie) {
    std::string out;
    try {
        auto conn = sdbus::createSessionBusConnectionWithAddress(zx::bus::busAddress());
        const std::string name = zx::bus::busNameOf(bustest::kClsid);
        for (const std::string& path : zx::bus::test::servedObjectPaths(*conn, name)) {
            auto object = sdbus::createProxy(*conn, name, path);
            for (const ObjectMember& m : kObjectMembers)
                out += zx::cformat("%s %s 0x%08X\n", path.c_str(), m.name, static_cast<unsigned>(m.call(*object, cookie)));
        }
    } catch (const sdbus::Error& e) {
        out += "bus error: " + e.getName() + " " + e.getMessage() + "\n";
    }
    return out;
}

// The lines callEveryMemberOfEveryObject gives for the one object path
// when every member answers hr.
std::string everyMemberAnswers(const std::string& path, HRESULT hr) {
    std::string out;
    for (const ObjectMember& m : kObjectMembers)
        out += zx::cformat("%s %s 0x%08X\n", path.c_str(), m.name, static_cast<unsigned>(hr));
    return out;
}

}  // namespace

// Another client: calls every member of every object the server has, and
// writes what each answered to the file given.
ZX_CHILD_MAIN(bus_other_client) {
    std::ofstream(args.at(1)) << callEveryMemberOfEveryObject(static_cast<uint32_t>(std::stoul(args.at(0))));
    return 0;
}

namespace {

// Mended: a served object's members serve the client that made it only. Another
// client process that finds the maker's object on the bus and calls each
// member by its path is refused with E_ACCESSDENIED and changes nothing:
// no event fired, no advise made or dropped, the object not released; the
// maker goes on using it. Another connection of the maker's own process is
// the maker (the client side calls from each thread on a connection of
// its own): every member serves it.
void onlyTheMakerIsServed(const std::string& dir) {
    Sink sink;  // outlives the proxy that holds it
    ComPtr<IDispatch> d;
    ASSERT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(d.as(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put()), S_OK);
    DWORD cookie = 0;
    zx::msg::ensureQueue();
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    const std::string path = "/zx/obj/o1";  // the server's first object

    const std::string answers = dir + "/answers";
    ASSERT_EQ(zx::test::runChild("bus_other_client", {std::to_string(cookie), answers}), 0);
    EXPECT_EQ(zx::test::readFile(answers), everyMemberAnswers(path, E_ACCESSDENIED));
    // The maker's object is as it was: its advise alone fires, with the
    // maker's value only; it is not released.
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(7)}), S_OK);
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return !sink.values.empty(); }, 10000));
    EXPECT_EQ(sink.values, (std::vector<LONG>{7}));
    EXPECT_EQ(getLong(d.get(), bustest::kAdviseCount), 1);
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 1);

    // The maker's process on a connection of its own: served.
    EXPECT_EQ(callEveryMemberOfEveryObject(cookie), everyMemberAnswers(path, S_OK));
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return sink.values.size() == 2; }, 10000));
    EXPECT_EQ(sink.values, (std::vector<LONG>{7, kOthersValue}));
    // Released by it: the maker's proxy finds the object gone.
    EXPECT_EQ(call(d.get(), bustest::kScale, {r8(1), r8(2)}), RPC_E_DISCONNECTED);
}

}  // namespace

TEST_F(Bus, AnotherClientsCallsToAnObjectAreRefusedAndChangeNothing) { onlyTheMakerIsServed(dir_.path()); }
TEST_F(BusViaQueue, AnotherClientsCallsToAnObjectAreRefusedAndChangeNothing) { onlyTheMakerIsServed(dir_.path()); }

namespace {

// "<name> <pid>" split at its last space; false when it is no unique bus
// name and a pid.
bool callerOf(const std::string& text, std::string* name, long* pid) {
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) return false;
    *name = text.substr(0, space);
    *pid = std::stol(text.substr(space + 1));
    return true;
}

std::string textOf(IDispatch* d, DISPID id) {
    Variant r;
    if (FAILED(call(d, id, {}, &r, nullptr, DISPATCH_PROPERTYGET)) || r.vt != VT_BSTR) return "(failed)";
    return bstrToUtf8(r.bstrVal);
}

// Empty when the object's maker and the caller of a call are this
// process (a unique bus name each), and the serving thread between calls
// serves nobody; else what is wrong.
std::string servedCallsKnowThisProcess(IDispatch* d) {
    const long me = static_cast<long>(::getpid());
    for (DISPID id : {bustest::kMaker, bustest::kCaller}) {
        const std::string text = textOf(d, id);
        std::string name;
        long pid = 0;
        if (!callerOf(text, &name, &pid) || name.empty() || name[0] != ':' || pid != me)
            return zx::cformat("member %d saw \"%s\", not this process (%ld)", static_cast<int>(id), text.c_str(), me);
    }
    std::string after;
    if (!zx::test::waitUntil([&] { return (after = textOf(d, bustest::kAfterCall)) != "(not seen)"; }))
        return "the serving thread's work after a call never ran";
    if (after != " 0") return "between calls the serving thread saw \"" + after + "\"";
    return {};
}

}  // namespace

// A client that checks that its object's server knows its calls are its.
ZX_CHILD_MAIN(bus_caller_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (FAILED(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid())))
        return 10;
    const std::string wrong = servedCallsKnowThisProcess(d.get());
    std::fputs(wrong.c_str(), stderr);
    return wrong.empty() ? 0 : 11;
}

namespace {

// The served code knows whose call it serves: the calling connection's
// unique bus name and the caller's process, in its members and in the
// class factory that makes a client's object; nobody's between calls. So
// for two client processes, each seen as itself.
void servedCallsKnowTheirCaller() {
    ComPtr<IDispatch> d;
    ASSERT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
    EXPECT_EQ(servedCallsKnowThisProcess(d.get()), "");
    EXPECT_EQ(zx::test::runChild("bus_caller_client"), 0);
    EXPECT_EQ(servedCallsKnowThisProcess(d.get()), "");
}

}  // namespace

TEST_F(Bus, ServedCallsKnowTheirCallersConnectionAndProcess) { servedCallsKnowTheirCaller(); }
TEST_F(BusViaQueue, ServedCallsKnowTheirCallersConnectionAndProcess) { servedCallsKnowTheirCaller(); }

// ------------------------------------------------- a client and its process

namespace {

// A method call written by hand on the socket of a bus connection, as a
// forked child of a client can still make it on a connection it shares
// with its parent (its parent's bus library refuses to work in a child).
// Only the first value of the reply is read: every reply of the protocol
// starts with its hr.
constexpr char kOwnByteOrder = std::endian::native == std::endian::little ? 'l' : 'B';

void alignTo(std::string& b, size_t n) { b.resize((b.size() + n - 1) / n * n, '\0'); }

void putU32(std::string& b, uint32_t v) {
    alignTo(b, 4);
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

uint32_t u32At(const std::string& b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void putSignature(std::string& b, const std::string& s) {
    b += static_cast<char>(s.size());
    b += s;
    b += '\0';
}

// A header field; the fields start 8-aligned in the message, so b aligns
// as the message does.
void putField(std::string& b, char code, char type, const std::string& value) {
    alignTo(b, 8);
    b += code;
    putSignature(b, std::string(1, type));
    if (type == 'g') {
        putSignature(b, value);
    } else {
        putU32(b, static_cast<uint32_t>(value.size()));
        b += value;
        b += '\0';
    }
}

// Reads or writes n bytes of the connection's socket (which does not
// block), waiting 10 s at most for each part.
bool moveBytes(int fd, char* at, size_t n, bool write) {
    for (size_t done = 0; done < n;) {
        pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        const ssize_t r = write ? ::write(fd, at + done, n - done) : ::read(fd, at + done, n - done);
        if (r == 0) return false;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// Calls member at path of the test server on the connection whose socket
// is fd; answers "0x<hr>", or what came instead of a reply.
std::string callByHand(int fd, uint32_t serial, const std::string& path, const char* iface, const char* member,
                       const std::string& signature, const std::string& body) {
    std::string fields;
    putField(fields, 1, 'o', path);
    putField(fields, 2, 's', iface);
    putField(fields, 3, 's', member);
    putField(fields, 6, 's', zx::bus::busNameOf(bustest::kClsid));
    if (!signature.empty()) putField(fields, 8, 'g', signature);
    std::string call{kOwnByteOrder, 1 /* a method call */, 0, 1 /* the protocol's version */};
    putU32(call, static_cast<uint32_t>(body.size()));
    putU32(call, serial);
    putU32(call, static_cast<uint32_t>(fields.size()));
    call += fields;
    alignTo(call, 8);
    call += body;
    if (!moveBytes(fd, call.data(), call.size(), true)) return "the call could not be written";
    // What else comes on the connection (a signal for the parent) is passed over.
    for (int message = 0; message < 100; ++message) {
        std::string head(16, '\0');
        if (!moveBytes(fd, head.data(), head.size(), false)) return "no reply";
        const uint32_t bodyLength = u32At(head, 4), fieldsLength = u32At(head, 12);
        if (head[0] != kOwnByteOrder || fieldsLength > 65536 || bodyLength > (1u << 20)) return "an unreadable reply";
        const size_t bodyAt = (16 + fieldsLength + 7) / 8 * 8 - 16;
        std::string rest(bodyAt + bodyLength, '\0');
        if (!moveBytes(fd, rest.data(), rest.size(), false)) return "no reply";
        // The fields wanted: the serial replied to (5) and an error's name (4).
        uint32_t replyTo = 0;
        std::string error;
        for (size_t at = 0; (at = (at + 7) / 8 * 8) < fieldsLength;) {
            if (at + 4 > fieldsLength || rest[at + 1] != 1) return "an unreadable reply";
            const char code = rest[at], type = rest[at + 2];
            at += 4;
            if (type == 'g') {
                if (at >= fieldsLength) return "an unreadable reply";
                at += 2 + static_cast<uint8_t>(rest[at]);
                continue;
            }
            if (type != 'u' && type != 's' && type != 'o') return "an unreadable reply";
            at = (at + 3) / 4 * 4;
            if (at + 4 > fieldsLength) return "an unreadable reply";
            const uint32_t value = u32At(rest, at);
            at += 4;
            if (type == 'u') {
                if (code == 5) replyTo = value;
                continue;
            }
            if (value >= fieldsLength - at) return "an unreadable reply";
            if (code == 4) error = rest.substr(at, value);
            at += value + 1;
        }
        const char kind = head[1];  // 2: a method's return, 3: an error
        if (replyTo != serial || (kind != 2 && kind != 3)) continue;
        if (kind == 3) return "the error " + error;
        if (bodyLength < 4) return "an empty reply";
        return zx::cformat("0x%08X", u32At(rest, bodyAt));
    }
    return "no reply";
}

// What a child that shares its parent's connection (socket fd) gets from
// a creation and a lock, a line each.
std::string createAndLockByHand(int fd) {
    const std::string path = proto::classPath(bustest::kClsid);
    std::string yes;
    putU32(yes, 1);
    return "Create " + callByHand(fd, 0x70000001, path, proto::kClassIface, proto::kCreate, "", "") + "\n" +
           "Lock " + callByHand(fd, 0x70000002, path, proto::kClassIface, proto::kLock, "b", yes) + "\n";
}

void writeWhole(const std::string& file, const std::string& text) {
    std::ofstream(file + ".part") << text;
    std::rename((file + ".part").c_str(), file.c_str());
}

// Makes an object (and answers it) and takes a lock on the test class
// (the factory that holds it, *factory).
HRESULT makeObjectAndLock(ComPtr<IDispatch>* d, ComPtr<IClassFactory>* factory) {
    HRESULT hr = createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d->putVoid());
    if (SUCCEEDED(hr))
        hr = CoGetClassObject(bustest::kClsid, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::iid, factory->putVoid());
    if (SUCCEEDED(hr)) hr = (*factory)->LockServer(TRUE);
    return hr;
}

}  // namespace

// A client that makes an object, takes a lock and advises, then forks a
// child that keeps all of its descriptors (its bus connections among
// them), writes the child's pid to "ready" in the folder given and waits
// to be killed. The child waits for "go" there, then creates and locks on
// its parent's connection by hand, writes what each answered to "answers",
// and lives on until it is killed.
ZX_CHILD_MAIN(bus_forking_client) {
    const std::string dir = args.at(0);
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    ComPtr<IClassFactory> factory;
    if (FAILED(makeObjectAndLock(&d, &factory))) return 10;
    ComPtr<IConnectionPointContainer> cpc;
    ComPtr<IConnectionPoint> cp;
    Sink sink;
    DWORD cookie = 0;
    if (FAILED(d.as(&cpc)) || FAILED(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put())) ||
        FAILED(cp->Advise(&sink, &cookie)))
        return 11;
    // The connection that made the object and holds the lock.
    zx::bus::detail::BusLoop* loop = zx::bus::detail::BusLoop::get();
    int fd = -1;
    loop->runSync([&] { fd = loop->connection().getEventLoopPollData().fd; });
    const pid_t child = ::fork();
    if (child < 0) return 12;
    if (child == 0) {
        ::alarm(120);  // not inherited from the parent
        const bool go = zx::test::waitUntil([&] { return ::access((dir + "/go").c_str(), F_OK) == 0; }, 60000);
        writeWhole(dir + "/answers", go ? createAndLockByHand(fd) : "never told to go\n");
        for (;;) ::pause();  // never returns: the parent's exit handlers are not the child's
    }
    writeWhole(dir + "/ready", std::to_string(child));
    for (;;) Sleep(1000);
}

// A client that makes an object and takes a lock, writes its object's
// maker ("<name> <pid>") to the file args[1], and ends as args[0] says:
// "release" gives both back and returns, "hold" returns holding both (they
// end with its process), "wait" waits to be killed.
ZX_CHILD_MAIN(bus_ending_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    ComPtr<IClassFactory> factory;
    if (FAILED(makeObjectAndLock(&d, &factory))) return 10;
    writeWhole(args.at(1), textOf(d.get(), bustest::kMaker));
    const std::string how = args.at(0);
    if (how == "release") {
        d.reset();
        // The release goes on the connection that unlocks, before the unlock.
        return factory->LockServer(FALSE) == S_OK ? 0 : 11;
    }
    if (how == "hold") {
        // Ends at once with both still held: nothing is given back, and no
        // exit handler (a leak checker's among them) takes them for lost.
        ::_exit(0);
    }
    for (;;) Sleep(1000);
}

// A client that makes an object and takes a lock, ends the server (its
// Quit member leaves at once) and lets its class object go once the server
// has gone; exit 0 when that returned.
ZX_CHILD_MAIN(bus_client_of_a_dead_server) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    ComPtr<IClassFactory> factory;
    if (FAILED(makeObjectAndLock(&d, &factory))) return 10;
    const LONG server = getLong(d.get(), bustest::kProcessId);
    call(d.get(), bustest::kQuit, {});
    if (!zx::test::waitUntil([&] { return processGone(server); }, 60000)) return 11;
    d.reset();
    factory.reset();
    return 0;
}

namespace {

// The processes whose descriptors (pidfds) the process pid holds: the
// client processes a server follows.
std::set<long> processesFollowedBy(long pid) {
    std::set<long> followed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fdinfo", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::istringstream info(zx::test::readFile(it->path().string()));
        for (std::string line; std::getline(info, line);)
            if (line.rfind("Pid:", 0) == 0) followed.insert(std::stol(line.substr(4)));
    }
    return followed;
}

bool hasOwner(const std::string& name) {
    zx::bus::detail::BusLoop* loop = zx::bus::detail::BusLoop::get();
    bool owned = true;
    loop->runSync([&] { owned = loop->hasOwner(name); });
    return owned;
}

// The lines of the server's log (the root's debug.log) that hold text, once
// there are at least `least` of them: the server's log writer appends them
// apart from what said them.
int logLinesWith(const std::string& text, int least = 1) {
    int n = 0;
    zx::test::waitUntil(
        [&] {
            std::istringstream log(zx::test::readFile(zx::runDir() + "/debug.log"));
            n = 0;
            for (std::string line; std::getline(log, line);) n += line.find(text) != std::string::npos;
            return n >= least;
        },
        30000);
    return n;
}

// Mended: a client whose process is killed is dropped within seconds,
// though a child it forked keeps its bus connections open and lives on
// (its connections never leave the bus): its object, advise and lock go,
// and the server follows its process no longer. The child's calls on its
// parent's connection are refused with E_ACCESSDENIED and make nothing (a
// connection's objects belong to the process that made it), and the
// server's log says why. When the child ends too, nothing is dropped again.
void aKilledClientIsDroppedThoughItsChildKeepsItsConnection(const std::string& dir) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
    const long server = getLong(d.get(), bustest::kProcessId);
    const pid_t parent = zx::test::spawnChild("bus_forking_client", {dir});
    ASSERT_GT(parent, 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::test::readFile(dir + "/ready").empty(); }, 30000));
    const pid_t child = static_cast<pid_t>(std::stol(zx::test::readFile(dir + "/ready")));
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 2);
    EXPECT_EQ(getLong(d.get(), bustest::kAdviseCount), 1);
    EXPECT_EQ(getLong(d.get(), bustest::kLockCount), 1);
    EXPECT_EQ(processesFollowedBy(server), (std::set<long>{::getpid(), parent}));

    ::kill(parent, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(parent), 128 + SIGKILL);
    EXPECT_TRUE(zx::test::waitUntil([&] {
        return getLong(d.get(), bustest::kObjectCount) == 1 && getLong(d.get(), bustest::kAdviseCount) == 0 &&
               getLong(d.get(), bustest::kLockCount) == 0;
    }));
    EXPECT_FALSE(processGone(child));
    const std::string released = textOf(d.get(), bustest::kReleased);
    std::string maker;
    long makerPid = 0;
    ASSERT_TRUE(callerOf(released.substr(0, released.find('\n')), &maker, &makerPid)) << released;
    EXPECT_EQ(makerPid, parent);
    EXPECT_EQ(std::count(released.begin(), released.end(), '\n'), 1) << released;
    EXPECT_TRUE(zx::test::waitUntil([&] { return processesFollowedBy(server) == std::set<long>{::getpid()}; }));

    std::ofstream(dir + "/go").close();
    ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::test::readFile(dir + "/answers").empty(); }, 30000));
    const unsigned denied = static_cast<unsigned>(E_ACCESSDENIED);
    EXPECT_EQ(zx::test::readFile(dir + "/answers"), zx::cformat("Create 0x%08X\nLock 0x%08X\n", denied, denied));
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 1);
    EXPECT_EQ(getLong(d.get(), bustest::kLockCount), 0);
    EXPECT_EQ(logLinesWith("calls on the connection " + maker + " are refused: its process " +
                           std::to_string(parent) + " has ended"),
              1);

    ::kill(child, SIGKILL);
    EXPECT_EQ(zx::test::waitChild(child), 128 + SIGKILL);
    // Once its connections have left the bus, a call of this client's is
    // served after the server heard so.
    EXPECT_TRUE(zx::test::waitUntil([&] { return !hasOwner(maker); }));
    EXPECT_EQ(textOf(d.get(), bustest::kReleased), released);
    EXPECT_EQ(getLong(d.get(), bustest::kObjectCount), 1);
    EXPECT_EQ(logLinesWith("bus: client " + maker + " left"), 1);
    EXPECT_EQ(processesFollowedBy(server), std::set<long>{::getpid()});
}

// Sound behaviour: a client that ends (it gave back what it held, it ended
// holding an object and a lock, it was killed holding them) loses what it
// held once, though both its connection's leaving the bus and its
// process's end tell the server: its object is released once, the log
// says it left as often as it held something then, and the server no
// longer follows its process (its descriptor is closed). The next client
// is followed as the first was.
void aClientIsDroppedOnceWhenItEnds(const std::string& dir) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
    const long server = getLong(d.get(), bustest::kProcessId);
    const struct {
        const char* how;
        int drops;
    } cases[] = {{"release", 0}, {"hold", 1}, {"wait", 1}};
    std::string released;  // by the server so far
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string makerFile = dir + "/maker-" + c.how;
        const pid_t client = zx::test::spawnChild("bus_ending_client", {c.how, makerFile});
        ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::test::readFile(makerFile).empty(); }, 30000));
        const bool killed = std::string(c.how) == "wait";
        if (killed) ::kill(client, SIGKILL);
        EXPECT_EQ(zx::test::waitChild(client), killed ? 128 + SIGKILL : 0);
        std::string maker;
        long pid = 0;
        ASSERT_TRUE(callerOf(zx::test::readFile(makerFile), &maker, &pid));
        EXPECT_TRUE(zx::test::waitUntil([&] {
            return getLong(d.get(), bustest::kObjectCount) == 1 && getLong(d.get(), bustest::kLockCount) == 0;
        }));
        // Once its connections have left the bus, a call of this client's
        // is served after the server heard so.
        EXPECT_TRUE(zx::test::waitUntil([&] { return !hasOwner(maker); }));
        released += zx::test::readFile(makerFile) + "\n";
        EXPECT_EQ(textOf(d.get(), bustest::kReleased), released);
        EXPECT_EQ(logLinesWith("bus: client " + maker + " left", c.drops), c.drops);
        EXPECT_TRUE(zx::test::waitUntil([&] { return processesFollowedBy(server) == std::set<long>{::getpid()}; }));
    }
}

}  // namespace

TEST_F(Bus, AKilledClientIsDroppedThoughAForkedChildKeepsItsConnectionAndTheChildsCallsAreRefused) {
    aKilledClientIsDroppedThoughItsChildKeepsItsConnection(dir_.path());
}
TEST_F(BusViaQueue, AKilledClientIsDroppedThoughAForkedChildKeepsItsConnectionAndTheChildsCallsAreRefused) {
    aKilledClientIsDroppedThoughItsChildKeepsItsConnection(dir_.path());
}
TEST_F(Bus, AClientThatEndsIsDroppedOnceAndNoLongerFollowed) { aClientIsDroppedOnceWhenItEnds(dir_.path()); }
TEST_F(BusViaQueue, AClientThatEndsIsDroppedOnceAndNoLongerFollowed) { aClientIsDroppedOnceWhenItEnds(dir_.path()); }

// A member that takes its call's answer for later holds up no other call:
// while that answer waits, the same client's other calls (from another
// thread) and another client's are served; the answer then comes with the
// member's result, or with its failure and its text, and one the member
// never gives comes as E_UNEXPECTED. Nothing waits for it in the server
// once it is given.
void laterAnswersHoldUpNoOtherCall(const std::string& dir) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK);
    struct Case {
        const char* what;
        LONG how;
        HRESULT hr;
        std::string text;  // the result, or the failure's description
    };
    const Case cases[] = {
        {"a result", 0, S_OK, "later:"},
        {"a failure", 1, E_INVALIDARG, "the disk said no"},
        {"no answer", 2, E_UNEXPECTED, "The server never answered the call."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string marker = dir + "/go-" + std::to_string(c.how);
        std::atomic<bool> answered{false};
        HRESULT hr = S_OK;
        Variant result;
        EXCEPINFO excep{};
        std::thread waiting([&] {
            hr = call(d.get(), bustest::kLater, {text(marker.c_str()), i4(c.how)}, &result, &excep);
            answered = true;
        });
        ASSERT_TRUE(zx::test::waitUntil([&] { return getLong(d.get(), bustest::kLaterCount) == 1; }));
        // Served meanwhile: this client's calls, and another client's.
        Variant echo;
        EXPECT_EQ(call(d.get(), bustest::kEcho, {text("x")}, &echo), S_OK);
        EXPECT_EQ(bstrToUtf8(echo.bstrVal), "echo:x");
        EXPECT_EQ(zx::test::runChild("bus_second_client", {std::to_string(getLong(d.get(), bustest::kProcessId))}), 0);
        EXPECT_FALSE(answered.load());
        std::ofstream(marker) << "go";
        waiting.join();
        if (c.hr == S_OK) {
            EXPECT_EQ(hr, S_OK);
            ASSERT_EQ(result.vt, VT_BSTR);
            EXPECT_EQ(bstrToUtf8(result.bstrVal), c.text + marker);
        } else {
            EXPECT_EQ(hr, DISP_E_EXCEPTION);
            EXPECT_EQ(excep.scode, c.hr);
            EXPECT_EQ(bstrToUtf8(excep.bstrDescription), c.text);
        }
        ClearExcepInfo(&excep);
        // The server counts the answer given once it has handed it to the
        // bus, which may deliver it first.
        EXPECT_TRUE(zx::test::waitUntil([&] { return getLong(d.get(), bustest::kLaterCount) == 0; }));
    }
}
TEST_F(Bus, AMemberThatAnswersLaterHoldsUpNoOtherCall) { laterAnswersHoldUpNoOtherCall(dir_.path()); }
TEST_F(BusViaQueue, AMemberThatAnswersLaterHoldsUpNoOtherCall) { laterAnswersHoldUpNoOtherCall(dir_.path()); }

TEST_F(Bus, AServerThatDiesOrHangsMidCallGivesAFailureInTime) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    zx::bus::setCallTimeout(200);
    EXPECT_EQ(call(d.get(), bustest::kPause, {i4(1000)}), RPC_E_TIMEOUT);
    zx::bus::setCallTimeout(10000);
    const LONG pid = getLong(d.get(), bustest::kProcessId);  // served once the pause is over
    EXPECT_GT(pid, 0);
    HRESULT hr = call(d.get(), bustest::kQuit, {});
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_EQ(call(d.get(), bustest::kScale, {r8(1), r8(2)}), RPC_E_DISCONNECTED);
}

// Mended: a client that holds a lock on a server that has died lets its
// class object go at once (it used to ask the gone server for the unlock
// again and again, without end).
TEST_F(Bus, AClientLetsTheClassObjectOfADeadServerGoThoughItHeldALock) {
    EXPECT_EQ(zx::test::runChild("bus_client_of_a_dead_server", {}, 60000), 0);
}

// Mended: a server that is slow to answer is not a lost one. While its
// thread is busy, the calls that go through the bus's own thread (creating
// an object, finding a connection point) and plain calls come back as
// RPC_E_TIMEOUT, with their own text; once it is gone, as
// RPC_E_DISCONNECTED. A thread's own call time-out holds for its calls
// only: the busy call, made on another thread with the process's
// time-out, is answered.
TEST_F(Bus, ASlowServerTimesOutOnEveryKindOfCallAndAGoneOneIsDisconnected) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(d.as(&cpc), S_OK);
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(errorMessageOf(RPC_E_TIMEOUT), "This operation returned because the timeout period expired.");
    EXPECT_EQ(errorMessageOf(RPC_E_DISCONNECTED), "The object invoked has disconnected from its clients.");

    // The server's thread kept busy by another thread of this process; the
    // calls count only when they came back while it still was (a loaded
    // machine may take long to make them: then it is tried again).
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        std::atomic<bool> busyDone{false};
        std::atomic<HRESULT> busyResult{E_FAIL};
        std::thread busy([&] {
            busyResult = call(d.get(), bustest::kPause, {i4(4000)});
            busyDone = true;
        });
        HRESULT created = S_OK, found = S_OK, plain = S_OK;
        {
            zx::bus::CallTimeoutScope quick(300);
            EXPECT_EQ(zx::bus::callTimeout(), 300);
            // Busy once a plain call no longer gets through.
            const bool isBusy = zx::test::waitUntil(
                [&] { return busyDone || getLong(d.get(), bustest::kProcessId) == -1; }, 10000);
            if (isBusy && !busyDone) {
                ComPtr<IDispatch> other;
                created = createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                         other.putVoid());
                ComPtr<IConnectionPoint> cp;
                found = cpc->FindConnectionPoint(bustest::kEventsIid, cp.put());
                plain = call(d.get(), bustest::kScale, {r8(1), r8(2)});
                shown = !busyDone;
            }
        }
        EXPECT_EQ(zx::bus::callTimeout(), 10000);
        busy.join();
        EXPECT_EQ(busyResult.load(), S_OK);
        if (shown) {
            EXPECT_EQ(created, RPC_E_TIMEOUT);
            EXPECT_EQ(found, RPC_E_TIMEOUT);
            EXPECT_EQ(plain, RPC_E_TIMEOUT);
        }
    }
    EXPECT_TRUE(shown) << "the calls never came back while the server was busy";

    // Gone: every kind of call says so, at once.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    CLSID clsid{};
    ASSERT_EQ(clsidFromProgId(bustest::kProgId, &clsid), S_OK);
    ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::bus::isServed(clsid); }, 10000));
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put()), RPC_E_DISCONNECTED);
    EXPECT_EQ(call(d.get(), bustest::kScale, {r8(1), r8(2)}), RPC_E_DISCONNECTED);
}

// The client of another machine root on the same bus: creates the test
// object in the root given (its own server started there) and checks that
// the object answers from that root and not from the server of pid given.
ZX_CHILD_MAIN(other_root_client) {
    if (args.size() != 2) return 9;
    ::setenv("ZORVEX_ROOT", args[0].c_str(), 1);
    bustest::registerServer();
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (FAILED(createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid())))
        return 10;
    Variant root;
    if (FAILED(call(d.get(), bustest::kRoot, {}, &root, nullptr, DISPATCH_PROPERTYGET)) || root.vt != VT_BSTR)
        return 11;
    if (bstrToUtf8(root.bstrVal) != args[0]) return 12;  // served by another root's server
    if (getLong(d.get(), bustest::kProcessId) == std::stol(args[1])) return 13;
    return 0;
}

// Mended: servers of two machine roots run side by side on one bus, and
// each root's clients reach only their own root's server (they used to
// reach whichever server took the class's name first).
TEST_F(Bus, EachRootsClientsReachTheirOwnRootsServerOnOneBus) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    ASSERT_GT(pid, 0);
    zx::test::TempDir other;
    EXPECT_EQ(zx::test::runChild("other_root_client", {other.path(), std::to_string(pid)}), 0);
    // This root's client still has this root's server.
    Variant root;
    ASSERT_EQ(call(d.get(), bustest::kRoot, {}, &root, nullptr, DISPATCH_PROPERTYGET), S_OK);
    EXPECT_EQ(bstrToUtf8(root.bstrVal), root_.path());
    ComPtr<IDispatch> again = create();
    ASSERT_TRUE(again);
    EXPECT_EQ(getLong(again.get(), bustest::kProcessId), pid);
    // The other root's server has ended before its root is removed.
    EXPECT_EQ(StartedProcesses::waitForAll({daemon_.pid(), static_cast<pid_t>(pid)}), "");
}

// Sound behaviour: a second server of the same root cannot take the
// class's name; it says which class and which process serves it already.
TEST_F(Bus, AServerThatCannotTakeItsNamesSaysWhy) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    ASSERT_GT(pid, 0);
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    std::string out;
    EXPECT_EQ(zx::test::runCommand("'" + std::string(exe) + "' --zx-child=bus_server 2>&1", &out), 2);
    EXPECT_NE(out.find("\"ZxBusTest.Object.1\" {3E0C9A51-7D2B-4C88-9F1A-5B6C7D8E9F01} is served already in "
                       "this machine root ("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(") by process " + std::to_string(pid)), std::string::npos) << out;
    // The server that has the name goes on serving.
    EXPECT_EQ(getLong(d.get(), bustest::kProcessId), pid);
}

TEST_F(BusViaQueue, CallsEventsAndTheEndOfAStartedServer) {
    ComPtr<IDispatch> d = create();
    ASSERT_TRUE(d);
    Variant r;
    ASSERT_EQ(call(d.get(), bustest::kScale, {r8(3), r8(0.5)}, &r), S_OK);
    EXPECT_EQ(r.dblVal, 1.5);
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(d.as(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(bustest::kEventsIid, cp.put()), S_OK);
    Sink sink;
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    ASSERT_EQ(call(d.get(), bustest::kFire, {i4(5)}), S_OK);
    EXPECT_TRUE(zx::msg::waitKeepingCalls([&] { return sink.values.size() == 1; }, 10000));
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    cp.reset();
    cpc.reset();
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    d.reset();
    EXPECT_TRUE(zx::test::waitUntil([&] { return processGone(pid); }));
}

namespace {

// One session of a client: an object made, used for a while, released.
// Empty when each step did as it should, else what failed.
std::string session() {
    ComPtr<IDispatch> d;
    if (const HRESULT hr = createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                          d.putVoid());
        hr != S_OK)
        return zx::cformat("create: 0x%08X", static_cast<unsigned>(hr));
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    if (pid <= 0) return "ProcessId failed";
    if (const HRESULT hr = call(d.get(), bustest::kPause, {i4(20)}); hr != S_OK)
        return zx::cformat("Pause: 0x%08X", static_cast<unsigned>(hr));
    Variant r;
    if (const HRESULT hr = call(d.get(), bustest::kScale, {r8(3), r8(0.5)}, &r); hr != S_OK || r.dblVal != 1.5)
        return zx::cformat("Scale: 0x%08X", static_cast<unsigned>(hr));
    if (getLong(d.get(), bustest::kProcessId) != pid) return "another server at the session's end";
    if (processGone(pid)) return "its server ended during the session";
    return {};
}

// Runs n sessions back to back; what failed, one line each.
std::string sessions(int n) {
    std::string failed;
    for (int k = 0; k < n; ++k)
        if (std::string why = session(); !why.empty()) failed += zx::cformat("session %d: ", k) + why + "\n";
    return failed;
}

}  // namespace

// A client of its own that runs sessions back to back; exit 0 when each
// kept its server, else what failed on standard error.
ZX_CHILD_MAIN(bus_sessions) {
    zx::bus::installActivator();
    const std::string failed = sessions(std::stoi(args.at(0)));
    std::fputs(failed.c_str(), stderr);
    return failed.empty() ? 0 : 1;
}

// Mended: a client never meets a server that is ending. Sessions back to
// back (each object made within a millisecond of the last one's release,
// when the started server has just lost its last object) each keep their
// server for the whole session: the ending server gave its names up first,
// and a creation that still met it was served by a new one. So for a
// server that serves from its own waits or through its queue, that ends
// at once or takes a while after its loop, and for two client processes
// whose sessions interleave.
TEST_F(Bus, SessionsBackToBackNeverMeetAServerThatIsEnding) {
    CLSID clsid{};
    ASSERT_EQ(clsidFromProgId(bustest::kProgId, &clsid), S_OK);
    const struct {
        bool viaQueue, slowEnd;
    } servers[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& c : servers) {
        SCOPED_TRACE(zx::cformat("via queue %d, slow end %d", c.viaQueue, c.slowEnd));
        bustest::registerServer(c.viaQueue, c.slowEnd);
        EXPECT_EQ(sessions(12), "");
        const pid_t one = zx::test::spawnChild("bus_sessions", {"12"});
        const pid_t two = zx::test::spawnChild("bus_sessions", {"12"});
        EXPECT_EQ(zx::test::waitChild(one, 60000), 0);
        EXPECT_EQ(zx::test::waitChild(two, 60000), 0);
        // A server one of them started late, after another had served it
        // and ended, took the names with no client left: it ends at its
        // no-client time. Every server has ended before the next kind is
        // registered and the test's root goes (a slow one ends well after
        // it gave up its names).
        EXPECT_TRUE(zx::test::waitUntil([&] { return !zx::bus::isServed(clsid); }, StartedProcesses::kEndMs));
        EXPECT_EQ(StartedProcesses::waitForAll({daemon_.pid()}), "");
    }
}

namespace {

std::string selfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace

// A client that makes its object, holds it for the milliseconds given and
// checks that the same server served it throughout; prints that server's
// pid alone, else what failed on standard error.
ZX_CHILD_MAIN(bus_together_client) {
    zx::bus::installActivator();
    ComPtr<IDispatch> d;
    if (const HRESULT hr = createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid,
                                          d.putVoid());
        hr != S_OK) {
        std::fprintf(stderr, "create: 0x%08X\n", static_cast<unsigned>(hr));
        return 10;
    }
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    if (pid <= 0) return 11;
    ::usleep(static_cast<useconds_t>(std::stoi(args.at(0))) * 1000);
    if (getLong(d.get(), bustest::kProcessId) != pid) return 12;
    std::printf("%ld\n", static_cast<long>(pid));
    return 0;
}

// Sound behaviour: clients that start the server at the same moment (no
// server runs; each starts one) are all served, whatever each holds its
// object for: the server that takes the names first serves them, and the
// others give way without a word on the client's terminal. A client whose
// server gave way to one that served a quick client and ended before it
// looked is served by a server started anew. The moment is reached for
// certain: every server is held before it takes its names until all of
// them are there (a gate loaded into the servers).
TEST_F(Bus, ClientsThatStartTheServerTogetherAreAllServedAndTheServerThatGivesWaySaysNothing) {
    CLSID clsid{};
    ASSERT_EQ(clsidFromProgId(bustest::kProgId, &clsid), S_OK);
    const struct {
        std::vector<int> holdMs;  // one client each
    } cases[] = {{{0, 0}}, {{0, 3000}}, {{1000, 1000}}, {{0, 0, 0}}, {{0, 1000, 3000}}};
    int n = 0;
    for (const auto& c : cases) {
        const int clients = static_cast<int>(c.holdMs.size());
        std::string holds;
        for (int ms : c.holdMs) holds += " " + std::to_string(ms);
        SCOPED_TRACE("holding (ms)" + holds);
        const std::string gate = dir_.path() + zx::cformat("/gate%d", ++n);
        std::filesystem::create_directories(gate);
        std::vector<std::pair<pid_t, std::string>> started;
        for (int k = 0; k < clients; ++k) {
            const std::string output = gate + zx::cformat(".client%d", k);
            started.emplace_back(zx::startProgram({selfExe(), "--zx-child=bus_together_client",
                                                   std::to_string(c.holdMs[k])},
                                                  zx::test::nameGateEnvironment(gate, clients), output),
                                 output);
            ASSERT_GT(started.back().first, 0);
        }
        for (const auto& [pid, output] : started) EXPECT_EQ(zx::test::waitChild(pid, 60000), 0) << zx::test::readFile(output);
        // Every client started a server of its own, and each has ended: the
        // ones that gave way at once, the one that served after its last
        // client.
        const std::vector<int> servers = zx::test::nameGateArrivals(gate);
        EXPECT_GE(servers.size(), static_cast<size_t>(clients));
        for (int pid : servers) EXPECT_TRUE(zx::test::waitUntil([&] { return processGone(pid); }, 20000)) << pid;
        // Each client's terminal holds its server's pid alone: no server
        // said anything there.
        for (const auto& [pid, output] : started) {
            const std::string said = zx::test::readFile(output);
            EXPECT_TRUE(!said.empty() && said.find_first_not_of("0123456789") == said.size() - 1 && said.back() == '\n')
                << said;
        }
        EXPECT_FALSE(zx::bus::isServed(clsid));
    }
}

// ------------------------------------------- clients meeting the server's moments

namespace {

// A connection of the test's own to the bus, with no layer of ours between:
// it sends calls as they are, several at once if need be, and reads their
// answers as they come.
class BareClient {
public:
    struct Answer {
        bool came = false;
        std::string error;  // the bus's name of the error, when no answer of the server came
        int32_t hr = 0;
        std::string path;              // a creation's object
        std::vector<uint8_t> payload;  // a member's reply
    };

    explicit BareClient(const std::string& address) : conn_(sdbus::createSessionBusConnectionWithAddress(address)) {}
    sdbus::IConnection& connection() { return *conn_; }
    std::string name() const { return conn_->getUniqueName(); }

    // Sends a creation of an object of the class; the call's number.
    int create(REFCLSID clsid) {
        return send(zx::bus::busNameOf(clsid), zx::bus::proto::classPath(clsid), zx::bus::proto::kClassIface,
                    zx::bus::proto::kCreate, [](sdbus::MethodCall&) {});
    }
    // Sends a lock (or an unlock) of the class's server.
    int lock(REFCLSID clsid, bool on) {
        return send(zx::bus::busNameOf(clsid), zx::bus::proto::classPath(clsid), zx::bus::proto::kClassIface,
                    zx::bus::proto::kLock, [on](sdbus::MethodCall& c) { c << on; });
    }
    // Sends a get of the property dispid of the object at path.
    int get(REFCLSID clsid, const std::string& path, DISPID dispid) {
        Writer w;
        w.u32(0);  // no arguments
        w.u32(0);  // none named
        w.u8(1);   // the result wanted
        std::vector<uint8_t> args = w.data();
        return send(zx::bus::busNameOf(clsid), path, zx::bus::proto::kObjectIface, zx::bus::proto::kInvoke,
                    [dispid, args](sdbus::MethodCall& c) {
                        c << static_cast<int32_t>(dispid) << static_cast<uint16_t>(DISPATCH_PROPERTYGET) << args;
                    });
    }
    // Whether name has an owner, asked on this connection: once the bus has
    // answered, every call this connection sent before reached the bus and
    // went to whom it was for then.
    bool hasOwner(const std::string& name) {
        auto& driver = proxy("org.freedesktop.DBus", "/org/freedesktop/DBus");
        auto ask = driver.createMethodCall("org.freedesktop.DBus", "NameHasOwner");
        ask << name;
        auto reply = driver.callMethod(ask, 60000000);
        bool has = false;
        reply >> has;
        return has;
    }
    // The answer of call n, waited for at most timeoutMs.
    Answer await(int n, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (conn_->processPendingRequest()) {
            }
            if (answers_[n].came) return answers_[n];
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return answers_[n];
            const auto pd = conn_->getEventLoopPollData();
            pollfd p{pd.fd, static_cast<short>(pd.events), 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

private:
    sdbus::IProxy& proxy(const std::string& name, const std::string& path) {
        auto& p = proxies_[{name, path}];
        if (!p) p = sdbus::createProxy(*conn_, name, path);
        return *p;
    }
    template <class Fill>
    int send(const std::string& name, const std::string& path, const char* iface, const char* method, Fill fill) {
        const int n = ++sent_;
        auto& p = proxy(name, path);
        auto call = p.createMethodCall(iface, method);
        fill(call);
        const std::string m = method;
        p.callMethod(
            call,
            [this, n, m](sdbus::MethodReply& reply, const sdbus::Error* error) {
                Answer& a = answers_[n];
                a.came = true;
                if (error) {
                    a.error = error->getName();
                    return;
                }
                reply >> a.hr;
                if (m == zx::bus::proto::kCreate) reply >> a.path;
                if (m == zx::bus::proto::kInvoke) reply >> a.payload;
            },
            120000000);
        return n;
    }

    std::unique_ptr<sdbus::IConnection> conn_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<sdbus::IProxy>> proxies_;
    std::map<int, Answer> answers_;
    int sent_ = 0;
};

std::string hex(HRESULT hr) { return zx::cformat("0x%08X", static_cast<unsigned>(hr)); }

ComPtr<IDispatch> made() {
    ComPtr<IDispatch> d;
    const HRESULT hr = createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid());
    EXPECT_EQ(hex(hr), hex(S_OK));
    return d;
}

}  // namespace

// A client on a bare connection whose credentials the test's bus holds for
// a while: sends three creations at once, then asks the first object who
// made it. Writes to the file given what was not as it should be (nothing
// when each creation was served, in the order sent, and the object's maker
// is this connection of this process).
ZX_CHILD_MAIN(bus_held_client) {
    std::string wrong;
    BareClient c(zx::bus::busAddress());
    const int sent[] = {c.create(bustest::kClsid), c.create(bustest::kClsid), c.create(bustest::kClsid)};
    unsigned long long last = 0;
    std::string first;
    for (int n : sent) {
        const BareClient::Answer a = c.await(n, 180000);
        if (!a.came || !a.error.empty() || a.hr != S_OK) {
            wrong += zx::cformat("creation %d: %s %s\n", n, a.came ? a.error.c_str() : "no answer", hex(a.hr).c_str());
            continue;
        }
        // The objects are numbered as the server makes them.
        const unsigned long long number = std::stoull(a.path.substr(a.path.find_last_of('o') + 1));
        if (number <= last) wrong += "creation " + std::to_string(n) + " served out of order: " + a.path + "\n";
        last = number;
        if (first.empty()) first = a.path;
    }
    if (!first.empty()) {
        const BareClient::Answer a = c.await(c.get(bustest::kClsid, first, bustest::kMaker), 60000);
        Variant maker;
        Reader r(a.payload);
        const std::string mine = c.name() + " " + std::to_string(::getpid());
        if (!a.came || a.hr != S_OK || !r.variant(&maker) || maker.vt != VT_BSTR)
            wrong += "the maker could not be asked: " + hex(a.hr) + "\n";
        else if (bstrToUtf8(maker.bstrVal) != mine)
            wrong += "made by \"" + bstrToUtf8(maker.bstrVal) + "\", not by \"" + mine + "\"\n";
    }
    std::ofstream(args.at(0)) << wrong;
    return wrong.empty() ? 0 : 1;
}

// Mended: no client's call waits for another client's connection. A
// connection's first call makes the server ask the bus who it is (its
// user, its process); a bus kept busy by many clients connecting at once
// answers that late. Here the bus's answers about several clients that
// connect are held (a relay between the server and the bus holds them):
// meanwhile another client's calls, a creation among them, are answered at
// once (the server used to stand in a round trip to the bus for each
// connection, and every other client waited with it); once the answers
// come, each held client's calls are served in the order it sent them, and
// the object it made knows its connection and process exactly. For a
// server that serves from its own waits and one served through its queue.
TEST_F(Bus, CredentialsTheBusIsSlowToTellHoldUpOnlyTheirOwnClientsCalls) {
    // A call answered at once is answered well within this on a loaded
    // machine; a call held up with a client's credentials waits until the
    // hold ends (or its own time-out).
    constexpr long long kAtOnceMs = 3000;
    constexpr int kHeldClients = 4;
    for (const bool viaQueue : {false, true}) {
        SCOPED_TRACE(viaQueue ? "via queue" : "from its own waits");
        bustest::registerServer(viaQueue);
        bustest::CredentialsRelay relay(daemon_.address());
        ASSERT_TRUE(relay.ok());
        std::vector<std::string> serverArgs = {selfExe(), "--zx-child=bus_server", "-Embedding"};
        if (viaQueue) serverArgs.push_back("queue");
        const int server = zx::startProgram(serverArgs, {"ZORVEX_BUS_ADDRESS=" + relay.address()},
                                            dir_.path() + "/server.out");
        ASSERT_GT(server, 0);
        ASSERT_TRUE(zx::test::waitUntil([] { return zx::bus::isServed(bustest::kClsid); }, 60000));
        // This client is known to the server before the hold: its
        // creations' connection and this thread's, which makes its calls.
        ComPtr<IDispatch> d = made();
        ASSERT_TRUE(d);
        ASSERT_EQ(getLong(d.get(), bustest::kProcessId), server);
        relay.hold();
        std::vector<std::pair<pid_t, std::string>> held;
        for (int k = 0; k < kHeldClients; ++k) {
            const std::string output = dir_.path() + zx::cformat("/held%d.%d", viaQueue, k);
            held.emplace_back(zx::test::spawnChild("bus_held_client", {output}), output);
        }
        auto answeredAtOnce = [&](const char* when) {
            SCOPED_TRACE(when);
            using Clock = std::chrono::steady_clock;
            auto msSince = [](Clock::time_point t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
            };
            for (int i = 0; i < 10; ++i) {
                const auto start = Clock::now();
                Variant r;
                ASSERT_EQ(hex(call(d.get(), bustest::kEcho, {text("now")}, &r)), hex(S_OK));
                EXPECT_LT(msSince(start), kAtOnceMs);
                EXPECT_EQ(bstrToUtf8(r.bstrVal), "echo:now");
            }
            const auto start = Clock::now();
            ComPtr<IDispatch> another = made();
            ASSERT_TRUE(another);
            EXPECT_EQ(getLong(another.get(), bustest::kObjectCount), 2);
            EXPECT_LT(msSince(start), kAtOnceMs);
        };
        ASSERT_TRUE(zx::test::waitUntil([&] { return relay.held() >= 1; }, 60000));
        answeredAtOnce("the bus's answer about one client held");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(zx::test::waitUntil([&] { return relay.held() >= kHeldClients; }, 60000)) << relay.held();
        answeredAtOnce("the bus's answers about every client that connected held");
        if (HasFatalFailure()) return;
        relay.release();
        for (const auto& [pid, output] : held) {
            EXPECT_EQ(zx::test::waitChild(pid, 120000), 0);
            EXPECT_EQ(zx::test::readFile(output), "");
        }
        d.reset();
        EXPECT_EQ(StartedProcesses::waitForAll({daemon_.pid()}), "");
    }
}

// Mended: a client never meets a server that ends, whichever way the server
// ends. A creation sent while the server is held at its last moment with
// its name (a hold point loaded into it), and known to have reached it (the
// bus answered its client, after the creation, that the name still had
// its owner), is answered "the server is stopping", on which a client
// activates the class anew: never left for the server's end, where the bus
// tells its caller only that the connection was lost (RPC_E_DISCONNECTED,
// which a client takes for a failure). So for a client the server knows
// already and for one whose first call it is (the server still has to ask
// the bus who it is). Then a creation through the activator is served by a
// new server. The ways: a started server whose last object went (it ends),
// one whose loop ends while it has its names (it stops), and one that took
// its first name and finds the next one taken (it gives way; it serves no
// client before), each serving from its own waits or through its queue.
TEST_F(Bus, ACreationThatMeetsAServerInItsLastMomentIsToldItStopsAndIsServedAnew) {
    enum class Way { Ends, Stops, GivesWay };
    const struct {
        const char* what;
        Way way;
    } ways[] = {{"its last object went", Way::Ends},
                {"its loop ended with its names", Way::Stops},
                {"it gives way after its first name", Way::GivesWay}};
    int n = 0;
    for (const bool viaQueue : {false, true}) {
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(w.what) + (viaQueue ? ", via queue" : ", from its own waits"));
            bustest::registerServer(viaQueue);
            const std::string hold = dir_.path() + zx::cformat("/hold%d", ++n);
            std::filesystem::create_directories(hold);
            std::vector<std::string> args = {selfExe(), "--zx-child=bus_server"};
            if (viaQueue) args.push_back("queue");
            std::vector<std::string> env =
                zx::test::preloadEnvironment(std::string(ZX_BIN_DIR) + "/libzx_test_namegate.so");
            // The second class's name owned elsewhere, for a server that gives way.
            std::unique_ptr<BareClient> owner;
            if (w.way == Way::GivesWay) {
                owner = std::make_unique<BareClient>(daemon_.address());
                owner->connection().requestName(zx::bus::busNameOf(bustest::kSecondClsid));
                args.insert(args.end(), {"-Embedding", "second-class"});
                env.push_back("ZORVEX_TEST_HOLD_AFTER_FIRST_NAME=" + hold);
            } else {
                args.push_back(w.way == Way::Ends ? "-Embedding" : "term-stops");
                env.push_back("ZORVEX_TEST_HOLD_BEFORE_RELEASE=" + hold);
            }
            const int server = zx::startProgram(args, env, hold + ".out");
            ASSERT_GT(server, 0);
            std::vector<std::unique_ptr<BareClient>> clients;
            if (w.way != Way::GivesWay) {
                ASSERT_TRUE(zx::test::waitUntil([] { return zx::bus::isServed(bustest::kClsid); }, 60000));
                // A client the server knows: it has called before (an
                // unlock of no lock, which changes nothing).
                clients.push_back(std::make_unique<BareClient>(daemon_.address()));
                const BareClient::Answer unlocked =
                    clients.back()->await(clients.back()->lock(bustest::kClsid, false), 60000);
                ASSERT_EQ(hex(unlocked.hr), hex(S_OK)) << unlocked.error;
                if (w.way == Way::Ends) {
                    ComPtr<IDispatch> last = made();
                    ASSERT_TRUE(last);
                    ASSERT_EQ(getLong(last.get(), bustest::kProcessId), server);
                } else {
                    ASSERT_EQ(::kill(server, SIGTERM), 0);
                }
            }
            ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(hold + "/held"); }, 60000));
            // And a client whose first call it is.
            clients.push_back(std::make_unique<BareClient>(daemon_.address()));
            std::vector<int> creations;
            for (auto& c : clients) {
                creations.push_back(c->create(bustest::kClsid));
                ASSERT_TRUE(c->hasOwner(zx::bus::busNameOf(bustest::kClsid)));
            }
            std::ofstream(hold + "/go");
            for (size_t k = 0; k < clients.size(); ++k) {
                SCOPED_TRACE(k + 1 < clients.size() ? "a client it knows" : "a client it does not know yet");
                const BareClient::Answer a = clients[k]->await(creations[k], 60000);
                ASSERT_TRUE(a.came);
                EXPECT_EQ(a.error, "");
                EXPECT_EQ(hex(a.hr), hex(CO_E_SERVER_STOPPING));
            }
            clients.clear();
            EXPECT_TRUE(zx::test::waitUntil([&] { return processGone(server); }, 60000));
            owner.reset();
            ComPtr<IDispatch> fresh = made();
            ASSERT_TRUE(fresh);
            const LONG pid = getLong(fresh.get(), bustest::kProcessId);
            EXPECT_GT(pid, 0);
            EXPECT_NE(pid, server);
            fresh.reset();
            EXPECT_TRUE(zx::test::waitUntil([] { return !zx::bus::isServed(bustest::kClsid); },
                                            StartedProcesses::kEndMs));
            EXPECT_EQ(StartedProcesses::waitForAll({daemon_.pid()}), "");
        }
    }
}

// --------------------------------------------- the programs the system starts

namespace {

// The dbus-daemon listening on the socket given; 0 when none.
// The daemon that listens where the address it printed says (a socket's
// path, or an abstract socket where the path is too long for an address).
int daemonOn(const std::string& address) {
    const std::string listen = "--address=" + address.substr(0, address.find(",guid="));
    for (const zx::ProcessEntry& p : zx::findProcesses("dbus-daemon")) {
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
        for (std::string arg; std::getline(in, arg, '\0');)
            if (arg == listen) return p.pid;
    }
    return 0;
}

}  // namespace

// Writes its own signal state to the file given ("blocked ignored" in hex)
// and ends.
ZX_CHILD_MAIN(signal_state) {
    const zx::test::SignalState s = zx::test::signalStateOf(::getpid());
    const std::string file = args.at(0);
    std::ofstream(file + ".part") << std::hex << s.blocked << ' ' << s.ignored;
    return std::rename((file + ".part").c_str(), file.c_str()) == 0 ? 0 : 1;
}

// Mended: every program the system starts begins with an empty signal mask
// and default dispositions, whatever the thread that starts it blocks and
// the process ignores (the instrument server blocks SIGINT and SIGTERM for
// its sigwait): through each way it starts one, from such a thread, the
// program blocks nothing and ignores neither SIGINT nor SIGTERM (a program
// of the system's own ignores nothing); the buses it starts, which outlive
// it, end on SIGTERM.
TEST_F(Bus, EveryProgramTheSystemStartsBeginsWithNoSignalBlockedOrIgnored) {
    using zx::test::signalBit;
    const std::string exe = "/proc/self/exe";
    auto reporter = [&](const std::string& file) {
        return std::vector<std::string>{exe, "--zx-child=signal_state", file};
    };
    // The state a reporter wrote, as a process's.
    auto reported = [](const std::string& file) {
        zx::test::SignalState s;
        if (!zx::test::waitUntil([&] { return !zx::test::readFile(file).empty(); })) return s;
        std::istringstream in(zx::test::readFile(file));
        in >> std::hex >> s.blocked >> s.ignored;
        s.ok = !in.fail();
        return s;
    };
    struct Case {
        const char* way;
        bool daemon;  // a bus: it ignores SIGPIPE itself, and SIGTERM is to end it
        // Starts the program from the held thread; answers its state and
        // its pid (0 when it ended by itself).
        std::function<std::pair<zx::test::SignalState, int>(const std::string& file)> start;
    };
    ComPtr<IDispatch> served;
    std::unique_ptr<zx::bus::PrivateDaemon> privateBus;
    const Case cases[] = {
        {"spawnProgram", false,
         [&](const std::string& file) {
             auto argv = reporter(file);
             std::vector<char*> args;
             for (auto& a : argv) args.push_back(a.data());
             args.push_back(nullptr);
             pid_t pid = -1;
             EXPECT_EQ(zx::spawnProgram(&pid, exe.c_str(), nullptr, 0, args.data(), environ), 0);
             EXPECT_EQ(zx::test::waitChild(pid), 0);
             return std::pair{reported(file), 0};
         }},
        {"startProgram", false,
         [&](const std::string& file) {
             const pid_t pid = zx::startProgram(reporter(file), {}, "/dev/null");
             EXPECT_EQ(zx::test::waitChild(pid), 0);
             return std::pair{reported(file), 0};
         }},
        {"startDetached", false,
         [&](const std::string& file) {
             EXPECT_EQ(zx::startDetached(reporter(file)), 0);
             return std::pair{reported(file), 0};
         }},
        {"a document opened with the desktop's opener", false,
         [&](const std::string& file) {
             // The opener: a stand-in first in PATH, the reporter.
             const std::string bin = dir_.path() + "/opener";
             std::filesystem::create_directories(bin);
             std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexec '" << std::filesystem::read_symlink(exe).string()
                                              << "' --zx-child=signal_state '" << file << "'\n";
             std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
             const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
             ::setenv("PATH", (bin + ":" + path).c_str(), 1);
             const char* display = std::getenv("DISPLAY");
             const std::string hadDisplay = display ? display : "";
             ::setenv("DISPLAY", ":99", 1);
             EXPECT_TRUE(zx::prompt::openDocument(file));
             ::setenv("PATH", path.c_str(), 1);
             if (display) ::setenv("DISPLAY", hadDisplay.c_str(), 1);
             else ::unsetenv("DISPLAY");
             return std::pair{reported(file), 0};
         }},
        {"a server started by activation", false,
         [&](const std::string&) {
             served = create();
             const LONG pid = served ? getLong(served.get(), bustest::kProcessId) : 0;
             return std::pair{zx::test::signalStateOf(pid), 0};
         }},
        {"a private bus", true,
         [&](const std::string& file) {
             std::filesystem::create_directories(file + ".bus");
             privateBus = std::make_unique<zx::bus::PrivateDaemon>(file + ".bus");
             EXPECT_TRUE(privateBus->ok());
             const int pid = daemonOn(privateBus->address());
             return std::pair{zx::test::signalStateOf(pid), pid};
         }},
        {"the machine root's own bus", true,
         [&](const std::string&) {
             const std::string address = std::getenv("ZORVEX_BUS_ADDRESS");
             ::unsetenv("ZORVEX_BUS_ADDRESS");
             const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
             const std::string hadSession = session ? session : "";
             ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
             EXPECT_FALSE(zx::bus::busAddress().empty());
             ::setenv("ZORVEX_BUS_ADDRESS", address.c_str(), 1);
             if (session) ::setenv("DBUS_SESSION_BUS_ADDRESS", hadSession.c_str(), 1);
             std::string kept = zx::test::readFile(zx::runDir() + "/bus.address");
             if (!kept.empty() && kept.back() == '\n') kept.pop_back();
             const int pid = daemonOn(kept);
             return std::pair{zx::test::signalStateOf(pid), pid};
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        const std::string file = dir_.path() + "/state" + std::to_string(++n);
        std::pair<zx::test::SignalState, int> started;
        std::thread([&] {
            zx::test::SignalsHeld held;
            started = c.start(file);
        }).join();
        const auto& [state, pid] = started;
        ASSERT_TRUE(state.ok);
        EXPECT_EQ(state.blocked, 0u);
        EXPECT_EQ(state.ignored & (signalBit(SIGINT) | signalBit(SIGTERM) | signalBit(SIGHUP)), 0u);
        // (The C library's spawn leaves the two real-time signals it keeps
        // for its threads, 32 and 33, ignored.)
        if (!c.daemon) {
            EXPECT_EQ(state.ignored & (signalBit(32) - 1), 0u);
        }
        if (pid > 0) {
            // SIGTERM ends it (the root's bus outlives the programs that
            // started it, as meant).
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            const bool ended = zx::test::waitUntil([&] { return processGone(pid); });
            EXPECT_TRUE(ended);
            if (!ended) ::kill(pid, SIGKILL);
        }
    }
}

// Writes its session and process group ("sid pgid") to the file given and
// ends.
ZX_CHILD_MAIN(session_state) {
    const std::string file = args.at(0);
    std::ofstream(file + ".part") << ::getsid(0) << ' ' << ::getpgrp();
    return std::rename((file + ".part").c_str(), file.c_str()) == 0 ? 0 : 1;
}

// A program that outlives its starter (a server started by activation, the
// tune program) is in a process group of its own, so what a terminal sends
// to its starter's group does not reach it, and in its starter's session:
// a session of its own would be a scheduling group of its own, which busy
// processes were seen to keep from the processors for minutes.
TEST_F(Bus, AProgramThatOutlivesItsStarterHasAGroupOfItsOwnInItsStartersSession) {
    const std::string file = dir_.path() + "/session";
    ASSERT_EQ(zx::startDetached({"/proc/self/exe", "--zx-child=session_state", file}), 0);
    ASSERT_TRUE(zx::test::waitUntil([&] { return !zx::test::readFile(file).empty(); }));
    pid_t sid = -1, pgid = -1;
    std::istringstream(zx::test::readFile(file)) >> sid >> pgid;
    EXPECT_EQ(sid, ::getsid(0));
    EXPECT_NE(pgid, ::getpgrp());

    ComPtr<IDispatch> served = create();
    ASSERT_TRUE(served);
    const pid_t server = getLong(served.get(), bustest::kProcessId);
    ASSERT_GT(server, 0);
    EXPECT_EQ(::getsid(server), ::getsid(0));
    EXPECT_NE(::getpgid(server), ::getpgrp());
}

// Answers whether this process finds the machine root's bus at the address
// given.
ZX_CHILD_MAIN(root_bus_address) { return zx::bus::busAddress() == args.at(0) ? 0 : 1; }

// A private bus in the folder args[0] (too deep for a socket's address)
// serves a server started across processes: 0 when it did. In a process of
// its own, since the bus's thread it starts reads the environment (as it
// logs the bus's end) while the test goes on to change it.
ZX_CHILD_MAIN(deep_private_bus) {
    zx::bus::PrivateDaemon daemon(args.at(0));
    if (!daemon.ok()) return 2;
    if (daemon.address().rfind("unix:abstract=", 0) != 0) {
        std::fprintf(stderr, "not an abstract socket: %s\n", daemon.address().c_str());
        return 3;
    }
    setenv("ZORVEX_BUS_ADDRESS", daemon.address().c_str(), 1);
    bustest::registerServer(false);
    zx::bus::installActivator();
    zx::bus::setCallTimeout(10000);
    ComPtr<IDispatch> d;
    if (createInstance(bustest::kProgId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()) != S_OK)
        return 4;
    const LONG pid = getLong(d.get(), bustest::kProcessId);
    if (pid <= 0 || pid == ::getpid()) return 5;
    d.reset();
    return zx::test::waitUntil([&] { return processGone(pid); }) ? 0 : 6;
}

// A bus whose socket lies deeper than a socket's address can hold (a
// machine root in a long temporary folder) listens on an abstract socket
// instead: a private one serves a server started across processes; the
// machine root's own is started once, found again by another process, and
// started again once it ended.
TEST(DeepBus, ListensWhereItsSocketsPathIsTooLongForAnAddress) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    StartedProcesses started;  // they end before the root and folder go
    const std::string deep = dir.path() + "/" + std::string(120, 'b');
    std::filesystem::create_directories(deep);
    EXPECT_EQ(zx::test::runChild("deep_private_bus", {deep}, 60000), 0);

    const std::string deepRoot = deep + "/root";
    setenv("ZORVEX_ROOT", deepRoot.c_str(), 1);
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string hadSession = session ? session : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start ? "started again" : "started");
        const std::string address = zx::bus::busAddress();
        EXPECT_EQ(address.rfind("unix:abstract=", 0), 0u) << address;
        EXPECT_EQ(zx::test::runChild("root_bus_address", {address}), 0);
        const int bus = daemonOn(address);
        ASSERT_GT(bus, 0);
        ::kill(bus, SIGTERM);
        EXPECT_TRUE(zx::test::waitUntil([&] { return daemonOn(address) == 0; }));
    }
    if (session) setenv("DBUS_SESSION_BUS_ADDRESS", hadSession.c_str(), 1);
    setenv("ZORVEX_ROOT", root.path().c_str(), 1);
}

// The daemon takes socket paths only up to 99 characters, fewer than an
// address holds: a path between the two (a machine root in a temporary
// folder of some 70 characters) listens on an abstract socket too, where
// the daemon used to fail to start.
TEST(DeepBus, ThePathLimitIsTheDaemonsNotTheAddresses) {
    zx::test::TempDir dir;
    const struct {
        size_t length;  // of the socket's path
        const char* listens;
    } cases[] = {{99, "unix:path="}, {100, "unix:abstract="}, {107, "unix:abstract="}};
    const std::string socket = "/bus.socket";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const size_t base = dir.path().size() + 1 + socket.size();
        if (base + 1 > c.length) continue;  // a temporary folder too deep for this length
        const std::string deep = dir.path() + "/" + std::string(c.length - base, char('a' + c.length % 26));
        std::filesystem::create_directories(deep);
        ASSERT_EQ((deep + socket).size(), c.length);
        zx::bus::PrivateDaemon daemon(deep);
        ASSERT_TRUE(daemon.ok());
        EXPECT_EQ(daemon.address().rfind(c.listens, 0), 0u) << daemon.address();
    }
}
