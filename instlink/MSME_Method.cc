/*
 * Moves the method document between memory and the streams of an open storage: the XML itself in
 * one, a report built from it in the other. Each step opens its stream by name before it reads or
 * writes.
 */
#include "instlink/MSME_Method.h"

#include <utility>

#include "corekit/MSStrings.h"
#include "corekit/StorageEnh.h"

namespace {

constexpr const char* kDataStream = "Data";
constexpr const char* kTextStream = "Text";

}  // namespace

// ------------------------------------------------------------ the streams

bool CMSME_MethodFile::Read(CStorageEnh& storage) { return ReadBinary(storage); }

bool CMSME_MethodFile::Write(CStorageEnh& storage, bool text) {
    bool ok = WriteBinary(storage);
    // WriteText stands first in the condition, so the report is still attempted after a failed
    // binary write, while the result stays false.
    if (text) ok = WriteText(storage) && ok;
    return ok;
}

bool CMSME_MethodFile::ReadBinary(CStorageEnh& storage) {
    if (!storage.OpenStream(kDataStream, false)) return false;
    // A stored count of 0 leaves the target alone, so read into an empty one.
    std::string text;
    if (!storage.Read(text)) return false;
    m_strXMLMethod = std::move(text);
    return true;
}

bool CMSME_MethodFile::WriteBinary(CStorageEnh& storage) {
    if (!storage.OpenStream(kDataStream, true)) return false;
    return storage.Write(m_strXMLMethod);
}

bool CMSME_MethodFile::WriteText(CStorageEnh& storage) {
    if (!storage.OpenStream(kTextStream, true)) return false;
    std::u16string report = BuildReport(m_strXMLMethod, CMSStrings::GetInstrumentId());
    if (report.empty()) return true;
    std::string bytes;
    bytes.reserve(report.size() * 2);
    for (char16_t c : report) {
        // Low byte first, whatever the host's byte order: 0x20AC becomes AC, then 20.
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    ULONG written = 0;
    // A write that stores fewer bytes than asked counts as a failure.
    return storage.Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written) && written == bytes.size();
}

