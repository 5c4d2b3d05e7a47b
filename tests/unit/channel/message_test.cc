#include "channel/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <variant>

#include "channel/scan.h"

namespace navbridge {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

using K = JsonErrorKind;

// The kernel the tests of the running suite decode with.
const ScanKernel* g_kernel = &scan_kernel_named("portable");

// Decodes `body` in place in a copy of exactly its size, so that a read or
// write past the end shows under AddressSanitizer.
DecodeResult decode(std::string_view body) { return decode_message(body, *g_kernel); }

std::string show(const WebExtMessage& message) {
  std::ostringstream out;
  if (const auto* details = std::get_if<NavigationDetails>(&message)) {
    out << "NavigationDetails{" << testing::PrintToString(std::string(details->url)) << ", "
        << testing::PrintToString(std::string(details->request_body)) << ", "
        << testing::PrintToString(std::string(details->request_headers)) << "}";
  } else {
    out << "TextCommand{"
        << testing::PrintToString(std::string(std::get<TextCommand>(message).command)) << "}";
  }
  return out.str();
}

std::string show(const DecodeError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

std::string show(const DecodeResult& result) {
  if (const auto* error = std::get_if<DecodeError>(&result)) return show(*error);
  return show(std::get<Message>(result).texts());
}

// Every decoding test runs once per kernel this processor has, the portable
// fallback included.
class DecodeMessage : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { g_kernel = &scan_kernel_named(GetParam()); }
  void TearDown() override { g_kernel = &scan_kernel_named("portable"); }
};

std::vector<std::string> kernel_names() {
  std::vector<std::string> names;
  for (const ScanKernel* kernel : scan_kernels()) names.emplace_back(kernel->name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Kernels, DecodeMessage, testing::ValuesIn(kernel_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(ScanKernels, PortableComesFirstAndThePickedOneIsListed) {
  const auto kernels = scan_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_STREQ("portable", kernels.front()->name);
  EXPECT_EQ(&scan_kernel(), kernels.back());
  EXPECT_EQ(&scan_kernel(), &scan_kernel_named(scan_kernel().name));
  EXPECT_STREQ("portable", scan_kernel_named("no such kernel").name);
}

void expect_error(std::string_view body, JsonErrorKind kind, std::size_t line, std::size_t column) {
  const DecodeResult result = decode(body);
  EXPECT_EQ(show(result), show(DecodeError{kind, line, column}));
}

struct SyntaxCase {
  const char* name;
  std::string_view body;
  JsonErrorKind kind;
  std::size_t line, column;
};

constexpr SyntaxCase kSyntaxCases[] = {
    // Ended input: the error point is the end of the payload.
    {"empty body", "", K::kEofWhileParsingValue, 1, 0},
    {"only line ends", "\n\n", K::kEofWhileParsingValue, 3, 0},
    {"only blanks", " \t\r ", K::kEofWhileParsingValue, 1, 4},
    {"after array comma", "[1,", K::kEofWhileParsingValue, 1, 3},
    {"after array comma and line end", "[1,\n", K::kEofWhileParsingValue, 2, 0},
    {"after colon", "{\"a\":", K::kEofWhileParsingValue, 1, 5},
    {"after object comma", "{\"a\":1,", K::kEofWhileParsingValue, 1, 7},
    {"after object comma and blank", "{\"a\":1, ", K::kEofWhileParsingValue, 1, 8},
    {"after bracket", "[", K::kEofWhileParsingArray, 1, 1},
    {"after element", "[1", K::kEofWhileParsingArray, 1, 2},
    {"after nested element", "[[]\n ", K::kEofWhileParsingArray, 2, 1},
    {"after brace", "{", K::kEofWhileParsingObject, 1, 1},
    {"after member name", "{\"a\"", K::kEofWhileParsingObject, 1, 4},
    {"after member", "{\"a\":1", K::kEofWhileParsingObject, 1, 6},
    {"after url member", "{\"url\":\"a\"\r\n", K::kEofWhileParsingObject, 2, 0},
    {"inside string", "\"abc", K::kEofWhileParsingString, 1, 4},
    {"after backslash", "\"a\\", K::kEofWhileParsingString, 1, 3},
    {"inside u escape", "\"\\u12", K::kEofWhileParsingString, 1, 5},
    {"after first half", "\"\\uD800", K::kEofWhileParsingString, 1, 7},
    {"after first half and backslash", "\"\\uD800\\", K::kEofWhileParsingString, 1, 8},
    {"after first half and u", "\"\\uD800\\u", K::kEofWhileParsingString, 1, 9},
    {"inside second half", "\"\\uD800\\uDC0", K::kEofWhileParsingString, 1, 12},
    {"inside member name", "{\"ur", K::kEofWhileParsingString, 1, 4},
    {"string over lines", "[\n\"abc", K::kEofWhileParsingString, 2, 4},

    {"blank before colon", "{\"a\" 1}", K::kExpectedColon, 1, 6},
    {"comma for colon", "{\"url\",\"a\"}", K::kExpectedColon, 1, 7},
    {"colon on next line", "{\"a\"\n=1}", K::kExpectedColon, 2, 1},

    {"two elements", "[1 2]", K::kExpectedArrayCommaOrEnd, 1, 4},
    {"brace closes array", "[1}", K::kExpectedArrayCommaOrEnd, 1, 3},
    {"elements over lines", "[\"a\"\n  \"b\"]", K::kExpectedArrayCommaOrEnd, 2, 3},
    {"colon in array", "[\"a\":1]", K::kExpectedArrayCommaOrEnd, 1, 5},

    {"two members", "{\"a\":1 \"b\":2}", K::kExpectedObjectCommaOrEnd, 1, 8},
    {"bracket closes object", "{\"a\":1]", K::kExpectedObjectCommaOrEnd, 1, 7},
    {"after url value", "{\"url\":\"a\";}", K::kExpectedObjectCommaOrEnd, 1, 11},

    {"wrong letter", "trux", K::kMisspelledLiteral, 1, 4},
    {"ended true", "tru", K::kMisspelledLiteral, 1, 3},
    {"ended false", "[fals", K::kMisspelledLiteral, 1, 5},
    {"null cut by bracket", "[nul]", K::kMisspelledLiteral, 1, 5},
    {"nil", "{\"x\":nil}", K::kMisspelledLiteral, 1, 7},
    // The error point is the line end itself, so it counts towards the line.
    {"literal cut by line end", "[fal\n", K::kMisspelledLiteral, 1, 5},

    {"bracket at start", "]", K::kExpectedValue, 1, 1},
    {"capital literal", "True", K::kExpectedValue, 1, 1},
    {"comma before first element", "[,1]", K::kExpectedValue, 1, 2},
    {"comma before bracket", "[1,]", K::kExpectedValue, 1, 4},
    {"bracket after comma on next line", "[1,\n ]", K::kExpectedValue, 2, 2},
    {"brace after colon", "{\"a\":}", K::kExpectedValue, 1, 6},
    {"byte-order mark", "\xEF\xBB\xBF{\"url\":\"a\"}", K::kExpectedValue, 1, 1},
    {"high byte", "[\x80]", K::kExpectedValue, 1, 2},
    {"single quotes", "['a']", K::kExpectedValue, 1, 2},
    {"leading point", "[.5]", K::kExpectedValue, 1, 2},
    {"plus sign", "[+1]", K::kExpectedValue, 1, 2},
    {"comment", "/* */ \"a\"", K::kExpectedValue, 1, 1},
    {"NUL byte", "\0"sv, K::kExpectedValue, 1, 1},

    {"unknown escape", R"("a\x")", K::kInvalidEscape, 1, 4},
    {"capital U escape", R"("\U0041")", K::kInvalidEscape, 1, 3},
    {"single quote escape", R"("\'")", K::kInvalidEscape, 1, 3},
    {"non-hex digit", R"("\u00g0")", K::kInvalidEscape, 1, 6},
    {"non-hex digit before the end", "\"\\u1x", K::kInvalidEscape, 1, 5},
    {"quote among digits", R"("\u12")", K::kInvalidEscape, 1, 6},
    {"bad digit in second half", R"("\uD800\uDCx0")", K::kInvalidEscape, 1, 12},
    {"escaped line end", "[\"\\\n\"]", K::kInvalidEscape, 1, 4},
    {"escape cut by line end, more lines after", "\"A\\\n\"  \n", K::kInvalidEscape, 1, 4},
    {"escape in member name", R"({"\a":1})", K::kInvalidEscape, 1, 4},

    {"minus alone", "-", K::kInvalidNumber, 1, 1},
    {"minus letter", "-a", K::kInvalidNumber, 1, 2},
    {"minus blank", "[- 1]", K::kInvalidNumber, 1, 3},
    {"leading zero", "01", K::kInvalidNumber, 1, 2},
    {"two zeros", "[00]", K::kInvalidNumber, 1, 3},
    {"negative leading zero", "-01", K::kInvalidNumber, 1, 3},
    {"point then bracket", "[1.]", K::kInvalidNumber, 1, 4},
    {"point at end", "1.", K::kInvalidNumber, 1, 2},
    {"point then exponent", "[1.e5]", K::kInvalidNumber, 1, 4},
    {"exponent at end", "1e", K::kInvalidNumber, 1, 2},
    {"signed exponent then bracket", "[1e+]", K::kInvalidNumber, 1, 5},
    {"signed exponent at end", "{\"x\":1E-", K::kInvalidNumber, 1, 8},
    {"exponent letter", "[2ex]", K::kInvalidNumber, 1, 4},
    {"number cut by line end", "[1.\n]", K::kInvalidNumber, 1, 4},

    {"exponent too large", "[1e309]", K::kNumberOutOfRange, 1, 6},
    {"negative too large", "-1e309", K::kNumberOutOfRange, 1, 6},
    {"just above the largest double", "[1.8e308]", K::kNumberOutOfRange, 1, 8},
    {"under a skipped member", "{\"x\":1e400,\"url\":\"a\"}", K::kNumberOutOfRange, 1, 10},
    {"huge exponent", "[0.1e99999999999999999999999]", K::kNumberOutOfRange, 1, 28},
    {"halfway to the next power of two",
     "[179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
     "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
     "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
     "342711559699508093042880177904174497792]",
     K::kNumberOutOfRange, 1, 310},
    {"bound as fraction and exponent",
     "[0.0179769313486231580793728971405303415079934132710037826936173778980444968292764750946649"
     "017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676"
     "273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
     "704342711559699508093042880177904174497792e310]",
     K::kNumberOutOfRange, 1, 317},
    {"integer of 310 digits",
     "[1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000]",
     K::kNumberOutOfRange, 1, 311},

    // A raw control byte: the error point is the byte before it.
    {"raw tab in url", "{\"url\":\"a\tb\"}", K::kInvalidCodePoint, 1, 9},
    {"raw line end", "\"a\nb\"", K::kInvalidCodePoint, 1, 2},
    {"raw NUL first in string", "\"\0\""sv, K::kInvalidCodePoint, 1, 1},
    {"raw 0x1F on second line", "[\n\"\x1F\"]", K::kInvalidCodePoint, 2, 1},
    // Invalid UTF-8: the error point is the closing quotation mark.
    {"byte 0xFF", "\"\xFF\"", K::kInvalidCodePoint, 1, 3},
    {"0xFF in a member name", "{\"\xFF\":1}", K::kInvalidCodePoint, 1, 4},
    {"0xFF in a skipped value",
     "{\"x\":\"ab\xFF"
     "cd\",\"url\":\"a\"}",
     K::kInvalidCodePoint, 1, 12},
    {"lone continuation byte", "\"a\x80\"", K::kInvalidCodePoint, 1, 4},
    {"overlong slash", "\"\xC0\xAF\"", K::kInvalidCodePoint, 1, 4},
    {"overlong two bytes C1", "\"\xC1\xBF\"", K::kInvalidCodePoint, 1, 4},
    {"overlong three bytes", "\"\xE0\x9F\xBF\"", K::kInvalidCodePoint, 1, 5},
    {"overlong four bytes", "\"\xF0\x8F\xBF\xBF\"", K::kInvalidCodePoint, 1, 6},
    {"encoded surrogate", "\"\xED\xA0\x80\"", K::kInvalidCodePoint, 1, 5},
    {"encoded low surrogate", "\"\xED\xBF\xBF\"", K::kInvalidCodePoint, 1, 5},
    {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", K::kInvalidCodePoint, 1, 6},
    {"lead byte F5", "\"\xF5\x80\x80\x80\"", K::kInvalidCodePoint, 1, 6},
    {"truncated before quote", "\"\xE2\x82\"", K::kInvalidCodePoint, 1, 4},
    {"truncated before escape", "\"\xE2\x82\\n\"", K::kInvalidCodePoint, 1, 6},
    {"truncated four-byte", "\"ab\xF0\x9F\x98\"", K::kInvalidCodePoint, 1, 7},
    {"invalid then valid", "\"\xFF\xC3\xA9 ok\"", K::kInvalidCodePoint, 1, 8},
    {"invalid after long ASCII run", "\"0123456789abcdef\xFF\"", K::kInvalidCodePoint, 1, 19},
    // Within one string an earlier-found control byte or bad escape wins.
    {"control byte after invalid UTF-8", "\"\xFF\t\"", K::kInvalidCodePoint, 1, 2},
    {"bad escape after invalid UTF-8", "\"\xFF\\x\"", K::kInvalidEscape, 1, 4},
    {"end after invalid UTF-8", "\"\xFF", K::kEofWhileParsingString, 1, 2},
    {"end inside a sequence", "\"\xE2\x82", K::kEofWhileParsingString, 1, 3},

    {"number as member name", "{1:2}", K::kMemberNameNotString, 1, 2},
    {"comma after brace", "{,}", K::kMemberNameNotString, 1, 2},
    {"comma after last member", "{\"a\":1,}", K::kMemberNameNotString, 1, 8},
    {"two commas", "{\"a\":1,,\"b\":2}", K::kMemberNameNotString, 1, 8},
    {"single-quoted name", "{'url':'a'}", K::kMemberNameNotString, 1, 2},
    {"bare name on a later line", "{\n\n  url: \"a\"}", K::kMemberNameNotString, 3, 3},
    {"trailing comma in nested object", "[{\"a\":1,}]", K::kMemberNameNotString, 1, 9},

    {"lone second half", R"("\uDC00")", K::kLoneSurrogate, 1, 7},
    {"lone second half lower case", R"({"url":"a\udfff"})", K::kLoneSurrogate, 1, 15},
    {"two first halves", R"("\uD800\uD800")", K::kLoneSurrogate, 1, 13},
    {"first half then letter escape", R"("\uD800\u0041")", K::kLoneSurrogate, 1, 13},
    {"second half reversed", R"("\uDE00\uD83D")", K::kLoneSurrogate, 1, 7},

    {"first half then quote", R"("\uD800")", K::kUnexpectedEndOfHexEscape, 1, 8},
    {"first half then letter", R"("\uDBFFx")", K::kUnexpectedEndOfHexEscape, 1, 8},
    {"first half then other escape", R"("\uD800\n")", K::kUnexpectedEndOfHexEscape, 1, 9},
    {"first half then raw line end", "\"\\uD800\n\"", K::kUnexpectedEndOfHexEscape, 1, 8},
    {"first half in url", R"({"url":"\uD83D"})", K::kUnexpectedEndOfHexEscape, 1, 15},

    {"junk after message", R"({"url":"a"} x)", K::kTrailingCharacters, 1, 13},
    {"second document", "\"ping\" \"pong\"", K::kTrailingCharacters, 1, 8},
    {"brace on a later line", "\"a\"\n\n}", K::kTrailingCharacters, 3, 1},
    {"NUL after message", "\"a\"\0"sv, K::kTrailingCharacters, 1, 4},
    {"byte-order mark after message", "\"a\" \xEF\xBB\xBF", K::kTrailingCharacters, 1, 5},
    {"form feed after message", "{\"url\":\"\"}\f", K::kTrailingCharacters, 1, 11},
};

TEST_P(DecodeMessage, ReportsKindLineAndColumn) {
  for (const SyntaxCase& c : kSyntaxCases) {
    SCOPED_TRACE(c.name);
    expect_error(c.body, c.kind, c.line, c.column);
  }
}

// Opens `depth` containers, alternating objects and arrays, and closes them.
std::string nested(int depth, std::string_view innermost) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k\":";
      close.insert(0, "}");
    } else {
      open += "[";
      close.insert(0, "]");
    }
  }
  return open + std::string(innermost) + close;
}

TEST_P(DecodeMessage, AllowsAtMost127OpenContainers) {
  // 127 open containers, the message object included, are accepted.
  std::string body = "{\"x\":" + nested(126, "1") + ",\"url\":\"a\"}";
  EXPECT_EQ(show(decode(body)), show(WebExtMessage(NavigationDetails{"a", "", ""})));

  // The 128th opening bracket is the error point.
  body = "{\"x\":" + nested(126, "[1]") + ",\"url\":\"a\"}";
  const std::size_t column = body.find("[1]") + 1;
  expect_error(body, K::kRecursionLimitExceeded, 1, column);

  // The same for brackets only, and at top level where nothing matches.
  expect_error(std::string(128, '['), K::kRecursionLimitExceeded, 1, 128);
  expect_error(std::string(127, '[') + "\n{", K::kRecursionLimitExceeded, 2, 1);
  EXPECT_EQ(show(decode(std::string(127, '[') + std::string(127, ']'))), show(DecodeError{}));

  // Only depth counts: many siblings at depth 127 are fine.
  std::string siblings = std::string(126, '[');
  for (int i = 0; i < 300; ++i) siblings += i == 0 ? "[]" : ",{}";
  siblings += std::string(126, ']');
  EXPECT_EQ(show(decode(siblings)), show(DecodeError{}));
}

struct AcceptCase {
  const char* name;
  std::string_view body;
  std::string_view url, request_body, request_headers;
};

constexpr AcceptCase kNavigationCases[] = {
    {"only url", R"({"url":"https://example.com/"})", "https://example.com/", "", ""},
    {"empty url", R"({"url":""})", "", "", ""},
    {"document order", R"({"url":"u","request_body":"b","request_headers":"h"})", "u", "b", "h"},
    {"url last", R"({"request_headers":"h","request_body":"b","url":"u"})", "u", "b", "h"},
    {"empty body and headers", R"({"request_body":"","url":"u","request_headers":""})", "u", "",
     ""},
    {"whitespace everywhere", " \t\r\n{ \"url\" :\n\"u\" ,\r\n\"request_body\"\t:\"b\" } \n\t\r ",
     "u", "b", ""},
    {"names differing in case or blanks",
     R"({"URL":"x","url":"u"," url":"y","url ":"z","Request_Body":"w"})", "u", "", ""},
    {"long unknown name", R"({"request_headers_":1,"urlurlurlurlurlurl":2,"url":"u"})", "u", "",
     ""},
    {"name spelled with escapes", R"({"\u0075r\u006C":"u","request\u005fbody":"b"})", "u", "b", ""},
    {"simple escapes", R"({"url":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", "", ""},
    {"escaped U+0000 kept", R"({"url":"a\u0000b"})", "a\0b"sv, "", ""},
    {"two- and three-byte escapes", R"({"url":"\u00e9\u00E9\u20ac\uFFFF"})",
     "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "", ""},
    {"surrogate pair", R"({"url":"\ud83d\ude00","request_body":"\uDBFF\uDFFF"})",
     "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", ""},
    {"raw multi-byte characters",
     "{\"url\":\"\xC3\xA9\",\"request_body\":\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF"
     "\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}",
     "\xC3\xA9",
     "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     ""},
    {"headers with line ends",
     R"({"url":"u","request_headers":"Content-Type: text/plain\r\nX-A: 1\r\n"})", "u", "",
     "Content-Type: text/plain\r\nX-A: 1\r\n"},
    {"skipped members of every kind",
     R"({"n":null,"t":true,"f":false,"i":-12,"d":0.5e-3,"s":"\ud83d\ude00","a":[1,[2,{"b":[]}],"c"],)"
     R"("o":{"url":1,"request_body":null,"x":{"y":[{}]}},"url":"u","n":null,"e":[],"E":{}})",
     "u", "", ""},
    {"skipped repeats", R"({"x":1,"x":[2],"url":"u","x":"3","y":{"url":"z"}})", "u", "", ""},
    {"tiny number is zero", R"({"x":1e-400,"y":-1e-99999999999999999999,"url":"u"})", "u", "", ""},
    {"large integers", R"({"a":18446744073709551615,"b":-9223372036854775809,"c":1e308,"url":"u"})",
     "u", "", ""},
    {"zero with huge exponent", R"({"x":0e99999999999,"y":0.000e400,"url":"u"})", "u", "", ""},
    {"largest double", R"({"x":[1.7976931348623157e308,-1.7976931348623157e308],"url":"u"})", "u",
     "", ""},
    {"just below halfway to the next power of two",
     "{\"x\":1797693134862315807937289714053034150799341327100378269361737789804449682927647509466"
     "4901797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
     "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
     "704342711559699508093042880177904174497791.999999999999999999999999,"
     "\"y\":179769313486231580793728971405303415079934132710037826936173778980444968292764750946"
     "6490179775872070963302864166928879109465555478519404026306574886715058206819089020007083836"
     "76273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510"
     "70434271155969950809304288017790417449779e1,\"url\":\"u\"}",
     "u", "", ""},
};

TEST_P(DecodeMessage, DecodesNavigationDetails) {
  for (const AcceptCase& c : kNavigationCases) {
    SCOPED_TRACE(c.name);
    const NavigationDetails expected{c.url, c.request_body, c.request_headers};
    EXPECT_EQ(show(decode(c.body)), show(WebExtMessage(expected)));
  }
}

struct TextCase {
  const char* name;
  std::string_view body;
  std::string_view command;
};

constexpr TextCase kTextCases[] = {
    {"ping", R"("ping")", "ping"},
    {"empty", R"("")", ""},
    {"ping with escapes", R"("\u0070i\u006eg")", "ping"},
    {"surrounded by whitespace", "\r\n \"ping\"\t \n", "ping"},
    {"non-ASCII", "\"gr\xC3\xBC\xC3\x9F \\u00e9\"", "gr\xC3\xBC\xC3\x9F \xC3\xA9"},
    {"escaped NUL only", R"("\u0000")", "\0"sv},
};

TEST_P(DecodeMessage, DecodesTextCommand) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decode(c.body)), show(WebExtMessage(TextCommand{c.command})));
  }
}

struct NoMatchCase {
  const char* name;
  std::string_view body;
};

constexpr NoMatchCase kNoMatchCases[] = {
    {"empty object", "{}"},
    {"no url", R"({"request_body":"b","request_headers":"h"})"},
    {"url in other case", R"({"URL":"u"})"},
    {"url with blank", R"({"url ":"u"})"},
    {"url nested deeper", R"({"x":{"url":"u"}})"},
    {"repeated url", R"({"url":"a","url":"a"})"},
    {"repeated url, second not a string", R"({"url":"a","url":null})"},
    {"repeated body", R"({"request_body":"a","url":"u","request_body":"a"})"},
    {"repeated headers", R"({"request_headers":"","request_headers":"","url":"u"})"},
    {"repeated url spelled with escape", R"({"url":"a","\u0075rl":"b"})"},
    {"url null", R"({"url":null})"},
    {"url number", R"({"url":1})"},
    {"url array", R"({"url":["a"]})"},
    {"url object", R"({"url":{"url":"a"}})"},
    {"body null", R"({"url":"u","request_body":null})"},
    {"body number", R"({"url":"u","request_body":0})"},
    {"body true", R"({"url":"u","request_body":true})"},
    {"headers false", R"({"url":"u","request_headers":false})"},
    {"headers array", R"({"url":"u","request_headers":[]})"},
    {"headers object", R"({"request_headers":{},"url":"u"})"},
    {"array of three strings", R"(["u","b","h"])"},
    {"empty array", "[]"},
    {"number", "42"},
    {"negative fraction", "-0.5E+2"},
    {"true", "true"},
    {"false", " false "},
    {"null", "null"},
    // After a value that matches nothing, what follows is not examined.
    {"array then junk", "[1] x"},
    {"object then brace", "{} }"},
    {"two numbers", "1 2"},
    {"null then comma", "null,"},
    {"number then letters", "0x1F"},
    {"non-matching object then document", R"({"url":1} {"url":"a"})"},
    {"object then invalid UTF-8", "{}\"\xFF\""},
};

TEST_P(DecodeMessage, GivesNoMatchForOtherValues) {
  for (const NoMatchCase& c : kNoMatchCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(decode(c.body)), show(DecodeError{K::kNoMatch, 0, 0}));
  }
}

TEST_P(DecodeMessage, SyntaxErrorWinsOverNoMatch) {
  // The object is already ruled out when the syntax error comes.
  expect_error(R"({"url":"a","url":"b","x":tru})", K::kMisspelledLiteral, 1, 29);
  expect_error(R"({"url":null,"x":[1e999]})", K::kNumberOutOfRange, 1, 22);
  expect_error(R"({"request_body":1,"x":"\q"})", K::kInvalidEscape, 1, 25);
  expect_error("{\"url\":[\"\xFF\"]}", K::kInvalidCodePoint, 1, 11);
  expect_error(R"([1,2)", K::kEofWhileParsingArray, 1, 4);
  expect_error(R"({"url":1)", K::kEofWhileParsingObject, 1, 8);
  // Syntax errors inside the value of a repeated known member.
  expect_error(R"({"url":"a","url":"b\x"})", K::kInvalidEscape, 1, 21);
  expect_error(R"({"url":"a","url":[1,]})", K::kExpectedValue, 1, 21);
}

// The scanner works through strings in blocks; put a special byte at every
// offset from the start of the string so that each block position is hit.
TEST_P(DecodeMessage, FindsSpecialBytesAtEveryOffset) {
  for (std::size_t n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    const std::string run(n, 'a');
    const std::string prefix = "{\"url\":\"";  // 8 bytes
    // Escape, raw multi-byte characters, and long plain runs decode.
    const std::string text = run + "\xC3\xA9" + run + "\xF0\x9F\x98\x80" + run + "\xE2\x82\xAC";
    EXPECT_EQ(show(decode(prefix + run + "\\n" + text + "\"}")),
              show(WebExtMessage(NavigationDetails{run + "\n" + text, "", ""})));
    // A sequence cut short stays invalid however many ASCII bytes follow
    // before the next continuation byte.
    if (n > 0) {
      expect_error(prefix + "\xC3" + run + "\xA9\"}", K::kInvalidCodePoint, 1, 8 + n + 3);
      expect_error(prefix + "\xF0\x9F" + run + "\x98\x80\"}", K::kInvalidCodePoint, 1, 8 + n + 5);
    }
    // A raw control byte: the error point is the byte before it.
    expect_error(prefix + run + "\x01" + run + "\"}", K::kInvalidCodePoint, 1, 8 + n);
    // Invalid UTF-8 is found however the string is divided into blocks.
    expect_error(prefix + run + "\xC3" + run + "\"}", K::kInvalidCodePoint, 1, 8 + 2 * n + 2);
    expect_error(prefix + run + "\xED\xA0\x80" + run + "\"}", K::kInvalidCodePoint, 1,
                 8 + 2 * n + 4);
    // The payload ends in the middle of the run.
    expect_error(prefix + run, K::kEofWhileParsingString, 1, 8 + n);
    expect_error(prefix + run + "\xE2\x82", K::kEofWhileParsingString, 1, 8 + n + 2);
  }
}

// Each character of `kinds` is the expected failure for the prefix of the
// document that ends just before the byte at the same index:
// v, a, o, s = input ended where a value was expected, inside an array,
// an object, a string; l = misspelled literal; n = invalid number. Every
// such failure lies at the end of the prefix.
struct PrefixCase {
  std::string_view document;
  std::string_view kinds;
};

constexpr PrefixCase kPrefixCases[] = {
    {R"({"url":"a"})", "vossssovsso"},
    {R"( {"x" : [ true , -1.5e+3 , null ] , "url":"\u00e9\ud83d\ude00"})",
     "vvossoovva"
     "alllaavv"
     "nanannaavv"
     "lllaa"
     "oovv"
     "ssss"
     "ov"
     "sssssssssssssssssss"
     "o"},
    {"\"\xC3\xA9\\\"x\"", "vssssss"},
    {R"({"request_body":"b","url":"u","a":[{},{"b":[]}],"c":0.5,"d":false})",
     "vosssssssssssssovssov"
     "ssssovssov"
     "ssovaoavossovaoaov"
     "ssovonov"
     "ssovllllo"},
};

DecodeError expected_prefix_error(char code, std::string_view prefix) {
  JsonErrorKind kind = K::kNoMatch;
  switch (code) {
    case 'v':
      kind = K::kEofWhileParsingValue;
      break;
    case 'a':
      kind = K::kEofWhileParsingArray;
      break;
    case 'o':
      kind = K::kEofWhileParsingObject;
      break;
    case 's':
      kind = K::kEofWhileParsingString;
      break;
    case 'l':
      kind = K::kMisspelledLiteral;
      break;
    case 'n':
      kind = K::kInvalidNumber;
      break;
  }
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return DecodeError{kind, line, prefix.size() - line_start};
}

TEST_P(DecodeMessage, EveryPrefixEndsInsideTheDocument) {
  for (const PrefixCase& c : kPrefixCases) {
    SCOPED_TRACE(c.document);
    ASSERT_EQ(c.kinds.size(), c.document.size());
    ASSERT_TRUE(std::holds_alternative<Message>(decode(c.document)));
    for (std::size_t n = 0; n < c.document.size(); ++n) {
      SCOPED_TRACE(n);
      const std::string_view prefix = c.document.substr(0, n);
      EXPECT_EQ(show(decode(prefix)), show(expected_prefix_error(c.kinds[n], prefix)));
    }
  }
}

TEST_P(DecodeMessage, DecodesLargeBodies) {
  std::string body(3'000'000, 'x');
  for (std::size_t i = 0; i < body.size(); i += 1000) body[i] = '\xC3', body[i + 1] = '\xA9';
  std::string escaped;
  std::string decoded;
  for (int i = 0; i < 100'000; ++i) {
    escaped += "ab\\n\\u00e9\\\"";
    decoded += "ab\n\xC3\xA9\"";
  }
  const std::string document =
      "{\"request_body\":\"" + body + "\",\"url\":\"" + escaped + "\",\"request_headers\":\"\"}";
  // Compared whole but not printed: the texts are megabytes long.
  const DecodeResult result = decode(document);
  ASSERT_TRUE(std::holds_alternative<Message>(result));
  EXPECT_TRUE(std::get<Message>(result).texts() ==
              WebExtMessage(NavigationDetails{decoded, body, ""}));
}

TEST_P(DecodeMessage, DecodesTextsWithinTheBody) {
  const std::string document = R"({"url":"plain","request_body":"a\n\u00e9b","x":1})";
  MessageBody body = MessageBody::copy_of(document);
  const char* const first = body.data();
  const DecodeResult result = decode_message(std::move(body), *g_kernel);
  ASSERT_TRUE(std::holds_alternative<Message>(result));
  const auto& details = std::get<NavigationDetails>(std::get<Message>(result).texts());
  EXPECT_EQ("plain", details.url);
  EXPECT_EQ("a\n\xC3\xA9" "b", details.request_body);
  // Both texts start where they stood in the body: nothing was copied out.
  EXPECT_EQ(first + document.find("plain"), details.url.data());
  EXPECT_EQ(first + document.find("a\\n"), details.request_body.data());
}

TEST_P(DecodeMessage, CountsLinesOfTheBodyAsItWasSent) {
  // Texts decoded in place hold line ends the body did not have, and bytes
  // left over behind them; a later error still counts the original lines.
  const std::string escapes = std::string(70, 'a') + R"(\n\n\u000a\n)";
  expect_error("{\"url\":\"" + escapes + "\",\n\"x\":tru}", K::kMisspelledLiteral, 2, 8);
  expect_error("{\"url\":\"" + escapes + "\",\"request_body\":\"" + escapes + "\"\n,\n \"x\":[}",
               K::kExpectedValue, 3, 7);
  // Failing inside a string read in place.
  expect_error("\n{\"url\":\"a\\n\\nb\\q\"}", K::kInvalidEscape, 2, 16);
  expect_error("\n\n\"" + escapes + "\x01\"", K::kInvalidCodePoint, 3, 1 + escapes.size());
  expect_error("\n \"" + escapes + "\xC3\"", K::kInvalidCodePoint, 2, 2 + escapes.size() + 2);
}

// Texts after escapes are moved down as they are read, a block at a time:
// every shift and every position of the next escape or quotation mark within
// a block, with the members after the text left intact.
TEST_P(DecodeMessage, MovesTextBehindEscapesAtEveryShiftAndOffset) {
  for (int escapes = 1; escapes <= 34; escapes += 3) {
    for (std::size_t n = 0; n <= 70; ++n) {
      SCOPED_TRACE(testing::Message() << escapes << " escapes, run of " << n);
      std::string json, text;
      for (int i = 0; i < escapes; ++i) {
        json += i % 3 == 2 ? "\\u00e9" : "\\t";
        text += i % 3 == 2 ? "\xC3\xA9" : "\t";
      }
      const std::string run = std::string(n, 'r') + "\xE2\x82\xAC" + std::string(n % 7, 's');
      json += run + "\\\"" + run;
      text += run + "\"" + run;
      EXPECT_EQ(show(decode("{\"url\":\"" + json + "\",\"request_body\":\"\\\\" + run + "\"}")),
                show(WebExtMessage(NavigationDetails{text, "\\" + run, ""})));
      EXPECT_EQ(show(decode("\"" + json + "\"")), show(WebExtMessage(TextCommand{text})));
      // The same text failing at its end: a bad byte, then the end of input.
      const std::string bad = "\"" + json + "\xF4\x90\x80\x80\"";
      expect_error(bad, K::kInvalidCodePoint, 1, bad.size());
      expect_error("\"" + json, K::kEofWhileParsingString, 1, json.size() + 1);
    }
  }
}

// Runs of escaped backslashes, then another escape or the string's end,
// from every offset of a block on: which backslash begins an escape depends
// on the whole run, which may cross from one block into the next.
TEST_P(DecodeMessage, DecodesBackslashRunsAtEveryOffset) {
  struct After {
    std::string_view json;
    std::string_view text;
  };
  constexpr After kAfter[] = {{"\\\"", "\""}, {"\\n", "\n"}, {"\\u00e9", "\xC3\xA9"}, {"", ""}};
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t pairs = 1; pairs <= 9; ++pairs) {
      SCOPED_TRACE(testing::Message() << n << " before, " << pairs << " escaped backslashes");
      std::string json(n, 'a'), text(n, 'a');
      for (std::size_t i = 0; i < pairs; ++i) {
        json += "\\\\";
        text += '\\';
      }
      for (const After& after : kAfter) {
        EXPECT_EQ(show(decode("\"" + json + std::string(after.json) + "tail\"")),
                  show(WebExtMessage(TextCommand{text + std::string(after.text) + "tail"})));
      }
      // An escape that is none, after the run: the error point is its letter.
      expect_error("\"" + json + "\\x\"", K::kInvalidEscape, 1, json.size() + 3);
      // The input ends after a backslash that would escape what follows.
      expect_error("\"" + json + "\\", K::kEofWhileParsingString, 1, json.size() + 2);
    }
  }
}

// Every byte after a backslash, at every offset of a block, in text read
// where it stands and in text moved behind an escape: the one-byte escapes
// decode, any other byte but u is an error at that byte, as the portable
// kernel reports it.
TEST_P(DecodeMessage, DecodesEveryByteAfterABackslashAtEveryOffset) {
  const std::map<unsigned char, char> one_byte = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                  {'b', '\b'}, {'f', '\f'},   {'n', '\n'},
                                                  {'r', '\r'}, {'t', '\t'}};
  const ScanKernel& portable = scan_kernel_named("portable");
  for (const std::string_view lead : {""sv, "\\t"sv}) {
    for (std::size_t n = 0; n <= 66; ++n) {
      const std::string before = std::string(lead) + std::string(n, 'a');
      const std::string decoded_before = (lead.empty() ? "" : "\t") + std::string(n, 'a');
      for (unsigned byte = 0; byte < 256; ++byte) {
        if (byte == 'u') continue;
        SCOPED_TRACE(testing::Message() << "lead " << lead << ", " << n << " before, byte " << byte);
        const std::string body = "\"" + before + "\\" + static_cast<char>(byte) + "tail\"";
        const auto escape = one_byte.find(static_cast<unsigned char>(byte));
        if (escape != one_byte.end()) {
          EXPECT_EQ(show(decode(body)),
                    show(WebExtMessage(TextCommand{decoded_before + escape->second + "tail"})));
        } else if (byte >= 0x20 && byte < 0x80) {
          EXPECT_EQ(show(decode(body)),
                    show(DecodeError{K::kInvalidEscape, 1, before.size() + 3}));
        } else {
          EXPECT_EQ(show(decode(body)), show(decode_message(body, portable)));
        }
      }
    }
  }
}

// Each sequence stands at every offset of a string, in a run read where it
// stands and in one moved behind an escape.
TEST_P(DecodeMessage, ChecksUtf8AtEveryOffset) {
  const std::string_view valid[] = {
      "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xE1\x80\x80", "\xEC\xBF\xBF",
      "\xED\x80\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
      "\xF1\x80\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x80\x80\x80", "\xF4\x8F\xBF\xBF",
  };
  const std::string_view invalid[] = {
      "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xC2", "\xC2\xC2\x80", "\xE0\x80\x80",
      "\xE0\x9F\xBF", "\xE1\x80", "\xE1\xC0\x80", "\xED\xA0\x80", "\xED\xBF\xBF", "\xEF\xBF",
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF1\x80\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80", "\xFE", "\xFF", "\xC2\x80\x80",
      "\xE1\x80\x80\x80",
  };
  for (const std::string_view lead : {""sv, "\\/"sv}) {
    for (std::size_t n = 0; n <= 68; ++n) {
      for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{33}}) {
        SCOPED_TRACE(testing::Message() << "lead " << lead << ", " << n << " before, " << m
                                        << " after");
        const std::string before(n, 'b'), after(m, 'a');
        const std::string decoded_lead = lead.empty() ? "" : "/";
        for (const std::string_view seq : valid) {
          const std::string text = before + std::string(seq) + after;
          EXPECT_EQ(show(decode("\"" + std::string(lead) + text + "\"")),
                    show(WebExtMessage(TextCommand{decoded_lead + text})))
              << testing::PrintToString(std::string(seq));
        }
        for (const std::string_view seq : invalid) {
          const std::string body = "\"" + std::string(lead) + before + std::string(seq) + after + "\"";
          EXPECT_EQ(show(decode(body)), show(DecodeError{K::kInvalidCodePoint, 1, body.size()}))
              << testing::PrintToString(std::string(seq));
        }
      }
    }
  }
}


TEST(DescribeDecodeError, NamesEachKindInPlainWords) {
  const std::tuple<JsonErrorKind, std::string_view, std::string_view> kTexts[] = {
      {K::kEofWhileParsingValue, "input ended where a value was expected", "kEofWhileParsingValue"},
      {K::kEofWhileParsingArray, "input ended inside an array", "kEofWhileParsingArray"},
      {K::kEofWhileParsingObject, "input ended inside an object", "kEofWhileParsingObject"},
      {K::kEofWhileParsingString, "input ended inside a string", "kEofWhileParsingString"},
      {K::kExpectedColon, "expected a colon", "kExpectedColon"},
      {K::kExpectedArrayCommaOrEnd, "expected a comma or the end of the array",
       "kExpectedArrayCommaOrEnd"},
      {K::kExpectedObjectCommaOrEnd, "expected a comma or the end of the object",
       "kExpectedObjectCommaOrEnd"},
      {K::kMisspelledLiteral, "misspelled literal", "kMisspelledLiteral"},
      {K::kExpectedValue, "expected a value", "kExpectedValue"},
      {K::kInvalidEscape, "invalid escape", "kInvalidEscape"},
      {K::kInvalidNumber, "invalid number", "kInvalidNumber"},
      {K::kNumberOutOfRange, "number out of range", "kNumberOutOfRange"},
      {K::kInvalidCodePoint, "invalid code point", "kInvalidCodePoint"},
      {K::kMemberNameNotString, "member name must be a string", "kMemberNameNotString"},
      {K::kLoneSurrogate, "lone surrogate", "kLoneSurrogate"},
      {K::kUnexpectedEndOfHexEscape, "unexpected end of hex escape", "kUnexpectedEndOfHexEscape"},
      {K::kTrailingCharacters, "trailing characters", "kTrailingCharacters"},
      {K::kRecursionLimitExceeded, "recursion limit exceeded", "kRecursionLimitExceeded"},
      {K::kNoMatch, "data did not match any variant of untagged enum WebExtMessage", "kNoMatch"},
  };
  for (const auto& [kind, text, name] : kTexts) {
    EXPECT_EQ(describe(kind), text);
    EXPECT_EQ(testing::PrintToString(kind), name);
  }
  EXPECT_EQ(describe(DecodeError{K::kInvalidEscape, 1, 4}), "invalid escape at line 1 column 4");
  EXPECT_EQ(describe(DecodeError{K::kEofWhileParsingValue, 3, 0}),
            "input ended where a value was expected at line 3 column 0");
  EXPECT_EQ(describe(DecodeError{}),
            "data did not match any variant of untagged enum WebExtMessage at line 0 column 0");
}

}  // namespace
}  // namespace navbridge
