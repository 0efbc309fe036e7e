// For tests: a relay between one process's bus connections and the bus
// daemon that can hold the daemon's answers about a connection's
// credentials (its user, its process), as a daemon kept busy by many
// clients connecting at once answers them late. Everything else passes
// both ways as it comes, so the process's other calls and answers go on.
//
// The process is given address() as its bus (ZORVEX_BUS_ADDRESS); the
// relay speaks to the daemon for it, a connection of its own for each of
// the process's connections.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace bustest {

class CredentialsRelay {
public:
    // Relays to the daemon at daemonAddress ("unix:path=..." or
    // "unix:abstract=...").
    explicit CredentialsRelay(const std::string& daemonAddress);
    ~CredentialsRelay();
    CredentialsRelay(const CredentialsRelay&) = delete;
    CredentialsRelay& operator=(const CredentialsRelay&) = delete;

    bool ok() const;
    const std::string& address() const;

    // From now on the daemon's answers to questions about a connection's
    // credentials are held.
    void hold();
    // The answers held go on, in the order they came, and none is held
    // from now on.
    void release();
    // The answers held now.
    size_t held() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bustest
