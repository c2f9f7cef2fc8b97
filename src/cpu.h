// cpu.h: the one way the library picks vector code. Header only; calls
// nothing of the library.
//
// Every family of kernels (the overlay and blend spans, the PNG row
// filters, scaling, the JPEG encoder) is offered at the levels below and
// picked the same way: a family's *_using(kernel, ...) entry runs the
// requested level, or the highest level the family has below it when it
// has no code of its own for that level (one fallback rule), and refuses a
// level this machine cannot run. KERNEL_BEST is the highest level the
// machine runs. Every level of a family gives the same bytes; the tests
// hold each to the plain one.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CPU_X86_64 1
#include <immintrin.h>
// Code for the AVX2 level: compiled for it, called only where it runs.
#define CPU_AVX2_FN __attribute__((target("avx2")))
#else
#define CPU_X86_64 0
#endif

enum cpu_kernel {
    KERNEL_BEST = 0,    // the highest level this machine runs
    KERNEL_SCALAR = 1,  // plain C++, every machine
    KERNEL_SSE2 = 2,    // x86-64's baseline
    KERNEL_AVX2 = 3,    // x86-64 with AVX2, picked at run time
};

// Whether this machine runs the level (KERNEL_BEST and KERNEL_SCALAR
// always).
static inline int cpu_runs(int kernel) {
    switch (kernel) {
    case KERNEL_BEST:
    case KERNEL_SCALAR: return 1;
#if CPU_X86_64
    case KERNEL_SSE2: return 1;
    case KERNEL_AVX2: return __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    default: return 0;
    }
}

// The level a family runs for a request: KERNEL_BEST becomes the
// machine's highest; then the highest level at or below the request among
// those the family has (levels: a bit mask of 1 << KERNEL_*, always with
// KERNEL_SCALAR). 0 when the machine cannot run the request.
static inline int cpu_pick(int kernel, unsigned levels) {
    if (!cpu_runs(kernel)) return 0;
    if (kernel == KERNEL_BEST) kernel = cpu_runs(KERNEL_AVX2) ? KERNEL_AVX2 : CPU_X86_64 ? KERNEL_SSE2 : KERNEL_SCALAR;
    while (kernel > KERNEL_SCALAR && !(levels & (1u << kernel))) kernel--;
    return kernel;
}

