#include "platform/base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace zx {

int spawnProgram(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions, short flags,
                 char* const argv[], char* const envp[], bool search) {
    posix_spawnattr_t attr;
    if (const int rc = ::posix_spawnattr_init(&attr)) return rc;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t child = -1;
    const int rc = search ? ::posix_spawnp(&child, path, actions, &attr, argv, envp)
                          : ::posix_spawn(&child, path, actions, &attr, argv, envp);
    ::posix_spawnattr_destroy(&attr);
    if (rc == 0 && pid) *pid = child;
    return rc;
}

int startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The program is started from a child that ends at once (after telling
    // how the start went), so it is nobody's child here. That child puts it
    // in a process group of its own, so what a terminal sends to this
    // process's group (Ctrl+C, a hang-up) does not reach it. It stays in
    // this session: a new session is a scheduling group of its own, and
    // such a group started while busy processes hold the processors was
    // seen to get no processor time for seconds to minutes (an instrument
    // server then answers its host's calls too late).
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        const int e = errno;
        ::close(told[0]);
        ::close(told[1]);
        return e;
    }
    if (child == 0) {
        ::close(told[0]);
        ::setpgid(0, 0);
        pid_t pid = 0;
        const int rc = spawnProgram(&pid, args[0], nullptr, 0, args.data(), environ);
        const ssize_t ignored = ::write(told[1], &rc, sizeof rc);
        (void)ignored;
        ::_exit(0);
    }
    ::close(told[1]);
    int rc = -1;
    ssize_t n;
    while ((n = ::read(told[0], &rc, sizeof rc)) < 0 && errno == EINTR) {
    }
    ::close(told[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return n == sizeof rc ? rc : ECHILD;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : entries) replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

std::vector<char*> execArray(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace zx
