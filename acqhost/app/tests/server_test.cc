// The server program across processes: registration, activation of its
// three classes in one process over a private bus, the host's calls, the
// status line, the tune program's events, and the end of an activated
// server after its last client.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "acqhost/objects/AcqhostObjects.h"
#include "corekit/MSStrings.h"
#include "corekit/RegistryKey.h"
#include "platform/base/paths.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/kobj/process.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"
#include "server_client.h"

using namespace zx::com;
using namespace acqtest;

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok());
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        std::string key;
        CMSStrings::GetRegistryKey(key);
        CRegistryKey(HKEY_LOCAL_MACHINE, key + "\\Settings").Write("InstallPath", zx::installDir());
        CoInitialize(nullptr);
        // The raw data writer makes its objects through the bridge.
        void* bridge = dlopen(moduleFilePath("Hostbridge.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(bridge, nullptr);
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(bridge, "DllRegisterServer"));
        ASSERT_TRUE(reg && reg() == S_OK);
        ASSERT_EQ(zx::test::runCommand("'" + exe() + "' /selfregister"), 0);
        zx::bus::installActivator();
        zx::bus::setCallTimeout(10000);
    }
    void TearDown() override { unsetenv("ZORVEX_BUS_ADDRESS"); }
    static std::string exe() { return std::string(ZX_BIN_DIR) + "/acqhost"; }
    ComPtr<IDispatch> create(const char* progId) {
        ComPtr<IDispatch> d;
        EXPECT_EQ(createInstance(progId, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::iid, d.putVoid()), S_OK)
            << progId;
        return d;
    }
    // The servers on this test's bus (other tests run servers of their own).
    std::vector<int> servers() const { return serversOn(daemon_.address()); }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
};

TEST_F(Server, ActivatedServerServesTheHostTheStatusAndTheTuneProgramAndEndsAfterItsLastClient) {
    ComPtr<IDispatch> vi = create(acqhost::kProgIdVirInst);
    ComPtr<IDispatch> tune = create(acqhost::kProgIdTuneProxy);
    ASSERT_TRUE(vi && tune);
    ASSERT_EQ(servers().size(), 1u);  // one process serves every class

    Sink sink;
    TuneAdvise advised;
    ASSERT_EQ(advised.advise(tune, &sink), S_OK);
    ASSERT_EQ(call(tune.get(), 35, {vbool(true)}), S_OK);  // OnUIReady
    EXPECT_TRUE(waitFor([&] { return sink.events.size() >= 2; }));
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events[0], (Event{acqhost::kEvLockDisplay, "0"}));

    // The host's lock: the first object has it, a second is refused, and an
    // unlock by the second leaves it with the first.
    ComPtr<IDispatch> vi2 = create(acqhost::kProgIdVirInst);
    // (BOOL results come through dispatch as VARIANT_BOOL.)
    const struct {
        IDispatch* object;
        DISPID member;
        VARIANT_BOOL answer;
    } locks[] = {{vi.get(), 6, VARIANT_TRUE}, {vi2.get(), 6, VARIANT_FALSE}, {vi2.get(), 7, VARIANT_FALSE}};
    for (const auto& c : locks) {
        Variant r;
        ASSERT_EQ(call(c.object, c.member, {}, &r), S_OK);
        EXPECT_EQ(r.vt, VT_BOOL);
        EXPECT_EQ(r.boolVal, c.answer) << c.member;
    }
    vi2 = nullptr;

    // The method validation: a missing file and a file that is no method.
    const std::string plain = zx::machineRoot() + "/plain.met";
    std::ofstream(plain) << "text";
    const struct {
        std::string path, answer;
    } checks[] = {{"", "Method file parameter invalid."},
                  {zx::machineRoot() + "/none.met", "Method file not found."},
                  {plain, "Method file invalid: failed to open root storage"}};
    for (const auto& c : checks) {
        Variant answer;
        ASSERT_EQ(call(vi.get(), 13, {text(c.path), text(""), i4(0)}, &answer), S_OK);
        EXPECT_EQ(bstrToUtf8(answer.bstrVal), c.answer);
    }

    // A run prepared by the host: the tune program's display locks.
    sink.events.clear();
    std::filesystem::create_directories(zx::machineRoot() + "/data");  // the host's folder
    const std::string raw = zx::machineRoot() + "/data/host.raw";
    Variant prepared;
    ASSERT_EQ(call(vi.get(), 5,
                   {text(raw), text(""), text(""), i4(0), i4(0), text(""), r8(0), i4(0)}, &prepared),
              S_OK);
    EXPECT_EQ(prepared.vt, VT_BOOL);
    EXPECT_EQ(prepared.boolVal, VARIANT_TRUE);
    EXPECT_TRUE(waitFor(
        [&] {
            return std::count(sink.events.begin(), sink.events.end(),
                              Event{acqhost::kEvLockDisplay, "1"}) == 1;
        }));
    {
        ComPtr<IDispatch> status = create(acqhost::kProgIdStatus);  // a fresh one per poll
        Variant line;
        ASSERT_EQ(call(status.get(), 1, {}, &line, DISPATCH_PROPERTYGET), S_OK);
        EXPECT_EQ(bstrToUtf8(line.bstrVal).rfind("Acquisition: ", 0), 0u) << bstrToUtf8(line.bstrVal);
    }

    // Every client gone: the activated server ends.
    advised.unadvise();
    tune = nullptr;
    vi = nullptr;
    EXPECT_TRUE(waitFor([&] { return servers().empty(); }));
}

// Sound behaviour: a server started by activation whose client died before
// it made an object (a host killed during its start) is not left behind:
// with no object and no lock it ends once the client could no longer come.
TEST_F(Server, ActivatedServerThatNeverGetsAnObjectEnds) {
    // timeout ends a server that stays with 124.
    EXPECT_EQ(zx::test::runCommand("timeout 40 '" + exe() + "' -Embedding"), 0);
}

TEST_F(Server, RegistrationSwitchesRegisterAndEnd) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Acqhost.PrivateStatus", &clsid), S_OK);
    EXPECT_TRUE(clsid == acqhost::kClsidStatus);
    ASSERT_EQ(zx::test::runCommand("'" + exe() + "' /SelfUnRegister"), 0);
    EXPECT_NE(CLSIDFromProgID(u"Acqhost.PrivateStatus", &clsid), S_OK);
    EXPECT_TRUE(servers().empty());
}
