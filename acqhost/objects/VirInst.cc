// "Acqhost.VirInst": the host data system's instrument.
#include "acqhost/engine/VelorinMethod.h"
#include "acqhost/objects/AcqhostObjects.h"
#include "acqhost/objects/FileCalls.h"
#include "acqhost/objects/ObjectCount.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/bus/bus.h"
#include "platform/kobj/process.h"

#include <unistd.h>

using namespace zx::com;

namespace acqhost {
namespace {

struct IDualAcqhostVIProxy : IDispatch {
    static constexpr IID iid = kIidVirInstDual;
    // The host's own calls: the engine's gate lets them through.
    static constexpr CMSIO::Caller kCaller = CMSIO::Caller::Host;
    static std::span<const DispMember> dispatchMembers();
    virtual HRESULT GetStatus(LONG* r) = 0;
    virtual HRESULT Initialize(LONG* r) = 0;
    virtual HRESULT StartRun(LONG* r) = 0;
    virtual HRESULT StopRun(LONG* r) = 0;
    virtual HRESULT PrepareForRun(BSTR rawFile, BSTR methodFile, BSTR sequenceFile, LONG row,
                                  LONG startMode, BSTR vial, double injVolume, LONG flags,
                                  LONG* r) = 0;
    virtual HRESULT Lock(LONG* r) = 0;
    virtual HRESULT Unlock(LONG* r) = 0;
    virtual HRESULT InstrumentHasStopped(LONG deviceType, LONG* r) = 0;
    virtual HRESULT ValidateMethod(IUnknown* storage, BSTR* r) = 0;
    virtual HRESULT ChangeOperatingMode(LONG mode, LONG* r) = 0;
    virtual HRESULT ReadBarcode(BSTR vial, BSTR* barcode, LONG* r) = 0;
    virtual HRESULT NotificationEvent(LONG eventId) = 0;
    virtual HRESULT ValidateMethod2(BSTR methodFile, BSTR sampleList, LONG row, BSTR* r) = 0;
    // Not a member of the interface: the object's identity for the
    // engine, never reused.
    virtual CMSIO::HostId HostIdentity() const = 0;
};

constexpr DispMember kMembers[] = {
    method<&IDualAcqhostVIProxy::GetStatus>(1, "GetStatus"),
    boolMethod<&IDualAcqhostVIProxy::Initialize>(2, "Initialize"),
    boolMethod<&IDualAcqhostVIProxy::StartRun>(3, "StartRun"),
    boolMethod<&IDualAcqhostVIProxy::StopRun>(4, "StopRun"),
    boolMethod<&IDualAcqhostVIProxy::PrepareForRun>(5, "PrepareForRun"),
    boolMethod<&IDualAcqhostVIProxy::Lock>(6, "Lock"),
    boolMethod<&IDualAcqhostVIProxy::Unlock>(7, "Unlock"),
    boolMethod<&IDualAcqhostVIProxy::InstrumentHasStopped>(8, "InstrumentHasStopped"),
    method<&IDualAcqhostVIProxy::ValidateMethod>(9, "ValidateMethod"),
    boolMethod<&IDualAcqhostVIProxy::ChangeOperatingMode>(10, "ChangeOperatingMode"),
    method<&IDualAcqhostVIProxy::ReadBarcode>(11, "ReadBarcode"),
    method<&IDualAcqhostVIProxy::NotificationEvent>(12, "NotificationEvent"),
    method<&IDualAcqhostVIProxy::ValidateMethod2>(13, "ValidateMethod2"),
};

class CAcqhostVIProxy final : public DispatchImpl<IDualAcqhostVIProxy>,
                              public SupportErrorInfoFor<kIidVirInstDual>,
                              public ComObjectBase {
  public:
    // The engine knows each virtual instrument by an identity given at its
    // making and never given again (an object made after another went, at
    // the same address maybe, is never taken for it), by its client in
    // words and by the client's process.
    CAcqhostVIProxy(IUnknown* outer, ModuleLock* module)
        : ComObjectBase(outer, module), m_nId(CMSIO::NewHostId()) {
        objectCount().fetch_add(1);
        if (hasEngine()) {
            const uint32_t pid = clientPid();
            engine().HostArrives(m_nId, zx::processInWords(pid), pid);
        }
    }
    ~CAcqhostVIProxy() {
        // Released by its client, or its client left the bus (or was
        // killed): a session it owns ends, whatever other virtual
        // instruments there are.
        if (hasEngine()) engine().HostLeft(m_nId);
        objectCount().fetch_sub(1);
    }
    ZX_COM_DELEGATING_UNKNOWN

    HRESULT GetStatus(LONG* r) override {
        *r = engine().GetStatus();
        return S_OK;
    }
    HRESULT Initialize(LONG* r) override {
        *r = engine().InitializeInstrument() ? 1 : 0;
        return S_OK;
    }
    HRESULT StartRun(LONG* r) override {
        *r = engine().StartRun() ? 1 : 0;
        return S_OK;
    }
    HRESULT StopRun(LONG* r) override {
        *r = engine().StopRun() ? 1 : 0;
        return S_OK;
    }
    HRESULT PrepareForRun(BSTR rawFile, BSTR methodFile, BSTR, LONG, LONG startMode, BSTR,
                          double, LONG, LONG* r) override {
        // Its files are the writer's: a method that cannot be loaded or a
        // raw file that cannot be made is the host's to read (ERROR, and
        // the status line says why).
        *r = engine().PrepareForRun(bstrToUtf8(rawFile), bstrToUtf8(methodFile), startMode, false) ? 1 : 0;
        return S_OK;
    }
    // The Lock claims the instrument for this object's session (FALSE while
    // another virtual instrument owns one); the Unlock gives it back.
    HRESULT Lock(LONG* r) override {
        *r = engine().HostLock() ? 1 : 0;
        return S_OK;
    }
    HRESULT Unlock(LONG* r) override {
        *r = engine().HostUnlock() ? 1 : 0;
        return S_OK;
    }
    HRESULT InstrumentHasStopped(LONG deviceType, LONG* r) override {
        *r = engine().InstrumentHasStopped(deviceType) ? 1 : 0;
        return S_OK;
    }
    // A validation reads its method file, keeps a copy of its document and
    // reads the tune file it names apart (FileCalls.h): the call is
    // answered once they are read, and past the bound with the disk's
    // reason as the validation's answer.
    HRESULT ValidateMethod(IUnknown* storage, BSTR* r) override {
        auto files = std::make_shared<CValidationFiles>(engine().ValidationFiles({}));
        // A document that came over the bus is a copy in memory: read here.
        const bool given = CMSIO::ReadValidationDocument(storage, *files);
        return validate(files, given, "The tune file the method names", r);
    }
    HRESULT ChangeOperatingMode(LONG mode, LONG* r) override {
        *r = engine().ChangeOperatingMode(mode) ? 1 : 0;
        return S_OK;
    }
    HRESULT ReadBarcode(BSTR, BSTR*, LONG* r) override {
        *r = 0;
        return S_OK;
    }
    HRESULT NotificationEvent(LONG) override { return S_OK; }
    HRESULT ValidateMethod2(BSTR methodFile, BSTR, LONG, BSTR* r) override {
        const std::string path = methodFile ? bstrToUtf8(methodFile) : "";
        if (path.empty()) {
            *r = allocBstr("Method file parameter invalid.");
            return S_OK;
        }
        auto files = std::make_shared<CValidationFiles>(engine().ValidationFiles(path));
        return validate(files, true, "The method file " + path, r);
    }

    CMSIO::HostId HostIdentity() const override { return m_nId; }

  private:
    // The validation's answer once its files are read (read: whether
    // there is anything to read); what: the files, for the disk's reason.
    HRESULT validate(std::shared_ptr<CValidationFiles> files, bool read, const std::string& what, BSTR* r) {
        using Variant = zx::com::Variant;
        auto text = [](Variant& v, const std::string& answer) {
            v.vt = VT_BSTR;
            v.bstrVal = allocBstr(answer);
            return S_OK;
        };
        return answerWithFiles<IDualAcqhostVIProxy, CValidationFiles>(
            m_nId, files,
            [read](CValidationFiles& f) {
                if (read) f.Read();
            },
            [text](CValidationFiles& f, Variant& v) { return text(v, engine().JudgeValidation(f)); },
            [text, what](Variant& v) { return text(v, diskHeldText(what + " could not be read")); },
            [r](const Variant& v) { *r = SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal)); });
    }
    // The process of the client that made it, as the bus knows the caller
    // (this process for an object made in it).
    static uint32_t clientPid() {
        const zx::bus::Caller caller = zx::bus::currentCaller();
        return caller.pid ? caller.pid : static_cast<uint32_t>(::getpid());
    }
    const CMSIO::HostId m_nId;

  protected:
    void* findInterface(REFIID riid) override {
        if (riid == IDispatch::iid || riid == kIidVirInstDual || riid == kIidVirInstDisp)
            return static_cast<IDualAcqhostVIProxy*>(this);
        if (riid == ISupportErrorInfo::iid) return static_cast<ISupportErrorInfo*>(this);
        return nullptr;
    }
};

std::span<const DispMember> IDualAcqhostVIProxy::dispatchMembers() { return kMembers; }

}  // namespace

HRESULT createVirInst(IUnknown* outer, ModuleLock* module, REFIID riid, void** ppv) {
    return createObject<CAcqhostVIProxy>(outer, module, riid, ppv);
}

}  // namespace acqhost
