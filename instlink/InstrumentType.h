// The instrument type derived from the identity. Header-only, so that the
// report library (which links no other module) can share it.
#pragma once
#include <cstdint>

enum eMSIO_InstrumentTypeID : int32_t {
    MSIO_TYPE_NONE = -1,  // the identity fits neither family
    MSIO_TYPE_LC = 0,     // the LC/MS model
    MSIO_TYPE_GC = 1,     // the GC/MS model
};
