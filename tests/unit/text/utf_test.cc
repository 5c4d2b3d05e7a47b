/*
 * Tests whole-string conversion between UTF-8 and UTF-16, and the coding of single code points
 * beneath it. The strict converters answer std::nullopt for malformed input, where
 * utf16_to_utf8_lossy puts in U+FFFD and carries on. decode_utf8 looks at one sequence between two
 * pointers and reports its kind, length and code point. encode_utf8 is checked by its returned
 * length and by decoding its output again.
 */
#include "text/utf.h"

#include <gtest/gtest.h>

namespace navbridge {
namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf, ConvertsBothWays) {
  const RoundTrip cases[] = {
      {"empty", "", u""},
      {"ascii with a path", "C:\\x\\a.exe", u"C:\\x\\a.exe"},
      {"two-byte letters",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       u"Gr\u00FC\u00DFe"},
      {"three-byte letters", "\xE6\x96\x87\xE5\xAD\x97", u"\u6587\u5B57"},
      {"last BMP character", "\xEF\xBF\xBF", u"\uFFFF"},
      {"astral pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf, RefusesMalformedUtf8) {
  const char* const cases[] = {
      "\x80",              // continuation without a lead
      "\xC3",              // cut short
      "\xE6\x96",          // cut short
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "a\xC3(",  // lead followed by a non-continuation
  };
  for (const char* c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_EQ(utf8_to_utf16(c), std::nullopt);
  }
}

TEST(Utf, RefusesLoneSurrogates) {
  const std::u16string cases[] = {
      {u'\xD800'}, {u'\xDC00'}, {u'a', u'\xD83D'}, {u'\xDE00', u'\xD83D'}, {u'\xD83D', u'a'}};
  for (const std::u16string& c : cases) EXPECT_EQ(utf16_to_utf8(c), std::nullopt);
}

TEST(Utf, LossyConversionReplacesOnlyLoneSurrogates) {
  // Unit by unit: a stays, D800 becomes EF BF BD, b stays, the pair D83D DE00 becomes F0 9F 98 80,
  // and the last DC00 becomes EF BF BD. The literal is split before "b" because b is a hex digit
  // and would join the \xBD escape.
  EXPECT_EQ("a\xEF\xBF\xBD" "b\xF0\x9F\x98\x80\xEF\xBF\xBD",
            utf16_to_utf8_lossy(std::u16string{u'a', u'\xD800', u'b', u'\xD83D', u'\xDE00', u'\xDC00'}));
  // A reversed pair is two lone surrogates, so it gives two replacements, not one.
  EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", utf16_to_utf8_lossy(std::u16string{u'\xDE00', u'\xD83D'}));
  EXPECT_EQ("C:\\x", utf16_to_utf8_lossy(u"C:\\x"));
}

// What a decoder steps over at each position decides how many U+FFFD a bad
// text becomes and where a console write keeps the rest for later.
TEST(Utf, DecodeUtf8FindsEachSequenceAndItsLength) {
  using Kind = Utf8Sequence::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    // Bytes the sequence takes up: all of it when complete, the rejected part when invalid, and
    // what is there so far when truncated.
    std::size_t length;
    // Compared for kComplete rows only; the 0 in the other rows is a filler.
    char32_t code_point;
  };
  // An invalid length stops before the first byte that can't continue the sequence. After E6, 96
  // fits and "(" does not, so the length is 2. After E0 the second byte must be at least A0, so 80
  // already fails and the length is 1.
  const Case cases[] = {
      {"ASCII, the rest not read", "ab", Kind::kComplete, 1, U'a'},
      {"NUL", std::string(1, '\0'), Kind::kComplete, 1, 0},
      {"two bytes", "\xC3\xBCx", Kind::kComplete, 2, U'\u00FC'},
      {"three bytes", "\xE6\x96\x87", Kind::kComplete, 3, U'\u6587'},
      {"four bytes", "\xF0\x9F\x98\x80", Kind::kComplete, 4, U'\U0001F600'},
      {"last code point", "\xF4\x8F\xBF\xBF", Kind::kComplete, 4, U'\U0010FFFF'},
      {"stray continuation", "\x80\x80", Kind::kInvalid, 1, 0},
      {"C0 is never a lead", "\xC0\xAF", Kind::kInvalid, 1, 0},
      {"F5 is never a lead", "\xF5\x80\x80\x80", Kind::kInvalid, 1, 0},
      {"overlong three bytes stop at the second", "\xE0\x80\xAF", Kind::kInvalid, 1, 0},
      {"surrogate stops at the second", "\xED\xA0\x80", Kind::kInvalid, 1, 0},
      {"past U+10FFFF stops at the second", "\xF4\x90\x80\x80", Kind::kInvalid, 1, 0},
      {"bad third byte keeps two", "\xE6\x96(", Kind::kInvalid, 2, 0},
      {"bad fourth byte keeps three", "\xF0\x9F\x98(", Kind::kInvalid, 3, 0},
      {"cut after the lead", "\xE6", Kind::kTruncated, 1, 0},
      {"cut after three of four", "\xF0\x9F\x98", Kind::kTruncated, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* first = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // The end pointer is what separates a sequence cut short from a bad one: E6 alone is
    // truncated, E6 96 ( is invalid.
    const Utf8Sequence sequence = decode_utf8(first, first + c.bytes.size());
    EXPECT_EQ(c.kind, sequence.kind);
    EXPECT_EQ(c.length, sequence.length);
    if (c.kind == Kind::kComplete) {
      EXPECT_EQ(c.code_point, sequence.code_point);
    }
  }
}

TEST(Utf, EncodesEveryLengthBoundary) {
  // Apart from 0, these are the last code point of each length and the first of the next: 0x7F
  // takes one byte, 0x80 two.
  const char32_t code_points[] = {0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  const std::size_t lengths[] = {1, 1, 2, 2, 3, 3, 4, 4};
  for (std::size_t i = 0; i < std::size(code_points); ++i) {
    char bytes[4];
    const std::size_t length = encode_utf8(code_points[i], bytes);
    // Stops the test here, since the decode below trusts this length as the end of its input.
    ASSERT_EQ(lengths[i], length) << i;
    const auto* first = reinterpret_cast<const unsigned char*>(bytes);
    const Utf8Sequence back = decode_utf8(first, first + length);
    EXPECT_EQ(Utf8Sequence::Kind::kComplete, back.kind) << i;
    EXPECT_EQ(code_points[i], back.code_point) << i;
  }
}

}  // namespace
}  // namespace navbridge
