/*
 * Checks the byte images that a control block, a scan event, a tick timer and a scan accumulator
 * write to a stream, and that each loads back from its own image. An object is saved with OnSave,
 * contents() fetches the raw bytes for comparison at fixed offsets, and OnConvert loads them into
 * another object. The control block and the scan event work from the start of the stream wherever
 * it was left, while the timer and the accumulator work at the current position, because they sit
 * inside the larger images. A damaged image must be refused with the target unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "instlink/ElapsedTicks.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "instlink_fixture.h"
#include "platform/storage/storage.h"
#include "scan_fixture.h"

using zx::IStream;

namespace {

using StreamTest = ServerTest;

zx::StgRef<IStream> memoryStream() {
    zx::StgRef<IStream> s;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
    // that returns a stream does not allow.
    EXPECT_EQ(zx::CreateMemoryStream(s.put()), S_OK);
    return s;
}

// Leaves the position at the end of what was read, so a caller that goes on at a certain offset
// must seek first. At most 1 MiB is returned.
std::vector<uint8_t> contents(IStream* s) {
    s->Seek(0, zx::STREAM_SEEK_SET, nullptr);
    std::vector<uint8_t> out(1 << 20);
    ULONG n = 0;
    s->Read(out.data(), ULONG(out.size()), &n);
    out.resize(n);
    return out;
}

// The position is left behind the last byte. That does not matter to the control blocks and scan
// events loaded from here, since their OnConvert starts at the beginning.
zx::StgRef<IStream> streamOf(const std::vector<uint8_t>& bytes) {
    auto s = memoryStream();
    ULONG n = 0;
    s->Write(bytes.data(), ULONG(bytes.size()), &n);
    return s;
}

// Copies rather than casts, because fields lie at unaligned offsets, such as the timer's tick at
// 165. The caller keeps off + sizeof(T) within the buffer.
template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// A scan event with data, an accumulator of three sums, statistics and a name.
CMSIOScanEvent averagedScanEvent() {
    CMSIOScanEvent se(12);
    se.SetName("Full");
    se.SetDMZoom(3);
    // Two uploads of three points each are summed point by point, so the first sum is 10 + 20 =
    // 30, the value ScanEventImage looks for.
    for (const std::vector<uint32_t>& pts : {std::vector<uint32_t>{10, 20, 30}, {20, 40, 50}}) {
        auto bytes = profileUpload(pts, 100, 102, 7, 2);
        se.UploadInternalScanData(bytes.data(), bytes.size(), true, true);
    }
    return se;
}

}  // namespace

TEST_F(StreamTest, ControlBlockImage) {
    CMSIOControlBlock cb(12, 2, 1);
    cb.SequenceTimer().SetAutoReset(false);
    // Four different bytes, so that a tick stored at a wrong offset or in another byte order
    // cannot compare equal.
    cb.SequenceTimer().Reset(0xA1B2C3D4);
    auto s = memoryStream();
    ASSERT_TRUE(cb.OnSave(s.get()));
    std::vector<uint8_t> img = contents(s.get());
    // The type and the four value records take 4 + 20 + 20 + 28 + 72 = 144 bytes. The name length,
    // four 32-bit words and the timer's 1 + 4 bytes bring an unnamed block to 169.
    ASSERT_EQ(img.size(), 169u);
    EXPECT_EQ(at<int32_t>(img, 0), cb.GetInstrumentTypeID());
    EXPECT_EQ(std::memcmp(img.data() + 4, cb.GetMasterValues().bytes, 20), 0);
    EXPECT_EQ(std::memcmp(img.data() + 24, cb.GetMasterReadbacks().bytes, 20), 0);
    EXPECT_EQ(std::memcmp(img.data() + 44, cb.GetValues().bytes, 28), 0);
    EXPECT_EQ(std::memcmp(img.data() + 72, cb.GetReadbacks().bytes, 72), 0);
    EXPECT_EQ(at<uint32_t>(img, 144), 0u);
    EXPECT_EQ(at<uint32_t>(img, 148), cb.GetFlags());
    EXPECT_EQ(at<uint32_t>(img, 152), cb.GetLoConeMassCount());
    EXPECT_EQ(at<uint32_t>(img, 156), cb.GetHiConeMassCount());
    EXPECT_EQ(at<uint32_t>(img, 160), cb.GetSequenceTimes());
    EXPECT_EQ(img[164], 0);
    EXPECT_EQ(at<uint32_t>(img, 165), 0xA1B2C3D4u);

    cb.SetName("Control3");  // 8 units
    cb.SetCBLCNeedle(4.0);
    ASSERT_TRUE(cb.OnSave(s.get()));
    img = contents(s.get());
    // A name unit takes two bytes, so 8 units add 16 and the flags move from 148 to 164.
    ASSERT_EQ(img.size(), 169u + 16);
    EXPECT_EQ(at<uint32_t>(img, 144), 8u);
    EXPECT_EQ(at<char16_t>(img, 148), u'C');

    CMSIOControlBlock back;
    // contents() has left the position at the end, so this load works only because OnConvert
    // rewinds.
    ASSERT_TRUE(back.OnConvert(s.get()));
    EXPECT_TRUE(back == cb);
    EXPECT_EQ(back.GetName(), "Control3");
    EXPECT_EQ(back.GetFlags(), cb.GetFlags());
    EXPECT_EQ(back.GetCBLCNeedle(), 4.0);
    EXPECT_EQ(back.GetSequenceTimes(), cb.GetSequenceTimes());
    EXPECT_FALSE(back.SequenceTimer().GetAutoReset());
    EXPECT_EQ(back.SequenceTimer().GetStartTick(), 0xA1B2C3D4u);
}

TEST_F(StreamTest, ScanEventImage) {
    CMSIOScanEvent plain(4);
    plain.SetName("ab");
    auto s = memoryStream();
    ASSERT_TRUE(plain.OnSave(s.get()));
    std::vector<uint8_t> img = contents(s.get());
    // 20 for the record, 4 for the data length, 1 for the presence byte, 104 for the head, 4 for
    // the name length and 3 x 4 for flags, centre mass and span make 145; "ab" adds 4.
    ASSERT_EQ(img.size(), 145u + 4);
    tagCeMSIOScanEvent r;
    plain.GetInternal(r);
    EXPECT_EQ(std::memcmp(img.data(), &r, 20), 0);
    EXPECT_EQ(at<uint32_t>(img, 20), 0u);        // no data
    EXPECT_EQ(img[24], 0);                       // no accumulator
    EXPECT_EQ(at<uint32_t>(img, 129), 2u);       // name after the 104-byte head
    EXPECT_EQ(at<char16_t>(img, 135), u'b');
    EXPECT_EQ(at<uint32_t>(img, 137), plain.GetFlags());
    EXPECT_EQ(at<float>(img, 141), 500.0f);
    EXPECT_EQ(at<float>(img, 145), 4.0f);

    const CMSIOScanEvent se = averagedScanEvent();
    ASSERT_NE(se.GetMCAHandler(), nullptr);
    ASSERT_EQ(se.GetMCAHandler()->GetAllocated(), 3u);
    ASSERT_TRUE(se.OnSave(s.get()));
    img = contents(s.get());
    const size_t L = se.GetData().size();
    ASSERT_EQ(L, 16u);
    // Beyond the fixed 145 come four name units, L bytes of data and the accumulator: three 32-bit
    // counts, three 64-bit sums and two doubles, 12 + 24 + 16 = 52.
    ASSERT_EQ(img.size(), 145u + 2 * 4 + L + 52);
    EXPECT_EQ(at<uint32_t>(img, 20), L);
    EXPECT_EQ(img[24 + L], 1);
    EXPECT_EQ(at<uint32_t>(img, 25 + L), 2u);      // scans summed
    EXPECT_EQ(at<uint32_t>(img, 29 + L), 3u);      // points
    EXPECT_EQ(at<uint32_t>(img, 33 + L), 3u);      // sums
    EXPECT_EQ(at<int64_t>(img, 37 + L), 30);
    EXPECT_EQ(at<double>(img, 61 + L), 100.0);
    EXPECT_EQ(at<double>(img, 69 + L), 102.0);

    CMSIOScanEvent back;
    ASSERT_TRUE(back.OnConvert(s.get()));
    tagCeMSIOScanEvent r1, r2;
    se.GetInternal(r1);
    back.GetInternal(r2);
    EXPECT_EQ(std::memcmp(&r1, &r2, 20), 0);
    EXPECT_EQ(back.GetData(), se.GetData());
    EXPECT_EQ(std::memcmp(&back.GetScanIndex(), &se.GetScanIndex(), 72), 0);
    EXPECT_EQ(back.GetStatistics(), se.GetStatistics());
    EXPECT_EQ(back.GetName(), "Full");
    EXPECT_EQ(back.GetFlags(), se.GetFlags());
    EXPECT_EQ(back.GetDMCentreMass(), se.GetDMCentreMass());
    EXPECT_EQ(back.GetDMMassSpan(), se.GetDMMassSpan());
    ASSERT_NE(back.GetMCAHandler(), nullptr);
    EXPECT_EQ(back.GetMCAHandler()->GetSums(), se.GetMCAHandler()->GetSums());
    EXPECT_EQ(back.GetMCAHandler()->GetScansSummed(), 2u);

    // The stream reused for a shorter image is rewound.
    ASSERT_TRUE(plain.OnSave(s.get()));
    CMSIOScanEvent again;
    ASSERT_TRUE(again.OnConvert(s.get()));
    EXPECT_EQ(again.GetName(), "ab");
    EXPECT_EQ(again.GetMCAHandler(), nullptr);
    EXPECT_EQ(again.GetInternalScanSize(), 0u);
}

// Truncated and corrupted images are refused whole; the object is as before.
TEST_F(StreamTest, BadImagesAreRefused) {
    auto s = memoryStream();
    const CMSIOScanEvent se = averagedScanEvent();
    se.OnSave(s.get());
    const std::vector<uint8_t> seImg = contents(s.get());
    CMSIOControlBlock cb(12, 2, 1);
    cb.SetName("Control1");
    auto cs = memoryStream();
    cb.OnSave(cs.get());
    const std::vector<uint8_t> cbImg = contents(cs.get());
    ASSERT_EQ(cbImg.size(), 169u + 16);
    const size_t L = se.GetData().size();

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    auto put32 = [](size_t off, uint32_t v) -> Edit {
        return [=](std::vector<uint8_t>& b) { std::memcpy(b.data() + off, &v, 4); };
    };
    auto cut = [](size_t keep) -> Edit { return [=](std::vector<uint8_t>& b) { b.resize(keep); }; };
    // Some lengths overflow 32-bit arithmetic as well as the stream: 24 + 0xFFFFFFF0 wraps to 8.
    // Others miss by little: 22 name units need 44 bytes where 185 - 148 = 37 are left. Twelve
    // bytes follow the scan event's name, so the cut 15 bytes before the end leaves five of the
    // name's eight.
    struct Case {
        const char* what;
        bool scanEvent;
        Edit edit;
    } cases[] = {
        {"empty scan event", true, cut(0)},
        {"scan event cut in the record", true, cut(10)},
        {"scan event cut in the data", true, cut(30)},
        {"scan event cut in the accumulator", true, cut(24 + L + 20)},
        {"scan event cut in the name", true, cut(seImg.size() - 15)},
        {"scan event without its span", true, cut(seImg.size() - 1)},
        {"data length beyond the stream", true, put32(20, 0xFFFFFFF0u)},
        {"data length one too many", true, put32(20, uint32_t(seImg.size()))},
        {"presence byte 2", true, [L](std::vector<uint8_t>& b) { b[24 + L] = 2; }},
        {"sums beyond the stream", true, put32(33 + L, 0x10000000u)},
        {"sums and points disagree", true, put32(29 + L, 4)},
        {"name longer than the stream", true, put32(seImg.size() - 4 - 4 - 4 - 8 - 4, 0x7FFFFFFFu)},
        {"empty control block", false, cut(0)},
        {"control block cut in its records", false, cut(100)},
        {"control block cut in its timer", false, cut(cbImg.size() - 2)},
        {"control-block name beyond the stream", false, put32(144, 0xFFFFFFFFu)},
        {"control-block name past the end", false, put32(144, 22)},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so no edit carries over to the next.
        std::vector<uint8_t> bytes = c.scanEvent ? seImg : cbImg;
        c.edit(bytes);
        auto bad = streamOf(bytes);
        if (c.scanEvent) {
            // Number and name differ from those in the image (12 and "Full"), so a field taken
            // over before the refusal would show.
            CMSIOScanEvent target(1);
            target.SetName("kept");
            EXPECT_FALSE(target.OnConvert(bad.get())) << c.what;
            EXPECT_EQ(target.GetName(), "kept") << c.what;
            EXPECT_EQ(target.GetInternalScanSize(), 0u) << c.what;
            EXPECT_EQ(target.GetMCAHandler(), nullptr) << c.what;
            EXPECT_EQ(target.GetScanEvent(), 1u) << c.what;
        } else {
            CMSIOControlBlock target(12, 2, 1);
            target.SetName("kept");
            const CMSIOControlBlock before(target);
            EXPECT_FALSE(target.OnConvert(bad.get())) << c.what;
            EXPECT_TRUE(target == before) << c.what;
        }
    }
    EXPECT_FALSE(CMSIOScanEvent().OnConvert(nullptr));
    EXPECT_FALSE(cb.OnSave(nullptr));
}

TEST(StreamParts, TimerAndAccumulatorAtTheCurrentPosition) {
    auto s = memoryStream();
    ULONG n = 0;
    s->Write("xy", 2, &n);
    CElapsedTicks t(true, [] { return 77u; });
    ASSERT_TRUE(t.OnSave(s.get()));
    const auto img = contents(s.get());
    ASSERT_EQ(img.size(), 7u);
    EXPECT_EQ(img[2], 1);
    EXPECT_EQ(at<uint32_t>(img, 3), 77u);

    // Both fields start out unlike the saved ones, so the checks below can pass only if they were
    // loaded.
    CElapsedTicks u(false, [] { return 5u; });
    s->Seek(2, zx::STREAM_SEEK_SET, nullptr);
    ASSERT_TRUE(u.OnConvert(s.get()));
    EXPECT_TRUE(u.GetAutoReset());
    EXPECT_EQ(u.GetStartTick(), 77u);
    s->Seek(4, zx::STREAM_SEEK_SET, nullptr);
    // The timer needs five bytes. From offset 4 of 7 it cannot have them, and the refused load
    // must leave the position at 4.
    EXPECT_FALSE(u.OnConvert(s.get()));  // three bytes left
    uint64_t pos = 0;
    s->Seek(0, zx::STREAM_SEEK_CUR, &pos);
    EXPECT_EQ(pos, 4u);

    // The accumulator leaves the stream just after itself.
    CMCAHandler mca;
    std::vector<uint8_t> data(16, 0);
    data[4] = 9;
    _fi_scan_index ix{};
    ix.m_nNumberPackets = 3;
    ix.m_dHighMass = 2;
    ASSERT_TRUE(mca.ProcessScan(data.data(), 16, ix));
    auto m = memoryStream();
    // The byte in front puts the image at offset 1; a load that rewound to 0 would take "z" for
    // part of it.
    m->Write("z", 1, &n);
    ASSERT_TRUE(mca.OnSave(m.get()));
    m->Write("tail", 4, &n);
    m->Seek(1, zx::STREAM_SEEK_SET, nullptr);
    CMCAHandler back;
    ASSERT_TRUE(back.OnConvert(m.get()));
    EXPECT_EQ(back.GetSums(), mca.GetSums());
    EXPECT_EQ(back.GetHighMass(), 2.0);
    char tail[4];
    m->Read(tail, 4, &n);
    EXPECT_EQ(std::string(tail, 4), "tail");
}
