// The AVX2 kernel: 32 bytes per step, UTF-8 checked a block at a time by
// three nibble lookups (Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte", 2021). Built with -mavx2 and reached only through
// the picker, which checks the processor and the system first.

#include <immintrin.h>

#include <cstring>

#include "channel/scan.h"
#include "channel/scan_scalar.h"

namespace navbridge {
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

inline __m256i table(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7,
                     char a8, char a9, char a10, char a11, char a12, char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0,
                          a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The block's bytes moved on by N, the last N bytes of `prev` coming first.
template <int N>
inline __m256i prev_bytes(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

class Utf8Check {
 public:
  // The next block of the text. The block before it lies wholly within the
  // text now, so its errors all count.
  void block(__m256i input) {
    error_ = _mm256_or_si256(error_, pending_);
    if (_mm256_movemask_epi8(input) == 0) {
      // Only a sequence left open by the block before can be wrong here.
      error_ = _mm256_or_si256(error_, prev_incomplete_);
      pending_ = _mm256_setzero_si256();
      prev_incomplete_ = _mm256_setzero_si256();
    } else {
      const __m256i prev1 = prev_bytes<1>(input, prev_);
      const __m256i byte_1_high = _mm256_shuffle_epi8(
          table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                kTooShort | kOverlong3 | kSurrogate,
                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
          high_nibbles(prev1));
      const __m256i byte_1_low = _mm256_shuffle_epi8(
          table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
                kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
          _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
      const __m256i byte_2_high = _mm256_shuffle_epi8(
          table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                kTooShort,
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
                kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
                kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort,
                kTooShort, kTooShort),
          high_nibbles(input));
      const __m256i special =
          _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
      // Third and fourth bytes of a sequence: due where the byte two or three
      // back is a three- or four-byte lead, and only there two
      // continuations in a row are right.
      const __m256i third =
          _mm256_subs_epu8(prev_bytes<2>(input, prev_), _mm256_set1_epi8(0xE0 - 0x80));
      const __m256i fourth =
          _mm256_subs_epu8(prev_bytes<3>(input, prev_), _mm256_set1_epi8(0xF0 - 0x80));
      const __m256i due = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                           _mm256_set1_epi8(static_cast<char>(0x80)));
      // Each byte's error depends on it and the three before it only, so
      // the errors of bytes past the text's end can be dropped later.
      pending_ = _mm256_xor_si256(due, special);
      // A sequence left open by the block's last three bytes.
      prev_incomplete_ = _mm256_subs_epu8(
          input,
          _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                           -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                           static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1)));
    }
    prev_ = input;
  }

  // The block that holds the text's end at `stop`: the bytes from there on
  // count as zeros, so that a sequence the end cuts short is an error.
  void last_block(__m256i input, unsigned stop) {
    block(_mm256_and_si256(input, before_mask(stop)));
    error_ = _mm256_or_si256(error_, pending_);
    pending_ = _mm256_setzero_si256();
  }

  // The text ends at `stop` within the last block given, whose bytes from
  // there on were not the text's: only the errors up to and including the
  // stop count (the stop's own is that of a sequence it cuts short).
  void end_within_last(unsigned stop) {
    error_ = _mm256_or_si256(error_, _mm256_and_si256(pending_, before_mask(stop + 1)));
    pending_ = _mm256_setzero_si256();
  }

  bool failed() const { return !_mm256_testz_si256(error_, error_); }

 private:
  // 0xFF in the first `count` bytes (up to 32).
  static __m256i before_mask(unsigned count) {
    const __m256i iota =
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(count)), iota);
  }

  __m256i error_ = _mm256_setzero_si256();
  __m256i pending_ = _mm256_setzero_si256();  // the last block's, not counted yet
  __m256i prev_ = _mm256_setzero_si256();
  __m256i prev_incomplete_ = _mm256_setzero_si256();
};

inline unsigned stop_mask(__m256i v) {
  const __m256i stops =
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                      _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
  return static_cast<unsigned>(_mm256_movemask_epi8(stops));
}

// 32 bytes from `p`, zeros past `end`.
inline __m256i load_upto(const unsigned char* p, const unsigned char* end) {
  if (end - p >= 32) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  unsigned char padded[32] = {};
  std::memcpy(padded, p, static_cast<std::size_t>(end - p));
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(padded));
}

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  Utf8Check utf8;
  for (;;) {
    __m256i v;
    unsigned stops;
    if (end - p >= 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      stops = stop_mask(v);
      if (stops == 0) {
        utf8.block(v);
        p += 32;
        continue;
      }
    } else {
      // Fewer than 32 bytes left: a zero-padded copy, whose padding is no stop.
      v = load_upto(p, end);
      stops = stop_mask(v) & ((1u << (end - p)) - 1);
      // Without a stop the string is cut short, whatever its bytes.
      if (stops == 0) return end;
    }
    const unsigned before = static_cast<unsigned>(__builtin_ctz(stops));
    utf8.last_block(v, before);
    if (utf8.failed()) carry.invalid = true;
    return p + before;
  }
}

// Decodes in place, escapes and all. The UTF-8 check runs over the source
// bytes in blocks of its own, from `start` on, wherever the escapes fall:
// escapes are ASCII, so checking the source is checking the text. It runs
// ahead of the writes, which overwrite the source; its last block may reach
// past the text's end, whose errors are dropped once the end is found.
const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out_io, Utf8Carry& carry) {
  unsigned char* out = *out_io;
  Utf8Check utf8;
  const unsigned char* checked = p;  // the check has had the blocks before this
  auto check_to = [&](const unsigned char* until) {
    while (checked < until) {
      utf8.block(load_upto(checked, end));
      checked += 32;  // may pass `end`: only compared, never read there
    }
  };
  // The text has ended at `stop`, before which all is checked or unread.
  auto finish = [&](const unsigned char* stop) {
    if (checked > stop) {
      utf8.end_within_last(static_cast<unsigned>(stop - (checked - 32)));
    } else {
      while (stop - checked >= 32) {
        utf8.block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(checked)));
        checked += 32;
      }
      utf8.last_block(load_upto(checked, end), static_cast<unsigned>(stop - checked));
    }
    if (utf8.failed()) carry.invalid = true;
  };
  // Moves [from, from + count) down to `out`: a whole block where it lands
  // wholly before `from` and there are 32 bytes to load, else exactly.
  // Where the block would land on the unread bytes after the run (the text
  // has moved by less than a block, as early in a string), those are put
  // back from a copy taken first: cheaper than a call to memmove per escape.
  auto move_down = [&](const unsigned char* from, unsigned count) {
    if (end - from >= 32 && from - out >= 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    } else if (end - from >= 32 + static_cast<std::ptrdiff_t>(count)) {
      unsigned char* const after = const_cast<unsigned char*>(from) + count;
      const __m256i unread = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(after));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(after), unread);
    } else {
      std::memmove(out, from, count);
    }
    out += count;
  };
  for (;;) {
    __m256i v;
    unsigned in_block = ~0u;
    if (end - p >= 32) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    } else {
      v = load_upto(p, end);
      in_block = (1u << (end - p)) - 1;
    }
    const unsigned backslashes =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
    const unsigned ends = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                        _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v))));
    const unsigned stops = (backslashes | ends) & in_block;
    if (stops == 0) {
      // Without a stop in the last bytes the string is cut short;
      // `*out_io` is left undefined.
      if (in_block != ~0u) return end;
      if (checked == p) {
        utf8.block(v);
        checked += 32;
      } else {
        check_to(p + 32);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      out += 32;
      p += 32;
      continue;
    }
    // The block's escapes one after another from its masks, without a
    // reload: the text between them goes down from the source.
    unsigned from = 0;  // the text not yet moved starts at p + from
    unsigned rest = stops;
    for (;;) {
      if (rest == 0) {
        if (in_block != ~0u) return end;
        check_to(p + 32);
        move_down(p + from, 32 - from);
        p += 32;
        break;
      }
      const unsigned at = static_cast<unsigned>(__builtin_ctz(rest));
      const unsigned char* const stop = p + at;
      unsigned char decoded[4] = {};
      unsigned written = 0;
      const unsigned taken = (ends >> at) & 1 ? 0 : decode_escape_at(stop, end, decoded, &written);
      if (taken == 0) {
        // The end of the text, or an escape left to the reader.
        finish(stop);
        move_down(p + from, at - from);
        *out_io = out;
        return stop;
      }
      // Check the source before the writes overwrite it.
      check_to(stop + taken);
      move_down(p + from, at - from);
      // A one-byte escape's text goes alone: its next byte is unread source.
      if (written == 1) {
        *out = decoded[0];
      } else {
        std::memcpy(out, decoded, 4);
      }
      out += written;
      from = at + taken;
      if (from >= 32) {
        p += from;
        break;
      }
      rest = stops & (~0u << from);
    }
  }
}

}  // namespace
extern const ScanKernel kScanAvx2;
const ScanKernel kScanAvx2{"avx2", scan_text, decode_text};

}  // namespace navbridge
