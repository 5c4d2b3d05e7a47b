#include "text/utf.h"

namespace navbridge {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The code point at text[i], advancing `i` past it; a surrogate without its
// partner comes back as itself.
char32_t next_utf16(std::u16string_view text, std::size_t& i) {
  const char32_t unit = text[i++];
  if (is_high_surrogate(unit) && i < text.size() && is_low_surrogate(text[i])) {
    return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
  }
  return unit;
}

void append_utf8(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode_utf8(code_point, bytes));
}

}  // namespace

Utf8Sequence decode_utf8(const unsigned char* first, const unsigned char* last) {
  const unsigned char lead = *first;
  if (lead < 0x80) return {Utf8Sequence::Kind::kComplete, 1, lead};

  std::size_t length;
  char32_t code_point;
  // Bounds of the second byte rule out overlong forms, surrogates and values
  // above U+10FFFF, so that a bad sequence ends where a decoder must stop.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Utf8Sequence::Kind::kInvalid, 1, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (first + i == last) return {Utf8Sequence::Kind::kTruncated, i, 0};
    const unsigned char byte = first[i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) {
      return {Utf8Sequence::Kind::kInvalid, i, 0};
    }
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {Utf8Sequence::Kind::kComplete, length, code_point};
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    const Utf8Sequence sequence = decode_utf8(p, end);
    if (sequence.kind != Utf8Sequence::Kind::kComplete) return std::nullopt;
    append_utf16(out, sequence.code_point);
    p += sequence.length;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t code_point = next_utf16(text, i);
    if (is_surrogate(code_point)) return std::nullopt;
    append_utf8(out, code_point);
  }
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t code_point = next_utf16(text, i);
    append_utf8(out, is_surrogate(code_point) ? kReplacement : code_point);
  }
  return out;
}

}  // namespace navbridge
