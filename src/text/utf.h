#ifndef NAVBRIDGE_TEXT_UTF_H_
#define NAVBRIDGE_TEXT_UTF_H_

// UTF-8 and UTF-16, one code point at a time and whole texts. Well-formed
// means what Unicode says: no overlong forms, no surrogates in UTF-8, nothing
// above U+10FFFF, every surrogate in UTF-16 paired.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace navbridge {

// What decode_utf8 found at the start of some bytes.
struct Utf8Sequence {
  enum class Kind {
    kComplete,   // code_point, encoded in `length` bytes
    kInvalid,    // `length` bytes form a maximal ill-formed subpart (at least 1)
    kTruncated,  // all `length` bytes up to the end begin a well-formed sequence
  };
  Kind kind;
  std::size_t length;
  char32_t code_point;
};

// Reads the sequence that starts at `first`; `first` != `last`. Never reads
// at or past `last`.
Utf8Sequence decode_utf8(const unsigned char* first, const unsigned char* last);

// Writes the UTF-8 of `code_point` (at most U+10FFFF) to `out`, which has room
// for 4 bytes, and returns how many it wrote.
inline std::size_t encode_utf8(char32_t code_point, char* out) {
  if (code_point < 0x80) {
    out[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code_point >> 6));
    out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code_point >> 18));
  out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
  return 4;
}

// Appends `code_point` (at most U+10FFFF) as one unit or a surrogate pair.
inline void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
    return;
  }
  const char32_t v = code_point - 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
}

// Whole texts. nullopt when the input is not well-formed.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8 for display: each surrogate without its partner becomes
// U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace navbridge

#endif  // NAVBRIDGE_TEXT_UTF_H_
