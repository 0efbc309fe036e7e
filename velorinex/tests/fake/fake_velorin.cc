// A stand-in tune program: notes its start in the file that
// ZX_FAKE_VELORIN_LOG names and stays for a minute (or until ended).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
    if (const char* log = std::getenv("ZX_FAKE_VELORIN_LOG"))
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%d\n", int(::getpid()));
            std::fclose(f);
        }
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
}
