#include "methplug/HostHeader.h"

#include "hostbridge/HostbridgeLib.h"
#include "platform/com/server.h"

CHostHeader::~CHostHeader() {
    if (m_pMethod) m_pMethod->Release();
}

bool CHostHeader::Create() {
    return SUCCEEDED(zx::com::createInstance("Hostbridge.XInstMethod", nullptr, CLSCTX_ALL, IXInstMethod::iid,
                                             reinterpret_cast<void**>(&m_pMethod))) &&
           m_pMethod;
}

bool CHostHeader::Attach(zx::IStorage*) { return false; }

HRESULT CHostHeader::Save() { return S_OK; }
