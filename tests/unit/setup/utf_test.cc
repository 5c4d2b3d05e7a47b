/*
 * Runs tables of text through utf8_to_utf16 and utf16_to_utf8. Well-formed text has to survive in
 * both directions, embedded NULs and characters beyond the BMP included. Malformed UTF-8 and
 * unpaired surrogates have to give std::nullopt, not a shortened or repaired string.
 */
#include "setup/utf.h"

#include <gtest/gtest.h>

namespace navbridge::setup {
namespace {

struct RoundTrip {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

TEST(Utf, ConvertsBothWays) {
  // A hex escape swallows every hex digit after it, so the "two-byte letters" literal is split to
  // keep its final "e" out of \x9F. The NUL row passes explicit lengths, or it would end after
  // "a".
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
    // PrintToString escapes the malformed bytes, which keeps the failure trace readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c)));
    EXPECT_EQ(utf8_to_utf16(c), std::nullopt);
  }
}

TEST(Utf, RefusesLoneSurrogates) {
  const std::u16string cases[] = {
      {u'\xD800'}, {u'\xDC00'}, {u'a', u'\xD83D'}, {u'\xDE00', u'\xD83D'}, {u'\xD83D', u'a'}};
  for (const std::u16string& c : cases) EXPECT_EQ(utf16_to_utf8(c), std::nullopt);
}

}  // namespace
}  // namespace navbridge::setup
