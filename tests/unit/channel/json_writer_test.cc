#include "channel/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace navbridge {
namespace {

using namespace std::string_literals;

// What each byte below 0x20 becomes inside the quotation marks.
constexpr std::string_view kControlEscapes[0x20] = {
    R"(\u0000)", R"(\u0001)", R"(\u0002)", R"(\u0003)", R"(\u0004)", R"(\u0005)", R"(\u0006)",
    R"(\u0007)", R"(\b)",     R"(\t)",     R"(\n)",     R"(\u000b)", R"(\f)",     R"(\r)",
    R"(\u000e)", R"(\u000f)", R"(\u0010)", R"(\u0011)", R"(\u0012)", R"(\u0013)", R"(\u0014)",
    R"(\u0015)", R"(\u0016)", R"(\u0017)", R"(\u0018)", R"(\u0019)", R"(\u001a)", R"(\u001b)",
    R"(\u001c)", R"(\u001d)", R"(\u001e)", R"(\u001f)",
};

TEST(EncodeJsonString, EscapesEveryControlByte) {
  for (int byte = 0; byte < 0x20; ++byte) {
    SCOPED_TRACE(byte);
    const std::string text(1, static_cast<char>(byte));
    EXPECT_EQ("\"" + std::string(kControlEscapes[byte]) + "\"", encode_json_string(text));
  }
}

TEST(EncodeJsonString, CopiesEveryOtherByteExceptQuoteAndBackslash) {
  for (int byte = 0x20; byte <= 0xFF; ++byte) {
    if (byte == '"' || byte == '\\') continue;
    SCOPED_TRACE(byte);
    const std::string text(1, static_cast<char>(byte));
    EXPECT_EQ("\"" + text + "\"", encode_json_string(text));
  }
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;
};

const EscapeCase kEscapeCases[] = {
    {"empty text", "", R"("")"},
    {"quotation mark", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(C:\dir\)", R"("C:\\dir\\")"},
    {"solidus stays", "a/b</script>", R"("a/b</script>")"},
    {"0x7F stays", "a\x7F" "b", "\"a\x7F" "b\""},
    {"non-ASCII stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
    {"invalid UTF-8 is copied as bytes", "\xFF\xC3", "\"\xFF\xC3\""},
    {"mixed", "\"\\\t\x01", R"("\"\\\t\u0001")"},
    {"NUL inside text", "a\0b"s, R"("a\u0000b")"},
    {"escape at both ends", "\nmid\r", R"("\nmid\r")"},
    {"pong reply", "pong (navbridge)", R"x("pong (navbridge)")x"},
};

TEST(EncodeJsonString, Table) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, encode_json_string(c.text));
  }
}

TEST(AppendJsonString, KeepsWhatIsAlreadyThere) {
  std::string out = "prefix:";
  append_json_string(out, "a\"b");
  append_json_string(out, "");
  EXPECT_EQ(R"(prefix:"a\"b""")", out);
}

}  // namespace
}  // namespace navbridge
