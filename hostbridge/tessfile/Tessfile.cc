/*
 * Counts FIO_Init calls in an atomic, so concurrent calls are all counted.
 */
#include "hostbridge/tessfile/Tessfile.h"

#include <atomic>

namespace {
std::atomic<int> gInitCount{0};
}

int FIO_Init() {
    gInitCount.fetch_add(1);
    return 0;
}

int FIO_InitCount() {
    return gInitCount.load();
}
