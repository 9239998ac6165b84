#include "kernels/kernel_list.hpp"

// glibc learns the CPU's features once, as it loads the program, to choose its own string
// functions; the features it calls active are those the CPU has and the operating system saves the
// registers of (XGETBV).  Asking it costs a read of memory, where the compiler's own check runs a
// series of CPUID instructions at the program's start, each of which a virtual machine's
// hypervisor takes over.  Elsewhere (mingw-w64, a C library without the header) the compiler's
// check asks the operating system the same, on Windows as on Linux.
#if defined(MARVIK_AVX2_KERNEL) && __has_include(<sys/platform/x86.h>)
// The header is C: its functions give a _Bool, which g++ takes as bool, and clang++ only outside
// the strict standard modes that the program is built in.  The name is the C language's own.
#define _Bool bool // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#include <sys/platform/x86.h>
#undef _Bool
#define MARVIK_CPU_FEATURES_OF_GLIBC
#endif

namespace marvik {

namespace {

#if defined(MARVIK_AVX2_KERNEL)

bool cpu_runs_avx2() {
#if defined(MARVIK_CPU_FEATURES_OF_GLIBC)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(POPCNT);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif
}

#endif

#if defined(MARVIK_AVX512_KERNEL)

// The instruction sets of the kernel's target attribute (avx512.cpp), each of them.
bool cpu_runs_avx512() {
#if defined(MARVIK_CPU_FEATURES_OF_GLIBC)
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
           CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX512_VBMI2) &&
           CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(BMI2) && CPU_FEATURE_ACTIVE(POPCNT);
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
           __builtin_cpu_supports("popcnt");
#endif
}

#endif

// Worked out as the program starts, before main: what the CPU runs is known by then.
const decode_kernel compiled[] = {
    {"scalar", decode_range_scalar, true},
#if defined(MARVIK_AVX2_KERNEL)
    {"avx2", decode_range_avx2, cpu_runs_avx2()},
#endif
#if defined(MARVIK_AVX512_KERNEL)
    {"avx512", decode_range_avx512, cpu_runs_avx512()},
#endif
#if defined(MARVIK_NEON_KERNEL)
    // Advanced SIMD is part of every 64-bit ARM CPU.
    {"neon", decode_range_neon, true},
#endif
};

} // namespace

std::span<const decode_kernel> compiled_kernels() { return compiled; }

const decode_kernel& chosen_kernel() {
    const std::span<const decode_kernel> kernels = compiled_kernels();
    for (auto kernel = kernels.rbegin(); kernel != kernels.rend(); ++kernel) {
        if (kernel->supported) {
            return *kernel;
        }
    }
    return kernels.front();
}

} // namespace marvik
