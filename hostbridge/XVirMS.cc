// The MS acquisition writer: every member checks its state and arguments,
// converts the bridge's records and makes one call of the host library's
// MS writer. A write that the library refuses answers E_FAIL, so that a run
// learns that its data is not being saved.
#include <cstring>

#include "hostbridge/Frame.h"
#include "hostbridge/MbsConvert.h"
#include "hostbridge/Objects.h"
#include "hostbridge/RawText.h"

using hostbridge::Frame;
using hostbridge::given;
using hostbridge::hostPath;
using hostbridge::utf8;
using hostbridge::HeaderBuilder;

namespace {

// A write the library refused answers E_FAIL, with the library's reason (a
// full disk says so) as the thread's error information.
HRESULT wrote(bool ok, const hostfile::CVirtualMS& writer) {
    // The flag must come from a call just made on this same writer, because the error text is read
    // from the writer here, after that call.
    if (ok) return S_OK;
    // The text stays empty when the library refused the write without entering its error state.
    // The caller still gets E_FAIL.
    return zx::com::reportError(IXVirMS::iid, "Hostbridge.XVirMS",
                                writer.IsError() ? writer.GetErrorMessage() : std::string(), E_FAIL);
}

// The library's form of one method scan event.
HRESULT convertScanEvent(const MBS_ScanEvent& in, hostfile::CScanEvent* out) {
    // The counts come from the caller and later bound the loops and pointer ranges below, so
    // negative or oversized ones are refused before anything is read through them. A count of 0 is
    // accepted.
    if (in.nNumMassRanges < 0 || in.nNumMassRanges > MBS_MAX_NUM_MASS_RANGES || in.nNumPrecursorMasses < 0 ||
        in.nNumPrecursorMasses > MBS_MAX_MS_ORDER || in.nNumSourceFragmentationEnergies < 0 ||
        in.nNumSourceFragmentationEnergies > MBS_MAX_SOURCE_FRAGMENTATION_ENERGIES ||
        in.nNumMassCalibrationValues < 0 || in.nNumMassCalibrationValues > MBS_MAX_MASS_CALIBRATION_VALUES)
        return E_INVALIDARG;
    // The precursor count has already been checked, so p stays below MBS_MAX_MS_ORDER. Each
    // precursor carries its own activation count, which needs the same check before the nested
    // loop below uses it.
    for (int p = 0; p < in.nNumPrecursorMasses; ++p)
        if (in.arrActivations[p].nNumActivations < 0 || in.arrActivations[p].nNumActivations > MBS_MAX_ACTIVATION_STAGES)
            return E_INVALIDARG;
    // A null range pointer is an error only when ranges are announced. An event with no mass
    // ranges may leave it null.
    if (in.nNumMassRanges > 0 && !in.arrMassRanges) return E_POINTER;
    // Source fragmentation counts as on only if the switch is on and at least one energy is given.
    // Otherwise the energies are ignored and their pointer may be null.
    bool cid = in.eSourceCID == MBS_SourceCIDon && in.nNumSourceFragmentationEnergies > 0;
    if (cid && !in.arrSourceFragmentationEnergies) return E_POINTER;

    // The event is built in a local and moved to *out at the end, so a refused input leaves the
    // caller's event untouched. Fields skipped below keep the defaults of CScanEvent.
    hostfile::CScanEvent e;
    // Only 0 to 5 are taken over. Any other analyzer number leaves the default in place instead of
    // failing the call.
    if (in.eMassAnalyzer >= 0 && in.eMassAnalyzer <= 5) e.massAnalyzer = in.eMassAnalyzer;
    e.polarityPositive = in.ePolarity == MBS_Positive ? 1 : 0;
    e.profile = in.eScanData == MBS_Profile ? 1 : 0;
    // The cast lets the cases be plain numbers. Modes 3, 4, 5 and 8 pass unchanged, 12 is stored
    // as 4, and the rest keep the default.
    switch (static_cast<int32_t>(in.eIonizationMode)) {
    case 3: case 4: case 5: case 8: e.ionizationMode = in.eIonizationMode; break;
    case 12: e.ionizationMode = 4; break;
    default: break;
    }
    if (cid) {
        // The on/off flags for source CID, compensation voltage and turbo scan are inverted in the
        // library's form: 0 means on and 1 means off.
        e.sourceCIDFlag = 0;
        e.sourceCIDType = in.eSourceCIDType;
        e.sourceFragmentationValues.assign(in.arrSourceFragmentationEnergies,
                                           in.arrSourceFragmentationEnergies + in.nNumSourceFragmentationEnergies);
    } else {
        e.sourceCIDFlag = 1;
    }
    // The voltage is used only when the switch is on, exactly one value is given and that value is
    // marked valid. Two voltages, or one marked invalid, are stored as off.
    if (in.eCompensationVoltage == MBS_CompensationVoltageOn && in.nNumCompensationVoltages == 1 &&
        in.arrCompensationVoltagesValid[0] != 0) {
        e.cvFlag = 0;
        e.cvType = 1;
        e.compensationVoltageValues = {in.arrCompensationVoltages[0]};
    } else {
        e.cvFlag = 1;
    }
    e.turboScanFlag = in.eTurboScan == MBS_TurboScanOn ? 0 : 1;
    // These three become true for exactly 1, so any other setting reads as false. The settings
    // from custom to mpd below are copied as they are.
    e.dependent = in.eDependent == 1;
    e.wideband = in.eWideband == 1;
    e.supplementalActivation = in.eSupplementalActivation == 1;
    e.custom = in.bCustom;
    e.accurateMass = in.eAccurateMass;
    e.sectorScan = in.eSectorScan;
    e.lock = in.eLock;
    e.fieldFreeRegion = in.eFieldFreeRegion;
    e.ultra = in.eUltra;
    e.enhanced = in.eEnhanced;
    e.ecd = in.eECD;
    e.corona = in.eCorona;
    e.photoIonization = in.ePI;
    e.mpd = in.eMPD;
    e.ecdValue = in.dECDValue;
    e.mpdValue = in.dMPDValue;
    // Scan types outside 0 to 4 keep the default, as with the analyzer above.
    if (in.eScanType >= 0 && in.eScanType <= 4) e.scanType = in.eScanType;
    // The detector has three states: 0 with its value, 2 for not used, and 1 with the value set to
    // 0 for everything else.
    if (in.eDetector == MBS_DetectorValid) {
        e.detector = 0;
        e.detectorValue = in.dDetectorValue;
    } else if (in.eDetector == MBS_DetectorNotUsed) {
        e.detector = 2;
    } else {
        e.detector = 1;
        e.detectorValue = 0;
    }
    // Negative orders are stored as 256 plus the order, so -1 becomes 255 and -3 becomes 253.
    // Orders 1 to 10 pass unchanged, and 0 or anything outside both ranges keeps the default.
    int32_t order = in.eMSOrder;
    if (order >= -3 && order <= -1)
        e.msOrder = 256 + order;
    else if (order >= 1 && order <= 10)
        e.msOrder = order;
    // The nested precursor and activation lists become one flat list, in order. A precursor with
    // two activations gives two reactions of the same mass, the second marked as a multiple
    // activation. A precursor with no activations adds nothing.
    for (int p = 0; p < in.nNumPrecursorMasses; ++p) {
        const MBS_Activations& a = in.arrActivations[p];
        for (int k = 0; k < a.nNumActivations; ++k) {
            hostfile::CMSReaction r;
            r.precursorMass = a.dPrecursorMass;
            r.activationType = a.arrActivations[k].eType;
            r.multipleActivation = k > 0;
            r.energyValid = a.arrActivations[k].bEnergyValid != 0;
            // The energy is copied only when it is marked valid; otherwise the reaction keeps its
            // default energy.
            if (r.energyValid) r.energy = a.arrActivations[k].dEnergy;
            e.reactions.push_back(r);
        }
    }
    for (int i = 0; i < in.nNumMassRanges; ++i)
        e.massRanges.push_back({in.arrMassRanges[i].dLowMass, in.arrMassRanges[i].dHighMass});
    e.massCalibrators.assign(in.arrMassCalibrationValues, in.arrMassCalibrationValues + in.nNumMassCalibrationValues);
    e.valid = 1;
    *out = std::move(e);
    return S_OK;
}

}  // namespace

// ------------------------------------------------------------ header builder

bool HeaderBuilder::setField(long idx, std::string label, int32_t dataType, long precision) {
    // An index is valid only below the announced count, so the number of fields has to be set
    // before the fields themselves. With a count of 3, indexes 0 to 2 are accepted.
    if (idx < 0 || idx >= count_ || count_ > hostfile::kMaxFields) return false;
    // A negative size means that the type and precision do not give a usable field. This is tested
    // before items_ is touched, so a refused field changes nothing.
    int32_t size = hostfile::FieldSize(dataType, precision);
    if (size < 0) return false;
    // The list grows to the full count at the first field set, which lets fields arrive in any
    // order. It never shrinks here, and header() reads no further than count_.
    if (items_.size() < static_cast<size_t>(count_)) items_.resize(static_cast<size_t>(count_));
    CGenericDataItem& it = items_[static_cast<size_t>(idx)];
    it.label = std::move(label);
    it.dataType = static_cast<MBS_DataTypes>(dataType);
    it.size = static_cast<uint32_t>(size);
    it.precision = static_cast<int32_t>(precision);
    it.scientific = false;
    return true;
}

// The result always has count_ items. Fields that were never set are filled with default items, so
// a count of 3 with no field set still gives three entries.
CGenericDataHeader HeaderBuilder::header() const {
    CGenericDataHeader h;
    for (long i = 0; i < count_; ++i)
        h.Add(static_cast<size_t>(i) < items_.size() ? items_[static_cast<size_t>(i)] : CGenericDataItem{});
    return h;
}

// The size is worked out from a newly built header on each call, so it follows every change to the
// fields.
uint32_t HeaderBuilder::bufferSize() const {
    return header().RecordSize();
}

// ------------------------------------------------------------ the writer

CXVirMS::~CXVirMS() = default;

// An earlier writer is dropped before the name is even checked, so a failed Create leaves no
// writer open. The header builders and the collected scan events are not touched.
HRESULT CXVirMS::Create(LPWSTR szFileName) {
    writer_.reset();
    return Frame().fileName(szFileName).run([&] {
        writer_ = std::make_unique<hostfile::CVirtualMS>(hostPath(szFileName), -1, 0);
        if (writer_->IsError()) {
            // Why the library could not open the file for writing (no
            // space, a file another program writes, ...).
            const std::string why = writer_->GetErrorMessage();
            // The reason was copied out first because the writer that holds it is destroyed here.
            // Dropping it keeps writer_ non-null only after a successful open, which is what the
            // state checks of the other members rely on.
            writer_.reset();
            return zx::com::reportError(IXVirMS::iid, "Hostbridge.XVirMS", why, hostbridge::HB_E_CREATE_MS_STREAM);
        }
        return S_OK;
    });
}

HRESULT CXVirMS::Close() {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).run([&] {
        // A writer whose data could not be finished (the disk full or
        // failing as the file is completed) says so with the library's
        // reason; it is gone all the same.
        const bool finished = writer_->Finish();
        // The message has to be copied before the reset destroys the writer that owns it.
        const std::string why = writer_->GetErrorMessage();
        writer_.reset();
        return finished ? S_OK : zx::com::reportError(IXVirMS::iid, "Hostbridge.XVirMS", why, E_FAIL);
    });
}

HRESULT CXVirMS::GetFileName(BSTR* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(p).run([&] {
        *p = zx::com::allocBstr(writer_->FileName());
        return *p ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CXVirMS::get_IsError(LONG* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(p).run([&] {
        *p = writer_->IsError();
        return S_OK;
    });
}

HRESULT CXVirMS::get_ErrorCode(LONG* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(p).run([&] {
        *p = writer_->GetErrorCode();
        return S_OK;
    });
}

// This member answers without an open file, so a caller can ask before Create or after Close. It
// reports only whether a writer is held, not whether that writer has met an error.
HRESULT CXVirMS::get_IsValid(LONG* p) {
    return Frame().out(p).run([&] {
        *p = writer_ ? 1 : 0;
        return S_OK;
    });
}

HRESULT CXVirMS::WriteErrorLog(float fTime, LPWSTR szError) {
    return Frame()
        .state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM)
        .out(szError)
        .value(given(szError))
        .run([&] { return wrote(writer_->WriteErrorLog({fTime, utf8(szError)}), *writer_); });
}

HRESULT CXVirMS::WriteInstID(LPWSTR szName, LPWSTR szModel, LPWSTR szSerialNumber, LPWSTR szSoftwareRev,
                             LPWSTR ExpType) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).run([&] {
        // A fresh identity each time: a text left out is empty, not the
        // text of an earlier call.
        hostfile::CInstID id;
        id.recordField = 1;
        if (given(szName)) id.InstName = utf8(szName);
        if (given(szModel)) id.InstModel = utf8(szModel);
        if (given(szSerialNumber)) id.InstSerialNumber = utf8(szSerialNumber);
        if (given(szSoftwareRev)) id.SoftwareRev = utf8(szSoftwareRev);
        if (given(ExpType)) id.Flags = utf8(ExpType);
        return wrote(writer_->WriteInstIDData(id), *writer_);
    });
}

HRESULT CXVirMS::WriteRunHeaderInfo(double dExpectedRunTime, double dMassResolution, LPWSTR szComment1,
                                    LPWSTR szComment2) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).run([&] {
        bool ok = true;
        // An expected run time of 0.01 or less is taken as not given and is not written. The mass
        // resolution is written in every case.
        if (dExpectedRunTime > 0.01) ok = writer_->WriteInstExpectedRunTime(dExpectedRunTime) && ok;
        // The call stands before "&& ok" so that it is made even if the previous write failed. One
        // refusal therefore does not stop the later writes, but the result still reports it.
        ok = writer_->WriteInstMassResolution(dMassResolution, 0) && ok;
        std::string c1 = utf8(szComment1), c2 = utf8(szComment2);
        // A comment that was not given is passed as nullptr, and with neither given the call is
        // skipped.
        if (given(szComment1) || given(szComment2))
            ok = writer_->WriteRunHeaderComments(given(szComment1) ? &c1 : nullptr, given(szComment2) ? &c2 : nullptr) &&
                 ok;
        return wrote(ok, *writer_);
    });
}

HRESULT CXVirMS::WriteData(unsigned char* pcData, LONG nDataSize, MBS_PacketTypes eType) {
    Frame frame;
    frame.state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).value(nDataSize >= 0);
    // A null buffer is acceptable only for an empty packet, so the pointer check is added only for
    // a size other than 0.
    if (nDataSize != 0) frame.out(pcData);
    return frame.run([&] {
            switch (eType) {
            case MBS_PacketTypes_PROF_SP_TYPE:
            case MBS_PacketTypes_LR_SP_TYPE:
                return wrote(writer_->WriteInstData(pcData, static_cast<size_t>(nDataSize), eType),
                             *writer_);
            // The source keeps a 32-bit offset in bytes 0 to 3 and 16 more bytes after it. The
            // result keeps those 16 bytes at position 4 and puts the offset, widened to 64 bits,
            // at position 20. Bytes 0 to 3 stay 0 from the vector's fill. The second record, for
            // example, is read from byte 20 and written from byte 28.
            case MBS_PacketTypes_PROF_INDEX_TYPE: {
                // 20-byte segment records become the library's 28-byte form.
                size_t n = static_cast<size_t>(nDataSize) / 20;
                std::vector<uint8_t> out(n * 28, 0);
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* src = pcData + 20 * i;
                    uint8_t* dst = out.data() + 28 * i;
                    std::memcpy(dst + 4, src + 4, 16);
                    int32_t off32;
                    // Copying through memcpy avoids any demand on the alignment of the caller's
                    // buffer. The assignment below widens with the sign kept.
                    std::memcpy(&off32, src, 4);
                    int64_t off64 = off32;
                    std::memcpy(dst + 20, &off64, 8);
                }
                return wrote(
                    writer_->WriteInstData(out.data(), out.size(), MBS_PacketTypes_PROF_INDEX_TYPE), *writer_);
            }
            // Other packet types are refused without a call to the library, so no error text is
            // set here.
            default: return E_FAIL;
            }
        });
}

// One routine serves the trailer, status log and tune data builders, which the callers pass by
// reference so that it can create or replace them. No open writer is needed, so headers can be
// prepared before Create.
HRESULT CXVirMS::setNumFields(std::unique_ptr<HeaderBuilder>& b, LONG n) {
    return Frame().value(n >= 0 && n <= hostfile::kMaxFields).run([&] {
        // A count of 0 throws away the fields defined so far, and the next line then makes an
        // empty builder. Any other count keeps an existing builder with the fields it already
        // holds.
        if (n == 0) b.reset();
        if (!b) b = std::make_unique<HeaderBuilder>();
        b->setCount(n);
        return S_OK;
    });
}

// The argument none is the error code for a builder that does not exist yet, and it differs for
// each header kind.
HRESULT CXVirMS::setField(std::unique_ptr<HeaderBuilder>& b, HRESULT none, LONG idx, LPWSTR label,
                          MBS_DataTypes type, LONG precision) {
    return Frame()
        .state(b != nullptr, none)
        .value(b && idx >= 0 && idx < b->count())
        .value(hostfile::FieldSize(type, precision) >= 0)
        .run([&] { return b->setField(idx, utf8(label), type, precision) ? S_OK : E_INVALIDARG; });
}

// The writer is checked before the builder, so without an open file the answer is
// HB_E_NO_MS_STREAM even if the fields are missing too.
HRESULT CXVirMS::writeHeader(std::unique_ptr<HeaderBuilder>& b, HRESULT none, hostfile::HeaderKind kind) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).state(b != nullptr, none).run([&] {
        CGenericDataHeader h = b->header();
        bool ok = kind == hostfile::kStatusLog  ? writer_->WriteStatusLogHeader(h)
                  : kind == hostfile::kTuneData ? writer_->WriteTuneDataHeader(h)
                                                : writer_->WriteTrailerHeader(h);
        // The builder is used up whether or not the write succeeded. Another header of this kind
        // needs its field count and fields set again, and the buffer size members answer E_FAIL
        // from here on.
        b.reset();
        return wrote(ok, *writer_);
    });
}

HRESULT CXVirMS::SetTrailerHeaderNumFields(LONG n) { return setNumFields(trailer_, n); }
HRESULT CXVirMS::SetStatusLogHeaderNumFields(LONG n) { return setNumFields(status_, n); }
HRESULT CXVirMS::SetTuneDataHeaderNumFields(LONG n) { return setNumFields(tune_, n); }

HRESULT CXVirMS::SetTrailerHeaderField(LONG idx, LPWSTR label, MBS_DataTypes type, LONG precision) {
    return setField(trailer_, hostbridge::HB_E_TRAILER_FIELDS, idx, label, type, precision);
}
HRESULT CXVirMS::SetStatusLogHeaderField(LONG idx, LPWSTR label, MBS_DataTypes type, LONG precision) {
    return setField(status_, hostbridge::HB_E_STATUSLOG_FIELDS, idx, label, type, precision);
}
HRESULT CXVirMS::SetTuneDataHeaderField(LONG idx, LPWSTR label, MBS_DataTypes type, LONG precision) {
    return setField(tune_, hostbridge::HB_E_TUNEDATA_FIELDS, idx, label, type, precision);
}

HRESULT CXVirMS::WriteTrailerHeader() { return writeHeader(trailer_, hostbridge::HB_E_TRAILER_FIELDS, hostfile::kTrailer); }
HRESULT CXVirMS::WriteStatusLogHeader() {
    return writeHeader(status_, hostbridge::HB_E_STATUSLOG_FIELDS, hostfile::kStatusLog);
}
HRESULT CXVirMS::WriteTuneDataHeader() {
    return writeHeader(tune_, hostbridge::HB_E_TUNEDATA_FIELDS, hostfile::kTuneData);
}

// There is no length argument: the number of bytes comes from the writer's record size for tune
// data, and the caller's buffer must hold at least that many. WriteStatusLog and WriteTrailer work
// the same way with their own record kinds.
HRESULT CXVirMS::WriteTuneData(unsigned char* pcData) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(pcData).run([&] {
        return wrote(writer_->WriteTuneData(pcData, writer_->RecordSize(hostfile::kTuneData)), *writer_);
    });
}

HRESULT CXVirMS::WriteStatusLog(float fTime, unsigned char* pcData) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(pcData).run([&] {
        return wrote(writer_->WriteStatusLog(fTime, pcData, writer_->RecordSize(hostfile::kStatusLog)),
                     *writer_);
    });
}

HRESULT CXVirMS::WriteTrailer(unsigned char* pcData) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(pcData).run([&] {
        return wrote(writer_->WriteTrailerExtraData(pcData, writer_->RecordSize(hostfile::kTrailer)),
                     *writer_);
    });
}

HRESULT CXVirMS::WriteScanIndex(MBS_ScanIndex* pIndex) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(pIndex).run([&] {
        // The bridge's record and the library's are separate types, so the fields are copied one
        // by one. A field added to either has to be added here to be carried over.
        hostfile::_fi_scan_index ix;
        ix.m_nlTrailerOffset = pIndex->m_nlTrailerOffset;
        ix.m_nlScanTypeIndex = pIndex->m_nlScanTypeIndex;
        ix.m_nScanNumber = pIndex->m_nScanNumber;
        ix.m_nPacketType = pIndex->m_nPacketType;
        ix.m_nNumberPackets = pIndex->m_nNumberPackets;
        ix.m_dStartTime = pIndex->m_dStartTime;
        ix.m_dTIC = pIndex->m_dTIC;
        ix.m_dBasePeakIntensity = pIndex->m_dBasePeakIntensity;
        ix.m_dBasePeakMass = pIndex->m_dBasePeakMass;
        ix.m_dLowMass = pIndex->m_dLowMass;
        ix.m_dHighMass = pIndex->m_dHighMass;
        // The library's result is compared with 0 to get the success flag that wrote() expects; 0
        // means refused.
        return wrote(writer_->WriteInstScanIndex(ix) != 0, *writer_);
    });
}

HRESULT CXVirMS::InitializeScanEvent(MBS_ScanEvent* pEvent) {
    return Frame().out(pEvent).run([&] {
        InitializeScanEventDefaults(pEvent);
        return S_OK;
    });
}

// This starts an empty collection and drops events gathered earlier but not yet written. It needs
// no open file, but SetMethodScanEvent and WriteMethodScanEvents fail until it has been called.
HRESULT CXVirMS::InitMethodScanEvents() {
    return Frame().run([&] {
        events_ = std::make_unique<hostfile::CMSScanEvents>();
        return S_OK;
    });
}

HRESULT CXVirMS::SetMethodScanEvent(LONG nSegment, LONG nScanEvent, MBS_ScanEvent* pEvent) {
    return Frame().state(events_ != nullptr, hostbridge::HB_E_NO_SCAN_EVENTS).out(pEvent).run([&] {
        hostfile::CScanEvent e;
        HRESULT hr = convertScanEvent(*pEvent, &e);
        if (FAILED(hr)) return hr;
        // The key holds the segment in the upper 16 bits and the event number in the lower 16.
        // Segment 1, event 2 gives 0x00010002, which is 65538. The masks keep the event number
        // from spilling into the segment half.
        uint32_t key = (static_cast<uint32_t>(nSegment) & 0xFFFFu) << 16 | (static_cast<uint32_t>(nScanEvent) & 0xFFFFu);
        return events_->Insert(e, static_cast<int32_t>(key)) ? S_OK : E_FAIL;
    });
}

HRESULT CXVirMS::WriteMethodScanEvents() {
    return Frame()
        .state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM)
        .state(events_ != nullptr, hostbridge::HB_E_NO_SCAN_EVENTS)
        .run([&] {
            bool ok = true;
            // Random order is requested only for more than one event, and it has to come before
            // the events are written. If it is refused, the events are still written, but the call
            // reports the failure.
            if (events_->NumScanEvents() > 1) ok = writer_->RandomOrder(1);
            ok = writer_->WriteScanEventData(*events_) && ok;
            // The collection is dropped on success and failure alike, so InitMethodScanEvents must
            // be called again before more events can be set.
            events_.reset();
            return wrote(ok, *writer_);
        });
}

HRESULT CXVirMS::get_NumSpectra(LONG* p) {
    return Frame().state(writer_ != nullptr, hostbridge::HB_E_NO_MS_STREAM).out(p).run([&] {
        *p = writer_->NumSpectra();
        return S_OK;
    });
}

// The size comes from the header being built, not from the file, so it must be asked for between
// setting the fields and WriteStatusLogHeader, which discards the builder. No open writer is
// needed. A null pointer is answered before the frame is entered.
HRESULT CXVirMS::get_StatusBufferSize(ULONG* p) {
    if (!p) return E_INVALIDARG;
    return Frame().run([&] {
        if (!status_) return E_FAIL;
        *p = status_->bufferSize();
        return S_OK;
    });
}

// This follows the same rule as the status log size: ask before WriteTuneDataHeader, because the
// builder is gone afterwards.
HRESULT CXVirMS::get_TuneBufferSize(ULONG* p) {
    if (!p) return E_INVALIDARG;
    return Frame().run([&] {
        if (!tune_) return E_FAIL;
        *p = tune_->bufferSize();
        return S_OK;
    });
}

// Late-bound callers reach members through these numbers and may keep them, so an existing number
// must not be reassigned. The numbering has gaps, such as 10 and 13. Members that take raw
// buffers, scan records or single header fields have no entry.
std::span<const zx::com::DispMember> IXVirMS::dispatchMembers() {
    using zx::com::dispGet;
    using zx::com::dispMethod;
    // The table is static because the returned span only points at it and must stay usable after
    // the function returns.
    static const zx::com::DispMember table[] = {
        dispMethod<&IXVirMS::Create>(1, "Create"),
        dispMethod<&IXVirMS::Close>(2, "Close"),
        dispMethod<&IXVirMS::GetFileName>(3, "GetFileName"),
        dispGet<&IXVirMS::get_IsError>(4, "IsError"),
        dispGet<&IXVirMS::get_ErrorCode>(5, "ErrorCode"),
        dispGet<&IXVirMS::get_IsValid>(6, "IsValid"),
        dispMethod<&IXVirMS::WriteErrorLog>(7, "WriteErrorLog"),
        dispMethod<&IXVirMS::WriteInstID>(8, "WriteInstID"),
        dispMethod<&IXVirMS::WriteRunHeaderInfo>(9, "WriteRunHeaderInfo"),
        dispMethod<&IXVirMS::SetTrailerHeaderNumFields>(11, "SetTrailerHeaderNumFields"),
        dispMethod<&IXVirMS::WriteTrailerHeader>(12, "WriteTrailerHeader"),
        dispMethod<&IXVirMS::SetStatusLogHeaderNumFields>(14, "SetStatusLogHeaderNumFields"),
        dispMethod<&IXVirMS::WriteStatusLogHeader>(15, "WriteStatusLogHeader"),
        dispMethod<&IXVirMS::SetTuneDataHeaderNumFields>(17, "SetTuneDataHeaderNumFields"),
        dispMethod<&IXVirMS::WriteTuneDataHeader>(18, "WriteTuneDataHeader"),
        dispMethod<&IXVirMS::InitMethodScanEvents>(25, "InitMethodScanEvents"),
        dispMethod<&IXVirMS::WriteMethodScanEvents>(27, "WriteMethodScanEvents"),
        dispGet<&IXVirMS::get_NumSpectra>(28, "NumSpectra"),
        dispGet<&IXVirMS::get_StatusBufferSize>(29, "StatusBufferSize"),
        dispGet<&IXVirMS::get_TuneBufferSize>(30, "TuneBufferSize"),
    };
    return table;
}
