/*
 * Wraps a dispatch object so that a typed tune interface can be used on it, turning each typed
 * member into a late-bound Invoke. A member asks at() for a Call on the wrapped object, chains its
 * arguments on in declaration order, and ends with run(), or with get() when a value comes back.
 * Failures return as HRESULTs, with the server's own source and description placed in the error
 * information. The wrapper owns one reference to the dispatch object, while a Call only borrows it
 * for one statement. Registration hands the factory to the bus, which can then build wrappers on
 * demand.
 */
#include "velorin/link/TuneProxyClient.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/bus/bus.h"
#include "platform/com/bstr.h"

using namespace zx::com;

namespace velorin {

namespace {

using namespace acqhost;

// One call by DISPID: the arguments in their natural order (the caller's
// texts and objects are lent, not copied), then Invoke.
class Call {
public:
    // Takes no reference on d, so a Call must not outlive the client that made it.
    Call(IDispatch* d, DISPID id, WORD flags) : d_(d), id_(id), flags_(flags) {}
    Call& u4(ULONG v) { return add(VT_UI4, [&](VARIANT& x) { x.ulVal = v; }); }
    Call& i4(LONG v) { return add(VT_I4, [&](VARIANT& x) { x.lVal = v; }); }
    Call& r8(double v) { return add(VT_R8, [&](VARIANT& x) { x.dblVal = v; }); }
    // Any nonzero input is sent as VARIANT_TRUE, so a caller's 1 goes out as -1, the value
    // dispatch code expects for true.
    Call& vb(VARIANT_BOOL v) { return add(VT_BOOL, [&](VARIANT& x) { x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }); }
    Call& text(BSTR v) { return add(VT_BSTR, [&](VARIANT& x) { x.bstrVal = v; }); }
    Call& object(IUnknown* v) { return add(VT_UNKNOWN, [&](VARIANT& x) { x.punkVal = v; }); }
    // The pointer itself travels in the argument, so the callee's value lands straight in the
    // caller's variable during Invoke. That variable must stay alive until run() returns.
    Call& refR8(double* v) { return add(VT_R8 | VT_BYREF, [&](VARIANT& x) { x.pdblVal = v; }); }
    Call& refI4(LONG* v) { return add(VT_I4 | VT_BYREF, [&](VARIANT& x) { x.plVal = v; }); }

    // The member's result converted to vt into out (a property get or a
    // method with a result).
    template <class T>
    HRESULT get(VARTYPE vt, T* out) {
        // Checked before Invoke, so a null out pointer means the member is not called at all. On
        // later failures *out is left as it was.
        if (!out) return E_POINTER;
        Variant r;
        HRESULT hr = run(&r);
        if (FAILED(hr)) return hr;
        // Without this case the conversion below would make an empty string out of "no value";
        // here the caller gets a null BSTR with S_OK instead. Empty results asked for as other
        // types go on to the conversion.
        if (r.vt == VT_EMPTY && vt == VT_BSTR) {  // no string
            *out = T{};
            return S_OK;
        }
        // The server may answer in a different type than the one asked for, for example a VT_I4
        // where VT_R8 is wanted. Converting in place guarantees that the union holds vt before it
        // is read.
        if (FAILED(hr = VariantChangeType(&r, &r, 0, vt))) return hr;
        if constexpr (std::is_same_v<T, BSTR>) {
            *out = r.bstrVal;
            // Marking r empty keeps its cleanup from freeing the string that *out now points to.
            r.vt = VT_EMPTY;  // handed to the caller
        } else {
            // The value members of a VARIANT share one address, so copying sizeof(T) bytes from
            // there reads whichever member vt selected: 2 bytes for VARIANT_BOOL, 4 for LONG, 8
            // for double. T must therefore match vt, as a mismatch would not be caught by the
            // compiler.
            std::memcpy(out, &r.llVal, sizeof(T));
        }
        return S_OK;
    }
    HRESULT run(VARIANT* result = nullptr) {
        // DISPPARAMS holds arguments last first: u4(2).i4(7).r8(1.5) is sent as 1.5, 7, 2. For a
        // property put the single named argument is the first entry, so the new value must be the
        // last one added to the chain. The copies are shallow and share the lent strings and
        // objects.
        std::vector<VARIANT> rev(args_.rbegin(), args_.rend());
        DISPID put = DISPID_PROPERTYPUT;
        const bool isPut = flags_ == DISPATCH_PROPERTYPUT;
        DISPPARAMS dp{rev.empty() ? nullptr : rev.data(), isPut ? &put : nullptr, static_cast<UINT>(rev.size()),
                      isPut ? 1u : 0u};
        EXCEPINFO excep{};
        // Cleared first so that a failure without a text of its own does not show the text of an
        // earlier call on this thread.
        clearErrorInfo();
        HRESULT hr = d_->Invoke(id_, GUID_NULL, 0, flags_, &dp, isPut ? nullptr : result, &excep, nullptr);
        // Only this code means that excep was filled in; other failures, such as an unknown
        // member, go back unchanged. A nonzero scode wins, then wCode is moved into the HRESULT
        // range (wCode 5 gives 0x80040205), and E_FAIL covers the case where both are zero.
        if (hr == DISP_E_EXCEPTION) {
            // The member's own failure and its text.
            hr = excep.scode ? excep.scode
                 : excep.wCode ? static_cast<HRESULT>(0x80040200u + excep.wCode)
                               : E_FAIL;
            setErrorInfo(ErrorInfo{kIidTuneProxyDual, bstrToUtf8(excep.bstrSource),
                                   bstrToUtf8(excep.bstrDescription)});
        }
        // Must come after setErrorInfo, because the source and description strings converted there
        // are released here.
        ClearExcepInfo(&excep);
        return hr;
    }

private:
    // Every typed adder goes through here: vt is set first, then fill writes the matching union
    // member. It returns *this, a reference to what is usually a temporary, so a chain has to
    // finish within one statement.
    template <class F>
    Call& add(VARTYPE vt, F fill) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        fill(v);
        args_.push_back(v);
        return *this;
    }
    IDispatch* d_;
    DISPID id_;
    WORD flags_;
    std::vector<VARIANT> args_;  // borrowed values: never cleared
};

// run() recognises a put by comparing the flags for equality, so kPut must not be combined with
// another flag.
constexpr WORD kGet = DISPATCH_PROPERTYGET, kPut = DISPATCH_PROPERTYPUT, kMethod = DISPATCH_METHOD;

// Reference-counted COM object around one dispatch pointer. Apart from the count it keeps no
// state, so values are fetched from the server on each call and nothing is cached.
class TuneProxyClient final : public IDualTuneProxy {
public:
    explicit TuneProxyClient(IDispatch* d) : d_(d) {}  // takes the reference
    ~TuneProxyClient() { d_->Release(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // These three are answered by the wrapper itself, so that a client asking for IDispatch
        // still holds the object with the typed members. Everything else goes to the wrapped
        // object, and refs_ is not touched on that path.
        if (riid == IUnknown::iid || riid == IDispatch::iid || riid == kIidTuneProxyDual) {
            *ppv = static_cast<IDualTuneProxy*>(this);
            AddRef();
            return S_OK;
        }
        return d_->QueryInterface(riid, ppv);  // the connection points, ...
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        // The count is kept in a local because refs_ no longer exists after delete this.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* count) override { return d_->GetTypeInfoCount(count); }
    HRESULT GetTypeInfo(UINT i, LCID lcid, ITypeInfo** info) override { return d_->GetTypeInfo(i, lcid, info); }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        return d_->GetIDsOfNames(riid, names, count, lcid, ids);
    }
    // Late-bound callers pass straight through: they get the raw EXCEPINFO, and the translation
    // into error information done by Call::run() does not take place.
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override {
        return d_->Invoke(id, riid, lcid, flags, params, result, excep, argErr);
    }

    HRESULT get_ModifiedFlag(VARIANT_BOOL* v) override { return at(kTmModifiedFlag, kGet).get(VT_BOOL, v); }
    HRESULT put_ModifiedFlag(VARIANT_BOOL v) override { return at(kTmModifiedFlag, kPut).vb(v).run(); }
    HRESULT SetStopUploads() override { return at(kTmSetStopUploads, kMethod).run(); }
    HRESULT get_ScanEventValue(ULONG se, LONG member, double* v) override {
        return at(kTmScanEventValue, kGet).u4(se).i4(member).get(VT_R8, v);
    }
    HRESULT put_ScanEventValue(ULONG se, LONG member, double v) override {
        // The indexes come before the value, since run() treats the last argument added as the one
        // being assigned.
        return at(kTmScanEventValue, kPut).u4(se).i4(member).r8(v).run();
    }
    HRESULT get_ControlBlockValue(ULONG cb, LONG member, double* v) override {
        return at(kTmControlBlockValue, kGet).u4(cb).i4(member).get(VT_R8, v);
    }
    HRESULT put_ControlBlockValue(ULONG cb, LONG member, double v) override {
        return at(kTmControlBlockValue, kPut).u4(cb).i4(member).r8(v).run();
    }
    HRESULT get_CurrentUploadTransferSpeed(ULONG* v) override {
        return at(kTmCurrentUploadTransferSpeed, kGet).get(VT_UI4, v);
    }
    HRESULT get_InstrumentIdentifiedFlag(VARIANT_BOOL* v) override {
        return at(kTmInstrumentIdentifiedFlag, kGet).get(VT_BOOL, v);
    }
    HRESULT get_AcquisitionFilename(BSTR* v) override { return at(kTmAcquisitionFilename, kGet).get(VT_BSTR, v); }
    HRESULT put_AcquisitionFilename(BSTR v) override { return at(kTmAcquisitionFilename, kPut).text(v).run(); }
    HRESULT UpdateCalibration() override { return at(kTmUpdateCalibration, kMethod).run(); }
    HRESULT UpdateScanSpeedCompensation() override { return at(kTmUpdateScanSpeedCompensation, kMethod).run(); }
    HRESULT get_SingleStepMode(VARIANT_BOOL* v) override { return at(kTmSingleStepMode, kGet).get(VT_BOOL, v); }
    HRESULT put_SingleStepMode(VARIANT_BOOL v) override { return at(kTmSingleStepMode, kPut).vb(v).run(); }
    HRESULT get_SingleStepUpload(VARIANT_BOOL* v) override { return at(kTmSingleStepUpload, kGet).get(VT_BOOL, v); }
    HRESULT put_SingleStepUpload(VARIANT_BOOL v) override { return at(kTmSingleStepUpload, kPut).vb(v).run(); }
    HRESULT get_SingleStepDownload(VARIANT_BOOL* v) override {
        return at(kTmSingleStepDownload, kGet).get(VT_BOOL, v);
    }
    HRESULT put_SingleStepDownload(VARIANT_BOOL v) override { return at(kTmSingleStepDownload, kPut).vb(v).run(); }
    HRESULT HardwareResetRequest() override { return at(kTmHardwareResetRequest, kMethod).run(); }
    HRESULT get_GCInletConfig(double* v) override { return at(kTmGCInletConfig, kGet).get(VT_R8, v); }
    HRESULT put_GCInletConfig(double v) override { return at(kTmGCInletConfig, kPut).r8(v).run(); }
    HRESULT get_ControlBlockName(ULONG cb, BSTR* v) override {
        return at(kTmControlBlockName, kGet).u4(cb).get(VT_BSTR, v);
    }
    HRESULT put_ControlBlockName(ULONG cb, BSTR v) override {
        return at(kTmControlBlockName, kPut).u4(cb).text(v).run();
    }
    HRESULT get_ScanEventName(ULONG se, BSTR* v) override {
        return at(kTmScanEventName, kGet).u4(se).get(VT_BSTR, v);
    }
    HRESULT put_ScanEventName(ULONG se, BSTR v) override { return at(kTmScanEventName, kPut).u4(se).text(v).run(); }
    HRESULT CheckCalibrationIsValidForSE(ULONG se, double* calMin, double* calMax, VARIANT_BOOL* ok) override {
        // Three results come back in two ways: the limits are written through the by-reference
        // arguments, and the verdict is the method's return value, converted to VT_BOOL.
        return at(kTmCheckCalibrationIsValidForSE, kMethod).u4(se).refR8(calMin).refR8(calMax).get(VT_BOOL, ok);
    }
    HRESULT GetControlBlock(ULONG cb, IUnknown* stream, VARIANT_BOOL* ok) override {
        return at(kTmGetControlBlock, kMethod).u4(cb).object(stream).get(VT_BOOL, ok);
    }
    HRESULT GetScanEvent(ULONG se, IUnknown* stream, VARIANT_BOOL* ok) override {
        return at(kTmGetScanEvent, kMethod).u4(se).object(stream).get(VT_BOOL, ok);
    }
    HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) override {
        // se is passed by reference, so the server can report which scan event it picked, while
        // the event's content goes into the caller's stream.
        return at(kTmGetNextUploadDirtyScanEvent, kMethod).refI4(se).object(stream).get(VT_BOOL, ok);
    }
    HRESULT ImportTuneFile(BSTR path, VARIANT_BOOL saveCurrent, VARIANT_BOOL* ok) override {
        return at(kTmImportTuneFile, kMethod).text(path).vb(saveCurrent).get(VT_BOOL, ok);
    }
    HRESULT ExportTuneFile(BSTR path, VARIANT_BOOL* ok) override {
        return at(kTmExportTuneFile, kMethod).text(path).get(VT_BOOL, ok);
    }
    HRESULT LockInstMethod() override { return at(kTmLockInstMethod, kMethod).run(); }
    HRESULT UnLockInstMethod() override { return at(kTmUnLockInstMethod, kMethod).run(); }
    HRESULT ApplyTuneMasses(ULONG count, ULONG currentBlock) override {
        return at(kTmApplyTuneMasses, kMethod).u4(count).u4(currentBlock).run();
    }
    HRESULT RestoreDefaultMethod() override { return at(kTmRestoreDefaultMethod, kMethod).run(); }
    HRESULT DetectorTuningMethodReset() override { return at(kTmDetectorTuningMethodReset, kMethod).run(); }
    HRESULT AutoTuneMethodReset(double loMass, double hiMass, double probeTemp, double detectorVoltage,
                                VARIANT_BOOL lowMassOption, double pressuriseTime, double injectionTime) override {
        // The arguments are matched by position alone, so this order must stay the same as in the
        // server's method.
        return at(kTmAutoTuneMethodReset, kMethod)
            .r8(loMass)
            .r8(hiMass)
            .r8(probeTemp)
            .r8(detectorVoltage)
            .vb(lowMassOption)
            .r8(pressuriseTime)
            .r8(injectionTime)
            .run();
    }
    HRESULT get_TuneReport(BSTR* v) override { return at(kTmTuneReport, kGet).get(VT_BSTR, v); }
    HRESULT put_TuneReport(BSTR v) override { return at(kTmTuneReport, kPut).text(v).run(); }
    HRESULT get_InstrumentTypeID(LONG* v) override { return at(kTmInstrumentTypeID, kGet).get(VT_I4, v); }
    HRESULT get_DiskRawFileName(BSTR* v) override { return at(kTmDiskRawFileName, kGet).get(VT_BSTR, v); }
    HRESULT get_ValueMax(LONG member, double* v) override { return at(kTmValueMax, kGet).i4(member).get(VT_R8, v); }
    HRESULT get_ValueMin(LONG member, double* v) override { return at(kTmValueMin, kGet).i4(member).get(VT_R8, v); }
    HRESULT UpdateGainEqualisation() override { return at(kTmUpdateGainEqualisation, kMethod).run(); }
    HRESULT OnUIReady(VARIANT_BOOL ready) override { return at(kTmOnUIReady, kMethod).vb(ready).run(); }
    // A method and not a property, hence kMethod, although its answer is read with get() like a
    // property's.
    HRESULT CanTuneExit(VARIANT_BOOL* v) override { return at(kTmCanTuneExit, kMethod).get(VT_BOOL, v); }
    HRESULT get_HostHoldsInstrument(VARIANT_BOOL* v) override {
        return at(kTmHostHoldsInstrument, kGet).get(VT_BOOL, v);
    }
    HRESULT get_HostHolder(BSTR* v) override { return at(kTmHostHolder, kGet).get(VT_BSTR, v); }

private:
    // Makes a fresh Call with an empty argument list each time, so concurrent members share no
    // argument storage.
    Call at(DISPID id, WORD flags) { return Call(d_, id, flags); }
    // Starts at 1, which is the reference the factory gives out without an AddRef.
    std::atomic<ULONG> refs_{1};
    // Owned: taken over in the constructor and released in the destructor.
    IDispatch* d_;
};

}  // namespace

// The reference on disp passes to the wrapper only on success; with E_POINTER the caller still
// owns it. The cast matters because *ppv is untyped and has to hold the interface pointer.
HRESULT makeTuneProxyClient(IDispatch* disp, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!disp) return E_POINTER;
    *ppv = static_cast<IDualTuneProxy*>(new TuneProxyClient(disp));
    return S_OK;
}

void registerTuneProxyClient() {
    static std::once_flag once;
    // Concurrent first callers wait here until the registration has finished, so each returns with
    // the proxy in place.
    std::call_once(once, [] { zx::bus::registerInterfaceProxy(kIidTuneProxyDual, &makeTuneProxyClient); });
}

}  // namespace velorin
