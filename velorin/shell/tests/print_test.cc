// The tune page report: three pages to PDF (read back by an independent
// reader), no scan-event poll while printing, and a desk without a printer.
#include <QPrinterInfo>

#include "platform/gui/printing.h"
#include "velorin/shell/tests/program_fixture.h"

using namespace shelltest;

namespace {

class PrintTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        setMethod(2);
        ASSERT_TRUE(start());
        link.QueueUpload(0, scanEvent(0, 0, 150, 250, {{195, 4e6}}));
        ASSERT_TRUE(view()->PollUploadedScanEvents());
    }
    void TearDown() override {
        zx::gui::setProgramPrinter("");
        zx::gui::setPreviewHook({});
        ProgramTest::TearDown();
    }
};

}  // namespace

TEST_F(PrintTest, ThreePagesToPdfWithTheirTitlesAndNoPollWhilePrinting) {
    zx::test::TempDir dir;
    const std::string pdf = dir.path() + "/tune_page.pdf";
    answerPath = pdf;  // the print dialog prints to this file
    // A scan waits while the pages are drawn: the poll leaves it.
    link.QueueUpload(1, scanEvent(1, 0, 250, 350, {{300, 1e6}}));
    // The pump runs while the pages are drawn (a printer that takes its
    // time): its polls take nothing.
    bool polledWhilePrinting = false;
    link.onCall = [&](const CFakeMSIOHelper::Call& c) {
        if (c.op == "GetNextUploadDirtyScanEvent" && view()->IsPrinting()) polledWhilePrinting = true;
    };
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_FILE_PRINT);
    link.onCall = {};
    EXPECT_FALSE(view()->IsPrinting());
    EXPECT_FALSE(polledWhilePrinting);
    std::string text;
    ASSERT_EQ(zx::test::runCommand("pdftotext -layout '" + pdf + "' -", &text), 0);
    for (int page = 1; page <= 3; ++page)
        EXPECT_NE(text.find("Tune Page Report " + std::to_string(page) + " of 3"), std::string::npos) << text;
    EXPECT_NE(text.find("Instrument ID: Zorvexion"), std::string::npos) << text;
    EXPECT_NE(text.find("Date and Time: "), std::string::npos);
    size_t pages = 0;
    for (char c : text) pages += c == '\f';
    EXPECT_EQ(pages, 3u);
    // Polling goes on afterwards.
    EXPECT_TRUE(view()->PollUploadedScanEvents());
}

TEST_F(PrintTest, ThePollLeavesScansAloneWhileThePagesAreDrawn) {
    zx::test::TempDir dir;
    zx::gui::setProgramPrinter("", dir.path() + "/preview.pdf");
    link.QueueUpload(1, scanEvent(1, 0, 250, 350, {{300, 1e6}}));
    int pages = 0;
    bool polled = true;
    zx::gui::setPreviewHook([&](zx::gui::PreviewSession& s) {
        pages = s.pageCount;
        for (int p = 1; p <= s.pageCount; ++p) s.render(p);
        // Paging keeps the plots still: a poll now takes nothing.
        polled = view()->PollUploadedScanEvents();
        saveCapture(s.render(1), "tune_page_report_preview");
        return true;
    });
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_FILE_PRINT_PREVIEW);
    EXPECT_EQ(pages, 3);
    EXPECT_FALSE(polled);
    // Closing the preview resumes the live updates.
    EXPECT_TRUE(view()->PollUploadedScanEvents());
}

TEST_F(PrintTest, WithoutAPrinterTheNoDefaultPrinterBoxAndPollingResumes) {
    answer = zx::gui::IDCANCEL;
    // The print dialog finds no default printer.
    zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        prompts.push_back(p);
        if (p.kind == zx::gui::Prompt::Kind::Print) return zx::gui::Answer::with(zx::gui::IDCANCEL, {}, zx::gui::PDERR_NODEFAULTPRN);
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_FILE_PRINT);
    EXPECT_EQ(messageBoxes(),
              std::vector<std::string>{"No default printer. Go to Start->Printers and Faxes to add a printer."});
    EXPECT_FALSE(view()->IsPrinting());
    link.QueueUpload(1, scanEvent(1, 0, 250, 350, {{300, 1e6}}));
    EXPECT_TRUE(view()->PollUploadedScanEvents());
    // Another print dialog error names the printer.
    prompts.clear();
    zx::gui::setAnswerHook([this](const zx::gui::Prompt& p) -> std::optional<zx::gui::Answer> {
        prompts.push_back(p);
        if (p.kind == zx::gui::Prompt::Kind::Print) return zx::gui::Answer::with(zx::gui::IDCANCEL, {}, 0x1003);
        return zx::gui::Answer::with(zx::gui::IDOK);
    });
    frame()->SendMessage(zx::gui::WM_COMMAND, ID_FILE_PRINT);
    EXPECT_EQ(messageBoxes(), std::vector<std::string>{"Printer error! Re-add a printer."});
}
