// The AVX2 kernel: the block steps on 32-byte blocks, escapes decoded a
// block at a time (one-byte escapes by table, the text left-packed by mask
// a 16-byte lane at a time). Built with -mavx2 and reached only through the
// picker, which checks the processor and the system first.

#include <immintrin.h>

#include "channel/scan_blocks.h"

namespace navbridge {
namespace {

struct Avx2Blocks {
  using Vec = __m256i;
  using Mask = unsigned;
  static constexpr int kWidth = 32;
  static constexpr bool kKeepsConstants = true;

  static Vec load(const void* p) { return _mm256_loadu_si256(static_cast<const Vec*>(p)); }
  static void store(void* p, Vec v) { _mm256_storeu_si256(static_cast<Vec*>(p), v); }
  static Vec zero() { return _mm256_setzero_si256(); }
  static Vec splat(char byte) { return _mm256_set1_epi8(byte); }
  static Vec bit_or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec bit_and(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec bit_xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec subs_u8(Vec a, Vec b) { return _mm256_subs_epu8(a, b); }
  static Vec shift_right_4(Vec v) { return _mm256_srli_epi16(v, 4); }
  static Vec lookup(Vec table, Vec index) { return _mm256_shuffle_epi8(table, index); }
  static bool all_ascii(Vec v) { return _mm256_movemask_epi8(v) == 0; }
  static Mask high_bytes(Vec v) { return static_cast<Mask>(_mm256_movemask_epi8(v)); }  // above 0x7F
  static bool any_bit(Vec v) { return !_mm256_testz_si256(v, v); }

  // The block's bytes moved on by N, the last N bytes of `prev` coming first.
  template <int N>
  static Vec prev_bytes(Vec input, Vec prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
  }

  // 0xFF in the first `count` bytes (up to 32).
  static Vec before_mask(unsigned count) {
    const Vec iota = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(count)), iota);
  }

  static Vec quote_or_control(Vec v) {
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
  }
  static Vec backslash(Vec v) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')); }
  static Mask bits(Vec bytes) { return static_cast<Mask>(_mm256_movemask_epi8(bytes)); }

  static Vec stop_bytes(Vec v) { return _mm256_or_si256(quote_or_control(v), backslash(v)); }
  static Mask stops(Vec v) { return bits(stop_bytes(v)); }
  // One test for two blocks: plain text then goes 64 bytes a step, the
  // loop's overhead halved.
  static bool stops_in_either(Vec a, Vec b) {
    const Vec both = _mm256_or_si256(stop_bytes(a), stop_bytes(b));
    return !_mm256_testz_si256(both, both);
  }
  static Mask backslashes(Vec v) { return bits(backslash(v)); }
  static Mask quotes_and_controls(Vec v) { return bits(quote_or_control(v)); }

  static Vec equal(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static Vec in_lanes(const unsigned char* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  }
  static Vec blend(Vec a, Vec b, Vec select) { return _mm256_blendv_epi8(a, b, select); }
  static Vec next_byte(Vec v) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(v, v, 0x81), v, 1);
  }
  // The bytes of `keep` left-packed to `out`: each 16-byte lane packed on
  // its own by byte shuffles, then stored after the one before. Writes 32
  // bytes, returns how many count.
  static unsigned pack(Vec v, Mask keep, unsigned char* out) {
    const unsigned m0 = keep & 0xFF, m1 = (keep >> 8) & 0xFF, m2 = (keep >> 16) & 0xFF,
                   m3 = keep >> 24;
    const Vec places = _mm256_set_epi64x(static_cast<long long>(pack_places(m3) + kSecondHalf),
                                         static_cast<long long>(pack_places(m2)),
                                         static_cast<long long>(pack_places(m1) + kSecondHalf),
                                         static_cast<long long>(pack_places(m0)));
    const Vec halves = _mm256_shuffle_epi8(v, places);
    const unsigned c0 = kPackTables.counts[m0], c2 = kPackTables.counts[m2];
    const Vec join = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(kPackTables.join[c2]),
                                         reinterpret_cast<const __m128i*>(kPackTables.join[c0]));
    const Vec packed = _mm256_shuffle_epi8(halves, join);
    const unsigned first = c0 + kPackTables.counts[m1];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first), _mm256_extracti128_si256(packed, 1));
    return first + c2 + kPackTables.counts[m3];
  }
};

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  return scan_text_blocks<Avx2Blocks>(p, end, carry);
}

const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out, Utf8Carry& carry) {
  return decode_text_packed<Avx2Blocks>(p, end, out, carry);
}

}  // namespace
extern const ScanKernel kScanAvx2;
const ScanKernel kScanAvx2{"avx2", scan_text, decode_text};

}  // namespace navbridge
