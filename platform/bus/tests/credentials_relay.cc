/*
 * Stands between a process and the bus daemon on a listening socket of its own, copying traffic
 * both ways and keeping back chosen answers while told to. One thread runs a poll loop that
 * accepts connections, opens a matching one to the daemon and reads either end into that pair's
 * buffers. Authentication is passed on line by line, then whole messages; serials of credential
 * questions are noted on the way up and matched with reply serials on the way down. The test's
 * thread sets the hold flags under a mutex and wakes the loop through an eventfd.
 */
#include "platform/bus/tests/credentials_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace bustest {

namespace {

// The members of the bus's own object that tell a connection's
// credentials, whichever a process asks.
bool asksCredentials(const std::string& member) {
    // Compared whole and in exact case. The name alone does not tell whom a call is for, so
    // fromProcess() also checks the destination.
    static const char* const kMembers[] = {"GetConnectionCredentials",           "GetConnectionUnixUser",
                                           "GetConnectionUnixProcessID",         "GetConnectionSELinuxSecurityContext",
                                           "GetConnectionAppArmorSecurityContext", "GetAdtAuditSessionData"};
    for (const char* m : kMembers)
        if (member == m) return true;
    return false;
}

// What the relay reads of a message's header in the bus's wire form.
struct Header {
    size_t size = 0;   // the whole message, header and body
    uint8_t type = 0;  // 1 call, 2 answer, 3 error, 4 signal
    uint32_t serial = 0;
    // Stays 0 when the message has no such field; the wire form allows no serial of 0, so that
    // matches no question.
    uint32_t replySerial = 0;
    uint32_t fds = 0;  // descriptors sent with it
    std::string member, destination;
};

// Reads the header of the message at the start of data: false while it
// has not all come, or (*bad) when it is no message.
bool readHeader(const std::string& data, Header* h, bool* bad) {
    // The fixed part is 16 bytes: byte order, type, flags and version, then the body's length, the
    // serial and the length of the fields, four bytes each.
    if (data.size() < 16) return false;
    const bool little = data[0] == 'l';
    if (!little && data[0] != 'B') {
        *bad = true;
        return false;
    }
    // Builds the number in the sender's byte order, so the relay's own does not matter. The caller
    // must know that four bytes are there.
    auto u32 = [&](size_t at) -> uint32_t {
        uint8_t b[4];
        std::memcpy(b, data.data() + at, 4);
        return little ? b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24
                      : uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    };
    h->type = static_cast<uint8_t>(data[1]);
    const uint32_t body = u32(4);
    h->serial = u32(8);
    const size_t fieldsEnd = 16 + size_t(u32(12));
    // The body starts at the next multiple of 8. With 61 bytes of fields, fieldsEnd is 77 and
    // bodyAt 80; a body of 10 bytes makes the message 90 bytes long.
    const size_t bodyAt = (fieldsEnd + 7) & ~size_t(7);
    h->size = bodyAt + body;
    // A length above 256 MiB is taken to mean that this is not the wire form, so the caller passes
    // the bytes on raw instead of waiting for so many.
    if (h->size > (size_t(1) << 28)) {
        *bad = true;
        return false;
    }
    // The message must be here whole before the fields are read, and the caller cuts size bytes
    // off its buffer on true.
    if (data.size() < h->size) return false;
    // The fields: (code, signature of one letter, value), each at a multiple
    // of 8.
    for (size_t at = 16; at < fieldsEnd;) {
        at = (at + 7) & ~size_t(7);
        // A field cut short or with a longer signature ends the reading without making the message
        // bad: what was found so far stands.
        if (at + 4 > fieldsEnd || data[at + 1] != 1) break;
        const uint8_t code = static_cast<uint8_t>(data[at]);
        const char letter = data[at + 2];
        at += 4;
        if (letter == 's' || letter == 'o') {
            at = (at + 3) & ~size_t(3);
            if (at + 4 > fieldsEnd) break;
            const uint32_t n = u32(at);
            // The text ends in a NUL that its length does not count, so a member of 5 letters
            // takes 4 + 5 + 1 = 10 bytes.
            if (at + 4 + n + 1 > fieldsEnd) break;
            const std::string text = data.substr(at + 4, n);
            if (code == 3) h->member = text;
            if (code == 6) h->destination = text;
            at += 4 + n + 1;
        } else if (letter == 'g') {
            // A signature's length is one byte, not four, so no alignment comes before it.
            at += 1 + static_cast<uint8_t>(data[at]) + 1;
        } else if (letter == 'u') {
            at = (at + 3) & ~size_t(3);
            if (at + 4 > fieldsEnd) break;
            if (code == 5) h->replySerial = u32(at);
            if (code == 9) h->fds = u32(at);
            at += 4;
        } else {
            break;
        }
    }
    return true;
}

// Sends all of data on fd, the descriptors with its first byte (they go
// with the send). False when the peer has gone.
bool sendAll(int fd, const char* data, size_t n, const std::vector<int>& fds) {
    bool fdsSent = fds.empty();
    while (n > 0 || !fdsSent) {
        iovec io{const_cast<char*>(data), n};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        std::vector<char> control;
        if (!fdsSent) {
            control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
            m.msg_control = control.data();
            m.msg_controllen = control.size();
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which would
        // end the test program.
        const ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A stream socket may take just part of the data. The descriptors went with that part, so
        // the next round must not attach them again.
        fdsSent = true;
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// One connection of the process, relayed to one of ours to the daemon.
struct Pair {
    int process = -1;  // the process's end
    int daemon = -1;   // ours, to the daemon
    std::string fromProcess, fromDaemon;  // read, not yet passed on
    // Kept in the order received, since each message takes its count from the front. Those left
    // over are closed by drop().
    std::deque<int> fdsFromProcess, fdsFromDaemon;
    // The authentication comes first, in lines: the process's commands, its
    // BEGIN, then the wire form; the daemon answers each command with a
    // line, then speaks the wire form.
    bool nulSeen = false;
    int commands = 0, answers = 0;
    bool processBinary = false, daemonBinary = false;
    // Shared by both directions: once either side is not understood, the other is passed on raw
    // too.
    bool raw = false;           // not understood: passed on as it comes
    std::set<uint32_t> asked;   // the process's questions about credentials
    // A mark for run(), which closes and erases the pair at the end of its round, so references to
    // it hold until then.
    bool gone = false;
};

// A message in the bus's wire form, with its descriptors.
struct Message {
    // The key in Impl::pairs rather than a pointer, because the pair may be gone before a held
    // message is released.
    int pair = 0;
    std::string bytes;
    std::vector<int> fds;
};

// Reads the first part of the address and ignores what follows a comma:
// "unix:path=/run/bus,guid=12" gives /run/bus. False for another kind of address or a name too
// long for sun_path.
bool daemonSocket(const std::string& address, sockaddr_un* a, socklen_t* size) {
    const std::string spec = address.substr(0, address.find(','));
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    const std::string path = "unix:path=", abstract = "unix:abstract=";
    if (spec.rfind(path, 0) == 0) {
        const std::string p = spec.substr(path.size());
        if (p.size() + 1 > sizeof a->sun_path) return false;
        std::memcpy(a->sun_path, p.c_str(), p.size() + 1);
        *size = sizeof *a;
        return true;
    }
    if (spec.rfind(abstract, 0) == 0) {
        const std::string n = spec.substr(abstract.size());
        if (n.size() + 1 > sizeof a->sun_path) return false;
        // An abstract name follows a NUL byte, already there in the zeroed sun_path, and its end
        // is told by the address size. Giving the size of the whole structure would make the
        // trailing zeros part of the name.
        std::memcpy(a->sun_path + 1, n.data(), n.size());
        *size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n.size());
        return true;
    }
    return false;
}

}  // namespace

struct CredentialsRelay::Impl {
    sockaddr_un daemon{};
    socklen_t daemonSize = 0;
    int listener = -1;
    int wake = -1;
    std::string address;
    std::map<int, Pair> pairs;  // the relay's thread only
    // Counts up and is not reused, so a held message cannot end up at a later connection.
    int nextPair = 1;
    // Guards holding, releasing and held, which the test's thread and the relay's thread both use.
    mutable std::mutex m;
    bool holding = false;
    bool releasing = false;
    std::vector<Message> held;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Makes poll() return in the relay's thread. The eventfd keeps its count until read, so a poke
    // that comes before the poll is not lost.
    void poke() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }

    // Reads what fd has now into in (descriptors into fds); false when its
    // peer has gone.
    static bool readSome(int fd, std::string* in, std::deque<int>* fds) {
        char buf[65536];
        char control[CMSG_SPACE(sizeof(int) * 64)];
        iovec io{buf, sizeof buf};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps one quiet socket from stalling all pairs; MSG_CMSG_CLOEXEC keeps the
        // descriptors received out of programs started meanwhile.
        const ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        // Having nothing to read is not an end. The peer counts as gone on other errors, or on a
        // read of 0 bytes below.
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                fds->push_back(f);
            }
        }
        in->append(buf, static_cast<size_t>(n));
        return n > 0;
    }

    // Moves up to n descriptors to the caller, who must then close them; fewer when the queue runs
    // out.
    static std::vector<int> takeFds(std::deque<int>* fds, uint32_t n) {
        std::vector<int> out;
        while (n-- > 0 && !fds->empty()) {
            out.push_back(fds->front());
            fds->pop_front();
        }
        return out;
    }

    // Takes over the descriptors: the send gives the receiver its own copies, so ours are closed
    // whether or not it worked.
    static bool pass(int to, const std::string& bytes, const std::vector<int>& fds) {
        const bool ok = sendAll(to, bytes.data(), bytes.size(), fds);
        for (int f : fds) ::close(f);
        return ok;
    }

    // Passes on the lines of the authentication that have come whole, and
    // tells whether the wire form has begun.
    static bool passLine(std::string* in, int to, bool* gone) {
        // True means that one line was taken off in, even if sending it failed and set *gone.
        // False means that no line end has come yet, and in is unchanged.
        const size_t end = in->find("\r\n");
        if (end == std::string::npos) return false;
        if (!sendAll(to, in->data(), end + 2, {})) *gone = true;
        in->erase(0, end + 2);
        return true;
    }

    void fromProcess(Pair& p) {
        if (p.raw) {
            if (!pass(p.daemon, p.fromProcess, takeFds(&p.fdsFromProcess, 64))) p.gone = true;
            p.fromProcess.clear();
            return;
        }
        while (!p.processBinary && !p.gone) {
            if (!p.nulSeen) {
                if (p.fromProcess.empty()) return;
                // The NUL byte that opens a connection has no line end, so it goes on by itself
                // before lines are looked for.
                if (p.fromProcess[0] == '\0') {
                    if (!sendAll(p.daemon, "\0", 1, {})) p.gone = true;
                    p.fromProcess.erase(0, 1);
                }
                p.nulSeen = true;
                continue;
            }
            const size_t end = p.fromProcess.find("\r\n");
            if (end == std::string::npos) return;
            const std::string line = p.fromProcess.substr(0, end);
            passLine(&p.fromProcess, p.daemon, &p.gone);
            // BEGIN gets no answer from the daemon, so it is left out of the count that
            // fromDaemon() compares with.
            if (line == "BEGIN") p.processBinary = true;
            else ++p.commands;
        }
        while (!p.gone) {
            Header h;
            bool bad = false;
            if (!readHeader(p.fromProcess, &h, &bad)) {
                if (bad) {
                    p.raw = true;
                    // With raw set, this second call takes the branch at the top and sends all
                    // that is still buffered.
                    fromProcess(p);
                }
                return;
            }
            // Noted by serial, because an answer carries the serial of its call but not the member
            // asked for.
            if (h.type == 1 && h.destination == "org.freedesktop.DBus" && asksCredentials(h.member))
                p.asked.insert(h.serial);
            if (!pass(p.daemon, p.fromProcess.substr(0, h.size), takeFds(&p.fdsFromProcess, h.fds))) p.gone = true;
            p.fromProcess.erase(0, h.size);
        }
    }

    void fromDaemon(int id, Pair& p) {
        if (p.raw) {
            if (!pass(p.process, p.fromDaemon, takeFds(&p.fdsFromDaemon, 64))) p.gone = true;
            p.fromDaemon.clear();
            return;
        }
        while (!p.daemonBinary && !p.gone) {
            // After BEGIN and one answer for each command, the next bytes are messages. With AUTH,
            // NEGOTIATE_UNIX_FD and BEGIN, commands is 2, so the switch comes after the second
            // line. It is tested before each line, since a message need not contain a line end.
            if (p.processBinary && p.answers >= p.commands) {
                p.daemonBinary = true;
                break;
            }
            if (!passLine(&p.fromDaemon, p.process, &p.gone)) return;
            ++p.answers;
        }
        while (!p.gone) {
            Header h;
            bool bad = false;
            if (!readHeader(p.fromDaemon, &h, &bad)) {
                if (bad) {
                    p.raw = true;
                    fromDaemon(id, p);
                }
                return;
            }
            Message msg{id, p.fromDaemon.substr(0, h.size), takeFds(&p.fdsFromDaemon, h.fds)};
            p.fromDaemon.erase(0, h.size);
            // An error answers a question as well as a result does. erase() both tests for the
            // serial and forgets it, so each question matches one answer.
            const bool answer = (h.type == 2 || h.type == 3) && p.asked.erase(h.replySerial) > 0;
            {
                std::lock_guard lk(m);
                if (answer && holding) {
                    held.push_back(std::move(msg));
                    // Later messages of this connection are still passed on, and so overtake the
                    // held one.
                    continue;
                }
            }
            if (!pass(p.process, msg.bytes, msg.fds)) p.gone = true;
        }
    }

    void accept() {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const int up = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Each accepted connection needs its own one to the daemon; if that fails, closing fd
        // shows the process a bus that hung up.
        if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&daemon), daemonSize) != 0) {
            if (up >= 0) ::close(up);
            ::close(fd);
            return;
        }
        Pair p;
        p.process = fd;
        p.daemon = up;
        pairs.emplace(nextPair++, std::move(p));
    }

    void drop(Pair& p) {
        ::close(p.process);
        ::close(p.daemon);
        for (int f : p.fdsFromProcess) ::close(f);
        for (int f : p.fdsFromDaemon) ::close(f);
    }

    void run() {
        while (!stop) {
            // The two fixed entries come first, then two for each pair, so the pair at ids[i] has
            // its process at 2 + 2 * i and its daemon at 3 + 2 * i. For i = 1 these are 4 and 5.
            std::vector<pollfd> polled = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            std::vector<int> ids;
            for (auto& [id, p] : pairs) {
                polled.push_back({p.process, POLLIN, 0});
                polled.push_back({p.daemon, POLLIN, 0});
                ids.push_back(id);
            }
            if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
            uint64_t v;
            // The first read sets the eventfd's count to 0 and the next one fails, as it does not
            // block. Left unread, it would make each poll() return at once.
            while (::read(wake, &v, sizeof v) > 0) {
            }
            std::vector<Message> released;
            {
                std::lock_guard lk(m);
                // Swapped out under the lock and sent after it, so that a slow send does not block
                // hold() or held().
                if (std::exchange(releasing, false)) released.swap(held);
            }
            for (Message& msg : released) {
                auto it = pairs.find(msg.pair);
                if (it == pairs.end() || !pass(it->second.process, msg.bytes, msg.fds)) {
                    for (int f : msg.fds) ::close(f);
                    if (it != pairs.end()) it->second.gone = true;
                }
            }
            if (polled[0].revents & POLLIN) accept();
            for (size_t i = 0; i < ids.size(); ++i) {
                auto it = pairs.find(ids[i]);
                if (it == pairs.end()) continue;
                Pair& p = it->second;
                // Any event leads to a read, not just POLLIN: a hang-up or an error then shows in
                // readSome() and marks the pair gone.
                if (polled[2 + 2 * i].revents && !p.gone) {
                    if (!readSome(p.process, &p.fromProcess, &p.fdsFromProcess)) p.gone = true;
                    fromProcess(p);
                }
                if (polled[3 + 2 * i].revents && !p.gone) {
                    if (!readSome(p.daemon, &p.fromDaemon, &p.fdsFromDaemon)) p.gone = true;
                    fromDaemon(ids[i], p);
                }
            }
            for (auto it = pairs.begin(); it != pairs.end();) {
                if (!it->second.gone) {
                    ++it;
                    continue;
                }
                drop(it->second);
                it = pairs.erase(it);
            }
        }
    }
};

CredentialsRelay::CredentialsRelay(const std::string& daemonAddress) : impl_(std::make_unique<Impl>()) {
    Impl& r = *impl_;
    // Returning early here or below leaves the thread unstarted, which is how ok() tells the
    // failure.
    if (!daemonSocket(daemonAddress, &r.daemon, &r.daemonSize)) return;
    static std::atomic<int> counter{0};
    // The process id and the counter keep relays apart, in test programs run side by side and
    // within one. An abstract name leaves no file to remove.
    const std::string name = "zx-credentials-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    r.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.listener < 0 ||
        ::bind(r.listener, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size())) !=
            0 ||
        ::listen(r.listener, 64) != 0)
        return;
    r.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r.wake < 0) return;
    r.address = "unix:abstract=" + name;
    // The thread keeps a reference to the Impl, which stays in place on the heap until the
    // destructor has joined the thread.
    r.thread = std::thread([&r] { r.run(); });
}

CredentialsRelay::~CredentialsRelay() {
    Impl& r = *impl_;
    if (r.thread.joinable()) {
        // Set before the poke, or the thread could wake, see stop still false and go back to a
        // poll() without a timeout.
        r.stop = true;
        r.poke();
        r.thread.join();
    }
    // With the thread joined, pairs and held can be used here without the lock.
    for (auto& [id, p] : r.pairs) r.drop(p);
    for (Message& msg : r.held)
        for (int f : msg.fds) ::close(f);
    if (r.listener >= 0) ::close(r.listener);
    if (r.wake >= 0) ::close(r.wake);
}

bool CredentialsRelay::ok() const { return impl_->thread.joinable(); }

const std::string& CredentialsRelay::address() const { return impl_->address; }

void CredentialsRelay::hold() {
    std::lock_guard lk(impl_->m);
    impl_->holding = true;
}

void CredentialsRelay::release() {
    {
        std::lock_guard lk(impl_->m);
        impl_->holding = false;
        // The sending is left to the relay's thread, because pairs belongs to it.
        impl_->releasing = true;
    }
    impl_->poke();
}

size_t CredentialsRelay::held() const {
    std::lock_guard lk(impl_->m);
    // Answers still count after release() until the relay's thread has picked them up.
    return impl_->held.size();
}

}  // namespace bustest
