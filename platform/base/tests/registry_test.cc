#include "platform/base/registry.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/cnum.h"
#include "platform/base/logwriter.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/testkit/testkit.h"

using namespace zx::reg;

namespace {

struct RegistryTest : ::testing::Test {
    zx::test::TempRoot root;
};

TEST_F(RegistryTest, CreateOpenAndCaseInsensitiveNames) {
    HKEY k = nullptr;
    bool created = false;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Valdor\\Product", &k, &created), 0);
    EXPECT_TRUE(created);
    ASSERT_EQ(setString(k, "InstallPath", "C:\\x"), 0);
    closeKey(k);

    HKEY again = nullptr;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "software\\VALDOR\\product", &again), 0);
    std::string s;
    EXPECT_EQ(getString(again, "installpath", &s), 0);
    EXPECT_EQ(s, "C:\\x");
    closeKey(again);

    HKEY missing = nullptr;
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(openKey(HKEY_CURRENT_USER, "SOFTWARE\\Valdor", &missing), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValueTypesSizesAndMoreData) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "A", &k), 0);
    ASSERT_EQ(setString(k, "s", "ab"), 0);
    DWORD type = 0, size = 0;
    ASSERT_EQ(queryValue(k, "s", &type, nullptr, &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 6u);  // two UTF-16 units and the terminator
    char small[4] = {'x', 'x', 'x', 'x'};
    size = sizeof small;
    EXPECT_EQ(queryValue(k, "s", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(small[0], 'x');

    ASSERT_EQ(setDword(k, "d", 0xDEADBEEF), 0);
    DWORD d = 0;
    EXPECT_EQ(getDword(k, "d", &d), 0);
    EXPECT_EQ(d, 0xDEADBEEFu);
    // Only a stored DWORD reads as a number: a text or four binary bytes
    // are refused, the caller's value untouched.
    const unsigned char four[4] = {1, 2, 3, 4};
    ASSERT_EQ(setValue(k, "four", REG_BINARY, four, 4), 0);
    for (const char* other : {"s", "four"}) {
        d = 7;
        EXPECT_EQ(getDword(k, other, &d), ERROR_UNSUPPORTED_TYPE) << other;
        EXPECT_EQ(d, 7u) << other;
    }
    const unsigned char bin[3] = {1, 0, 255};
    ASSERT_EQ(setValue(k, "b", REG_BINARY, bin, 3), 0);
    unsigned char back[8] = {};
    size = sizeof back;
    ASSERT_EQ(queryValue(k, "b", &type, back, &size), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(back[2], 255);
    EXPECT_EQ(deleteValue(k, "B"), 0);
    EXPECT_EQ(queryValue(k, "b", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    closeKey(k);
}

TEST_F(RegistryTest, EnumerationAndDeletion) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "P\\beta", &k), 0);
    closeKey(k);
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "P\\Alpha\\Deep", &k), 0);
    closeKey(k);
    HKEY p = nullptr;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "P", &p), 0);
    setString(p, "z", "1");
    setString(p, "a", "2");
    std::string name;
    EXPECT_EQ(enumKey(p, 0, &name), 0);
    EXPECT_EQ(name, "Alpha");
    EXPECT_EQ(enumKey(p, 1, &name), 0);
    EXPECT_EQ(name, "beta");
    EXPECT_EQ(enumKey(p, 2, &name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(enumValue(p, 0, &name), 0);
    EXPECT_EQ(name, "z");  // values keep the order they were written in

    EXPECT_EQ(deleteKey(p, "alpha"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(deleteKey(p, "Alpha\\Deep"), 0);
    EXPECT_EQ(deleteKey(p, "Alpha"), 0);
    EXPECT_EQ(deleteTree(HKEY_LOCAL_MACHINE, "P"), 0);
    // The open handle now names a deleted key.
    EXPECT_EQ(setString(p, "x", "y"), ERROR_KEY_DELETED);
    closeKey(p);
    EXPECT_EQ(setString(nullptr, "x", "y"), ERROR_INVALID_HANDLE);
}

ZX_CHILD_MAIN(registry_writer) {
    HKEY k = nullptr;
    if (createKey(HKEY_LOCAL_MACHINE, "Shared\\" + args.at(0), &k)) return 1;
    for (int i = 0; i < 200; ++i)
        if (setDword(k, "v" + std::to_string(i), static_cast<DWORD>(i))) return 2;
    closeKey(k);
    return 0;
}

// Rewrites one text value, longer each time.
ZX_CHILD_MAIN(registry_grower) {
    HKEY k = nullptr;
    if (createKey(HKEY_LOCAL_MACHINE, "Growing", &k)) return 1;
    for (int i = 1; i <= 400; ++i)
        if (setString(k, "text", std::string(static_cast<size_t>(i), 'x'))) return 2;
    closeKey(k);
    return 0;
}

// A text that another process grows between the size read and the value
// read is read again whole, never answered as "more data".
TEST_F(RegistryTest, StringGrownByAnotherProcessIsReadWhole) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Growing", &k), 0);
    ASSERT_EQ(setString(k, "text", "x"), 0);
    pid_t grower = zx::test::spawnChild("registry_grower");
    int failures = 0, reads = 0;
    std::string value;
    // Reads until the last text is there (or far too many reads).
    while (value.size() < 400 && reads < 2000000) {
        LONG r = getString(k, "text", &value);
        ++reads;
        if (r != ERROR_SUCCESS || value.find_first_not_of('x') != std::string::npos) ++failures;
    }
    EXPECT_EQ(zx::test::waitChild(grower), 0);
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    EXPECT_EQ(value.size(), 400u);
    closeKey(k);
}

TEST_F(RegistryTest, TwoProcessesWriteAtOnceAndLoseNothing) {
    pid_t a = zx::test::spawnChild("registry_writer", {"one"});
    pid_t b = zx::test::spawnChild("registry_writer", {"two"});
    ASSERT_EQ(zx::test::waitChild(a), 0);
    ASSERT_EQ(zx::test::waitChild(b), 0);
    for (const char* who : {"one", "two"}) {
        HKEY k = nullptr;
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, std::string("Shared\\") + who, &k), 0);
        std::string name;
        DWORD n = 0;
        while (enumValue(k, n, &name) == 0) ++n;
        EXPECT_EQ(n, 200u) << who;
        closeKey(k);
    }
}

// The change stamp stays while nothing is written and moves with a write of
// this process, of another process, and with a new machine root.
TEST_F(RegistryTest, ChangeStampMovesWithEveryWriterAndTheRoot) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Stamped", &k), 0);
    const ChangeStamp first = changeStamp();
    EXPECT_NE(first, ChangeStamp{});
    DWORD v = 0;
    getDword(k, "missing", &v);
    EXPECT_EQ(changeStamp(), first);
    ASSERT_EQ(setDword(k, "mine", 1), 0);
    const ChangeStamp mine = changeStamp();
    EXPECT_NE(mine, first);
    ASSERT_EQ(zx::test::runChild("registry_writer", {"other"}), 0);
    const ChangeStamp other = changeStamp();
    EXPECT_NE(other, mine);
    closeKey(k);
    zx::test::TempRoot another;
    EXPECT_NE(changeStamp(), other);
}

// Sound behaviour: while another process holds the store's write lock (a
// write its disk stalls), this process's reads, the change stamp and the
// creation of a key that exists answer at once with what the store holds:
// none waits for the lock (one that did would fail once the busy timeout
// passed, since the lock is held until every call has answered). A write
// waits; once the lock is let go it is made.
TEST_F(RegistryTest, ReadsAndOpeningAnExistingKeyNeverWaitForAnotherProcesssWriteLock) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Held\\Settings", &k), 0);
    ASSERT_EQ(setString(k, "InstallPath", "/opt/x"), 0);
    ASSERT_EQ(setDword(k, "Count", 7), 0);
    const ChangeStamp before = changeStamp();
    {
        zx::test::RegistryWriteLock lock;
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(changeStamp(), before);
        // A write of this process waits for the lock meanwhile.
        std::atomic<bool> writing{false}, written{false};
        LONG wrote = -1;
        std::thread writer([&] {
            writing = true;
            wrote = setDword(k, "Count", 8);
            written = true;
        });
        ASSERT_TRUE(zx::test::waitUntil([&] { return writing.load(); }));
        std::string text;
        EXPECT_EQ(getString(k, "InstallPath", &text), 0);
        EXPECT_EQ(text, "/opt/x");
        DWORD n = 0;
        EXPECT_EQ(getDword(k, "Count", &n), 0);
        EXPECT_EQ(n, 7u);
        EXPECT_NE(changeStamp(), ChangeStamp{});
        HKEY again = nullptr;
        bool created = true;
        EXPECT_EQ(createKey(HKEY_LOCAL_MACHINE, "held\\settings", &again, &created), 0);
        EXPECT_FALSE(created);
        EXPECT_EQ(getString(again, "installpath", &text), 0);
        std::string name;
        EXPECT_EQ(enumValue(again, 1, &name), 0);
        EXPECT_EQ(name, "Count");
        EXPECT_EQ(enumKey(HKEY_LOCAL_MACHINE, 0, &name), 0);
        EXPECT_EQ(name, "Held");
        closeKey(again);
        EXPECT_FALSE(written.load()) << "the reads were answered while the write waited";
        EXPECT_EQ(lock.release(), 0);
        writer.join();
        EXPECT_EQ(wrote, 0);
    }
    DWORD n = 0;
    EXPECT_EQ(getDword(k, "Count", &n), 0);
    EXPECT_EQ(n, 8u);
    EXPECT_NE(changeStamp(), before);
    closeKey(k);
}

// Sound behaviour: a write handed to the registry's writer while another
// process holds the store's write lock longer than the busy timeout is not
// dropped: it is made once the lock goes, and a write handed over after it
// is made after it, never before. The callers meanwhile wait for nothing:
// the hand-over returns at once and reads answer what the store holds.
TEST_F(RegistryTest, AWriteHandedOverWhileTheLockIsHeldPastTheBusyTimeoutIsMadeInOrderOnceItGoes) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Apart", &k), 0);
    ASSERT_EQ(setDword(k, "first", 0), 0);
    struct Seen {
        std::atomic<bool> begun{false};
        std::atomic<long long> firstBeforeSecond{-1};
    };
    auto seen = std::make_shared<Seen>();
    zx::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    writeApart([k, seen] {
        seen->begun = true;
        setDword(k, "first", 1);
    });
    writeApart([k, seen] {
        DWORD first = 0;
        if (getDword(k, "first", &first) == 0) seen->firstBeforeSecond = first;
        setDword(k, "second", 2);
    });
    EXPECT_TRUE(zx::test::waitUntil([&] { return seen->begun.load(); }));
    // The first write's wait for the lock outlasts the busy timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyTimeoutMs + 5000));
    EXPECT_FALSE(writesApartMade(0)) << "the writes wait for the lock";
    DWORD v = 9;
    EXPECT_EQ(getDword(k, "first", &v), 0);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getDword(k, "second", &v), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(lock.release(), 0);
    ASSERT_TRUE(writesApartMade());
    EXPECT_EQ(getDword(k, "first", &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(getDword(k, "second", &v), 0);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(seen->firstBeforeSecond.load(), 1) << "the later write came after the first was made";
    closeKey(k);
}

// What a child process reads of HKLM\Apart\held's "volts": 0 for nothing,
// 1 for "700", 2 for "1234", 3 for anything else. Other processes read
// only what the store holds.
ZX_CHILD_MAIN(registry_read_held) {
    HKEY k = nullptr;
    std::string text;
    if (openKey(HKEY_LOCAL_MACHINE, "Apart\\held", &k) == 0) {
        getString(k, "volts", &text);
        closeKey(k);
    }
    return text.empty() ? 0 : text == "700" ? 1 : text == "1234" ? 2 : 3;
}

// Sound behaviour: values written under ApartWrites while another process
// holds the store's write lock are answered at once, read back in this
// process as last written (their key made by the same writes), and move
// the change stamp; other processes read them once the writer has made
// them, and this process still reads them then.
TEST_F(RegistryTest, AValueHandedOverUnderApartWritesReadsHereAsWrittenAtOnceAndElsewhereOnceMade) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Apart", &k), 0);
    zx::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    const ChangeStamp before = changeStamp();
    {
        ApartWrites apart;
        HKEY made = nullptr;
        ASSERT_EQ(createKey(k, "Held", &made), 0);
        EXPECT_EQ(setString(made, "volts", "700"), 0);
        EXPECT_EQ(setString(made, "Volts", "1234"), 0);
        EXPECT_EQ(setDword(made, "count", 3), 0);
        closeKey(made);
    }
    EXPECT_NE(changeStamp(), before);
    EXPECT_FALSE(writesApartMade(0)) << "the writes wait for the lock";
    HKEY held = nullptr;
    EXPECT_EQ(openKey(k, "held", &held), ERROR_FILE_NOT_FOUND) << "the key is made by the writer";
    {
        ApartWrites apart;  // opens by the key's path
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "apart\\HELD", &held), 0);
    }
    std::string text;
    EXPECT_EQ(getString(held, "VOLTS", &text), 0);
    EXPECT_EQ(text, "1234");
    DWORD n = 0;
    EXPECT_EQ(getDword(held, "count", &n), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(getString(held, "other", &text), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(zx::test::runChild("registry_read_held"), 0);

    EXPECT_EQ(lock.release(), 0);
    ASSERT_TRUE(writesApartMade());
    EXPECT_EQ(zx::test::runChild("registry_read_held"), 2);
    EXPECT_EQ(getString(held, "volts", &text), 0);
    EXPECT_EQ(text, "1234");
    closeKey(held);
    closeKey(k);
}

// The size of a file (0 when missing).
off_t sizeOf(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 ? sb.st_size : 0;
}

// Hands the registry's writer a value that the store's files have no room
// for (the process may grow no file past what the store holds now, as on a
// full disk), then a small one; the writer says what it does not make in
// the file args[0].
ZX_CHILD_MAIN(registry_write_without_room) {
    setWritesApartLog([log = args.at(0)](const std::string& text) {
        zx::logs::Line line;
        line.path = log;
        line.text = text;
        zx::logs::append(std::move(line));
    });
    HKEY k = nullptr;
    if (createKey(HKEY_LOCAL_MACHINE, "Room", &k)) return 1;
    {
        // Handed over while the disk has room: the writer's journal is made.
        ApartWrites apart;
        if (setDword(k, "small", 0)) return 2;
    }
    if (!writesApartMade()) return 7;
    const std::string db = zx::machineRoot() + "/registry.db";
    off_t most = 64 << 10;
    for (const char* file : {"", "-wal", "-shm"}) most = std::max(most, sizeOf(db + file));
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit room{rlim_t(most + (64 << 10)), rlim_t(most + (64 << 10))};
    if (::setrlimit(RLIMIT_FSIZE, &room)) return 3;
    auto big = std::make_shared<std::vector<unsigned char>>(size_t(most) * 4 + (1 << 20), 0x5A);
    if (args.at(1) == "scoped") {
        ApartWrites apart;
        setValue(k, "big", REG_BINARY, big->data(), DWORD(big->size()));
        setDword(k, "small", 1);
    } else {
        writeApart([k, big] { setValue(k, "big", REG_BINARY, big->data(), DWORD(big->size())); });
        writeApart([k] { setDword(k, "small", 1); });
    }
    if (!writesApartMade()) return 4;
    // What the store did not take no longer reads here either.
    DWORD size = 0;
    if (queryValue(k, "big", nullptr, nullptr, &size) != ERROR_FILE_NOT_FOUND) return 6;
    closeKey(k);
    return zx::logs::flush() ? 0 : 5;
}

// Sound behaviour: a write the store fails for another reason than its lock
// (no room for it) is not tried again but said once, with its key, its value
// and the store's reason; the writer goes on with the next write. Handed
// over as a closure or under ApartWrites alike; under ApartWrites the value
// no longer reads in the writing process either.
class WriteWithoutRoom : public RegistryTest, public ::testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(HandedOver, WriteWithoutRoom, ::testing::Values("closure", "scoped"));

TEST_P(WriteWithoutRoom, AWriteTheStoreFailsForAnotherReasonIsSaidOnceWithItsKeyAndReason) {
    zx::test::TempDir dir;
    const std::string log = dir.path() + "/said.log";
    ASSERT_EQ(zx::test::runChild("registry_write_without_room", {log, GetParam()}), 0);
    const std::string said = zx::test::readFile(log);
    const std::string head = "Registry value HKEY_LOCAL_MACHINE\\Room\\big = ";
    ASSERT_EQ(said.rfind(head, 0), 0u) << said;
    const size_t reason = said.find(" bytes was not written: ");
    ASSERT_NE(reason, std::string::npos) << said;
    EXPECT_GT(said.size(), reason + 26) << "the store's reason is given: " << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    HKEY k = nullptr;
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "Room", &k), 0);
    DWORD size = 0, v = 0;
    EXPECT_EQ(queryValue(k, "big", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(getDword(k, "small", &v), 0);
    EXPECT_EQ(v, 1u);
    closeKey(k);
}

}  // namespace

namespace {

// What a writer leaves in its journal when it is killed: values of each
// kind under several keys (one set twice: the later is the one that
// waits), a key of its own, a value too large for a record, and a call.
struct LeftValue {
    const char* key;
    const char* name;
    DWORD type;
    std::string bytes;  // as stored
    std::string shown;  // as the log shows it
};

std::string utf16z(const std::string& utf8) {
    std::string b;
    for (char16_t c : zx::toUtf16(utf8)) {
        b += static_cast<char>(c & 0xFF);
        b += static_cast<char>(c >> 8);
    }
    return b.append(2, '\0');
}

std::vector<LeftValue> leftValues() {
    return {
        {"Left\\A", "count", REG_DWORD, std::string("\x2a\0\0\0", 4), "42"},
        {"Left\\A", "Name", REG_SZ, utf16z("Zorvex 700 V"), "\"Zorvex 700 V\""},
        {"Left\\B\\Deep", "blob", REG_BINARY, std::string("\0\x01\x02\xff", 4), "4 bytes"},
        {"Left\\C", "text", REG_SZ, utf16z("D\xc3\xa9tecteur"), "\"D\xc3\xa9tecteur\""},
    };
}
constexpr DWORD kLeftBig = 2000;  // more than a journal record keeps

std::string hkKey(const std::string& below) { return "HKEY_LOCAL_MACHINE\\" + below; }

// The journals of other processes' writers in the current root.
std::vector<std::string> journalsLeft() {
    const std::string own = "registry.db-pending-" + std::to_string(::getpid()) + "-";
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(zx::machineRoot())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("registry.db-pending-", 0) == 0 && name.rfind(own, 0) != 0) found.push_back(e.path().string());
    }
    return found;
}

// Said lines go to the file args[i] (one line each, no stamp).
void sayInto(const std::string& file) {
    setWritesApartLog([file](const std::string& text) {
        zx::logs::Line line;
        line.path = file;
        line.text = text;
        zx::logs::append(std::move(line));
    });
}

}  // namespace

// A writer (args: a folder for the hold points) that hands over the left
// values once the test holds the store's lock, says they are answered, and
// waits to be killed.
ZX_CHILD_MAIN(registry_hand_over_and_wait) {
    const std::string marks = args.at(0);
    {
        // A first write made: the writer's journal stands.
        ApartWrites apart;
        HKEY warm = nullptr;
        if (createKey(HKEY_LOCAL_MACHINE, "Left\\Warm", &warm) || setDword(warm, "w", 1)) return 1;
        closeKey(warm);
    }
    if (!writesApartMade()) return 2;
    std::ofstream(marks + "/ready") << "ready";
    if (!zx::test::waitUntil([&] { return std::filesystem::exists(marks + "/go"); }, 120000)) return 3;
    {
        ApartWrites apart;
        for (const LeftValue& v : leftValues()) {
            HKEY k = nullptr;
            if (createKey(HKEY_LOCAL_MACHINE, v.key, &k)) return 4;
            if (v.type == REG_DWORD && setDword(k, v.name, 41)) return 5;  // replaced by the later write
            if (setValue(k, v.name, v.type, v.bytes.data(), DWORD(v.bytes.size()))) return 6;
            closeKey(k);
        }
        HKEY k = nullptr;
        if (createKey(HKEY_LOCAL_MACHINE, "Left\\Empty", &k)) return 7;
        closeKey(k);
        const std::string big(kLeftBig, '\x5a');
        if (createKey(HKEY_LOCAL_MACHINE, "Left\\B\\Deep", &k) || setValue(k, "big", REG_BINARY, big.data(), kLeftBig))
            return 8;
        closeKey(k);
    }
    if (!writeApart([] {})) return 9;
    std::ofstream(marks + "/answered") << "answered";
    for (;;) ::pause();
}

// The next process that opens the store (args: the file of what it says):
// answers what it reads of Left\A's count (100 when missing), and ends.
ZX_CHILD_MAIN(registry_next_open) {
    sayInto(args.at(0));
    HKEY k = nullptr;
    DWORD count = 100;
    if (openKey(HKEY_LOCAL_MACHINE, "Left\\A", &k) == 0) {
        getDword(k, "count", &count);
        closeKey(k);
    }
    return int(count);
}

// Sound behaviour: values a writer answered while another process held the
// store's write lock outlive a kill of the writer right after the answer:
// the next process that opens the store reads them as set at once, and
// stores them (the store's lock let go by then), or says each with its key
// and value (the lock held past that process's end). A value too large for
// the journal's record and a call left are said at that open; no journal
// stays behind, and the journal of a writer that lives is left to it.
class LeftByAKilledWriter : public RegistryTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(LockAtTheNextOpen, LeftByAKilledWriter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Held" : "Free"; });

TEST_P(LeftByAKilledWriter, ValuesAnsweredAreStoredAtTheNextOpenOrSaid) {
    const bool heldAtNextOpen = GetParam();
    for (const char* key : {"Left\\A", "Left\\B\\Deep", "Left\\C"}) {
        HKEY k = nullptr;
        ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, key, &k), 0);
        closeKey(k);
    }
    zx::test::TempDir marks;
    const pid_t writer = zx::test::spawnChild("registry_hand_over_and_wait", {marks.path()});
    ASSERT_GT(writer, 0);
    struct Ended {
        pid_t pid;
        ~Ended() {  // a case that fails before the kill leaves no writer behind
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) zx::test::waitChild(pid, 10000);
        }
    } ended{writer};
    ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(marks.path() + "/ready"); }, 60000));
    auto lock = std::make_unique<zx::test::RegistryWriteLock>();
    ASSERT_TRUE(lock->held());
    std::ofstream(marks.path() + "/go") << "go";
    ASSERT_TRUE(zx::test::waitUntil([&] { return std::filesystem::exists(marks.path() + "/answered"); }, 60000));
    ::kill(writer, SIGKILL);
    const int killed = zx::test::waitChild(writer);
    ended.pid = -1;  // reaped
    ASSERT_EQ(killed, 128 + SIGKILL);
    ASSERT_EQ(journalsLeft().size(), 1u) << "the killed writer's journal";
    {
        // A writer that lives: the next open leaves its journal alone.
        ApartWrites apart;
        HKEY live = nullptr;
        ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Left\\Live", &live), 0);
        ASSERT_EQ(setDword(live, "mine", 7), 0);
        closeKey(live);
    }
    if (!heldAtNextOpen) {
        EXPECT_EQ(lock->release(), 0);
    }

    const std::string said = marks.path() + "/said.log";
    EXPECT_EQ(zx::test::runChild("registry_next_open", {said}, 60000), 42) << "read as set at once";
    if (heldAtNextOpen) {
        EXPECT_EQ(lock->release(), 0);
    }

    std::vector<std::string> want = {
        zx::cformat("1 registry write of process %d was not made: the process was killed before the store took it.",
                    int(writer)),
        zx::cformat("Registry value %s\\big = %u bytes was not written: process %d, which set it, was killed before "
                    "the store took it, and its journal kept only its size.",
                    hkKey("Left\\B\\Deep").c_str(), unsigned(kLeftBig), int(writer)),
    };
    const std::string why = " the process ended while another process held the store's write lock.";
    for (const LeftValue& v : leftValues()) {
        HKEY k = nullptr;
        ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, v.key, &k), 0) << v.key;
        DWORD type = 0, size = 64;
        char data[64] = {};
        const LONG r = queryValue(k, v.name, &type, data, &size);
        closeKey(k);
        if (heldAtNextOpen) {
            EXPECT_EQ(r, ERROR_FILE_NOT_FOUND) << v.key << "\\" << v.name;
            want.push_back("Registry value " + hkKey(v.key) + "\\" + v.name + " = " + v.shown + " was not written:" + why);
        } else {
            ASSERT_EQ(r, 0) << v.key << "\\" << v.name;
            EXPECT_EQ(type, v.type) << v.name;
            EXPECT_EQ(std::string(data, size), v.bytes) << v.name;
        }
    }
    HKEY k = nullptr;
    EXPECT_EQ(openKey(HKEY_LOCAL_MACHINE, "Left\\Empty", &k), heldAtNextOpen ? ERROR_FILE_NOT_FOUND : 0);
    if (k) closeKey(k);
    if (heldAtNextOpen) want.push_back("Registry key " + hkKey("Left\\Empty") + " was not created:" + why);
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "Left\\B\\Deep", &k), 0);
    DWORD size = 0;
    EXPECT_EQ(queryValue(k, "big", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    closeKey(k);

    std::vector<std::string> lines;
    std::istringstream in(zx::test::readFile(said));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, want);
    EXPECT_EQ(journalsLeft(), std::vector<std::string>{});
    ASSERT_TRUE(writesApartMade());
    ASSERT_EQ(openKey(HKEY_LOCAL_MACHINE, "Left\\Live", &k), 0);
    DWORD mine = 0;
    EXPECT_EQ(getDword(k, "mine", &mine), 0);
    EXPECT_EQ(mine, 7u);
    closeKey(k);
}

// Sound behaviour: while another process holds the store's write lock, one
// value set again and again waits as one write (the latest value), so the
// writer's memory stays bounded; past the bound of waiting writes a new
// one is refused with ERROR_NOT_ENOUGH_QUOTA and said with its key, value
// and reason, while a value that waits already can still be set again; a
// value larger than the bytes that may wait is refused too. Once the lock
// goes, every write taken is made, none refused.
TEST_F(RegistryTest, WritesThatWaitForTheLockAreOneAValueAndBounded) {
    HKEY k = nullptr;
    ASSERT_EQ(createKey(HKEY_LOCAL_MACHINE, "Bound", &k), 0);
    auto said = std::make_shared<std::vector<std::string>>();
    auto saidLock = std::make_shared<std::mutex>();
    setWritesApartLog([said, saidLock](const std::string& line) {
        std::lock_guard g(*saidLock);
        said->push_back(line);
    });
    zx::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    size_t taken = 0;
    LONG refused = ERROR_SUCCESS;
    std::string refusedName;
    {
        ApartWrites apart;
        for (DWORD i = 0; i < 20000; ++i) ASSERT_EQ(setDword(k, "volts", i), 0);
        EXPECT_LE(writesApartPending(), 2u) << "the latest value waits, and one may be in the making";
        DWORD v = 0;
        EXPECT_EQ(getDword(k, "volts", &v), 0);
        EXPECT_EQ(v, 19999u);
        for (size_t i = 0; i < 2 * kWritesApartBound && refused == ERROR_SUCCESS; ++i) {
            refusedName = "n" + std::to_string(i);
            refused = setDword(k, refusedName, DWORD(i));
            if (refused == ERROR_SUCCESS) ++taken;
        }
        EXPECT_EQ(refused, ERROR_NOT_ENOUGH_QUOTA);
        EXPECT_GE(writesApartPending(), kWritesApartBound);
        EXPECT_LE(writesApartPending(), kWritesApartBound + 1);
        EXPECT_EQ(setDword(k, "volts", 7), 0) << "a value that waits is set again";
        EXPECT_EQ(setDword(k, "n0", 1000), 0);
        EXPECT_EQ(getDword(k, refusedName, &v), ERROR_FILE_NOT_FOUND);
        const std::string huge(kWritesApartBytes, 'x');
        EXPECT_EQ(setValue(k, "volts", REG_BINARY, huge.data(), DWORD(huge.size())), ERROR_NOT_ENOUGH_QUOTA);
        EXPECT_EQ(getDword(k, "volts", &v), 0);
        EXPECT_EQ(v, 7u) << "the refused value replaced nothing";
    }
    {
        std::lock_guard g(*saidLock);
        ASSERT_EQ(said->size(), 2u);
        // (and why they wait, once the writer has met the lock)
        EXPECT_EQ((*said)[0].rfind(zx::cformat("Registry value HKEY_LOCAL_MACHINE\\Bound\\%s = %zu was not written: "
                                               "%zu writes wait for the store already",
                                               refusedName.c_str(), taken, kWritesApartBound),
                                   0),
                  0u)
            << (*said)[0];
        EXPECT_EQ((*said)[1].rfind("Registry value HKEY_LOCAL_MACHINE\\Bound\\volts = 8388608 bytes was not written: "
                                   "the writes that wait for the store would hold more than 8388608 bytes",
                                   0),
                  0u)
            << (*said)[1];
    }
    EXPECT_EQ(lock.release(), 0);
    ASSERT_TRUE(writesApartMade());
    setWritesApartLog({});
    EXPECT_EQ(writesApartPending(), 0u);
    DWORD v = 0;
    EXPECT_EQ(getDword(k, "volts", &v), 0);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(getDword(k, "n0", &v), 0);
    EXPECT_EQ(v, 1000u);
    EXPECT_EQ(getDword(k, "n" + std::to_string(taken - 1), &v), 0);
    EXPECT_EQ(v, DWORD(taken - 1));
    EXPECT_EQ(getDword(k, refusedName, &v), ERROR_FILE_NOT_FOUND);
    closeKey(k);
}
