// The AVX-512 kernel: the block steps on 64-byte blocks, with byte masks in
// mask registers. Built with -mavx512bw and reached only through the picker,
// which checks the processor (AVX2 included: escapes are decoded by the AVX2
// kernel) and that the system saves the ZMM registers.

#include <immintrin.h>

#include <cstdint>

#include "channel/scan_blocks.h"

namespace navbridge {

extern const ScanKernel kScanAvx2;

namespace {

struct Avx512Blocks {
  using Vec = __m512i;
  using Mask = std::uint64_t;
  static constexpr int kWidth = 64;

  static Vec load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec zero() { return _mm512_setzero_si512(); }
  static Vec splat(char byte) { return _mm512_set1_epi8(byte); }
  static Vec bit_or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
  static Vec bit_and(Vec a, Vec b) { return _mm512_and_si512(a, b); }
  static Vec bit_xor(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  static Vec subs_u8(Vec a, Vec b) { return _mm512_subs_epu8(a, b); }
  static Vec shift_right_4(Vec v) { return _mm512_srli_epi16(v, 4); }
  static Vec lookup(Vec table, Vec index) { return _mm512_shuffle_epi8(table, index); }
  static bool all_ascii(Vec v) { return _mm512_movepi8_mask(v) == 0; }
  static bool any_bit(Vec v) { return _mm512_test_epi8_mask(v, v) != 0; }

  // The block's bytes moved on by N, the last N bytes of `prev` coming first.
  template <int N>
  static Vec prev_bytes(Vec input, Vec prev) {
    // Byte shifts stay within 16-byte lanes: first the lanes moved on by one.
    return _mm512_alignr_epi8(input, _mm512_alignr_epi64(input, prev, 6), 16 - N);
  }

  // 0xFF in the first `count` bytes (up to 64).
  static Vec before_mask(unsigned count) {
    const __mmask64 first = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    return _mm512_movm_epi8(first);
  }

  static Mask stops(Vec v) {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
           _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
  }
};

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  return scan_text_blocks<Avx512Blocks>(p, end, carry);
}

// Text with escapes goes to the AVX2 kernel's decoder: with an escape every
// few bytes, 64-byte blocks only add work per escape (the decode rows of
// bench/decode_bench show AVX2 ahead there), while plain text runs faster here.
const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out, Utf8Carry& carry) {
  return kScanAvx2.decode_text(p, end, out, carry);
}

}  // namespace
extern const ScanKernel kScanAvx512;
const ScanKernel kScanAvx512{"avx512", scan_text, decode_text};

}  // namespace navbridge
