// The portable kernel: eight bytes per step in a 64-bit word (SWAR). The
// fallback on every processor, and the reference the others are tested
// against.

#include <cstdint>
#include <cstring>

#include "channel/scan.h"
#include "channel/scan_scalar.h"

namespace navbridge {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Eight bytes with the first one in the lowest bits, whatever the machine's
// byte order, so that the lowest flag found below is the first byte.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t word = 0;
  if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
    std::memcpy(&word, p, sizeof word);
  } else {
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  }
  return word;
}

// Sets the high bit of every byte that ends a run of string text: a
// quotation mark, a backslash or a byte below 0x20. Borrows can flag bytes
// above a true one but never below it (bytes of 0x80 and above borrow
// nothing), so the lowest flag is exact; only that one is used.
inline std::uint64_t terminators(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return ((quote - kOnes) | (backslash - kOnes) | (word - kOnes * 0x20)) & ~word & kHighBits;
}

// Words of plain ASCII skip the DFA, which they cannot move from kUtf8Accept.
// kDecode: moves the text down to *out_io and decodes its escapes.
template <bool kDecode>
const unsigned char* run(const unsigned char* p, const unsigned char* end, unsigned char** out_io,
                         Utf8Carry& carry) {
  unsigned char* out = kDecode ? *out_io : nullptr;
  std::uint64_t state = kUtf8Accept;
  for (;;) {
    const unsigned char* stop;
    if (end - p >= 8) {
      const std::uint64_t word = load_le64(p);
      const std::uint64_t stops = terminators(word);
      // The bytes are checked before they move: `out` may overlap them.
      if (stops == 0) {
        if ((word & kHighBits) != 0 || !utf8_complete(state)) state = utf8_steps(state, p, p + 8);
        if constexpr (kDecode) {
          std::memmove(out, p, 8);
          out += 8;
        }
        p += 8;
        continue;
      }
      const unsigned before = static_cast<unsigned>(__builtin_ctzll(stops)) >> 3;
      if ((word & kHighBits & ((stops & (0 - stops)) - 1)) != 0) {
        state = utf8_steps(state, p, p + before);
      }
      stop = p + before;
    } else {
      stop = p;
      while (stop != end && !is_terminator(*stop)) state = utf8_step(state, *stop++);
      if (stop == end) return end;
    }
    if constexpr (kDecode) {
      std::memmove(out, p, static_cast<std::size_t>(stop - p));
      out += stop - p;
    }
    if (!utf8_complete(state)) carry.invalid = true;
    if constexpr (kDecode) {
      if (*stop == '\\') {
        unsigned written;
        if (const unsigned taken = decode_escape_at(stop, end, out, &written)) {
          out += written;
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

extern const ScanKernel kScanPortable;
const ScanKernel kScanPortable{"portable", scan_text, decode_text};

}  // namespace navbridge
