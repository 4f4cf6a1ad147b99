#pragma once
// The instruction sets the picture code is built for, beside the portable
// code, and what building for them needs.

// A build for AVX-512 (x86-64-v4) or AVX2 is picked at run time where the
// processor has it. Not under ThreadSanitizer: the picking runs while the
// program is loaded, before the sanitizer's runtime is ready, and crashes.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define SCR_FOR_EACH_VECTOR_WIDTH __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define SCR_FOR_EACH_VECTOR_WIDTH
#endif

// Code written for AVX-512, called only where the processor has it.
#define SCR_AVX512 __attribute__((target("avx512f,avx512bw,avx2")))
#define SCR_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni,avx2")))
// GCC 12 takes the undefined register that AVX-512 intrinsics pass for
// their unused mask operand as a variable that may be used uninitialised;
// the warning comes where they are inlined, so AVX-512 code sits between
// these two.
#define SCR_AVX512_WARNINGS_OFF \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define SCR_AVX512_WARNINGS_ON _Pragma("GCC diagnostic pop")
