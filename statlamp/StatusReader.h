// The instrument server's status line as the status control reads it: one
// short-lived status object per read, released at once, so the reader never
// keeps the server alive.
#pragma once
#include <optional>
#include <string>

#include "platform/com/dispatch.h"

namespace statlamp {

inline constexpr const char* kStatusProgId = "Acqhost.PrivateStatus";
inline constexpr IID IID_IDualAcqhostStatusProxy = zx::com::guid("{5B6FF5C2-ABC5-4EEB-9784-034C831FFA5C}");
inline constexpr DISPID DISPID_StatusText = 1;

// Creates the status object (any server context), reads StatusText and
// releases the object; nothing when the server cannot be started or reached,
// lacks the interface or fails the read.
std::optional<std::string> readServerStatus();

// The group box's title for an instrument id.
std::string statusTitle(int instrumentId);

}  // namespace statlamp
