/*
 * Checks the byte layout of chunk records and announcements, then drives the device calls
 * (FindUsbDevice, CreateFile, DeviceIoControl, overlapped reads and writes) against a FakeBackend
 * that records what reaches it. The last test runs the same calls on the libusb backend with no
 * usable device configured. The backend is one setting for the whole process, so a test that
 * installs one ends with setBackend(nullptr), after which the next use falls back to libusb.
 * Handles opened in a test close after that reset, which works because each keeps its own
 * reference to the backend it was opened on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/usb/usb.h"
#include "platform/testkit/testkit.h"

using namespace zx::usb;

namespace {

// Closes the handle at the end of the scope. Both failure values are skipped, since CreateEvent
// fails with null but CreateFile and FindUsbDevice with INVALID_HANDLE_VALUE.
struct H {
    HANDLE h;
    explicit H(HANDLE x) : h(x) {}
    ~H() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Announces one chunk the way the link does: a record in the caller's
// memory and the 20-byte control input pointing at it.
BOOL announce(HANDLE control, uint32_t offset, uint16_t length, bool read) {
    // The announcement holds only the record's address, so the record has to stay alive until
    // DeviceIoControl returns; it is read within that call.
    const ChunkRecord record = packChunkRecord(offset, length, read);
    auto in = packAnnouncement(record.data());
    DWORD returned = 0;
    return DeviceIoControl(control, kAnnounceChunk, in.data(), static_cast<DWORD>(in.size()), nullptr, 0, &returned,
                           nullptr);
}

}  // namespace

TEST(UsbRecords, ChunkRecordsAndAnnouncementsHaveTheirFixedLayout) {
    struct Case {
        uint32_t offset;
        uint16_t length;
        bool read;
        ChunkRecord bytes;
    };
    // The numbers are stored low byte first: 64000 is 0xFA00 and gives 00 FA, and the offset 32 +
    // 64000 is 0xFA20 and gives 20 FA 00. 0xABCDEF fills all three offset bytes with different
    // values, so a swapped byte shows.
    const Case cases[] = {
        {0, 32, true, {0x00, 0x00, 0x00, 0x20, 0x00, 0x01}},
        {32, 64000, true, {0x20, 0x00, 0x00, 0x00, 0xFA, 0x01}},
        {32 + 64000, 36000, false, {0x20, 0xFA, 0x00, 0xA0, 0x8C, 0x00}},
        {0xABCDEF, 1, false, {0xEF, 0xCD, 0xAB, 0x01, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(packChunkRecord(c.offset, c.length, c.read), c.bytes);
        const Chunk back = unpackChunkRecord(c.bytes);
        EXPECT_EQ(back.offset, c.offset);
        EXPECT_EQ(back.length, c.length);
        EXPECT_EQ(back.read, c.read);
    }
    const ChunkRecord r{};
    const auto a = packAnnouncement(r.data());
    // Four zero bytes, then the record's size of 6 as a 32-bit number.
    EXPECT_EQ((std::vector<uint8_t>(a.begin(), a.begin() + 8)), (std::vector<uint8_t>{0, 0, 0, 0, 6, 0, 0, 0}));
    uint64_t address = 0;
    for (int i = 0; i < 8; ++i) address |= uint64_t{a[8 + i]} << (8 * i);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(r.data()));
    EXPECT_EQ((std::vector<uint8_t>(a.begin() + 16, a.end())), (std::vector<uint8_t>{0x71, 0x04, 0, 0}));
}

TEST(UsbLink, TheFirstDeviceThatOpensIsUsed) {
    zx::test::TempRoot root;  // the settings and logs it touches
    auto fake = std::make_shared<FakeBackend>();
    setBackend(fake);
    std::string path;
    // With no device added the search fails and leaves path as it was.
    EXPECT_EQ(FindUsbDevice(kInstrumentInterface, &path), INVALID_HANDLE_VALUE);
    // "busy" is listed first but refuses to open, so the search has to go on to the second device
    // instead of giving up.
    fake->addDevice(kInstrumentInterface, "busy", false);
    fake->addDevice(kInstrumentInterface, "lc-ms", true);
    H control(FindUsbDevice(kInstrumentInterface, &path));
    ASSERT_NE(control.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(path, devicePath("lc-ms", kInstrumentInterface));
    // The devices were added under the other interface class, so this one lists none.
    EXPECT_EQ(FindUsbDevice(kUsbDeviceInterface, &path), INVALID_HANDLE_VALUE);
    setBackend(nullptr);
}

TEST(UsbLink, AnnouncedChunksMoveThroughTheDataPipes) {
    auto fake = std::make_shared<FakeBackend>();
    setBackend(fake);
    fake->addDevice(kInstrumentInterface, "dev");
    std::string path;
    H control(FindUsbDevice(kInstrumentInterface, &path));
    // The pipe is named by a suffix on the path FindUsbDevice answered. This handle and the next
    // each open the device once more, beside the control handle.
    H in(CreateFile((path + "\\PIPE02").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                    nullptr));
    H out(CreateFile((path + "\\PIPE03").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                     nullptr));
    ASSERT_NE(in.h, INVALID_HANDLE_VALUE);
    ASSERT_NE(out.h, INVALID_HANDLE_VALUE);
    // A manual-reset event, shared by the write and the read below through the same OVERLAPPED.
    H ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.h;

    ASSERT_TRUE(announce(control.h, 0, 4, false));
    const uint8_t packet[4] = {1, 2, 3, 4};
    DWORD n = 0;
    // An overlapped handle answers "pending" even though the fake takes a write at once; the byte
    // count comes from GetOverlappedResult.
    EXPECT_FALSE(WriteFile(out.h, packet, 4, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(out.h, &ov, &n, TRUE));
    EXPECT_EQ(n, 4u);

    // A read pends until the device sends.
    ASSERT_TRUE(announce(control.h, 0, 32, true));
    uint8_t buf[32];
    EXPECT_FALSE(ReadFile(in.h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    // Nothing in the test resets the event after the write, so this time-out also shows that
    // starting a read leaves it unset.
    EXPECT_EQ(WaitForSingleObject(ev.h, 20), WAIT_TIMEOUT);
    // Three bytes complete a read of 32: a read does not wait for its buffer to fill.
    fake->queueRead({9, 8, 7});
    EXPECT_EQ(WaitForSingleObject(ev.h, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(in.h, &ov, &n, TRUE));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(buf[0], 9);

    const auto reqs = fake->requests();
    std::vector<FakeBackend::Request::Kind> kinds;
    for (auto& r : reqs) kinds.push_back(r.kind);
    using K = FakeBackend::Request;
    // The three opens are the control handle, PIPE02 and PIPE03. The read stands last because the
    // fake records it on completion, and no close appears because the handles are still open.
    EXPECT_EQ(kinds, (std::vector<K::Kind>{K::Open, K::Open, K::Open, K::Announce, K::Write, K::Announce, K::Read}));
    EXPECT_EQ(reqs[3].chunk.length, 4);
    EXPECT_FALSE(reqs[3].chunk.read);
    EXPECT_EQ(reqs[4].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(reqs[5].chunk.read);
    setBackend(nullptr);
}

TEST(UsbLink, FailuresAndCancelsGiveTheLinkItsErrors) {
    auto fake = std::make_shared<FakeBackend>();
    setBackend(fake);
    fake->addDevice(kInstrumentInterface, "dev");
    std::string path;
    H control(FindUsbDevice(kInstrumentInterface, &path));
    H in(CreateFile((path + "\\PIPE02").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                    nullptr));
    DWORD n = 0;
    // The data error that disconnects the channel.
    fake->failNext(ERROR_CRC);
    // The failure is used up by this one call, so it does not reach the requests that follow.
    EXPECT_FALSE(announce(control.h, 0, 32, true));
    EXPECT_EQ(GetLastError(), ERROR_CRC);
    // Bad control requests.
    uint8_t junk[20] = {};
    // The code is checked before the input, so the same junk gives a different error here than
    // under the valid code below, where its record length of 0 is refused.
    EXPECT_FALSE(DeviceIoControl(control.h, 0x1234, junk, 20, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(DeviceIoControl(control.h, kAnnounceChunk, junk, 20, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A pending read is cancelled by a stop.
    H ev(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov{};
    ov.hEvent = ev.h;
    uint8_t buf[8];
    ASSERT_FALSE(ReadFile(in.h, buf, sizeof buf, &n, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // No bytes were queued, so the read can end only through this cancel.
    EXPECT_TRUE(CancelIoEx(in.h, nullptr));
    EXPECT_EQ(WaitForSingleObject(ev.h, 1000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(in.h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    // A read on the write pipe is refused.
    H out(CreateFile((path + "\\PIPE03").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // Opened without FILE_FLAG_OVERLAPPED, so the call runs to its end without an OVERLAPPED and
    // gives its error directly. The pipe's direction is checked before the backend is asked.
    EXPECT_FALSE(ReadFile(out.h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    setBackend(nullptr);
}

TEST(UsbLibusb, WithoutTheInstrumentNothingIsFound) {
    setBackend(libusbBackend());
    struct Case {
        const char* ids;  // null: not set
    };
    // No list, a well-formed pair that matches no device, and text that is dropped as no pair.
    for (const Case c : {Case{nullptr}, Case{"ffff:fffe"}, Case{"not an id"}}) {
        SCOPED_TRACE(c.ids ? c.ids : "(unset)");
        if (c.ids) setenv("ZORVEX_USB_IDS", c.ids, 1);
        else unsetenv("ZORVEX_USB_IDS");
        std::string path;
        EXPECT_EQ(FindUsbDevice(kInstrumentInterface, &path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(FindUsbDevice(kUsbDeviceInterface, &path), INVALID_HANDLE_VALUE);
        // This path skips the enumeration and puts the id straight to the backend's open().
        EXPECT_EQ(CreateFile((devicePath("vid_ffff&pid_fffe&b001a001", kInstrumentInterface) + "\\PIPE02").c_str(),
                             GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
    }
    unsetenv("ZORVEX_USB_IDS");
    setBackend(nullptr);
}
