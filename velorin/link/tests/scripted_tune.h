// A tune object whose answers a test scripts, served by the test process
// itself as "Acqhost.TuneProxy": the real link connects to it as to the
// server's. Every member records its name; scripted failures come back with
// error information, as the server's members report theirs.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acqhost/objects/TuneProxyTypes.h"
#include "corekit/RegistryKey.h"
#include "instlink/MSIOControlBlock.h"
#include "instlink/MSIOScanEvent.h"
#include "platform/bus/bus.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"
#include "platform/storage/storage.h"

namespace linktest {

using namespace zx::com;
using namespace acqhost;

// The served members share one path: enter() logs the name and the current call time-out, looks
// the name up in failures and gives S_OK or the scripted error; answer(), text() and record() call
// it first and fill their out parameter only on success. A test sets the public fields, lets the
// link call, then reads calls() and deadlines(). The key is the name handed to enter(), not the
// C++ member's: get_ModifiedFlag is logged, and made to fail, as "GetModifiedFlag".
// QueryInterface, the reference counts, the connection point members and the IDispatch members
// leave no entry.
class ScriptedTune final : public IDualTuneProxy, public IConnectionPointContainer {
public:
    // ---- the script -----------------------------------------------------------
    // A text member's answer: nullopt is no string (a null BSTR).
    std::optional<std::string> scanEventName = "FS 1:Scan", controlBlockName = "Control0",
                               acquisitionFilename = "tune.raw", diskRawFileName = "", tuneReport = "report",
                               hostHolder = "";
    // These answers are read at the moment of a call, so a change between two calls shows in the
    // second. They are read without m_, so change them only while no other thread is calling.
    VARIANT_BOOL modified = VARIANT_FALSE, identified = VARIANT_TRUE, importAnswer = VARIANT_TRUE,
                 exportAnswer = VARIANT_TRUE, canTuneExit = VARIANT_TRUE, recordAnswer = VARIANT_TRUE,
                 hostHolds = VARIANT_FALSE;
    // When false the stream stays untouched, yet the member still succeeds and still answers
    // recordAnswer: a success with no data behind it.
    bool writeRecord = true;  // the stream members write their record
    CMSIOControlBlock block;
    CMSIOScanEvent event;
    // Handed out by GetNextUploadDirtyScanEvent while recordAnswer is true; with a false answer
    // the caller gets 0 instead.
    LONG uploadIndex = 3;
    // Members that fail, by name: the HRESULT and the error text.
    std::map<std::string, std::pair<HRESULT, std::string>> failures;
    // The same while other threads call: a member fails so from now on, or
    // (no failure) answers again.
    void setFailure(const std::string& name, std::optional<std::pair<HRESULT, std::string>> failure) {
        // enter() searches the map under the same mutex, so a call sees the entry either before or
        // after the change. Writing to failures directly skips this lock and is fit only for the
        // set-up before calls begin.
        std::lock_guard lk(m_);
        if (failure)
            failures[name] = *failure;
        else
            failures.erase(name);
    }

    // ---- what happened --------------------------------------------------------
    std::vector<std::string> calls() {
        // The copy is made under the lock, so a test can walk through it while other threads go on
        // calling.
        std::lock_guard lk(m_);
        return calls_;
    }
    // The bus's call time-out each call was made with, in order.
    std::vector<int> deadlines() {
        // Entry n belongs to entry n of calls(), as enter() appends to both under one lock. Two
        // separate reads can still differ in length if a call comes between them.
        std::lock_guard lk(m_);
        return deadlines_;
    }
    // Starts at 1 for the test's own hold, so a count back at 1 means that the references taken
    // through QueryInterface and AddRef have been given back.
    std::atomic<ULONG> refs{1};
    ConnectionPoint events{this, kIidTuneEvent};

    ScriptedTune() { event.Initialise(3); }

    // Fires an event on every advised sink (as the server's relay does).
    void fire(DISPID id, std::vector<Variant> args = {}) {
        // DISPPARAMS holds its arguments last first. Callers of fire() write them in natural
        // order: {a, b} becomes {b, a}, so rgvarg[0] is b.
        std::reverse(args.begin(), args.end());
        for (auto& sink : events.sinks()) {
            ComPtr<IDispatch> d;
            // A sink that offers no IDispatch is passed over, and the others still get the event.
            if (FAILED(sink->QueryInterface(IDispatch::iid, d.putVoid()))) continue;
            DISPPARAMS dp{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
            // The result is dropped on purpose of the loop: a sink that fails does not keep the
            // event from the next one.
            d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr);
        }
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Both base interfaces derive from IUnknown, so the object has two IUnknown subobjects.
        // IUnknown is answered through the IDualTuneProxy side each time, because COM compares
        // that pointer to decide whether two references mean the same object.
        if (riid == IUnknown::iid || riid == IDispatch::iid || riid == kIidTuneProxyDual)
            *ppv = static_cast<IDualTuneProxy*>(this);
        else if (riid == IConnectionPointContainer::iid)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // lives on the test's stack
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Late-bound calls are refused, as are name look-ups above; a caller has to use the members of
    // the dual interface directly.
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** e) override {
        return enumConnectionPoints(events, e);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        return findConnectionPoint(events, riid, point);
    }

    HRESULT get_ModifiedFlag(VARIANT_BOOL* v) override { return answer("GetModifiedFlag", v, modified); }
    // Setters drop their value and only log the call. The getter goes on answering the scripted
    // field, so a test that wants a written value read back must set the field itself.
    HRESULT put_ModifiedFlag(VARIANT_BOOL) override { return enter("SetModifiedFlag"); }
    HRESULT SetStopUploads() override { return enter("SetStopUploads"); }
    // The indexes are ignored: whichever event and value are asked for, the answer is 2.5.
    HRESULT get_ScanEventValue(ULONG, LONG, double* v) override { return answer("GetScanEventValue", v, 2.5); }
    HRESULT put_ScanEventValue(ULONG, LONG, double) override { return enter("SetScanEventValue"); }
    HRESULT get_ControlBlockValue(ULONG, LONG, double* v) override {
        return answer("GetControlBlockValue", v, 1.5);
    }
    HRESULT put_ControlBlockValue(ULONG, LONG, double) override { return enter("SetControlBlockValue"); }
    HRESULT get_CurrentUploadTransferSpeed(ULONG* v) override {
        return answer("GetCurrentUploadTransferSpeed", v, ULONG(4096));
    }
    HRESULT get_InstrumentIdentifiedFlag(VARIANT_BOOL* v) override {
        return answer("GetInstrumentIdentifiedFlag", v, identified);
    }
    HRESULT get_AcquisitionFilename(BSTR* v) override {
        return text("GetAcquisitionFilename", v, acquisitionFilename);
    }
    HRESULT put_AcquisitionFilename(BSTR) override { return enter("SetAcquisitionFilename"); }
    HRESULT UpdateCalibration() override { return enter("UpdateCalibration"); }
    HRESULT UpdateScanSpeedCompensation() override { return enter("UpdateScanSpeedCompensation"); }
    HRESULT get_SingleStepMode(VARIANT_BOOL* v) override { return answer("GetSingleStepMode", v, VARIANT_BOOL(0)); }
    HRESULT put_SingleStepMode(VARIANT_BOOL) override { return enter("SetSingleStepMode"); }
    HRESULT get_SingleStepUpload(VARIANT_BOOL* v) override {
        return answer("GetSingleStepUpload", v, VARIANT_BOOL(1));
    }
    HRESULT put_SingleStepUpload(VARIANT_BOOL) override { return enter("SetSingleStepUpload"); }
    HRESULT get_SingleStepDownload(VARIANT_BOOL* v) override {
        return answer("GetSingleStepDownload", v, VARIANT_BOOL(0));
    }
    HRESULT put_SingleStepDownload(VARIANT_BOOL) override { return enter("SetSingleStepDownload"); }
    HRESULT HardwareResetRequest() override { return enter("HardwareResetRequest"); }
    HRESULT get_GCInletConfig(double* v) override { return answer("GetGCInletConfig", v, 2.0); }
    HRESULT put_GCInletConfig(double) override { return enter("SetGCInletConfig"); }
    HRESULT get_ControlBlockName(ULONG, BSTR* v) override { return text("GetControlBlockName", v, controlBlockName); }
    HRESULT put_ControlBlockName(ULONG, BSTR) override { return enter("SetControlBlockName"); }
    HRESULT get_ScanEventName(ULONG, BSTR* v) override { return text("GetScanEventName", v, scanEventName); }
    HRESULT put_ScanEventName(ULONG, BSTR) override { return enter("SetScanEventName"); }
    HRESULT CheckCalibrationIsValidForSE(ULONG, double* lo, double* hi, VARIANT_BOOL* ok) override {
        *lo = 50;
        *hi = 1500;
        return answer("CheckCalibrationIsValidForSE", ok, VARIANT_BOOL(1));
    }
    HRESULT GetControlBlock(ULONG, IUnknown* stream, VARIANT_BOOL* ok) override {
        return record("GetControlBlock", stream, ok, block);
    }
    HRESULT GetScanEvent(ULONG, IUnknown* stream, VARIANT_BOOL* ok) override {
        return record("GetScanEvent", stream, ok, event);
    }
    HRESULT GetNextUploadDirtyScanEvent(LONG* se, IUnknown* stream, VARIANT_BOOL* ok) override {
        // The record goes first because it sets *ok, which then picks the index: with the defaults
        // *se becomes 3, with recordAnswer false it becomes 0. On a scripted failure neither *ok
        // nor *se is written.
        const HRESULT hr = record("GetNextUploadDirtyScanEvent", stream, ok, event);
        if (SUCCEEDED(hr)) *se = *ok ? uploadIndex : 0;
        return hr;
    }
    HRESULT ImportTuneFile(BSTR, VARIANT_BOOL saveFirst, VARIANT_BOOL* ok) override {
        // The flag becomes part of the logged name, so a test can tell the two forms apart. A
        // failure scripted for one form does not touch the other.
        return answer(saveFirst ? "ImportTuneFile(save first)" : "ImportTuneFile", ok, importAnswer);
    }
    HRESULT ExportTuneFile(BSTR, VARIANT_BOOL* ok) override { return answer("ExportTuneFile", ok, exportAnswer); }
    HRESULT LockInstMethod() override { return enter("LockInstMethod"); }
    HRESULT UnLockInstMethod() override { return enter("UnLockInstMethod"); }
    HRESULT ApplyTuneMasses(ULONG, ULONG) override { return enter("ApplyTuneMasses"); }
    HRESULT RestoreDefaultMethod() override { return enter("RestoreDefaultMethod"); }
    HRESULT DetectorTuningMethodReset() override { return enter("DetectorTuningMethodReset"); }
    HRESULT AutoTuneMethodReset(double, double, double, double, VARIANT_BOOL, double, double) override {
        return enter("AutoTuneMethodReset");
    }
    HRESULT get_TuneReport(BSTR* v) override { return text("GetTuneReport", v, tuneReport); }
    HRESULT put_TuneReport(BSTR) override { return enter("SetTuneReport"); }
    HRESULT get_InstrumentTypeID(LONG* v) override { return answer("GetInstrumentTypeID", v, LONG(0)); }
    HRESULT get_DiskRawFileName(BSTR* v) override { return text("GetDiskRawFileName", v, diskRawFileName); }
    HRESULT get_ValueMax(LONG, double* v) override { return answer("GetValueMax", v, 8.0); }
    HRESULT get_ValueMin(LONG, double* v) override { return answer("GetValueMin", v, 0.02); }
    HRESULT UpdateGainEqualisation() override { return enter("UpdateGainEqualisation"); }
    // As with the import, the argument is part of the name: a failure must be keyed
    // "OnUIReady(true)" or "OnUIReady(false)".
    HRESULT OnUIReady(VARIANT_BOOL ready) override { return enter(ready ? "OnUIReady(true)" : "OnUIReady(false)"); }
    HRESULT CanTuneExit(VARIANT_BOOL* v) override { return answer("CanTuneExit", v, canTuneExit); }
    HRESULT get_HostHoldsInstrument(VARIANT_BOOL* v) override {
        return answer("GetHostHoldsInstrument", v, hostHolds);
    }
    HRESULT get_HostHolder(BSTR* v) override { return text("GetHostHolder", v, hostHolder); }

private:
    HRESULT enter(const std::string& name) {
        std::lock_guard lk(m_);
        // Logged before the failure look-up, so calls that are made to fail appear in calls() too.
        calls_.push_back(name);
        deadlines_.push_back(zx::bus::callTimeout());
        auto it = failures.find(name);
        if (it == failures.end()) return S_OK;
        // The map holds HRESULT then text, while reportError takes the text first, hence second
        // before first.
        return reportError(kIidTuneProxyDual, "Acqhost", it->second.second, it->second.first);
    }
    // T is deduced from both out and value, so the two types must agree exactly. That is why
    // callers write ULONG(4096) or VARIANT_BOOL(1): a plain 4096 is an int and would not compile
    // against a ULONG*.
    template <class T>
    HRESULT answer(const std::string& name, T* out, T value) {
        const HRESULT hr = enter(name);
        if (SUCCEEDED(hr)) *out = value;
        return hr;
    }
    HRESULT text(const std::string& name, BSTR* out, const std::optional<std::string>& value) {
        const HRESULT hr = enter(name);
        // A null BSTR stands for nullopt, while a present string gets a fresh allocation that
        // passes to the caller, as COM has it for out strings.
        if (SUCCEEDED(hr)) *out = value ? allocBstr(*value) : nullptr;
        return hr;
    }
    // Record is any type with an OnSave that takes the stream, here the control block and the scan
    // event. The answer in *ok does not depend on the writing: with recordAnswer false the record
    // is still written, and a null stream or one without IStream is skipped without an error.
    template <class Record>
    HRESULT record(const std::string& name, IUnknown* stream, VARIANT_BOOL* ok, const Record& r) {
        const HRESULT hr = enter(name);
        if (FAILED(hr)) return hr;
        ComPtr<zx::IStream> s;
        if (writeRecord && stream && SUCCEEDED(stream->QueryInterface(zx::IStream::iid, s.putVoid()))) r.OnSave(s.get());
        *ok = recordAnswer;
        return S_OK;
    }
    // Guards calls_ and deadlines_, and also the public failures map where setFailure() and
    // enter() use it.
    std::mutex m_;
    std::vector<std::string> calls_;
    std::vector<int> deadlines_;
};

// Serves a scripted object as "Acqhost.TuneProxy" in this process while it
// lives: every creation answers the same object.
class ServeScripted final : public IClassFactory {
public:
    // Only a reference is kept, so the tune object must outlive this one.
    explicit ServeScripted(ScriptedTune& tune) : tune_(tune) {
        // The ProgID has to lead to the CLSID before a client can find the class by name; the
        // class object registered next answers for that CLSID.
        CRegistryKey(HKEY_CLASSES_ROOT, std::string(kProgIdTuneProxy) + "\\CLSID").Write("", formatGuid(kClsidTuneProxy));
        // REGCLS_MULTIPLEUSE lets one registration serve repeated connections, so a link that
        // drops its proxy can connect again.
        EXPECT_EQ(CoRegisterClassObject(kClsidTuneProxy, this, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
                  S_OK);
    }
    ~ServeScripted() { CoRevokeClassObject(cookie_); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IUnknown::iid || riid == IClassFactory::iid ? this : nullptr;
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // The counts are fixed because the test's scope owns the factory, not its clients. For the
    // same reason QueryInterface hands out the pointer without counting it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // No object is made: the shared one is asked for the interface, which raises its refs by one
    // when it has it. State and log therefore carry over from one creation to the next.
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return tune_.QueryInterface(riid, ppv); }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    ScriptedTune& tune_;
    DWORD cookie_ = 0;
};

}  // namespace linktest
