#ifndef NAVBRIDGE_CHANNEL_SCAN_SCALAR_H_
#define NAVBRIDGE_CHANNEL_SCAN_SCALAR_H_

// The byte-at-a-time pieces every kernel shares: the UTF-8 checker (the
// reference the vector checks are tested against) and the terminator test.
// Only for the scan_*.cc files. Everything here has internal linkage: each
// kernel file is compiled with its own target flags, and an inline function
// shared between them could be linked from the wrong one.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "channel/json_escapes.h"

namespace navbridge {
namespace {

inline bool is_terminator(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The value of a hexadecimal digit, 0xFF for any other byte.
constexpr std::array<unsigned char, 256> kHexDigits = [] {
  std::array<unsigned char, 256> digits{};
  for (unsigned b = 0; b < 256; ++b) {
    digits[b] = 0xFF;
    if (b >= '0' && b <= '9') digits[b] = static_cast<unsigned char>(b - '0');
    if (b >= 'a' && b <= 'f') digits[b] = static_cast<unsigned char>(b - 'a' + 10);
    if (b >= 'A' && b <= 'F') digits[b] = static_cast<unsigned char>(b - 'A' + 10);
  }
  return digits;
}();

inline bool hex4(const unsigned char* p, unsigned* value) {
  const unsigned a = kHexDigits[p[0]], b = kHexDigits[p[1]], c = kHexDigits[p[2]],
                 d = kHexDigits[p[3]];
  *value = (a << 12) | (b << 8) | (c << 4) | d;
  return (a | b | c | d) <= 15;
}

// At a backslash at `stop` that a u follows: the code point of its escape (a
// surrogate pair whole) and the bytes the escape takes, 6 or 12; 0 where it
// is cut short by `end` or wrong, which the JSON reader then reports.
inline unsigned unicode_escape(const unsigned char* stop, const unsigned char* end,
                               unsigned* code_point) {
  if (end - stop < 6 || !hex4(stop + 2, code_point)) return 0;
  const unsigned cp = *code_point;
  if ((cp & 0xF800) != 0xD800) return 6;
  if (cp >= 0xDC00 || end - stop < 12 || stop[6] != '\\' || stop[7] != 'u') return 0;
  unsigned low;
  if (!hex4(stop + 8, &low) || (low & 0xFC00) != 0xDC00) return 0;
  *code_point = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  return 12;
}

// A code point (no surrogate) as UTF-8 in the low bytes of a word, in the
// order a little-endian store writes them: one store then writes the text,
// where bytes put one at a time and copied on as a word stall the copy.
inline std::uint32_t utf8_word(unsigned cp, unsigned* written) {
  static_assert(std::endian::native == std::endian::little);
  if (cp < 0x80) {
    *written = 1;
    return cp;
  }
  if (cp < 0x800) {
    *written = 2;
    return (0xC0 | (cp >> 6)) | (0x80 | (cp & 0x3F)) << 8;
  }
  if (cp < 0x10000) {
    *written = 3;
    return (0xE0 | (cp >> 12)) | (0x80 | ((cp >> 6) & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16;
  }
  *written = 4;
  return (0xF0 | (cp >> 18)) | (0x80 | ((cp >> 12) & 0x3F)) << 8 |
         (0x80 | ((cp >> 6) & 0x3F)) << 16 | (0x80u | (cp & 0x3F)) << 24;
}

// At a backslash at `stop` (before `end`): decodes its escape to UTF-8 in
// the low bytes of `*text` (see utf8_word), sets `*written` and returns the
// bytes the escape takes; 0 where the JSON reader must look.
inline unsigned decode_escape_word(const unsigned char* stop, const unsigned char* end,
                                   std::uint32_t* text, unsigned* written) {
  if (end - stop < 2) return 0;
  const unsigned char decoded = kJsonEscapes[stop[1]];
  if (decoded > kUnicodeEscape) {
    *text = decoded;
    *written = 1;
    return 2;
  }
  if (decoded != kUnicodeEscape) return 0;
  unsigned cp;
  const unsigned taken = unicode_escape(stop, end, &cp);
  if (taken != 0) *text = utf8_word(cp, written);
  return taken;
}

// Writes an escape's text from decode_escape_word to `out`, at or before
// the escape's backslash. A one-byte escape's text goes alone: the byte
// after the escape is unread; a u escape takes six bytes or more.
inline void put_escape_text(unsigned char* out, std::uint32_t text, unsigned written) {
  if (written == 1) {
    *out = static_cast<unsigned char>(text);
  } else {
    std::memcpy(out, &text, 4);
  }
}

// As decode_escape_word, with the text written to `out` (at or before
// `stop`: the escape is read whole before anything is written, and it is
// longer than its text).
inline unsigned decode_escape_at(const unsigned char* stop, const unsigned char* end,
                                 unsigned char* out, unsigned* written) {
  std::uint32_t text = 0;
  const unsigned taken = decode_escape_word(stop, end, &text, written);
  if (taken != 0) put_escape_text(out, text, *written);
  return taken;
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
