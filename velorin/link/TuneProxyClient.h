// The tune object's dual interface over a dispatch object: what a client
// holds when the server's object lives in another process (the bus gives
// a dispatch proxy). Each member is one Invoke by DISPID with the types the
// server's dispatch interface takes; a member's failure comes back as its
// HRESULT with the member's error information set for the calling thread.
#pragma once
#include "acqhost/objects/TuneProxyTypes.h"

namespace velorin {

// Registers the wrapper with the bus, so a proxy of the tune object
// answers IDualTuneProxy (idempotent).
void registerTuneProxyClient();

// A new wrapper over disp (one reference handed over), one reference in *ppv.
HRESULT makeTuneProxyClient(IDispatch* disp, void** ppv);

}  // namespace velorin
