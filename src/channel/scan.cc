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

#if NAVBRIDGE_SCAN_SSE2 || NAVBRIDGE_SCAN_SSSE3 || NAVBRIDGE_SCAN_AVX2 || NAVBRIDGE_SCAN_AVX512
// What the processor runs and the system saves, read once: under a
// hypervisor every cpuid traps, which a host that starts per message feels.
struct CpuFeatures {
  bool sse2 = false;
  bool ssse3 = false;
  // AVX2 needs the system to save the YMM registers on a switch (OSXSAVE,
  // then XCR0's SSE and AVX state bits).
  bool avx2 = false;
  // AVX-512 (F, BW, VBMI and VBMI2) needs the system to save the opmask and
  // ZMM registers too (XCR0 bits 5 to 7).
  bool avx512 = false;
};

CpuFeatures read_cpu_features() {
  CpuFeatures features;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return features;
  unsigned a, b, c, d;
  __cpuid(1, a, b, c, d);
  features.sse2 = (d & bit_SSE2) != 0;
  features.ssse3 = (c & bit_SSSE3) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0 || max_leaf < 7) return features;
  unsigned xcr0_low, xcr0_high;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  __cpuid_count(7, 0, a, b, c, d);
  features.avx2 = (xcr0_low & 6) == 6 && (b & bit_AVX2) != 0;
  features.avx512 = features.avx2 && (xcr0_low & 0xE6) == 0xE6 && (b & bit_AVX512F) != 0 &&
                    (b & bit_AVX512BW) != 0 && (c & bit_AVX512VBMI) != 0 &&
                    (c & bit_AVX512VBMI2) != 0;
  return features;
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
#if NAVBRIDGE_SCAN_SSE2 || NAVBRIDGE_SCAN_SSSE3 || NAVBRIDGE_SCAN_AVX2 || NAVBRIDGE_SCAN_AVX512
  const CpuFeatures cpu = read_cpu_features();
#endif
#if NAVBRIDGE_SCAN_SSE2
  if (cpu.sse2) list.kernels[list.count++] = &kScanSse2;
#endif
#if NAVBRIDGE_SCAN_SSSE3
  if (cpu.ssse3) list.kernels[list.count++] = &kScanSsse3;
#endif
#if NAVBRIDGE_SCAN_AVX2
  if (cpu.avx2) list.kernels[list.count++] = &kScanAvx2;
#endif
#if NAVBRIDGE_SCAN_AVX512
  if (cpu.avx512) list.kernels[list.count++] = &kScanAvx512;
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
