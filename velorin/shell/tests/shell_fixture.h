// What the tests of the tune program's panes share: a fresh machine root,
// the scripted server link in the global link's place, a main window that
// keeps what it is sent, answered prompts, scan events with spectra, and
// captures saved as PNG files under the build folder.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink/SharedSettings.h"
#include "platform/gui/guitest.h"
#include "platform/gui/menu.h"
#include "platform/gui/prompts.h"
#include "platform/gui/window.h"
#include "platform/testkit/testkit.h"
#include "velorin/link/fake/FakeMSIOHelper.h"
#include "velorin/shell/TuneShell.h"
#include "widgetry/ui/Cell.h"

namespace shelltest {

// A main frame that keeps the tray icons and commands it receives.
struct MainWindow : zx::gui::Wnd {
    struct TrayIcon {
        UINT icon;
        std::string text;
    };
    MainWindow() {
        onMessage(WM_MSIO_SETTRAYICON(), [this](WPARAM w, LPARAM l) {
            icons.push_back({UINT(w), reinterpret_cast<const char*>(l)});
            return 0;
        });
        onMessage(zx::gui::WM_COMMAND, [this](WPARAM w, LPARAM) {
            commands.push_back(UINT(w));
            return 0;
        });
    }
    std::vector<TrayIcon> icons;
    std::vector<UINT> commands;
};

// The scan of a peak: a Gaussian of the given height at a mass.
struct Peak {
    double mass;
    double height;
};

// A profile scan over low to high with perAmu points per mass unit, as the
// instrument uploads it (the 104-byte head, then the points).
inline std::vector<uint8_t> profileUpload(double low, double high, int perAmu, const std::vector<Peak>& peaks) {
    const uint32_t n = uint32_t((high - low) * perAmu) + 1;
    struct Head {
        _fi_scan_index index{};
        double stats[4] = {};
    } head;
    static_assert(sizeof(Head) == 104);
    head.index.m_nPacketType = 0;
    head.index.m_nNumberPackets = int32_t(n);
    head.index.m_dLowMass = low;
    head.index.m_dHighMass = high;
    std::vector<uint8_t> out(sizeof head + 4 * size_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        const double m = low + i * (high - low) / (n - 1);
        double v = 0;
        for (const Peak& p : peaks) v += p.height * std::exp(-0.5 * std::pow((m - p.mass) / 0.15, 2));
        const uint32_t counts = uint32_t(std::min(v, 134217727.0));
        // The instrument's scan index: total and base peak.
        head.index.m_dTIC += counts;
        if (counts > head.index.m_dBasePeakIntensity) {
            head.index.m_dBasePeakIntensity = counts;
            head.index.m_dBasePeakMass = m;
        }
        const uint32_t word = counts | 0x80000000u;
        std::memcpy(out.data() + sizeof head + 4 * i, &word, 4);
    }
    std::memcpy(out.data(), &head, sizeof head);
    return out;
}

// Scan event n on control block cb over low to high, with its spectrum.
inline CMSIOScanEvent scanEvent(uint32_t n, uint32_t cb, double low, double high, const std::vector<Peak>& peaks = {},
                                double zoom = 1) {
    CMSIOScanEvent se(n);
    se.SetValue(SEControl, cb);
    se.SetValue(SELoMass, low);
    se.SetValue(SEHiMass, high);
    se.SetValue(DMZoom, zoom);
    se.SetValue(SEScan, 1);
    se.SetName("Scan " + std::to_string(n));
    if (!peaks.empty()) {
        const auto bytes = profileUpload(low, high, 20, peaks);
        se.UploadInternalScanData(bytes.data(), static_cast<unsigned long>(bytes.size()), false, true);
    }
    return se;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        link.SetMainWindow(&main);
        zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
            prompts.push_back(p);
            if (p.kind == zx::gui::Prompt::Kind::PopupMenu) {
                menus.push_back(*p.menu);
                return zx::gui::Answer::with(menuChoice ? menuChoice(*p.menu) : 0);
            }
            return zx::gui::Answer::with(answer, answerPath);
        });
    }
    void TearDown() override {
        zx::gui::setAnswerHook({});
        link.SetMainWindow(nullptr);
        if (m_bSettingsBlock) {
            InstlinkTerm();
            SetHostProcessRoleOverride(-1);
        }
    }

    // A method of n scan events, all on control block 0 over their own
    // mass ranges, as the server holds it.
    void setMethod(uint32_t n) {
        std::lock_guard lk(link.lock());
        link.scanEvents.clear();
        for (uint32_t i = 0; i < n; ++i) link.scanEvents.push_back(scanEvent(i, 0, 100 + 100 * i, 110 + 100 * i));
        link.controlBlocks[0].SetValue(MCBLastScanEvent, double(n) - 1);
    }
    CMSIOControlBlock block0() {
        std::lock_guard lk(link.lock());
        return link.controlBlocks[0];
    }

    // A settings block of this process (as the server has it), for the link type.
    void withSettingsBlock(int linkType) {
        if (!m_bSettingsBlock) {
            SetHostProcessRoleOverride(kRoleServer);
            ASSERT_TRUE(InstlinkInit());
            m_bSettingsBlock = true;
        }
        SetMSIOType(linkType);
    }

    std::vector<std::string> messageBoxes() const {
        std::vector<std::string> out;
        for (const auto& p : prompts)
            if (p.kind == zx::gui::Prompt::Kind::MessageBox) out.push_back(p.text);
        return out;
    }

    static void pump() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            zx::gui::pumpMessages();
        }
    }

    // Pumps the program's events until done holds (false past the time).
    static bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
        return zx::test::waitUntil(
            [&] {
                pump();
                return done();
            },
            timeoutMs);
    }

    zx::test::TempRoot root;
    CFakeMSIOHelper link;
    ScopedServerLink scoped{link};
    MainWindow main;
    std::vector<zx::gui::Prompt> prompts;
    std::vector<zx::gui::Menu> menus;
    // The command a popup menu is left with (none: dismissed).
    std::function<UINT(const zx::gui::Menu&)> menuChoice;
    int answer = zx::gui::IDOK;
    std::string answerPath;

private:
    bool m_bSettingsBlock = false;
};

// A cell's value at an index of its record.
inline double cellValue(const CCell* cell, int index = 1) {
    CCellDX dx;
    cell->GetData(dx);
    double v = 0;
    dx.GetValue(index, v);
    return v;
}

// The operator types a value into a cell: the cell takes it and reports
// the change to its grid.
inline void typeValue(CCell* cell, double v, int index = 1) {
    CCellDX dx;
    cell->GetData(dx);
    dx.SetValue(index, v);
    cell->SetData(dx);
    cell->OnCellDataChange();
}

// Saves a capture for a reader: <build>/captures/velorin_shell/<name>.png.
inline void saveCapture(const QImage& image, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(ZX_BIN_DIR).parent_path() / "captures" / "velorin_shell";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(image.save(QString::fromStdString((dir / (name + ".png")).string()))) << name;
}

inline zx::gui::COLORREF pixelAt(const QImage& img, int x, int y) {
    const QRgb p = img.pixel(x, y);
    return zx::gui::rgb(qRed(p), qGreen(p), qBlue(p));
}

}  // namespace shelltest
