#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "platform/base/registry.h"
#include "platform/bus/bus.h"
#include "platform/com/dispatch.h"
#include "platform/com/server.h"
#include "platform/gui/control.h"
#include "platform/gui/guitest.h"
#include "platform/msg/msg.h"
#include "platform/testkit/testkit.h"
#include "statlamp/StatusReader.h"
#include "statlamp/ui/StatlampCtrl.h"

using namespace zx::com;
using statlamp::CStatusDlg;

// ---- a stand-in for the instrument server's status object -------------------------------
namespace {

constexpr CLSID kStatusClsid = zx::com::guid("{5B6FF5C3-ABC5-4EEB-9784-034C831FFA5C}");
constexpr GUID kFakeAppId = zx::com::guid("{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}");

std::string gText;
bool gHang = false;

struct IFakeStatus : IDispatch {
    static constexpr IID iid = statlamp::IID_IDualAcqhostStatusProxy;
    virtual HRESULT StatusText(BSTR* text) = 0;
    static std::span<const DispMember> dispatchMembers();
};
const DispMember kMembers[] = {dispGet<&IFakeStatus::StatusText>(statlamp::DISPID_StatusText, "StatusText")};
std::span<const DispMember> IFakeStatus::dispatchMembers() { return kMembers; }

class FakeStatus final : public DispatchImpl<IFakeStatus>, public ComObjectBase {
public:
    FakeStatus(IUnknown* outer, ModuleLock* lock) : ComObjectBase(outer, lock) {}
    ZX_COM_DELEGATING_UNKNOWN
    HRESULT StatusText(BSTR* text) override {
        if (gHang) ::sleep(60);
        *text = allocBstr(gText);
        return S_OK;
    }

protected:
    void* findInterface(REFIID riid) override {
        if (riid == IFakeStatus::iid || riid == IDispatch::iid) return static_cast<IFakeStatus*>(this);
        return nullptr;
    }
};

HRESULT createFake(IUnknown* outer, ModuleLock* lock, REFIID riid, void** ppv) {
    return createObject<FakeStatus>(outer, lock, riid, ppv);
}
const ClassEntry kClasses[] = {
    {&kStatusClsid, "Acqhost.PrivateStatus.1", "Acqhost.PrivateStatus", "Acqhost.PrivateStatus", "Status Class",
     ThreadingModel::Apartment, false, &createFake},
};

std::string selfExe() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = 0;
    return exe;
}

// Registers the stand-in as the status class's server: it answers text (or
// hangs on every read), adding its pid to pidFile.
void registerFake(const std::string& pidFile, const std::string& text, bool hang = false) {
    const std::string command = "\"" + selfExe() + "\" --zx-child=status_server " + pidFile + " " + text +
                                (hang ? " hang" : "");
    ASSERT_EQ(zx::bus::registerLocalServer(kClasses, kFakeAppId, "FakeStatus", command), S_OK);
}

}  // namespace

// Args: pid file, status text (one word), optional "hang".
ZX_CHILD_MAIN(status_server) {
    std::ofstream(args.at(0), std::ios::app) << ::getpid() << "\n";
    gText = args.at(1);
    gHang = args.size() > 2 && args[2] == "hang";
    static ServerModule module(kClasses, nullptr, &kClasses);
    ComPtr<IClassFactory> factory;
    module.getClassObject(kStatusClsid, IClassFactory::iid, factory.putVoid());
    DWORD cookie = 0;
    CoRegisterClassObject(kStatusClsid, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    zx::bus::LocalServer server;
    const CLSID classes[] = {kStatusClsid};
    // Started by activation (-Embedding), it ends with its last object or its bus.
    if (FAILED(server.start(classes, args.back() == "-Embedding"))) return 2;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0)) {
    }
    return 0;
}

// ---- the control, placed as a host places it ---------------------------------------------------

namespace {

std::string regValue(const std::string& path, const std::string& name = "") {
    HKEY k = nullptr;
    if (zx::reg::openKey(HKEY_CLASSES_ROOT, path, &k) != ERROR_SUCCESS) return "<none>";
    std::string v;
    zx::reg::getString(k, name, &v);
    zx::reg::closeKey(k);
    return v;
}

// Pixels of the status text inside r of the grabbed window: darker than the
// dialog's face.
int textPixels(const QImage& img, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (qGray(img.pixel(x, y)) < 100) ++n;
    return n;
}

}  // namespace

class StatusControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.ok()) << "dbus-daemon did not start";
        setenv("ZORVEX_BUS_ADDRESS", daemon_.address().c_str(), 1);
        pidFile_ = dir_.path() + "/server.pid";
        CoInitialize(nullptr);
        ASSERT_EQ(DllRegisterServer(), S_OK);
    }
    void TearDown() override {
        // Releasing the control destroys its window.
        control_.reset();
        EXPECT_TRUE(window_.isNull());
        host_.reset();
        // Every stand-in started, not just the last one; a read still under
        // way ends before the bus goes, and may have started one more.
        for (const int pid : standInPids()) ::kill(pid, SIGKILL);
        EXPECT_TRUE(QTest::qWaitFor([] { return statlamp::pollsInFlight() == 0; }, 15000));
        for (const int pid : standInPids()) ::kill(pid, SIGKILL);
        unsetenv("ZORVEX_BUS_ADDRESS");
    }
    // The control created by ProgID and placed, w x h, in a host's widget.
    CStatusDlg* open(int w = 300, int h = 160) {
        EXPECT_EQ(createInstance("Velorin.StatusControl", nullptr, CLSCTX_INPROC_SERVER, IWidgetControl::iid,
                                 control_.putVoid()),
                  S_OK);
        if (!control_) return nullptr;
        host_ = std::make_unique<QWidget>();
        host_->resize(w + 40, h + 40);
        QWidget* wnd = nullptr;
        EXPECT_EQ(control_->CreateControlWindow(host_.get(), &wnd), S_OK);
        if (!wnd) return nullptr;
        window_ = wnd;
        wnd->setGeometry(20, 20, w, h);
        host_->show();
        auto* ctrl = dynamic_cast<statlamp::CStatlampCtrl*>(wnd);
        return ctrl ? ctrl->StatusDialog() : nullptr;
    }
    std::vector<int> standInPids() const {
        std::istringstream in(zx::test::readFile(pidFile_));
        std::vector<int> out;
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }
    static bool showsWithin(CStatusDlg* d, const std::string& text, int ms) {
        return QTest::qWaitFor([&] { return d->StatusLine() == text; }, ms);
    }

    zx::test::TempRoot root_;
    zx::test::TempDir dir_;
    zx::bus::PrivateDaemon daemon_{dir_.path()};
    std::string pidFile_;
    ComPtr<IWidgetControl> control_;
    std::unique_ptr<QWidget> host_;
    QPointer<QWidget> window_;
};

TEST_F(StatusControl, RegisteredAsAControlWithItsPropertyPage) {
    const std::string key = "CLSID\\{26162FF2-5BC8-11D3-823B-0060978EEB9C}";
    EXPECT_EQ(regValue("Velorin.StatusControl\\CLSID"), "{26162FF2-5BC8-11D3-823B-0060978EEB9C}");
    EXPECT_EQ(regValue(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(regValue(key + "\\Control"), "");
    EXPECT_EQ(regValue(key + "\\Insertable"), "<none>");
    EXPECT_EQ(regValue(key + "\\MiscStatus\\1"), "131473");  // 0x20191
    EXPECT_NE(regValue(key + "\\ToolboxBitmap32").find("statlamp_ui.so, 1"), std::string::npos);
    EXPECT_EQ(regValue(key + "\\TypeLib"), "{D2A822C2-5BC6-11D3-823B-0060978EEB9C}");
    EXPECT_EQ(regValue("Velorin.StatlampPropPage\\CLSID"), "{26162FF3-5BC8-11D3-823B-0060978EEB9C}");
    EXPECT_EQ(regValue("CLSID\\{26162FF3-5BC8-11D3-823B-0060978EEB9C}\\InprocServer32", "ThreadingModel"),
              "Apartment");
    ComPtr<IUnknown> page;
    EXPECT_EQ(createInstance("Velorin.StatlampPropPage", nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid,
                             page.putVoid()),
              S_OK);
}

TEST_F(StatusControl, HostPlacesTheWindowThroughTheControlSeam) {
    ASSERT_EQ(createInstance("Velorin.StatusControl", nullptr, CLSCTX_INPROC_SERVER, IWidgetControl::iid,
                             control_.putVoid()),
              S_OK);
    QWidget* wnd = reinterpret_cast<QWidget*>(1);
    EXPECT_EQ(control_->GetControlWindow(&wnd), S_FALSE);
    EXPECT_EQ(wnd, nullptr);
    // Made once as a child of the host's widget; a second call re-parents it.
    QWidget first, second;
    ASSERT_EQ(control_->CreateControlWindow(&first, &wnd), S_OK);
    ASSERT_NE(wnd, nullptr);
    window_ = wnd;
    EXPECT_EQ(wnd->parentWidget(), &first);
    QWidget* again = nullptr;
    EXPECT_EQ(control_->CreateControlWindow(&second, &again), S_OK);
    EXPECT_EQ(again, wnd);
    EXPECT_EQ(wnd->parentWidget(), &second);
    EXPECT_EQ(control_->GetControlWindow(&again), S_OK);
    EXPECT_EQ(again, wnd);
    EXPECT_EQ(control_->SetUserMode(FALSE), S_OK);
    EXPECT_EQ(control_->CreateControlWindow(&second, nullptr), E_POINTER);
    // The dispatch interface is the same object's.
    ComPtr<IDispatch> disp;
    EXPECT_EQ(control_->QueryInterface(statlamp::DIID__DStatlamp, disp.putVoid()), S_OK);
    // Releasing the control destroys the window.
    disp.reset();
    control_.reset();
    EXPECT_TRUE(window_.isNull());
}

TEST_F(StatusControl, ShowsTheServersStatusLineInsideTheTitledBox) {
    registerFake(pidFile_, "Acquisition:Running");
    CStatusDlg* d = open(300, 160);
    ASSERT_NE(d, nullptr);
    auto* group = static_cast<QGroupBox*>(d->GetDlgItem(CStatusDlg::IDC_GROUP));
    EXPECT_EQ(group->title().toStdString(), "Zorvexion Status");
    EXPECT_TRUE(showsWithin(d, "Acquisition:Running", 10000));
    // The control's size: a 10 margin round the box, the text 15 in from its
    // sides and 25 from its top and bottom.
    EXPECT_EQ(d->geometry(), QRect(0, 0, 300, 160));
    EXPECT_EQ(group->geometry(), QRect(10, 10, 280, 140));
    EXPECT_EQ(d->GetDlgItem(CStatusDlg::IDC_STATUS)->geometry(), QRect(25, 35, 250, 90));
    // The line is drawn inside the text's place, none of it in the margin.
    const QImage img = window_->grab().toImage();
    EXPECT_GT(textPixels(img, QRect(25, 35, 250, 90)), 20);
    EXPECT_EQ(textPixels(img, QRect(0, 0, 300, 9)), 0);
    window_->resize(400, 200);
    EXPECT_EQ(group->geometry(), QRect(10, 10, 380, 180));
    EXPECT_EQ(d->GetDlgItem(CStatusDlg::IDC_STATUS)->geometry(), QRect(25, 35, 350, 130));
}
TEST_F(StatusControl, UnavailableWhileTheServerCannotBeStartedThenTheNextPollRecovers) {
    EXPECT_EQ(statlamp::statusTitle(1), "Ondrelion Status");
    zx::bus::setActivationTimeout(2000);
    // Registered with a program that does not exist.
    ASSERT_EQ(zx::bus::registerLocalServer(kClasses, kFakeAppId, "FakeStatus", dir_.path() + "/no-such-server"), S_OK);
    CStatusDlg* d = open();
    EXPECT_EQ(d->StatusLine(), CStatusDlg::kAwaiting);
    EXPECT_TRUE(showsWithin(d, "Unavailable", 15000));
    registerFake(pidFile_, "Ready");
    EXPECT_TRUE(showsWithin(d, "Ready", 15000));
    // The server killed: the line falls back.
    for (const int pid : standInPids()) ::kill(pid, SIGKILL);
    ASSERT_EQ(zx::bus::registerLocalServer(kClasses, kFakeAppId, "FakeStatus", dir_.path() + "/no-such-server"), S_OK);
    EXPECT_TRUE(showsWithin(d, "Unavailable", 15000));
    zx::bus::setActivationTimeout(zx::test::kActivationMs);
}

// A server that never answers does not freeze the host: its timers keep
// firing while the read waits, until the call times out.
TEST_F(StatusControl, HostThreadKeepsRunningWhileTheServerHangs) {
    zx::bus::setCallTimeout(3000);
    registerFake(pidFile_, "Never", true);
    int ticks = 0;
    QTimer host;
    QObject::connect(&host, &QTimer::timeout, [&] { ++ticks; });
    host.start(50);
    CStatusDlg* d = open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !zx::test::readFile(pidFile_).empty(); }, 10000));
    const int before = ticks;
    EXPECT_TRUE(showsWithin(d, "Unavailable", 15000));
    // About 3 s of waiting: a frozen thread would have ticked once or not at all.
    EXPECT_GT(ticks - before, 20);
    zx::bus::setCallTimeout(10000);
}
