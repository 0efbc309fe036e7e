// Whole jobs of the engine in process, against the calibrant instrument
// behind the scripted server link.
#include "RunHarness.h"

using namespace autotune;
using harness::Harness;

TEST(AutotuneRun, FullAutotuneOnTheCalibrantFinishes) {
    Harness h;
    const bool ok = h.RunJob(0);
    std::string statuses;
    for (int s : h.page.statuses) statuses += std::to_string(s) + " ";
    EXPECT_TRUE(ok) << statuses << "\n" << h.page.Log();
}
TEST(AutotuneRun, DebugDump) {
    Harness h;
    h.RunJob(0);
    std::string statuses;
    for (int s : h.page.statuses) statuses += std::to_string(s) + " ";
    printf("%s\n%s\n", statuses.c_str(), h.page.Log().c_str());
    printf("REPORT %s\n%s\n", h.engine->ReportPath().c_str(), zx::test::readFile(zx::mapPath(h.engine->ReportPath())).c_str());
    for (auto& e : std::filesystem::directory_iterator(zx::installDir() + "/cali/report")) {
        printf("FILE %s\n%s\n", e.path().c_str(), zx::test::readFile(e.path()).c_str());
    }
    printf("HM %f LM %f LIN %f RF %f\n", h.Cb(MCBHMResMidPoint), h.Cb(MCBLMResMidPoint), h.Cb(MCBLinearityAdjust), h.Cb(MCBRFFrequency));
    printf("reg HM %s LM %s\n", h.Text(h.autotune, "HMResMidPoint").c_str(), h.Text(h.autotune, "LMResMidPoint").c_str());
}
