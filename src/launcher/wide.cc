#include "launcher/wide.h"

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/fatal.h"
#include "text/utf.h"

namespace navbridge {
namespace {

// The most units a buffer may hold, terminator included, so that its size in
// bytes stays a positive 32-bit count, which is how Windows measures strings.
constexpr std::size_t kMaxUnitsWithTerminator =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / sizeof(char16_t);

// Decodes one code point at `p` and advances past it. Text that is not
// well-formed UTF-8 yields U+FFFD for each maximal ill-formed subpart, so
// callers get a well-formed result whatever arrives.
char32_t decode_one(const unsigned char*& p, const unsigned char* end) {
  const Utf8Sequence sequence = decode_utf8(p, end);
  p += sequence.length;
  return sequence.kind == Utf8Sequence::Kind::kComplete ? sequence.code_point : 0xFFFD;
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

  std::u16string wide;
  wide.reserve(units);
  for (const unsigned char* p = begin; p != end;) append_utf16(wide, decode_one(p, end));
  return wide;
}

}  // namespace navbridge
