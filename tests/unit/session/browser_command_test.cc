#include "session/browser_command.h"

#include <gtest/gtest.h>

#include <string>

namespace navbridge {
namespace {

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view argument;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(x\\ y\\)", R"("x\\ y\\\\")"},
      {R"(http://h.test/?q="a b")", R"("http://h.test/?q=\"a b\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(c.quoted, quote_argument(c.argument));
  }
}

TEST(BrowserCommandLine, PutsTheUrlWhereTheParametersSay) {
  struct Case {
    const char* name;
    std::vector<std::string> parameters;
    std::string_view url;
    std::string_view line;
  };
  const Case cases[] = {
      {"appended", {}, "http://a.test/", R"("C:\B\b.exe" http://a.test/)"},
      {"appended after others", {"--new-window"}, "https://a.test/x y",
       R"("C:\B\b.exe" --new-window "https://a.test/x y")"},
      {"in place", {"--url=${url}", "-x"}, "http://a.test/", R"("C:\B\b.exe" --url=http://a.test/ -x)"},
      {"twice", {"${url}", "${url}${url}"}, "HTTP://a.test/",
       R"("C:\B\b.exe" HTTP://a.test/ HTTP://a.test/HTTP://a.test/)"},
      {"quotation mark in the URL", {}, R"(http://a.test/"&calc)", R"("C:\B\b.exe" "http://a.test/\"&calc")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::optional<std::string>(c.line), browser_command_line(R"(C:\B\b.exe)", c.parameters, c.url));
  }
}

TEST(BrowserCommandLine, RefusesOtherSchemesAndUnusablePaths) {
  EXPECT_EQ(std::nullopt, browser_command_line(R"(C:\b.exe)", {}, "file:///C:/x"));
  EXPECT_EQ(std::nullopt, browser_command_line(R"(C:\b.exe)", {}, "javascript:alert(1)"));
  EXPECT_EQ(std::nullopt, browser_command_line(R"(C:\b.exe)", {}, " http://a.test/"));
  EXPECT_EQ(std::nullopt, browser_command_line("", {}, "http://a.test/"));
  EXPECT_EQ(std::nullopt, browser_command_line(R"(C:\b".exe)", {}, "http://a.test/"));
  EXPECT_TRUE(is_http_url("HtTpS://a.test/"));
  EXPECT_FALSE(is_http_url("http:/a.test/"));
}

}  // namespace
}  // namespace navbridge
