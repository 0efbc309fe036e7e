// The host's header object of a method file ("Hostbridge.XInstMethod"):
// created by ProgID, attached to the open root storage and asked to save
// the host's part of the file once the plug-in's own streams are written.
#pragma once
#include "platform/com/unknown.h"
#include "platform/storage/storage.h"

struct IXInstMethod;

class CHostHeader {
public:
    CHostHeader() = default;
    ~CHostHeader();
    CHostHeader(const CHostHeader&) = delete;
    CHostHeader& operator=(const CHostHeader&) = delete;

    // False when the object cannot be created.
    bool Create();
    // Attaches the object to the root storage (it keeps its own reference);
    // false when there is no object or it refuses the storage.
    bool Attach(zx::IStorage* root);
    // Saves the host's part when attached: the object's answer, S_OK when
    // there is nothing attached.
    HRESULT Save();

private:
    IXInstMethod* m_pMethod = nullptr;
    bool m_bAttached = false;
};
