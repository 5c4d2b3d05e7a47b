#include "launcher/wide.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/fatal.h"

namespace navbridge {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The most units a buffer may hold, terminator included, so that its size in
// bytes stays a positive 32-bit count, which is how Windows measures strings.
constexpr std::size_t kMaxUnitsWithTerminator =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / sizeof(char16_t);

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at `p` and advances past it. Text that is not
// well-formed UTF-8 yields U+FFFD for each maximal ill-formed subpart, so
// callers never read past `end` and get a well-formed result whatever arrives.
char32_t decode_one(const unsigned char*& p, const unsigned char* end) {
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;

  int trailing = 0;
  char32_t cp = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacement;
  }

  for (int i = 0; i < trailing; ++i) {
    if (p == end) return kReplacement;
    const unsigned char byte = *p;
    if (i == 0 ? (byte < low || byte > high) : !is_continuation(byte)) return kReplacement;
    cp = (cp << 6) | (byte & 0x3F);
    ++p;
  }
  return cp;
}

std::size_t count_units(const unsigned char* p, const unsigned char* end) {
  std::size_t units = 0;
  while (p != end) units += decode_one(p, end) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

std::u16string to_wide(std::string_view utf8) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = begin + utf8.size();

  // The limit is checked before anything is allocated, so that the buffer is
  // allocated once at its exact size. No sequence takes more than three bytes
  // per unit it yields, so a third of the length bounds the count from below:
  // text that long is refused without being read.
  const std::size_t units =
      utf8.size() / 3 >= kMaxUnitsWithTerminator ? utf8.size() / 3 : count_units(begin, end);
  if (units >= kMaxUnitsWithTerminator) NAVBRIDGE_FATAL("capacity overflow", "");

  std::u16string wide(units, u'\0');
  std::size_t at = 0;
  for (const unsigned char* p = begin; p != end;) {
    const char32_t cp = decode_one(p, end);
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      wide[at++] = static_cast<char16_t>(0xD800 + (v >> 10));
      wide[at++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      wide[at++] = static_cast<char16_t>(cp);
    }
  }
  return wide;
}

}  // namespace navbridge
