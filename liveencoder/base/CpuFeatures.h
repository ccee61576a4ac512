#pragma once

// Whether this processor runs AVX2 code, for the kernels that choose at run time. The init makes
// the answer right even for a caller that runs before the static constructors.
inline bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return have;
#else
    return false;
#endif
}
