#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corekit/MSStrings.h"
#include "corekit/MSVersion.h"
#include "corekit_fixture.h"
#include "platform/base/logwriter.h"
#include "platform/base/strtable.h"

namespace {

using zx::test::readFile;

// Splits a log into its lines; every line must end in CR LF.
std::vector<std::string> lines(const std::string& log) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < log.size()) {
        const size_t j = log.find("\r\n", i);
        if (j == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << log.substr(i);
            break;
        }
        out.push_back(log.substr(i, j - i));
        i = j + 2;
    }
    return out;
}

// The text of a line "MM/DD/YY HH:MM:SS text".
std::string textOf(const std::string& line) {
    static constexpr char kForm[] = "00/00/00 00:00:00 ";
    bool ok = line.size() >= sizeof kForm - 1;
    for (size_t i = 0; ok && i < sizeof kForm - 1; ++i)
        ok = kForm[i] == '0' ? line[i] >= '0' && line[i] <= '9' : line[i] == kForm[i];
    return ok ? line.substr(sizeof kForm - 1) : "<malformed: " + line + ">";
}

// Runs a block in another current folder.
struct InFolder {
    explicit InFolder(const std::string& dir) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

TEST_F(CorekitTest, LogTypesFilesAndLineForm) {
    EXPECT_TRUE(CMSStrings::WriteLog(0, "error %d", 1));
    EXPECT_TRUE(CMSStrings::WriteLog(2, "status %s", "ok"));
    EXPECT_FALSE(CMSStrings::WriteLog(3, "nowhere"));
    EXPECT_FALSE(CMSStrings::GetTraceEnabled());
    EXPECT_FALSE(CMSStrings::WriteLog(1, "trace off"));
    EXPECT_FALSE(std::filesystem::exists(install + "/XTRACE.LOG"));
    CMSStrings::ToggleTraceEnabled();
    EXPECT_TRUE(CMSStrings::GetTraceEnabled());
    EXPECT_TRUE(CMSStrings::WriteLog(1, "trace on"));
    CMSStrings::ToggleTraceEnabled();
    EXPECT_FALSE(CMSStrings::WriteLog(1, "off again"));

    auto e = lines(errorLog());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(textOf(e[0]), "error 1");
    auto s = lines(statusLog());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(textOf(s[0]), "status ok");
    auto t = lines(readFile(install + "/XTRACE.LOG"));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(textOf(t[0]), "trace on");
    // Only the lines that were written reached the debugger output.
    const std::string debug = readFile(zx::runDir() + "/debug.log");
    EXPECT_NE(debug.find("error 1"), std::string::npos);
    EXPECT_NE(debug.find("trace on"), std::string::npos);
    EXPECT_EQ(debug.find("nowhere"), std::string::npos);
    EXPECT_EQ(debug.find("trace off"), std::string::npos);
}

// Sound behaviour: a line is written whole however long it is (it used to
// be cut at 235 characters, and with it the file name at its end); only a
// runaway text beyond the limit is cut, without splitting a character. A
// number in it keeps its full stop in any locale.
TEST_F(CorekitTest, ALongLineIsWrittenWholeWithTheFileNameAtItsEnd) {
    const std::string path = zx::installDir() + "/cali/methods/operator/" + std::string(300, 'd') + "/default.tune";
    const size_t limit = CMSStrings::kLogTextLimit;
    const std::string accents = std::string(limit - 1, 'a') + "\xC3\xA9\xC3\xA9";
    auto text = [](const std::string& t) { return [t] { return CMSStrings::WriteLog(0, "%s", t.c_str()); }; };
    struct Case {
        const char* what;
        std::function<bool()> write;
        std::string text;
    } cases[] = {
        {"a long text", text(std::string(1000, 'x')), std::string(1000, 'x')},
        {"a long path at the end",
         [&] {
             return CMSStrings::WriteLog(0, "The operator's tune is back (%.3f V; kept in %s)", 873.0, path.c_str());
         },
         "The operator's tune is back (873.000 V; kept in " + path + ")"},
        {"a text as long as the limit", text(std::string(limit, 'y')), std::string(limit, 'y')},
        {"a runaway text", text(std::string(3 * limit, 'z')), std::string(limit, 'z')},
        {"a character on the limit", text(accents), std::string(limit - 1, 'a')},
    };
    for (const bool comma : {false, true}) {
        std::optional<zx::test::CommaLocale> locale;
        if (comma) {
            ASSERT_TRUE(locale.emplace().ok());
        }
        for (const Case& c : cases) EXPECT_TRUE(c.write()) << c.what;
    }
    const auto e = lines(errorLog());
    ASSERT_EQ(e.size(), 2 * std::size(cases));
    for (size_t i = 0; i < e.size(); ++i) {
        const Case& c = cases[i % std::size(cases)];
        EXPECT_TRUE(textOf(e[i]) == c.text) << c.what << (i < std::size(cases) ? "" : " (comma locale)");
    }
    // The debugger output has the whole line too.
    EXPECT_NE(readFile(zx::runDir() + "/debug.log").find(path + ")"), std::string::npos);
}

// Sound behaviour: a root without an install path ("Unknown", the healed
// default) keeps its logs in its default install folder, never in the
// current folder; an install path naming a missing folder makes no folder
// and keeps the line in the debug output only.
TEST_F(CorekitTest, LogFollowsTheInstallPathAndFailsForAMissingFolder) {
    put(productKey("\\Settings"), "InstallPath", "Unknown");
    {
        zx::test::TempDir cwd;
        InFolder in(cwd.path());
        CMSStrings logs;
        EXPECT_TRUE(CMSStrings::WriteLog(0, "kept"));
        zx::logs::flush();
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    }
    EXPECT_EQ(textOf(lines(readFile(zx::installDir() + "/XERROR.LOG")).at(0)), "kept");
    put(productKey("\\Settings"), "InstallPath", zx::machineRoot() + "\\missing");
    {
        CMSStrings logs;
        EXPECT_TRUE(CMSStrings::WriteLog(0, "lost"));
        zx::logs::flush();
        EXPECT_FALSE(std::filesystem::exists(zx::machineRoot() + "/missing"));
    }
    EXPECT_NE(readFile(zx::runDir() + "/debug.log").find("lost"), std::string::npos);
    // A Windows-style install path with another case is found.
    put(productKey("\\Settings"), "InstallPath", zx::machineRoot() + "\\INSTALL");
    CMSStrings logs;
    EXPECT_TRUE(CMSStrings::WriteLog(0, "found"));
    EXPECT_EQ(textOf(lines(errorLog()).back()), "found");
}

ZX_CHILD_MAIN(log_before_strings) {
    // No CMSStrings object exists in this process yet.
    InFolder in(args.at(0));
    return CMSStrings::WriteLog(0, "early %d", 7) ? 0 : 1;
}

// Sound behaviour: a process that writes before any CMSStrings object
// exists (the simulated instrument's server never makes one) logs into the
// root's default install folder, not into its current folder.
TEST(LogsEarly, BeforeAnyObjectTheLogIsInTheRootsInstallFolder) {
    zx::test::TempRoot root;
    zx::test::TempDir cwd;
    ASSERT_EQ(zx::test::runChild("log_before_strings", {cwd.path()}), 0);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    auto l = lines(readFile(zx::installDir() + "/XERROR.LOG"));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(textOf(l[0]), "early 7");
}

constexpr zx::StringEntry kStrings[] = {{2001, "Could not load the method."}};

TEST(WriteLogFile, TextAndStringIdLines) {
    zx::test::TempRoot root;
    zx::test::TempDir cwd;
    InFolder in(cwd.path());
    WriteLogFile("several words in one line");
    zx::registerStrings("corekit_tests", kStrings);
    zx::setCurrentStringModule("corekit_tests");
    WriteLogFile(UINT{2001});
    WriteLogFile(UINT{9999});
    EXPECT_EQ(readFile(cwd.path() + "/ZorvexError.log"),
              "several words in one line\r\nCould not load the method.\r\n\r\n");
}

// Mended: a file that could not be written lost its line in silence, and
// the line, written while the test removed its folder, made the file there
// again: the folder stayed behind. Sound behaviour: the debug log says that
// the file cannot be written, and why; the test's folder goes once the
// writer has written its line (an event), and stays gone.
TEST(WriteLogFile, AnUnwritableFileIsSaidAndTheFolderGoesOnceItsLineIsWritten) {
    zx::test::TempRoot root;
    std::string gone;
    {
        zx::test::TempDir cwd;
        gone = cwd.path();
        const std::string file = cwd.path() + "/ZorvexError.log";
        std::filesystem::create_directory(file);  // not a file
        InFolder in(cwd.path());
        WriteLogFile("nowhere");
        ASSERT_TRUE(zx::logs::flush());
        EXPECT_NE(readFile(zx::runDir() + "/debug.log")
                      .find("The log " + file + " cannot be written (Is a directory): its lines are lost until it can be."),
                  std::string::npos);
    }
    ASSERT_TRUE(zx::logs::flush());
    EXPECT_FALSE(std::filesystem::exists(gone));
}

// Writes count registry values and count log lines of each kind; the lines
// are long so that a torn write would show.
int writeMany(const std::string& who, int count) {
    CMSStrings logs;
    const std::string pad(150, who.back());
    CRegistryKey key(HKEY_LOCAL_MACHINE, productKey("\\Test"));
    for (int i = 0; i < count; ++i) {
        if (key.Write(who + "_" + std::to_string(i), i) != 0) return 2;
        if (!CMSStrings::WriteLog(0, "%s %d %s", who.c_str(), i, pad.c_str())) return 3;
        WriteLogFile(who + " " + std::to_string(i) + " " + pad);
    }
    return 0;
}

ZX_CHILD_MAIN(write_many) {
    InFolder in(args.at(1));
    return writeMany(args.at(0), std::stoi(args.at(2)));
}

// Every line is whole and every writer's lines are all there, in its order.
void expectAllLines(const std::vector<std::string>& ls, const std::vector<std::string>& writers,
                    int count, bool dated) {
    ASSERT_EQ(ls.size(), writers.size() * static_cast<size_t>(count));
    std::map<std::string, int> next;
    for (const std::string& raw : ls) {
        const std::string l = dated ? textOf(raw) : raw;
        std::istringstream in(l);
        std::string who, pad;
        int i = -1;
        in >> who >> i >> pad;
        ASSERT_EQ(pad, std::string(150, who.empty() ? '?' : who.back())) << l;
        ASSERT_EQ(i, next[who]++) << l;
    }
    for (const std::string& w : writers) EXPECT_EQ(next[w], count) << w;
}

TEST_F(CorekitTest, TwoProcessesLoseNothingAndInterleaveNoLines) {
    constexpr int kCount = 200;
    zx::test::TempDir cwd;
    const pid_t a = zx::test::spawnChild("write_many", {"procA", cwd.path(), std::to_string(kCount)});
    const pid_t b = zx::test::spawnChild("write_many", {"procB", cwd.path(), std::to_string(kCount)});
    ASSERT_EQ(zx::test::waitChild(a), 0);
    ASSERT_EQ(zx::test::waitChild(b), 0);

    CRegistryKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, productKey("\\Test"), false), 0);
    std::vector<std::string> names;
    EXPECT_EQ(key.EnumValues(names), 2 * kCount);
    int v = -1;
    EXPECT_EQ(key.Read("procB_" + std::to_string(kCount - 1), v), 0);
    EXPECT_EQ(v, kCount - 1);
    expectAllLines(lines(errorLog()), {"procA", "procB"}, kCount, true);
    expectAllLines(lines(readFile(cwd.path() + "/ZorvexError.log")), {"procA", "procB"}, kCount,
                   false);
}

TEST_F(CorekitTest, ThreadsLoseNothingAndInterleaveNoLines) {
    constexpr int kCount = 100;
    zx::test::TempDir cwd;
    InFolder in(cwd.path());
    std::vector<std::thread> threads;
    std::vector<std::string> writers;
    for (int t = 0; t < 4; ++t) writers.push_back("thread" + std::to_string(t));
    for (const auto& w : writers)
        threads.emplace_back([w] { EXPECT_EQ(writeMany(w, kCount), 0); });
    for (auto& t : threads) t.join();
    expectAllLines(lines(errorLog()), writers, kCount, true);
    expectAllLines(lines(readFile(cwd.path() + "/ZorvexError.log")), writers, kCount, false);
}

TEST_F(CorekitTest, FirmwareVersionRecord) {
    auto expectVersion = [](const CMSVersion& v, DWORD major, DWORD minor, DWORD build) {
        EXPECT_EQ(v.GetOSMajorVer(), major);
        EXPECT_EQ(v.GetOSMinorVer(), minor);
        EXPECT_EQ(v.GetOSBuild(), build);
        std::string s;
        CMSStrings::GetVEZIRBuildVersionString(s);
        EXPECT_EQ(s, "Instrument: " + std::to_string(major) + "." + std::to_string(minor));
    };
    {
        CMSVersion v;
        expectVersion(v, 1, 1, 0);  // a fresh registry
        v.SetOSMajorVer(2);
        v.SetOSMinorVer(0x103);
        v.SetOSBuild(70000);
        EXPECT_EQ(v.GetOSMinorVer(), 3u);  // cut to 8 bits
        EXPECT_EQ(v.GetOSBuild(), 4464u);  // cut to 16 bits
    }
    std::string t;
    ASSERT_TRUE(stored(productKey("\\Settings"), "OSBuild", &t));
    EXPECT_EQ(t, "4464");
    ASSERT_TRUE(stored(productKey("\\Settings"), "OSMinorVer", &t));
    EXPECT_EQ(t, "3");
    expectVersion(CMSVersion(), 2, 3, 4464);
    // A stored number wider than its field is cut on reading.
    put(productKey("\\Settings"), "OSMinorVer", "258");
    EXPECT_EQ(CMSVersion().GetOSMinorVer(), 2u);
}

// Reads two settings that are missing: the registry's writer is handed
// their defaults.
ZX_CHILD_MAIN(heal_and_end) {
    CMSStrings logs;
    if (CMSStrings::GetResetHardwareOnStartup()) return 1;
    std::string raw;
    CMSStrings::GetTuneRawFileName(raw);
    return raw.empty() ? 2 : 0;
}

// Sound behaviour: registry writes the store has not taken when a process
// ends (another process holds its write lock) are not lost in silence: past
// the end's bound each is said in the error log with its key and value, the
// one waiting for the lock and the one queued behind it.
TEST_F(CorekitTest, RegistryWritesLeftAtTheProcesssEndAreSaidInTheErrorLog) {
    zx::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zx::test::runChild("heal_and_end", {}, 120000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(zx::reg::kWritesApartExitBoundMs))
        << "the end waited for the writes as long as its bound";
    EXPECT_EQ(lock.release(), 0);
    const std::string settings = "HKEY_LOCAL_MACHINE\\" + productKey("\\Settings");
    const std::string why = " was not written: the process ended while another process held the store's write lock.";
    std::vector<std::string> said;
    for (const std::string& line : lines(errorLog())) said.push_back(textOf(line));
    const std::vector<std::string> want = {
        "Registry value " + settings + "\\ResetHardwareOnStartup = \"0\"" + why,
        "Registry value " + settings + "\\TuneRawFileName = \"" + install + "\\data\\default.raw\"" + why,
    };
    EXPECT_EQ(said, want);
    EXPECT_FALSE(stored(productKey("\\Settings"), "ResetHardwareOnStartup"));
    EXPECT_FALSE(stored(productKey("\\Settings"), "TuneRawFileName"));
}

}  // namespace
