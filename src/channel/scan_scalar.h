#ifndef NAVBRIDGE_CHANNEL_SCAN_SCALAR_H_
#define NAVBRIDGE_CHANNEL_SCAN_SCALAR_H_

// The byte-at-a-time pieces every kernel shares: the UTF-8 checker (the
// reference the vector checks are tested against) and the terminator test.
// Only for the scan_*.cc files. Everything here has internal linkage: each
// kernel file is compiled with its own target flags, and an inline function
// shared between them could be linked from the wrong one.

#include <array>
#include <cstdint>
#include <cstring>

#include "channel/json_escapes.h"

namespace navbridge {
namespace {

inline bool is_terminator(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// At a backslash at `stop` (before `end`): the byte its escape decodes to,
// or 0 where the JSON reader must look.
inline unsigned char simple_escape(const unsigned char* stop, const unsigned char* end) {
  if (end - stop < 2) return 0;
  const unsigned char decoded = kJsonEscapes[stop[1]];
  return decoded == kUnicodeEscape ? 0 : decoded;
}

// UTF-8 validation (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF, no truncated sequence) as a shift-based DFA: each state is a bit
// offset, and kUtf8Rows[byte] holds at offset s the 6-bit next state for
// state s. One step is a table load that does not depend on the state and a
// shift that does, so there is no branch per byte. Shift counts are taken
// modulo 64, which is why states are kept unmasked between steps.
enum Utf8State : unsigned {
  kUtf8Error = 0,  // absorbing; zero so that rows default to it
  kUtf8Accept = 6,
  kUtf8Tail1 = 12,    // one continuation byte to go
  kUtf8Tail2 = 18,    // two
  kUtf8Tail3 = 24,    // three
  kUtf8AfterE0 = 30,  // A0..BF, then one more
  kUtf8AfterED = 36,  // 80..9F (no surrogates), then one more
  kUtf8AfterF0 = 42,  // 90..BF, then two more
  kUtf8AfterF4 = 48,  // 80..8F (nothing above U+10FFFF), then two more
};

constexpr std::array<std::uint64_t, 256> make_utf8_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    auto set = [&](unsigned from, unsigned to) { rows[b] |= std::uint64_t{to} << from; };
    unsigned lead = kUtf8Error;
    if (b < 0x80) {
      lead = kUtf8Accept;
    } else if (b >= 0xC2 && b <= 0xDF) {
      lead = kUtf8Tail1;
    } else if (b == 0xE0) {
      lead = kUtf8AfterE0;
    } else if (b == 0xED) {
      lead = kUtf8AfterED;
    } else if (b >= 0xE1 && b <= 0xEF) {
      lead = kUtf8Tail2;
    } else if (b == 0xF0) {
      lead = kUtf8AfterF0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      lead = kUtf8Tail3;
    } else if (b == 0xF4) {
      lead = kUtf8AfterF4;
    }
    const bool continuation = b >= 0x80 && b <= 0xBF;
    set(kUtf8Accept, lead);
    set(kUtf8Tail1, continuation ? kUtf8Accept : kUtf8Error);
    set(kUtf8Tail2, continuation ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8Tail3, continuation ? kUtf8Tail2 : kUtf8Error);
    set(kUtf8AfterE0, b >= 0xA0 && b <= 0xBF ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8AfterED, b >= 0x80 && b <= 0x9F ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8AfterF0, b >= 0x90 && b <= 0xBF ? kUtf8Tail2 : kUtf8Error);
    set(kUtf8AfterF4, b >= 0x80 && b <= 0x8F ? kUtf8Tail2 : kUtf8Error);
  }
  return rows;
}

constexpr std::array<std::uint64_t, 256> kUtf8Rows = make_utf8_rows();

inline std::uint64_t utf8_step(std::uint64_t state, unsigned char byte) {
  return kUtf8Rows[byte] >> (state & 63);
}

inline std::uint64_t utf8_steps(std::uint64_t state, const unsigned char* p,
                                const unsigned char* last) {
  while (p != last) state = utf8_step(state, *p++);
  return state;
}

inline bool utf8_complete(std::uint64_t state) { return (state & 63) == kUtf8Accept; }

// Whether [p, last) is well-formed UTF-8 on its own.
inline bool utf8_valid(const unsigned char* p, const unsigned char* last) {
  return utf8_complete(utf8_steps(kUtf8Accept, p, last));
}

}  // namespace
}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_SCAN_SCALAR_H_
