/*
 * Moves strings in and out of byte images, and whole images to and from streams. Stream writes go
 * through writeAll and reads through readAll, and the public functions differ only in where they
 * position the stream first.
 */
#include "instlink/ByteStream.h"

#include "platform/base/text.h"

void CByteWriter::String(const std::string& utf8) {
    const std::u16string units = zx::toUtf16(utf8);
    Put(static_cast<uint32_t>(units.size()));
    Bytes(units.data(), units.size() * sizeof(char16_t));
}

bool CByteReader::String(std::string& utf8) {
    uint32_t n = 0;
    if (!Get(n)) return false;
    // Dividing the bytes left avoids overflow in the multiplication and bounds the allocation
    // below. The count stays consumed on failure.
    if (n > m_left / sizeof(char16_t)) return false;
    std::u16string units(n, u'\0');
    Bytes(units.data(), size_t(n) * sizeof(char16_t));
    utf8 = zx::toUtf8(units);
    return true;
}

namespace zx::bytes {

namespace {
bool writeAll(zx::IStream* stream, const std::vector<uint8_t>& image) {
    size_t done = 0;
    while (done < image.size()) {
        // The cap of 1 GiB keeps each chunk within a 32-bit ULONG.
        const size_t chunk = std::min<size_t>(image.size() - done, 0x40000000u);
        ULONG written = 0;
        if (FAILED(stream->Write(image.data() + done, static_cast<ULONG>(chunk), &written)) ||
            written != chunk)
            return false;
        done += chunk;
    }
    return true;
}

bool readAll(zx::IStream* stream, std::vector<uint8_t>& out) {
    out.clear();
    return ReadChunks(out, [stream](uint8_t* p, uint32_t n, uint32_t& got) {
        ULONG read = 0;
        const bool ok = SUCCEEDED(stream->Read(p, n, &read));
        got = read;
        return ok;
    });
}
}  // namespace

bool WriteFromStart(zx::IStream* stream, const std::vector<uint8_t>& image) {
    if (!stream || FAILED(stream->Seek(0, zx::STREAM_SEEK_SET, nullptr))) return false;
    return writeAll(stream, image);
}

bool ReadFromStart(zx::IStream* stream, std::vector<uint8_t>& image) {
    if (!stream || FAILED(stream->Seek(0, zx::STREAM_SEEK_SET, nullptr))) return false;
    return readAll(stream, image);
}

bool WriteHere(zx::IStream* stream, const std::vector<uint8_t>& image) {
    return stream && writeAll(stream, image);
}

bool ReadRest(zx::IStream* stream, std::vector<uint8_t>& rest, uint64_t& start) {
    // A zero move from the current position only reports it. Reading then runs to the end, so the
    // caller must use SeekTo to go back, for example to start plus the bytes used.
    if (!stream || FAILED(stream->Seek(0, zx::STREAM_SEEK_CUR, &start))) return false;
    return readAll(stream, rest);
}

void SeekTo(zx::IStream* stream, uint64_t position) {
    stream->Seek(static_cast<int64_t>(position), zx::STREAM_SEEK_SET, nullptr);
}

}  // namespace zx::bytes
