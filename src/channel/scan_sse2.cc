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

template <bool kMove>
const unsigned char* run(const unsigned char* p, const unsigned char* end, unsigned char* out,
                         Utf8Carry& carry) {
  std::uint64_t state = kUtf8Accept;
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned stops = stop_mask(v);
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // The bytes are checked before they move: `out` may overlap them.
    if (stops == 0) {
      if (high != 0 || !utf8_complete(state)) state = utf8_steps(state, p, p + 16);
      if constexpr (kMove) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        out += 16;
      }
      p += 16;
      continue;
    }
    const unsigned before = static_cast<unsigned>(__builtin_ctz(stops));
    if ((high & ((1u << before) - 1)) != 0) state = utf8_steps(state, p, p + before);
    if constexpr (kMove) {
      // The whole block goes down; the bytes it lands on from the stop on
      // are put back from a copy taken first.
      const unsigned char* stop = p + before;
      if (end - stop >= 16) {
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stop));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(const_cast<unsigned char*>(stop)), rest);
      } else {
        std::memmove(out, p, before);
      }
    }
    if (!utf8_complete(state)) carry.invalid = true;
    return p + before;
  }
  while (p != end && !is_terminator(*p)) {
    state = utf8_step(state, *p);
    if constexpr (kMove) *out++ = *p;
    ++p;
  }
  if (p != end && !utf8_complete(state)) carry.invalid = true;
  return p;
}

const unsigned char* scan_text(const unsigned char* p, const unsigned char* end, Utf8Carry& carry) {
  return run<false>(p, end, nullptr, carry);
}

const unsigned char* move_text(const unsigned char* p, const unsigned char* end, unsigned char* out,
                               Utf8Carry& carry) {
  return run<true>(p, end, out, carry);
}

}  // namespace

extern const ScanKernel kScanSse2;
const ScanKernel kScanSse2{"sse2", scan_text, move_text};

}  // namespace navbridge
