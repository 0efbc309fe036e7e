/*
 * Looks up who runs the process, on which machine and when, from the password database, the host
 * name and the system clock.
 */
#include "hostbridge/hostfile/userinfo.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace hostfile {

namespace {
// The entry's strings point into buf, so they are copied out before it goes away.
bool account(std::string* name, std::string* gecos) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    // A user without an entry gives result 0 with out null, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return false;
    if (name && out->pw_name) *name = out->pw_name;
    if (gecos && out->pw_gecos) *gecos = out->pw_gecos;
    return true;
}
}  // namespace

std::string UserLogonName() {
    std::string name;
    if (account(&name, nullptr) && !name.empty()) return name;
    const char* u = std::getenv("USER");
    return u ? u : "";
}

std::string UserDisplayName() {
    std::string gecos;
    if (!account(nullptr, &gecos)) return {};
    // With no comma, find gives npos and the whole text is kept.
    return gecos.substr(0, gecos.find(','));
}

std::string ComputerName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

uint64_t NowFileTime() {
    using namespace std::chrono;
    auto t = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Microseconds become 100 ns units, then move from the 1970 epoch to 1601.
    return static_cast<uint64_t>(t) * 10u + 116444736000000000ull;
}

}  // namespace hostfile
