// The UV acquisition writer: the MS writer's frame over the host library's
// UV writer. A write that the library refuses answers E_FAIL.
#include "hostbridge/BridgeObjects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::given;
using hostbridge::hostPath;
using hostbridge::utf8;

namespace {
HRESULT wrote(bool ok) {
    return ok ? S_OK : E_FAIL;
}
constexpr int kUVChannelDevice = 1;
}  // namespace

CXVirUV::~CXVirUV() = default;

HRESULT CXVirUV::Create(LPWSTR szFileName) {
    // The former writer goes before the new name is checked, so a Create that fails for whatever
    // reason leaves the object with no writer rather than the old one. It also means the old
    // stream has ended before a new one opens, perhaps on the same file.
    writer_.reset();
    return Frame().fileName(szFileName).run([&] {
        writer_ = std::make_unique<hostfile::CVirtualUV>(hostPath(szFileName), kUVChannelDevice, -1, 0);
        // A failed open shows through IsError. Dropping such a writer keeps the rule the other
        // methods test: writer_ is null unless an open succeeded, so later writes answer
        // HB_E_NO_UV_STREAM instead of reaching a broken stream.
        if (writer_->IsError()) {
            writer_.reset();
            return hostbridge::HB_E_CREATE_UV_STREAM;
        }
        return S_OK;
    });
}

// Destroying the writer ends the stream. A second Close finds writer_ null and answers
// HB_E_NO_UV_STREAM.
HRESULT CXVirUV::Close() {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).run([&] {
        writer_.reset();
        return S_OK;
    });
}

HRESULT CXVirUV::GetFileName(BSTR* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).out(p).run([&] {
        *p = zx::com::allocBstr(writer_->FileName());
        return *p ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CXVirUV::get_IsError(LONG* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).out(p).run([&] {
        *p = writer_->IsError();
        return S_OK;
    });
}

HRESULT CXVirUV::get_ErrorCode(LONG* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).out(p).run([&] {
        *p = writer_->GetErrorCode();
        return S_OK;
    });
}

// Has no state check, unlike the other getters: a missing writer is an answer here, not an error,
// so it gives 0 before Create and after Close.
HRESULT CXVirUV::get_IsValid(LONG* p) {
    return Frame().out(p).run([&] {
        *p = writer_ ? 1 : 0;
        return S_OK;
    });
}

HRESULT CXVirUV::WriteErrorLog(float fTime, LPWSTR szError) {
    return Frame()
        .state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM)
        .out(szError)
        .value(given(szError))
        .run([&] { return wrote(writer_->WriteErrorLog({fTime, utf8(szError)})); });
}

// Starts from the id the writer already holds, so a text that is not given keeps its former value.
// The labels are different: the old list is dropped and the given ones are packed without gaps, so
// with only szLabel1 and szLabel3 given they become labels 0 and 1.
HRESULT CXVirUV::WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev,
                             LPWSTR szLabel1, LPWSTR szLabel2, LPWSTR szLabel3, LPWSTR szLabel4) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).run([&] {
        hostfile::CInstID id = writer_->GetInstID();
        id.recordField = 1;
        if (given(szName)) id.InstName = utf8(szName);
        if (given(szModel)) id.InstModel = utf8(szModel);
        if (given(szSerialNumber)) id.InstSerialNumber = utf8(szSerialNumber);
        if (given(szSoftwareRev)) id.SoftwareRev = utf8(szSoftwareRev);
        id.ChannelLabels.clear();
        for (LPWSTR label : {szLabel1, szLabel2, szLabel3, szLabel4})
            if (given(label)) id.ChannelLabels.push_back(utf8(label));
        return wrote(writer_->WriteInstIDData(id));
    });
}

HRESULT CXVirUV::WriteRunHeaderInfo(double dExpectedRunTime) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).run([&] {
        return wrote(writer_->WriteInstExpectedRunTime(dExpectedRunTime));
    });
}

// The size is checked for a negative value before the cast to size_t, which would turn -1 into a
// huge length. pcData is checked only for a non-zero size, so a null pointer with size 0 describes
// an empty packet. The condition is why the frame is a named object here and not one chained
// expression.
HRESULT CXVirUV::WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType, LONG nDataLen) {
    Frame frame;
    frame.state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).value(nDataSize >= 0);
    if (nDataSize != 0) frame.out(pcData);
    return frame.run([&] {
        return wrote(writer_->WriteInstData(pcData, static_cast<size_t>(nDataSize), eType, nDataLen, 1));
    });
}

HRESULT CXVirUV::WriteScanIndex(MBS_UVScanIndex* pIndex) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_UV_STREAM).out(pIndex).run([&] {
        hostfile::_fi_uv_scan_index ix;
        ix.m_nPacketType = pIndex->nPacketType;
        ix.m_nNumberOfChannels = pIndex->nNumberOfChannels;
        ix.m_dStartTime = pIndex->dStartTime;
        ix.m_dTIC = pIndex->dTIC;
        return writer_->WriteInstScanIndex(ix) ? S_OK : E_FAIL;
    });
}

// The table is static because the returned span points into it. Callers may keep the numbers, so
// an id must stay with its member. WriteData and WriteScanIndex are not listed and cannot be found
// by name through this table.
std::span<const zx::com::DispMember> IXVirUV::dispatchMembers() {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    static const zx::com::DispMember table[] = {
        dispMethod<&IXVirUV::Create>(1, "Create"),
        dispMethod<&IXVirUV::Close>(2, "Close"),
        dispMethod<&IXVirUV::GetFileName>(3, "GetFileName"),
        dispGet<&IXVirUV::get_IsError>(4, "IsError"),
        dispGet<&IXVirUV::get_ErrorCode>(5, "ErrorCode"),
        dispGet<&IXVirUV::get_IsValid>(6, "IsValid"),
        dispMethod<&IXVirUV::WriteErrorLog>(7, "WriteErrorLog"),
        dispMethod<&IXVirUV::WriteInstID>(8, "WriteInstID"),
        dispMethod<&IXVirUV::WriteRunHeaderInfo>(9, "WriteRunHeaderInfo"),
    };
    return table;
}
