// The SSSE3 kernel: the block steps on 16-byte blocks, for processors
// without AVX2 (the i686 exe among them). Its byte shuffle runs the
// nibble-lookup UTF-8 check, which SSE2 lacks, and decodes escapes a block
// at a time: one-byte escapes by table, the text left-packed by mask. Built with -mssse3 and
// reached only through the picker, which checks the processor first.

#include <tmmintrin.h>

#include "channel/scan_blocks.h"

namespace navbridge {
namespace {

struct Ssse3Blocks {
  using Vec = __m128i;
  using Mask = unsigned;
  static constexpr int kWidth = 16;

  static Vec load(const void* p) { return _mm_loadu_si128(static_cast<const Vec*>(p)); }
  static void store(void* p, Vec v) { _mm_storeu_si128(static_cast<Vec*>(p), v); }
  static Vec zero() { return _mm_setzero_si128(); }
  static Vec splat(char byte) { return _mm_set1_epi8(byte); }
  static Vec bit_or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec bit_and(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec bit_xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec subs_u8(Vec a, Vec b) { return _mm_subs_epu8(a, b); }
  static Vec shift_right_4(Vec v) { return _mm_srli_epi16(v, 4); }
  static Vec lookup(Vec table, Vec index) { return _mm_shuffle_epi8(table, index); }
  static bool all_ascii(Vec v) { return _mm_movemask_epi8(v) == 0; }
  static Mask high_bytes(Vec v) { return static_cast<Mask>(_mm_movemask_epi8(v)); }  // above 0x7F
  static bool any_bit(Vec v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero())) != 0xFFFF; }

  // The block's bytes moved on by N, the last N bytes of `prev` coming first.
  template <int N>
  static Vec prev_bytes(Vec input, Vec prev) {
    return _mm_alignr_epi8(input, prev, 16 - N);
  }

  // 0xFF in the first `count` bytes (up to 16).
  static Vec before_mask(unsigned count) {
    const Vec iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(count)), iota);
  }

  static Vec quote_or_control(Vec v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  }
  static Vec backslash(Vec v) { return _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')); }
  static Vec stop_bytes(Vec v) { return _mm_or_si128(quote_or_control(v), backslash(v)); }
  static Mask bits(Vec bytes) { return static_cast<Mask>(_mm_movemask_epi8(bytes)); }

  static Mask stops(Vec v) { return bits(stop_bytes(v)); }
  static Mask backslashes(Vec v) { return bits(backslash(v)); }
  static Mask quotes_and_controls(Vec v) { return bits(quote_or_control(v)); }
  // One test for two blocks: 16-byte steps alone leave the loop overhead
  // too large a share on plain text.
  static bool stops_in_either(Vec a, Vec b) {
    return bits(_mm_or_si128(stop_bytes(a), stop_bytes(b))) != 0;
  }

  static Vec equal(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static Vec in_lanes(const unsigned char* table) {
    return _mm_load_si128(reinterpret_cast<const Vec*>(table));
  }
  // Each byte of `b` where `select` has it set, else of `a` (no pblendvb before SSE4.1).
  static Vec blend(Vec a, Vec b, Vec select) {
    return _mm_or_si128(_mm_andnot_si128(select, a), _mm_and_si128(select, b));
  }
  static Vec next_byte(Vec v) { return _mm_srli_si128(v, 1); }
  // The bytes of `keep` left-packed to `out`; writes 16 bytes, returns how many count.
  static unsigned pack(Vec v, Mask keep, unsigned char* out) {
    const unsigned first = keep & 0xFF, second = (keep >> 8) & 0xFF;
    const Vec places = _mm_set_epi64x(static_cast<long long>(pack_places(second) + kSecondHalf),
                                      static_cast<long long>(pack_places(first)));
    const Vec halves = _mm_shuffle_epi8(v, places);
    const unsigned first_count = kPackTables.counts[first];
    store(out, _mm_shuffle_epi8(halves, in_lanes(kPackTables.join[first_count])));
    return first_count + kPackTables.counts[second];
  }
};

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  return scan_text_blocks<Ssse3Blocks>(p, end, carry);
}

const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out, Utf8Carry& carry) {
  return decode_text_packed<Ssse3Blocks>(p, end, out, carry);
}

}  // namespace
extern const ScanKernel kScanSsse3;
const ScanKernel kScanSsse3{"ssse3", scan_text, decode_text};

}  // namespace navbridge
