// The SSE2 kernel: sixteen bytes per step. SSE2 has no byte shuffle, so
// blocks that hold bytes above 0x7F go through the scalar UTF-8 checker.
// Built with -msse2 and reached only through the picker, which checks the
// processor first (i686 builds do not assume SSE2).

#include <emmintrin.h>

#include <cstring>

#include "channel/scan.h"
#include "channel/scan_scalar.h"

namespace navbridge {
namespace {

inline unsigned stop_mask(__m128i v) {
  const __m128i stops = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}

// kDecode: moves the text down to *out_io and decodes its escapes.
template <bool kDecode>
const unsigned char* run(const unsigned char* p, const unsigned char* end, unsigned char** out_io,
                         Utf8Carry& carry) {
  unsigned char* out = kDecode ? *out_io : nullptr;
  std::uint64_t state = kUtf8Accept;
  // After an escape within the block last tested: the stops and high bytes
  // of that block's bytes from `p` on, where a stop is among them (0 where
  // not). Escapes often come close together; the bytes after one are left
  // as they were, so the next stop is known without testing again.
  unsigned known_stops = 0, known_high = 0;
  for (;;) {
    const unsigned char* stop;
    const unsigned char* const block = p;
    unsigned block_stops = 0, block_high = 0;  // the block's from `block`, where tested
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned stops = known_stops != 0 ? known_stops : stop_mask(v);
      const unsigned high =
          known_stops != 0 ? known_high : static_cast<unsigned>(_mm_movemask_epi8(v));
      known_stops = 0;
      block_stops = stops;
      block_high = high;
      // The bytes are checked before they move: `out` may overlap them.
      if (stops == 0) {
        if (high != 0 || !utf8_complete(state)) state = utf8_steps(state, p, p + 16);
        if constexpr (kDecode) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
          out += 16;
        }
        p += 16;
        continue;
      }
      const unsigned before = static_cast<unsigned>(__builtin_ctz(stops));
      if ((high & ((1u << before) - 1)) != 0) state = utf8_steps(state, p, p + before);
      stop = p + before;
      if constexpr (kDecode) {
        // The whole block goes down. Where it lands on the stop and after
        // (the text has moved by less than a block), those bytes are put
        // back from a copy taken first; otherwise reloading them would wait
        // for the stores.
        if (stop - out >= 16) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        } else if (end - stop >= 16) {
          const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stop));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(const_cast<unsigned char*>(stop)), rest);
        } else {
          std::memmove(out, p, before);
        }
        out += before;
      }
    } else {
      stop = p;
      while (stop != end && !is_terminator(*stop)) state = utf8_step(state, *stop++);
      if (stop == end) return end;
      if constexpr (kDecode) {
        std::memmove(out, p, static_cast<std::size_t>(stop - p));
        out += stop - p;
      }
    }
    if (!utf8_complete(state)) carry.invalid = true;
    if constexpr (kDecode) {
      if (*stop == '\\') {
        unsigned written;
        if (const unsigned taken = decode_escape_at(stop, end, out, &written)) {
          out += written;
          // The block's masks hold on past the escape while a stop is left
          // in them.
          if (block_stops != 0) {
            const unsigned shift = static_cast<unsigned>(stop + taken - block);
            if (shift < 16) {
              known_stops = block_stops >> shift;
              known_high = block_high >> shift;
            }
          }
          p = stop + taken;
          state = kUtf8Accept;
          continue;
        }
      }
      *out_io = out;
    }
    return stop;
  }
}

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  return run<false>(p, end, nullptr, carry);
}

const unsigned char* decode_text(const unsigned char* p, const unsigned char* end,
                                 unsigned char** out, Utf8Carry& carry) {
  return run<true>(p, end, out, carry);
}

}  // namespace

extern const ScanKernel kScanSse2;
const ScanKernel kScanSse2{"sse2", scan_text, decode_text};

}  // namespace navbridge
