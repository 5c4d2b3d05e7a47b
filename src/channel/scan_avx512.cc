// The AVX-512 kernel: the block steps on 64-byte blocks, with byte masks in
// mask registers, and a decoder that takes escapes a block at a time: the
// one-byte escapes of a block are translated by a table lookup and the
// backslashes squeezed out with a byte compress (VBMI and VBMI2). Built with
// those flags and reached only through the picker, which checks the
// processor and that the system saves the ZMM registers.

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "channel/scan_blocks.h"

namespace navbridge {
namespace {

// 1 in the first `count` bits (up to 64).
__mmask64 first_bytes(unsigned count) {
  return count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
}

struct Avx512Blocks {
  using Vec = __m512i;
  using Mask = std::uint64_t;
  static constexpr int kWidth = 64;
  static constexpr bool kKeepsConstants = true;

  static Vec load(const void* p) { return _mm512_loadu_si512(p); }
  static Vec load_first(const unsigned char* p, unsigned count) {
    return _mm512_maskz_loadu_epi8(first_bytes(count), p);
  }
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
  static Mask high_bytes(Vec v) { return _mm512_movepi8_mask(v); }  // above 0x7F
  static bool any_bit(Vec v) { return _mm512_test_epi8_mask(v, v) != 0; }

  // The block's bytes moved on by N, the last N bytes of `prev` coming first.
  template <int N>
  static Vec prev_bytes(Vec input, Vec prev) {
    // Byte shifts stay within 16-byte lanes: first the lanes moved on by one.
    return _mm512_alignr_epi8(input, _mm512_alignr_epi64(input, prev, 6), 16 - N);
  }

  // The first `count` bytes of `v` (up to 64), zeros after them: one masked move.
  static Vec first_bytes_of(Vec v, unsigned count) {
    return _mm512_maskz_mov_epi8(first_bytes(count), v);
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

// What the byte after a backslash decodes to where that makes a one-byte
// escape, indexed by its low seven bits; 0 for the rest (u escapes too).
constexpr BlockBytes<128> kOneByteEscapes = [] {
  BlockBytes<128> table{};
  for (unsigned byte = 0; byte < 128; ++byte) {
    if (kJsonEscapes[byte] > kUnicodeEscape) table.bytes[byte] = kJsonEscapes[byte];
  }
  return table;
}();

// Decodes a block a step: everything up to the block's first stop (the
// text's end, the backslash of a u escape or of one that is wrong, or an
// escape begun by the block's last byte) goes down to `out` in one
// compress and masked store; a u escape is decoded on its own, and the
// next step loads the block after it.
const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out_io, Utf8Carry& carry) {
  unsigned char* out = *out_io;
  SourceCheck<Avx512Blocks> check(p, end);
  const __m512i escapes_low = _mm512_load_si512(kOneByteEscapes.bytes);
  const __m512i escapes_high = _mm512_load_si512(kOneByteEscapes.bytes + 64);
  for (;;) {
    const unsigned available = end - p >= 64 ? 64u : static_cast<unsigned>(end - p);
    // The bytes past the end read as zeros: controls, so an end is found.
    const __m512i v = _mm512_maskz_loadu_epi8(first_bytes(available), p);
    const std::uint64_t backslashes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    const std::uint64_t quotes_and_controls = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
                                              _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
    if (backslashes == 0 && quotes_and_controls == 0) {
      check.check_block(p, v);
      Avx512Blocks::store(out, v);
      out += 64;
      p += 64;
      continue;
    }
    const std::uint64_t escaped = escaped_bytes(backslashes);
    const std::uint64_t escape_starts = backslashes & ~escaped;
    const std::uint64_t ends = quotes_and_controls & ~escaped;
    const __m512i decoded = _mm512_permutex2var_epi8(escapes_low, v, escapes_high);
    const std::uint64_t one_byte =
        escaped & _mm512_test_epi8_mask(decoded, decoded) & ~_mm512_movepi8_mask(v);
    const std::uint64_t others = (escaped & ~one_byte) >> 1;  // at their backslashes
    const std::uint64_t stops = ends | others | (escape_starts & (std::uint64_t{1} << 63));
    const unsigned stop = stops == 0 ? 64u : static_cast<unsigned>(std::countr_zero(stops));
    // No end before the bytes run out: the string is cut short, and `*out_io`
    // is left undefined.
    if (stop >= available && available < 64) return end;
    const std::uint64_t kept = ~escape_starts & first_bytes(stop);
    const __m512i text =
        _mm512_maskz_compress_epi8(kept, _mm512_mask_mov_epi8(v, one_byte, decoded));
    const unsigned count = static_cast<unsigned>(std::popcount(kept));
    const unsigned char* const at = p + stop;
    const StopStep step = stop_step(check, at, end, stop < 64 && ((ends >> stop) & 1) != 0,
                                    stop < 64 && ((others >> stop) & 1) != 0, carry);
    _mm512_mask_storeu_epi8(out, first_bytes(count), text);
    out += count;
    if (step.leaves_here) {
      *out_io = out;
      return at;
    }
    if (step.taken != 0) out += put_code_point(out, step.code_point);
    p = at + step.taken;
  }
}

}  // namespace
extern const ScanKernel kScanAvx512;
const ScanKernel kScanAvx512{"avx512", scan_text, decode_text};

}  // namespace navbridge
