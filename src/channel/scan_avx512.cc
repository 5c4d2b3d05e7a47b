// The AVX-512 kernel: the AVX2 kernel's steps on 64-byte blocks, with byte
// masks in mask registers. UTF-8 is checked by the same three nibble lookups
// (Keiser and Lemire, "Validating UTF-8 in less than one instruction per
// byte", 2021). Built with -mavx512bw and reached only through the picker,
// which checks the processor (AVX2 included: escapes are decoded by the AVX2
// kernel) and that the system saves the ZMM registers.

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "channel/scan.h"

namespace navbridge {

extern const ScanKernel kScanAvx2;

namespace {

// What a pair of bytes (the one before, the one at) can be wrong by. Each
// lookup sets the bits its nibble allows; a bit left in all three is an error.
constexpr char kTooShort = 1 << 0;                     // a lead byte, then no continuation byte
constexpr char kTooLong = 1 << 1;                      // ASCII, then a continuation byte
constexpr char kOverlong3 = 1 << 2;                    // E0 80..9F
constexpr char kTooLarge = 1 << 3;                     // above U+10FFFF
constexpr char kSurrogate = 1 << 4;                    // ED A0..BF
constexpr char kOverlong2 = 1 << 5;                    // C0 or C1, then a continuation byte
constexpr char kTooLarge1000 = 1 << 6;                 // F5.. 80..8F
constexpr char kOverlong4 = 1 << 6;                    // F0 80..8F
constexpr char kTwoConts = static_cast<char>(1 << 7);  // a continuation byte after one not due
constexpr char kCarry = kTooShort | kTooLong | kTwoConts;

inline __m512i table(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7,
                     char a8, char a9, char a10, char a11, char a12, char a13, char a14, char a15) {
  return _mm512_broadcast_i32x4(_mm_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11,
                                              a12, a13, a14, a15));
}

inline __m512i high_nibbles(__m512i v) {
  return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(0x0F));
}

// The block's bytes moved on by N, the last N bytes of `prev` coming first.
template <int N>
inline __m512i prev_bytes(__m512i input, __m512i prev) {
  // Byte shifts stay within 16-byte lanes: first the lanes moved on by one.
  return _mm512_alignr_epi8(input, _mm512_alignr_epi64(input, prev, 6), 16 - N);
}

// A lead byte in the block's last three bytes that leaves its sequence open.
// Plain data: an initialiser that ran AVX-512 code at start-up would fault
// on processors without it.
alignas(64) constexpr std::array<unsigned char, 64> kIncompleteLimits = [] {
  std::array<unsigned char, 64> limits{};
  for (unsigned char& limit : limits) limit = 0xFF;
  limits[61] = 0xF0 - 1;
  limits[62] = 0xE0 - 1;
  limits[63] = 0xC0 - 1;
  return limits;
}();

class Utf8Check {
 public:
  // The next block of the text. The block before it lies wholly within the
  // text now, so its errors all count.
  void block(__m512i input) {
    error_ = _mm512_or_si512(error_, pending_);
    if (_mm512_movepi8_mask(input) == 0) {
      // Only a sequence left open by the block before can be wrong here.
      error_ = _mm512_or_si512(error_, prev_incomplete_);
      pending_ = _mm512_setzero_si512();
      prev_incomplete_ = _mm512_setzero_si512();
    } else {
      const __m512i prev1 = prev_bytes<1>(input, prev_);
      const __m512i byte_1_high = _mm512_shuffle_epi8(
          table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                kTooShort | kOverlong3 | kSurrogate,
                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
          high_nibbles(prev1));
      const __m512i byte_1_low = _mm512_shuffle_epi8(
          table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
          _mm512_and_si512(prev1, _mm512_set1_epi8(0x0F)));
      const __m512i byte_2_high = _mm512_shuffle_epi8(
          table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                kTooShort,
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                kTooShort, kTooShort),
          high_nibbles(input));
      const __m512i special =
          _mm512_and_si512(_mm512_and_si512(byte_1_high, byte_1_low), byte_2_high);
      // Third and fourth bytes of a sequence: due where the byte two or three
      // back is a three- or four-byte lead, and only there two
      // continuations in a row are right.
      const __m512i third =
          _mm512_subs_epu8(prev_bytes<2>(input, prev_), _mm512_set1_epi8(0xE0 - 0x80));
      const __m512i fourth =
          _mm512_subs_epu8(prev_bytes<3>(input, prev_), _mm512_set1_epi8(0xF0 - 0x80));
      const __m512i due = _mm512_and_si512(_mm512_or_si512(third, fourth),
                                           _mm512_set1_epi8(static_cast<char>(0x80)));
      // Each byte's error depends on it and the three before it only, so
      // the errors of bytes past the text's end can be dropped later.
      pending_ = _mm512_xor_si512(due, special);
      // A sequence left open by the block's last three bytes.
      prev_incomplete_ = _mm512_subs_epu8(input, _mm512_load_si512(kIncompleteLimits.data()));
    }
    prev_ = input;
  }

  // The block that holds the text's end at `stop`: the bytes from there on
  // count as zeros, so that a sequence the end cuts short is an error.
  void last_block(__m512i input, unsigned stop) {
    block(_mm512_and_si512(input, before_mask(stop)));
    error_ = _mm512_or_si512(error_, pending_);
    pending_ = _mm512_setzero_si512();
  }

  bool failed() const { return _mm512_test_epi8_mask(error_, error_) != 0; }

 private:
  // 0xFF in the first `count` bytes (up to 64).
  static __m512i before_mask(unsigned count) {
    const __mmask64 first = count >= 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    return _mm512_movm_epi8(first);
  }

  __m512i error_ = _mm512_setzero_si512();
  __m512i pending_ = _mm512_setzero_si512();  // the last block's, not counted yet
  __m512i prev_ = _mm512_setzero_si512();
  __m512i prev_incomplete_ = _mm512_setzero_si512();
};

inline std::uint64_t stop_mask(__m512i v) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\')) |
         _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1F));
}

// 64 bytes from `p`, zeros past `end`.
inline __m512i load_upto(const unsigned char* p, const unsigned char* end) {
  if (end - p >= 64) return _mm512_loadu_si512(reinterpret_cast<const __m512i*>(p));
  unsigned char padded[64] = {};
  std::memcpy(padded, p, static_cast<std::size_t>(end - p));
  return _mm512_loadu_si512(reinterpret_cast<const __m512i*>(padded));
}

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  Utf8Check utf8;
  for (;;) {
    __m512i v;
    std::uint64_t stops;
    if (end - p >= 64) {
      v = _mm512_loadu_si512(reinterpret_cast<const __m512i*>(p));
      stops = stop_mask(v);
      if (stops == 0) {
        utf8.block(v);
        p += 64;
        continue;
      }
    } else {
      // Fewer than 64 bytes left: a zero-padded copy, whose padding is no stop.
      v = load_upto(p, end);
      stops = stop_mask(v) & ((std::uint64_t{1} << (end - p)) - 1);
      // Without a stop the string is cut short, whatever its bytes.
      if (stops == 0) return end;
    }
    const unsigned before = static_cast<unsigned>(__builtin_ctzll(stops));
    utf8.last_block(v, before);
    if (utf8.failed()) carry.invalid = true;
    return p + before;
  }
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
