#include "launcher/wide.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fatal.h"

namespace navbridge {
namespace {

using namespace std::string_view_literals;

struct WideCase {
  const char* name;
  std::string_view utf8;
  std::u16string_view utf16;
};

constexpr WideCase kWideCases[] = {
    {"empty", ""sv, u""sv},
    {"ascii", "http://example.test/?a=1"sv, u"http://example.test/?a=1"sv},
    {"two-byte", "caf\xC3\xA9 \xC2\x80\xDF\xBF"sv, u"caf\u00E9 \u0080\u07FF"sv},
    {"three-byte", "\xE2\x82\xAC\xE0\xA0\x80\xEF\xBF\xBD"sv, u"\u20AC\u0800\uFFFD"sv},
    {"U+FFFF", "\xEF\xBF\xBF"sv, u"\uFFFF"sv},
    {"U+10000", "\xF0\x90\x80\x80"sv, u"\xD800\xDC00"sv},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF"sv, u"\xDBFF\xDFFF"sv},
    {"emoji between ascii", "a\xF0\x9F\x98\x80z"sv, u"a\xD83D\xDE00z"sv},
    {"U+0000 inside", "a\0b\0"sv, u"a\0b\0"sv},
    {"U+0000 alone", "\0"sv, u"\0"sv},
};

TEST(ToWide, ConvertsWellFormedText) {
  for (const WideCase& c : kWideCases) {
    SCOPED_TRACE(c.name);
    const std::u16string wide = to_wide(c.utf8);
    EXPECT_EQ(std::u16string(c.utf16), wide);
    // The buffer handed to Windows ends in one 0 unit after the text.
    EXPECT_EQ(u'\0', wide.c_str()[wide.size()]);
  }
}

// Text that is not UTF-8 becomes U+FFFD per maximal ill-formed subpart and is
// never read past its end.
constexpr WideCase kIllFormedCases[] = {
    {"lone continuation", "a\x80z"sv, u"a\uFFFDz"sv},
    {"invalid lead bytes", "\xC0\xC1\xF5\xFF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"overlong two-byte", "\xC0\xAF"sv, u"\uFFFD\uFFFD"sv},
    {"overlong three-byte", "\xE0\x80\xAF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"surrogate", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"truncated at end", "ab\xF0\x9F\x98"sv, u"ab\uFFFD"sv},
    {"truncated before ascii", "\xE2\x82z"sv, u"\uFFFDz"sv},
    {"lead at end", "z\xE2"sv, u"z\uFFFD"sv},
};

TEST(ToWide, ReplacesIllFormedSequences) {
  for (const WideCase& c : kIllFormedCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::u16string(c.utf16), to_wide(c.utf8));
  }
}

// 2^30 - 1 units and the terminator need 2^31 bytes, one more than a signed
// 32-bit count holds. Text of three bytes per unit for that many units is
// refused from its length alone; calloc reserves it without touching a page.
TEST(ToWideDeathTest, DiesOnCapacityOverflow) {
  constexpr std::size_t kUnits = (std::size_t{1} << 30) - 1;
  constexpr std::size_t kBytes = 3 * kUnits;
  std::unique_ptr<char, decltype(&std::free)> text(static_cast<char*>(std::calloc(kBytes, 1)),
                                                   &std::free);
  if (text == nullptr) GTEST_SKIP() << "no address space for a 3 GiB input";
  EXPECT_EXIT(to_wide(std::string_view(text.get(), kBytes)),
              testing::ExitedWithCode(kFatalExitStatus), "capacity overflow");
}

}  // namespace
}  // namespace navbridge
