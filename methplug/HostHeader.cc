/*
 * Holds one reference to the host object from Create to the destructor; Attach decides whether
 * Save reaches it.
 */
#include "methplug/HostHeader.h"

#include "hostbridge/HostbridgeLib.h"
#include "platform/com/server.h"

CHostHeader::~CHostHeader() {
    if (m_pMethod) m_pMethod->Release();
}

bool CHostHeader::Create() {
    void* p = nullptr;
    if (FAILED(zx::com::createInstance("Hostbridge.XInstMethod", nullptr, CLSCTX_ALL, IXInstMethod::iid, &p)) || !p)
        return false;
    m_pMethod = static_cast<IXInstMethod*>(p);
    return true;
}

bool CHostHeader::Attach(zx::IStorage* root) {
    // Open3 receives the storage pointer itself through its ULONG* parameter; a missing object or
    // root leaves the header unattached.
    m_bAttached = m_pMethod && root && SUCCEEDED(m_pMethod->Open3(reinterpret_cast<ULONG*>(root)));
    return m_bAttached;
}

HRESULT CHostHeader::Save() {
    if (!m_bAttached) return S_OK;
    HRESULT hr = m_pMethod->Save();
    m_pMethod->Close();
    return hr;
}
