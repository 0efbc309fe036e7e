// "Acqhost.PrivateStatus": the status display's window on the engine. The
// display makes a new object for every poll.
#include <vector>

#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/ObjectCount.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

using namespace zx::com;

namespace acqhost {
namespace {

// Serves a status display that polls the engine for its status text, file name, scan events and
// control blocks, and may write some of them back. A dispatch call goes through the member table
// to invokeGuarded, then to the matching override, which turns COM types into the engine's own and
// forwards the call. The objects keep no engine data of their own, so a fresh one for every poll
// loses nothing. Bad indices and failed engine calls still give S_OK, with zero or empty results.
// This interface has no kCaller, so its calls run as a client's, and a write the gate refuses
// comes back from invokeGuarded as an error despite the S_OK here.
struct IDualAcqhostStatusProxy : IDispatch {
    static constexpr IID iid = kIidStatusDual;
    static std::span<const DispMember> dispatchMembers();
    virtual HRESULT get_StatusText(BSTR* v) = 0;
    virtual HRESULT get_AcquisitionFilename(BSTR* v) = 0;
    virtual HRESULT put_AcquisitionFilename(BSTR v) = 0;
    virtual HRESULT GetSEPeaks(LONG se, int16_t* isProfile, LONG* bpIndex, VARIANT* r) = 0;
    virtual HRESULT get_SEValue(LONG se, int16_t member, double* v) = 0;
    virtual HRESULT put_SEValue(LONG se, int16_t member, double v) = 0;
    virtual HRESULT get_CBValue(LONG cb, int16_t member, double* v) = 0;
    virtual HRESULT put_CBValue(LONG cb, int16_t member, double v) = 0;
    virtual HRESULT get_CBValueFromSE(LONG se, int16_t member, double* v) = 0;
    virtual HRESULT put_CBValueFromSE(LONG se, int16_t member, double v) = 0;
    virtual HRESULT get_SEName(LONG se, BSTR* v) = 0;
    virtual HRESULT put_SEName(LONG se, BSTR v) = 0;
    virtual HRESULT get_CBName(LONG cb, BSTR* v) = 0;
    virtual HRESULT put_CBName(LONG cb, BSTR v) = 0;
    virtual HRESULT get_CBNameFromSE(LONG se, BSTR* v) = 0;
    virtual HRESULT put_CBNameFromSE(LONG se, BSTR v) = 0;
};

// A property's get and put share one DISPID and differ only in the dispatch flag, so the two
// entries must keep the same number. Clients may hold these numbers, so a new member needs an
// unused one.
constexpr DispMember kMembers[] = {
    propertyGet<&IDualAcqhostStatusProxy::get_StatusText>(1, "StatusText"),
    propertyGet<&IDualAcqhostStatusProxy::get_AcquisitionFilename>(2, "AcquisitionFilename"),
    propertyPut<&IDualAcqhostStatusProxy::put_AcquisitionFilename>(2, "AcquisitionFilename"),
    method<&IDualAcqhostStatusProxy::GetSEPeaks>(3, "GetSEPeaks"),
    propertyGet<&IDualAcqhostStatusProxy::get_SEValue>(4, "SEValue"),
    propertyPut<&IDualAcqhostStatusProxy::put_SEValue>(4, "SEValue"),
    propertyGet<&IDualAcqhostStatusProxy::get_CBValue>(5, "CBValue"),
    propertyPut<&IDualAcqhostStatusProxy::put_CBValue>(5, "CBValue"),
    propertyGet<&IDualAcqhostStatusProxy::get_CBValueFromSE>(6, "CBValueFromSE"),
    propertyPut<&IDualAcqhostStatusProxy::put_CBValueFromSE>(6, "CBValueFromSE"),
    propertyGet<&IDualAcqhostStatusProxy::get_SEName>(7, "SEName"),
    propertyPut<&IDualAcqhostStatusProxy::put_SEName>(7, "SEName"),
    propertyGet<&IDualAcqhostStatusProxy::get_CBName>(8, "CBName"),
    propertyPut<&IDualAcqhostStatusProxy::put_CBName>(8, "CBName"),
    propertyGet<&IDualAcqhostStatusProxy::get_CBNameFromSE>(9, "CBNameFromSE"),
    propertyPut<&IDualAcqhostStatusProxy::put_CBNameFromSE>(9, "CBNameFromSE"),
};

// The control block a scan event runs on; false when it cannot be read.
bool blockOf(LONG se, unsigned& cb) {
    double v = 0;
    // The sign is tested before the cast because a double of -1 or below has no defined conversion
    // to unsigned. A control value of 2.0 gives block 2; -1.0 gives false and leaves cb as it was.
    if (se < 0 || !engine().GetScanEventValue(static_cast<unsigned>(se), SEControl, &v) || v < 0)
        return false;
    cb = static_cast<unsigned>(v);
    return true;
}

class CAcqhostStatusProxy final : public DispatchImpl<IDualAcqhostStatusProxy>,
                                  public SupportErrorInfoFor<kIidStatusDual>,
                                  public ComObjectBase {
  public:
    CAcqhostStatusProxy(IUnknown* outer, ModuleLock* module) : ComObjectBase(outer, module) {
        // Paired with the destructor's decrement; the counter is atomic and shared with the other
        // classes.
        objectCount().fetch_add(1);
    }
    ~CAcqhostStatusProxy() { objectCount().fetch_sub(1); }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT get_StatusText(BSTR* v) override {
        std::string text;
        engine().GetStatusText(text);
        *v = allocBstr(text);
        return S_OK;
    }
    HRESULT get_AcquisitionFilename(BSTR* v) override {
        std::string name;
        // The getter asks for the raw file name while the put sets the tune raw file name, so a
        // client should not count on reading back what it wrote.
        engine().GetRawFileName(name);
        *v = allocBstr(name);
        return S_OK;
    }
    HRESULT put_AcquisitionFilename(BSTR v) override {
        engine().SetTuneRawFileName(bstrToUtf8(v));
        return S_OK;
    }
    // Returns a scan event's peaks as a two-dimensional array of doubles, masses beside
    // intensities. The event is first copied out of the engine, then the copy is asked for its
    // peak count to size the buffers, and last for the data.
    HRESULT GetSEPeaks(LONG se, int16_t* isProfile, LONG* bpIndex, VARIANT* r) override {
        CMSIOScanEvent copy;
        // Releases what the caller's VARIANT held, so r must be initialised on entry; it stays
        // empty when there is no such scan event.
        VariantClear(r);
        if (se < 0 || !engine().GetScanEvent(static_cast<unsigned>(se), copy)) return S_OK;
        unsigned long count = 0;
        bool profile = false;
        const bool decodes = copy.GetScanInfo(count, profile);
        // The count is used only when the scan decodes; otherwise both vectors are empty and the
        // read below is skipped.
        std::vector<double> masses(decodes ? count : 0);
        std::vector<int32_t> intensities(masses.size());
        unsigned long basePeak = 0;
        if (!masses.empty() &&
            !copy.GetScanData(count, profile, intensities.data(), masses.data(), basePeak)) {
            // A failed read drops both vectors together, so half-filled buffers never reach the
            // client; the array is then built with no peaks and base peak index 0.
            masses.clear();
            intensities.clear();
            basePeak = 0;
        }
        // The first SAFEARRAY dimension varies fastest, so a pair of elements lies together in
        // memory. Three peaks make a 2 by 3 array stored as m0, i0, m1, i1, m2, i2, which is why
        // peak i is written at 2*i and 2*i+1.
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {static_cast<ULONG>(masses.size()), 0}};
        SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, bounds);
        if (!psa) return E_OUTOFMEMORY;
        auto* out = static_cast<double*>(psa->pvData);
        for (size_t i = 0; i < masses.size(); ++i) {
            out[2 * i] = masses[i];
            out[2 * i + 1] = static_cast<double>(intensities[i]);
        }
        // From here the VARIANT owns the array, and clearing it frees the array. Nothing between
        // the creation and this point can throw, so the array cannot leak.
        r->vt = VT_ARRAY | VT_R8;
        r->parray = psa;
        *isProfile = profile ? 1 : 0;
        *bpIndex = static_cast<LONG>(basePeak);
        return S_OK;
    }
    HRESULT get_SEValue(LONG se, int16_t member, double* v) override {
        // A value that cannot be read becomes 0.0 with S_OK, so the client cannot tell it from a
        // real zero.
        if (se < 0 || !engine().GetScanEventValue(static_cast<unsigned>(se), member, v)) *v = 0.0;
        return S_OK;
    }
    HRESULT put_SEValue(LONG se, int16_t member, double v) override {
        if (se >= 0) engine().SetScanEventValue(static_cast<unsigned>(se), member, v);
        return S_OK;
    }
    HRESULT get_CBValue(LONG cb, int16_t member, double* v) override {
        if (cb < 0 || !engine().GetValue(static_cast<unsigned>(cb), member, v)) *v = 0.0;
        return S_OK;
    }
    HRESULT put_CBValue(LONG cb, int16_t member, double v) override {
        // A member the engine does not have available is silently ignored; put_SEValue makes no
        // such check.
        if (cb >= 0 && engine().IsMemberAvailable(member))
            engine().SetValue(static_cast<unsigned>(cb), member, v);
        return S_OK;
    }
    HRESULT get_CBValueFromSE(LONG se, int16_t member, double* v) override {
        unsigned cb = 0;
        if (!blockOf(se, cb) || !engine().GetValue(cb, member, v)) *v = 0.0;
        return S_OK;
    }
    // Writes to the control block, not to the scan event: if events 3 and 7 both run on block 2, a
    // value put through event 3 is also what event 7 reads.
    HRESULT put_CBValueFromSE(LONG se, int16_t member, double v) override {
        unsigned cb = 0;
        if (blockOf(se, cb) && engine().IsMemberAvailable(member)) engine().SetValue(cb, member, v);
        return S_OK;
    }
    HRESULT get_SEName(LONG se, BSTR* v) override {
        std::string name;
        // Clearing on failure keeps anything the engine may have partly written out of the answer.
        if (se < 0 || !engine().GetScanEventName(static_cast<unsigned>(se), name)) name.clear();
        *v = allocBstr(name);
        return S_OK;
    }
    HRESULT put_SEName(LONG se, BSTR v) override {
        if (se >= 0) engine().SetScanEventName(static_cast<unsigned>(se), bstrToUtf8(v));
        return S_OK;
    }
    HRESULT get_CBName(LONG cb, BSTR* v) override {
        std::string name;
        if (cb < 0 || !engine().GetControlBlockName(static_cast<unsigned>(cb), name)) name.clear();
        *v = allocBstr(name);
        return S_OK;
    }
    HRESULT put_CBName(LONG cb, BSTR v) override {
        if (cb >= 0) engine().SetControlBlockName(static_cast<unsigned>(cb), bstrToUtf8(v));
        return S_OK;
    }
    HRESULT get_CBNameFromSE(LONG se, BSTR* v) override {
        unsigned cb = 0;
        std::string name;
        if (!blockOf(se, cb) || !engine().GetControlBlockName(cb, name)) name.clear();
        *v = allocBstr(name);
        return S_OK;
    }
    HRESULT put_CBNameFromSE(LONG se, BSTR v) override {
        unsigned cb = 0;
        // Renames the block itself, so the new name shows for every scan event that runs on it.
        if (blockOf(se, cb)) engine().SetControlBlockName(cb, bstrToUtf8(v));
        return S_OK;
    }

  protected:
    void* findInterface(REFIID riid) override {
        // The cast must name the exact base, since the result travels as void* and the caller uses
        // it as that interface's pointer. The dispatch-only IID can share the dual pointer because
        // the dual interface begins with IDispatch's methods.
        if (riid == IDispatch::iid || riid == kIidStatusDual || riid == kIidStatusDisp)
            return static_cast<IDualAcqhostStatusProxy*>(this);
        if (riid == ISupportErrorInfo::iid) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }
};

// The span refers to a table of static storage, so it stays valid for the life of the process.
std::span<const DispMember> IDualAcqhostStatusProxy::dispatchMembers() { return kMembers; }

}  // namespace

// The way in from outside: the class itself is local to this file, so its objects are made through
// here.
HRESULT createPrivateStatus(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv) {
    return createObject<CAcqhostStatusProxy>(outer, module, riid, ppv);
}

}  // namespace acqhost
