// The boxes whose cause is that the instrument server does not answer, with
// the real link to a tune object the test scripts (served in this process):
// a window command's box for it closes once the server answers again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/app.h"
#include "platform/gui/prompts.h"
#include "platform/msg/targets.h"
#include "platform/testkit/testkit.h"
#include "velorin/link/MSIOHelper.h"
#include "velorin/link/tests/scripted_tune.h"
#include "velorin/shell/FrameResources.h"
#include "velorin/shell/SilenceBoxes.h"
#include "velorin/shell/VelorinDoc.h"
#include "velorin/shell/VelorinView.h"

namespace {

// The main window the link posts to: this thread's.
class Window final : public zx::msg::MessageTarget {
  public:
    LRESULT handleMessage(UINT, WPARAM, LPARAM) override { return 0; }
};

}  // namespace

// Mended: after a silence, the box "Save failed: the instrument server did
// not answer. The instrument server does not answer." stayed up once the
// server answered again: only the link's own notice was closed, found by
// its text. Sound behaviour: every box whose cause is that the server does
// not answer is closed once it answers again, by what it is for, whatever
// it says.
TEST(ServerSilence, ACommandsBoxForAServerThatDoesNotAnswerClosesOnceItAnswersAgain) {
    zx::test::TempRoot root;
    zx::test::TempDir dir;
    zx::gui::ensureApplication("velorin_test");
    linktest::ScriptedTune tune;
    linktest::ServeScripted serve{tune};
    Window window;
    CMSIOHelper link;
    link.SetMainWindow(&window);
    ASSERT_TRUE(link.Connect());
    ScopedServerLink scoped(link);
    InstallServerSilenceBoxes(link);

    // Save As asks for the file; the command's failure box is shown as the
    // operator meets it, every other box answered.
    const std::string file = dir.path() + "/saved.tune";
    std::vector<std::string> boxes;
    zx::gui::setAnswerHook([&](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        if (p.kind != zx::gui::Prompt::Kind::MessageBox)
            return zx::gui::Answer::with(zx::gui::IDOK, file);
        boxes.push_back(p.text);
        if (p.text.find(" failed: ") != std::string::npos) return std::nullopt;
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    CVelorinDoc doc;
    CVelorinView view;
    view.Create(&doc);

    // The server stops answering at the export, and answers again once the
    // box is up. A box that does not close itself is answered after a long
    // bound, so that the command ends all the same.
    tune.setFailure("ExportTuneFile", std::pair{RPC_E_TIMEOUT, std::string()});
    tune.setFailure("GetInstrumentIdentifiedFlag", std::pair{RPC_E_TIMEOUT, std::string()});
    bool seen = false, answered = false;
    std::chrono::steady_clock::time_point seenAt;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || !box->text().startsWith("Save As failed")) continue;
            if (!seen) {
                seen = true;
                seenAt = std::chrono::steady_clock::now();
                tune.setFailure("ExportTuneFile", std::nullopt);
                tune.setFailure("GetInstrumentIdentifiedFlag", std::nullopt);
            } else if (std::chrono::steady_clock::now() - seenAt > std::chrono::seconds(60)) {
                answered = true;
                box->done(QMessageBox::Ok);
            }
        }
    });
    look.start(20);
    view.OnCmdMsg(ID_FILE_SAVE_AS_TUNE);
    look.stop();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(answered) << "the box stayed up after the server answered again";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("Save As failed: the instrument server did not answer.\n\n", 0), 0u)
        << boxes[0];
    EXPECT_EQ(link.ServerSilentForMs(), 0u);
    zx::gui::setAnswerHook({});
    link.SetSilenceBoxes({});
    link.Disconnect();
}
