// What the processor running the program offers beyond the instruction set
// the build targets, asked once. Passes written for a wider set are chosen
// by these at run time; other processors run the plain passes.
#pragma once

namespace zx::cpu {

inline bool hasAvx2()
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

}  // namespace zx::cpu
