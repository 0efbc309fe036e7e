// The byte images in which control blocks and scan events cross from the
// server to the tune program. Each stream holds one object from offset 0;
// a reader takes the whole image apart first and changes the object only
// when all of it was there and consistent.
#include <cstring>

#include "instlink/ByteStream.h"
#include "instlink/ElapsedTicks.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"

// ---- sequence timer -----------------------------------------------------------

bool CElapsedTicks::OnSave(zx::IStream* stream) const {
    // Five bytes: the auto-reset flag as one byte, then the start tick in four, the order in which
    // OnConvert picks them up.
    std::vector<uint8_t> image;
    CByteWriter w(image);
    w.Put(static_cast<uint8_t>(m_bAutoReset ? 1 : 0));
    w.Put(m_dwStart);
    return zx::bytes::WriteHere(stream, image);
}

bool CElapsedTicks::OnConvert(zx::IStream* stream) {
    uint32_t start = 0;
    ULONG got = 0;
    uint8_t part[5];
    uint64_t at = 0;
    // Asks for the current position without moving, so that a short read can put the stream back
    // there.
    if (!stream || FAILED(stream->Seek(0, zx::STREAM_SEEK_CUR, &at))) return false;
    if (FAILED(stream->Read(part, sizeof part, &got)) || got != sizeof part) {
        // With only 3 of the 5 bytes there, the stream returns to the saved position and both
        // members keep their values.
        zx::bytes::SeekTo(stream, at);
        return false;
    }
    // The tick begins at offset 1, which need not be aligned for a uint32_t, so it is copied out
    // rather than read through a cast pointer.
    std::memcpy(&start, part + 1, 4);
    m_bAutoReset = part[0] != 0;
    m_dwStart = start;
    return true;
}

// ---- control block ---------------------------------------------------------------

bool CMSIOControlBlock::OnSave(zx::IStream* stream) const {
    std::vector<uint8_t> image;
    // Only a capacity estimate: the size comes from the writes below, so a wrong figure costs a
    // reallocation, not data.
    image.reserve(169 + 2 * m_strName.size());
    CByteWriter w(image);
    // The order of these writes is the format. OnConvert reads the same fields in the same order
    // and widths, so a change here needs the matching change there.
    w.Put(m_nInstrumentTypeID);
    w.Bytes(m_MasterVal.bytes, sizeof m_MasterVal.bytes);
    w.Bytes(m_MasterRdbk.bytes, sizeof m_MasterRdbk.bytes);
    w.Bytes(m_Val.bytes, sizeof m_Val.bytes);
    w.Bytes(m_Rdbk.bytes, sizeof m_Rdbk.bytes);
    w.String(m_strName);
    w.Put(m_dwFlags);
    w.Put(m_dwLoConeMass);
    w.Put(m_dwHiConeMass);
    w.Put(m_dwSeqTimes);
    w.Put(static_cast<uint8_t>(m_SeqTimer.GetAutoReset() ? 1 : 0));
    w.Put(m_SeqTimer.GetStartTick());
    return zx::bytes::WriteFromStart(stream, image);
}

bool CMSIOControlBlock::OnConvert(zx::IStream* stream) {
    std::vector<uint8_t> image;
    if (!zx::bytes::ReadFromStart(stream, image)) return false;
    CByteReader r(image.data(), image.size());
    int32_t type = 0;
    tagCeMSIOMasterControlBlockVal masterVal;
    tagCeMSIOMasterControlBlockRdbk masterRdbk;
    tagCeMSIOControlBlockVal val;
    tagCeMSIOControlBlockRdbk rdbk;
    std::string name;
    DWORD flags = 0, loCone = 0, hiCone = 0, seqTimes = 0;
    uint8_t autoReset = 0;
    uint32_t startTick = 0;
    // The chain stops at the first field that cannot be read. Everything taken so far sits in
    // locals, so the block is still unchanged on return.
    if (!r.Get(type) || !r.Bytes(masterVal.bytes, sizeof masterVal.bytes) ||
        !r.Bytes(masterRdbk.bytes, sizeof masterRdbk.bytes) || !r.Bytes(val.bytes, sizeof val.bytes) ||
        !r.Bytes(rdbk.bytes, sizeof rdbk.bytes) || !r.String(name) || !r.Get(flags) ||
        !r.Get(loCone) || !r.Get(hiCone) || !r.Get(seqTimes) || !r.Get(autoReset) ||
        !r.Get(startTick))
        return false;
    m_nInstrumentTypeID = type;
    m_MasterVal = masterVal;
    m_MasterRdbk = masterRdbk;
    m_Val = val;
    m_Rdbk = rdbk;
    m_strName = std::move(name);
    m_dwFlags = flags;
    m_dwLoConeMass = loCone;
    m_dwHiConeMass = hiCone;
    m_dwSeqTimes = seqTimes;
    // Any nonzero byte counts as true here, unlike the handler byte of a scan event, where a value
    // above 1 is refused.
    m_SeqTimer.SetAutoReset(autoReset != 0);
    m_SeqTimer.Reset(startTick);
    return true;
}

// ---- scan event ---------------------------------------------------------------------

void CMSIOScanEvent::AppendTo(std::vector<uint8_t>& image) const {
    CByteWriter w(image);
    // The record goes out as its raw memory, so its layout and padding are part of the format and
    // both sides must agree on them.
    w.Bytes(&m_sRecord, sizeof m_sRecord);
    w.Put(static_cast<uint32_t>(m_Data.size()));
    w.Bytes(m_Data.data(), m_Data.size());
    // One byte, 0 or 1, says whether handler data follows; after a 0 the scan index comes next.
    w.Put(static_cast<uint8_t>(m_pMCA ? 1 : 0));
    if (m_pMCA) m_pMCA->AppendTo(w);
    w.Bytes(&m_sScanIndex, sizeof m_sScanIndex);
    w.Bytes(m_dStats.data(), sizeof m_dStats);
    w.String(m_strName);
    w.Put(m_dwFlags);
    w.Put(m_fCentreMass);
    w.Put(m_fMassSpan);
}

bool CMSIOScanEvent::ReadFrom(const uint8_t* image, size_t size) {
    CByteReader r(image, size);
    tagCeMSIOScanEvent record;
    uint32_t length = 0;
    // The length is checked against what is left before any data is taken: 100 with 60 bytes left
    // is refused, so the copy below stays inside the image.
    if (!r.Get(record) || !r.Get(length) || length > r.Left()) return false;
    const uint8_t* held = r.Take(length);
    std::vector<uint8_t> data(held, held + length);
    uint8_t hasMCA = 0;
    if (!r.Get(hasMCA) || hasMCA > 1) return false;
    std::unique_ptr<CMCAHandler> mca;
    if (hasMCA) {
        mca = std::make_unique<CMCAHandler>();
        // The handler reads from the same reader, so the scan index is expected where the handler
        // stopped.
        if (!mca->ReadFrom(r)) return false;
    }
    _fi_scan_index index;
    std::array<double, 4> stats;
    std::string name;
    DWORD flags = 0;
    float centre = 0, span = 0;
    if (!r.Get(index) || !r.Bytes(stats.data(), sizeof stats) || !r.String(name) || !r.Get(flags) ||
        !r.Get(centre) || !r.Get(span))
        return false;
    m_sRecord = record;
    m_Data = std::move(data);
    // An image without handler data leaves mca null, which drops a handler held from before.
    m_pMCA = std::move(mca);
    m_sScanIndex = index;
    m_dStats = stats;
    m_strName = std::move(name);
    m_dwFlags = flags;
    m_fCentreMass = centre;
    m_fMassSpan = span;
    return true;
}

bool CMSIOScanEvent::OnSave(zx::IStream* stream) const {
    std::vector<uint8_t> image;
    image.reserve(145 + m_Data.size() + 2 * m_strName.size());
    AppendTo(image);
    return zx::bytes::WriteFromStart(stream, image);
}

bool CMSIOScanEvent::OnConvert(zx::IStream* stream) {
    std::vector<uint8_t> image;
    if (!zx::bytes::ReadFromStart(stream, image)) return false;
    return ReadFrom(image.data(), image.size());
}
