// The panes on the real link, across processes: the simulated instrument
// (acqhost --link=device, in a machine root and on a bus of its own), the
// server (acqhost on the "Client" link, started over the bus when the
// document connects) and this test as the tune program, polling the
// server as the tune view does and feeding every uploaded scan event to the
// panes. The scan status grid counts up and the read-back LED reaches
// "Ready" once the instrument has pumped down.
#include <signal.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>

#include "acqhost/app/tests/server_client.h"
#include "acqhost/sim/testdevice/DeviceProcess.h"
#include "corekit/MSStrings.h"
#include "instlink/SharedSettings.h"
#include "platform/base/prompt.h"
#include "platform/bus/bus.h"
#include "shell_fixture.h"
#include "velorin/link/MSIOHelper.h"
#include "velorin/shell/Resource.h"
#include "velorin/shell/TuneDigiReadback.h"
#include "velorin/shell/TuneLists.h"
#include "velorin/shell/TunePeakList.h"
#include "velorin/shell/TunePeaks.h"
#include "velorin/shell/TuneTray.h"
#include "velorin/shell/VelorinDoc.h"

using namespace shelltest;

namespace {

// The tune view's share of the work: the poll of uploaded scan events and
// the fan-out to the panes.
struct Panes : CVelorinDoc::View {
    explicit Panes(CVelorinDoc& doc) {
        peakList.Initialise(&doc);
        peaks.Initialise(&doc);
        status.Initialise(&doc);
        led.Initialise();
        tray.Create(&view, &doc);
    }
    void OnScanEventData(uint32_t index, const CMSIOScanEvent& event, const CMSIOControlBlock& block) override {
        peakList.OnScanEventData(index, event, block);
        peaks.OnScanEventData(index, event, block);
        tray.OnScanEventData(index, event, block);
        status.OnScanEventData(index, event, block);
        led.OnScanEventData(index, event, block);
    }
    // One poll: every scan event uploaded since the last, each control
    // block fetched once per run of scan events on it.
    int poll() {
        IMSIOHelper& link = MSIOHelper();
        int n = 0;
        uint32_t index = 0, fetched = 0xFFFFFFFF;
        CMSIOControlBlock block;
        for (CMSIOScanEvent event; link.GetNextUploadDirtyScanEvent(index, event); ++n) {
            const uint32_t cb = event.GetControlBlock();
            if (cb != fetched && link.GetControlBlock(cb, block)) fetched = cb;
            OnScanEventData(index, event, block);
        }
        return n;
    }
    MainWindow view;
    CTunePeakList peakList;
    CTunePeaks peaks;
    CTuneInstStatusList status;
    CTuneDigiReadback led;
    CTuneTray tray;
};

double scanNumberShown(const CTuneInstStatusList& status) {
    for (int r = 1; r < status.GetRows(); ++r)
        if (const CCell* cell = status.GetCell(1, r); cell && cell->IsUsingID(SIScanNumber)) return cellValue(cell);
    return -1;
}

class PanesAcrossProcesses : public ::testing::Test, protected acqtest::HostProcesses {
protected:
    void SetUp() override {
        // The install with its default tune file; the server registered
        // with the "Client" link.
        ASSERT_TRUE(setUpHost(dir.path()));
        device = std::make_unique<zx::sim::DeviceProcess>(
            std::vector<std::string>{"/usr/bin/env", "ZORVEX_ROOT=" + deviceRoot(),
                                     "ZORVEX_BUS_ADDRESS=" + deviceBus_->address(), bin("acqhost"), "--link=device"},
            dir.path() + "/device.log");
        ASSERT_TRUE(device->started());
        link.SetMainWindow(&main);
        zx::prompt::setAnswerHook([this](const zx::prompt::Request& r) -> std::optional<int> {
            boxes.push_back(r.text);
            return zx::prompt::IDOK;
        });
    }
    void TearDown() override {
        if (link.IsConnected()) link.Disconnect();
        zx::prompt::setAnswerHook({});
        link.SetMainWindow(nullptr);
        device.reset();
        tearDownHost();
        if (m_bSettingsBlock) {
            InstlinkTerm();
            SetHostProcessRoleOverride(-1);
        }
    }
    void useSettingsBlock() {
        SetHostProcessRoleOverride(kRoleTuneProgram);  // the block the server shares
        m_bSettingsBlock = InstlinkInit();
    }

    zx::test::TempRoot root;  // the server's machine root, also the test's
    zx::test::TempDir dir;
    std::unique_ptr<zx::sim::DeviceProcess> device;
    CMSIOHelper link;
    ScopedServerLink scoped{link};
    MainWindow main;
    std::vector<std::string> boxes;

private:
    bool m_bSettingsBlock = false;
};

}  // namespace

TEST_F(PanesAcrossProcesses, ScanStatusCountsUpAndTheLedReachesReady) {
    CVelorinDoc doc;
    ASSERT_TRUE(doc.OnNewDocument());
    ASSERT_TRUE(link.IsConnected()) << device->output();
    useSettingsBlock();
    ASSERT_TRUE(link.IsConnected());
    Panes panes(doc);
    doc.AddView(&panes);
    doc.UpdateScanEvent(0);
    EXPECT_GE(panes.peakList.GetDataRows(), 1);

    // The instrument scanning in tune mode, its source on.
    link.SetScanEventValue(0, SEScan, 1);
    link.SetControlBlockValue(0, CBOperate, 1);
    link.SetControlBlockValue(0, MCBAcquControl, MSIO_VI_RUNNING);

    std::vector<double> shown;  // the scan numbers the grid showed, as they changed
    const bool done = zx::msg::waitKeepingMessages(
        [&] {
            QCoreApplication::processEvents();
            if (panes.poll() > 0) {
                const double n = scanNumberShown(panes.status);
                if (shown.empty() || shown.back() != n) shown.push_back(n);
            }
            return shown.size() >= 4 && panes.led.GetState(0) == CTuneDigiReadback::kReady;
        },
        60000);
    EXPECT_TRUE(done) << "LED state " << panes.led.GetState(0) << ", scan numbers shown "
                      << ::testing::PrintToString(shown) << "\n"
                      << device->output();
    ASSERT_GE(shown.size(), 4u);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << "counts up";
    EXPECT_GT(shown.back(), 0);
    ASSERT_FALSE(main.icons.empty());
    EXPECT_EQ(main.icons.back().icon, IDI_TRAY_GREEN);
    EXPECT_EQ(main.icons.back().text, "Ready");
    EXPECT_TRUE(boxes.empty()) << ::testing::PrintToString(boxes);
    doc.RemoveView(&panes);
}
