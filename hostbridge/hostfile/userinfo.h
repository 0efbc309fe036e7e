// Who and where: the names the host's files and the audit objects record.
#pragma once
#include <cstdint>
#include <string>

namespace hostfile {

// The logon name of the user running the process; empty when unknown.
std::string UserLogonName();
// The user's display name (the first field of the account's comment), empty
// when the account has none.
std::string UserDisplayName();
// The computer's host name; empty when unknown.
std::string ComputerName();
// Now as a FILETIME value (100 ns since 1601, UTC).
uint64_t NowFileTime();

}  // namespace hostfile
