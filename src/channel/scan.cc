#include "channel/scan.h"

#include <array>
#include <cstddef>

#if NAVBRIDGE_SCAN_SSE2 || NAVBRIDGE_SCAN_SSSE3 || NAVBRIDGE_SCAN_AVX2 || NAVBRIDGE_SCAN_AVX512
#include <cpuid.h>
#endif

namespace navbridge {

extern const ScanKernel kScanPortable;
#if NAVBRIDGE_SCAN_SSE2
extern const ScanKernel kScanSse2;
#endif
#if NAVBRIDGE_SCAN_SSSE3
extern const ScanKernel kScanSsse3;
#endif
#if NAVBRIDGE_SCAN_AVX2
extern const ScanKernel kScanAvx2;
#endif
#if NAVBRIDGE_SCAN_AVX512
extern const ScanKernel kScanAvx512;
#endif

namespace {

#if NAVBRIDGE_SCAN_SSE2
bool has_sse2() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (d & bit_SSE2) != 0;
}
#endif

#if NAVBRIDGE_SCAN_SSSE3
bool has_ssse3() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_SSSE3) != 0;
}
#endif

#if NAVBRIDGE_SCAN_AVX2
// AVX2 needs the processor to have it and the system to save the YMM
// registers on a switch (OSXSAVE, then XCR0's SSE and AVX state bits).
bool has_avx2() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
  unsigned xcr0_low, xcr0_high;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6) != 6) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX2) != 0;
}
#endif

#if NAVBRIDGE_SCAN_AVX512
// AVX-512 (F, BW, VBMI and VBMI2) needs the system to save the opmask and
// ZMM registers too (XCR0 bits 5 to 7, besides SSE and AVX state).
bool has_avx512() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0) return false;
  unsigned xcr0_low, xcr0_high;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0xE6) != 0xE6) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (c & bit_AVX512VBMI) != 0 &&
         (c & bit_AVX512VBMI2) != 0;
}
#endif

struct KernelList {
  std::array<const ScanKernel*, 5> kernels{};
  std::size_t count = 0;
};

// Best last.
KernelList find_kernels() {
  KernelList list;
  list.kernels[list.count++] = &kScanPortable;
#if NAVBRIDGE_SCAN_SSE2
  if (has_sse2()) list.kernels[list.count++] = &kScanSse2;
#endif
#if NAVBRIDGE_SCAN_SSSE3
  if (has_ssse3()) list.kernels[list.count++] = &kScanSsse3;
#endif
#if NAVBRIDGE_SCAN_AVX2
  if (has_avx2()) list.kernels[list.count++] = &kScanAvx2;
#endif
#if NAVBRIDGE_SCAN_AVX512
  if (has_avx2() && has_avx512()) list.kernels[list.count++] = &kScanAvx512;
#endif
  return list;
}

const KernelList& kernels() {
  static const KernelList list = find_kernels();
  return list;
}

}  // namespace

const ScanKernel& scan_kernel() {
  static const ScanKernel& picked = *kernels().kernels[kernels().count - 1];
  return picked;
}

const ScanKernel& scan_kernel_named(std::string_view name) {
  for (const ScanKernel* kernel : scan_kernels()) {
    if (name == kernel->name) return *kernel;
  }
  return kScanPortable;
}

std::span<const ScanKernel* const> scan_kernels() {
  return std::span(kernels().kernels.data(), kernels().count);
}

}  // namespace navbridge
