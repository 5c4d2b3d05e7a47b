#include "sitelist/sitelist.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/json_reader.h"
#include "sitelist/url.h"

namespace navbridge::test {
extern const char kSiteListCases[];
}  // namespace navbridge::test

namespace navbridge {
namespace {

// Just enough of a JSON value for the shared table.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  std::string text;  // a string's text, a number as written
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
};

bool read_json(JsonReader& reader, int depth, Json* out) {
  const int c = reader.peek();
  if (c == '"') {
    out->kind = Json::Kind::kString;
    return reader.read_string(out->text);
  }
  if (c == '[') {
    reader.take();
    out->kind = Json::Kind::kArray;
    JsonReader::Step step = reader.first_element();
    while (step == JsonReader::Step::kItem) {
      if (!read_json(reader, depth + 1, &out->items.emplace_back())) return false;
      step = reader.next_element();
    }
    return step == JsonReader::Step::kClosed;
  }
  if (c == '{') {
    reader.take();
    out->kind = Json::Kind::kObject;
    JsonReader::Step step = reader.first_member();
    while (step == JsonReader::Step::kItem) {
      auto& [name, value] = out->members.emplace_back();
      if (!reader.read_string(name) || !reader.member_colon() || !read_json(reader, depth + 1, &value)) {
        return false;
      }
      step = reader.next_member();
    }
    return step == JsonReader::Step::kClosed;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    out->kind = Json::Kind::kNumber;
    for (int d = c; d == '-' || d == '.' || (d >= '0' && d <= '9'); d = reader.peek()) {
      out->text += static_cast<char>(d);
      reader.take();
    }
    return true;
  }
  out->kind = c == 't' || c == 'f' ? Json::Kind::kBool : Json::Kind::kNull;
  return c != JsonReader::kEnd && reader.skip_value(depth);
}

const Json& member(const Json& object, std::string_view name) {
  static const Json kNull;
  for (const auto& [key, value] : object.members) {
    if (key == name) return value;
  }
  return kNull;
}

const Json& table() {
  static const Json parsed = [] {
    Json root;
    JsonReader reader(test::kSiteListCases);
    const bool ok = read_json(reader, 0, &root) && reader.peek() == JsonReader::kEnd;
    if (!ok) root = Json{};
    return root;
  }();
  return parsed;
}

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list.items) out.push_back(item.text);
  return out;
}

std::optional<std::string> string_or_null(const Json& value) {
  if (value.kind == Json::Kind::kNull) return std::nullopt;
  return value.text;
}

// The modes a row names: "both", or the policy's value, a name or a number.
std::vector<std::pair<std::string, ParsingMode>> modes_of(const Json& mode) {
  if (mode.text == "both" && mode.kind == Json::Kind::kString) {
    return {{"Default", ParsingMode::kDefault}, {"IESiteListMode", ParsingMode::kIESiteList}};
  }
  return {{mode.text, parse_parsing_mode(mode.text)}};
}

std::shared_ptr<const SiteList> list_of(ParsingMode mode, const Json& switch_rules, const Json& grey_rules) {
  SiteListRules rules;
  rules.mode = mode;
  rules.switch_rules = strings(switch_rules);
  rules.grey_rules = strings(grey_rules);
  return build_site_list(rules);
}

using Outcome = std::tuple<std::string, std::optional<std::string>, std::string>;  // action, rule, reason

TEST(SiteListCases, DecideAsSitelistJs) {
  const Json& decisions = member(table(), "decisions");
  ASSERT_EQ(decisions.kind, Json::Kind::kObject) << "tests/sitelist_cases.json did not parse";
  std::size_t checked = 0;
  for (const auto& [group, rows] : decisions.members) {
    for (const Json& row : rows.items) {
      ASSERT_GE(row.items.size(), 7u) << group;
      const std::string& url = row.items[3].text;
      for (const auto& [mode_name, mode] : modes_of(row.items[0])) {
        SCOPED_TRACE(group + ": " + mode_name + " " + url);
        const auto list = list_of(mode, row.items[1], row.items[2]);
        const Decision got = decide(*list, url);
        EXPECT_EQ(Outcome(to_string(got.action), got.rule, to_string(got.reason)),
                  Outcome(row.items[4].text, string_or_null(row.items[5]), row.items[6].text));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 200u);
}

TEST(SiteListCases, IeSideAsSitelistJs) {
  const Json& rows = member(table(), "ieSide");
  ASSERT_FALSE(rows.items.empty()) << "tests/sitelist_cases.json has no ieSide rows";
  for (const Json& row : rows.items) {
    ASSERT_EQ(row.items.size(), 9u);
    const std::string& url = row.items[4].text;
    for (const auto& [mode_name, mode] : modes_of(row.items[0])) {
      SCOPED_TRACE(mode_name + " " + url);
      const auto list = list_of(mode, row.items[1], row.items[2]);
      const IeSideDecision got = decide_ie_side(*list, strings(row.items[3]), url);
      EXPECT_EQ(std::string(to_string(got.side)), row.items[5].text);
      EXPECT_EQ(Outcome(to_string(got.decision.action), got.decision.rule, to_string(got.decision.reason)),
                Outcome(row.items[6].text, string_or_null(row.items[7]), row.items[8].text));
    }
  }
}

TEST(ParseParsingMode, ReadsThePolicyValueAsSitelistJs) {
  const std::pair<std::string_view, ParsingMode> cases[] = {
      {"IESiteListMode", ParsingMode::kIESiteList}, {"1", ParsingMode::kIESiteList},
      {"Default", ParsingMode::kDefault},           {"0", ParsingMode::kDefault},
      {"iesitelistmode", ParsingMode::kDefault},    {"", ParsingMode::kDefault},
      {" 1", ParsingMode::kDefault},
  };
  for (const auto& [value, mode] : cases) {
    EXPECT_EQ(parse_parsing_mode(value), mode) << value;
  }
}

// The parts themselves, where a wrong one could still give the table's
// decisions by chance.
TEST(ParseHttpUrl, PartsAsTheServerReadsThem) {
  struct Case {
    std::string_view url, hostname, port, host, path_and_query;
  };
  const Case cases[] = {
      {"HTTP://User:Pw@CORP.Test.:0080/A/./b/../%6c%2fx?q=%7e%zz#f", "corp.test", "", "corp.test", "/A/l%2Fx?q=~%zz"},
      {"https://corp.test:8443", "corp.test", "8443", "corp.test:8443", "/"},
      {"http://[0:0:0:0:0:ffff:10.0.0.1]:81/", "[::ffff:a00:1]", "81", "[::ffff:a00:1]:81", "/"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "", "[1:0:0:2::3]", "/"},
      {"http://[::]/", "[::]", "", "[::]", "/"},
      {"http://0x7F.1/", "127.0.0.1", "", "127.0.0.1", "/"},
      {"http://4294967295/", "255.255.255.255", "", "255.255.255.255", "/"},
      {"http://b\xC3\xBC\x63her.example/\xC3\xBC?\xC3\xBC x'", "xn--bcher-kva.example", "", "xn--bcher-kva.example",
       "/%C3%BC?%C3%BC%20x%27"},
      {"http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/", "xn--r8jz45g.xn--zckzah", "",
       "xn--r8jz45g.xn--zckzah", "/"},
      {"http://a/^|`{}\"<>", "a", "", "a", "/^|%60%7B%7D%22%3C%3E"},
      {"http://./", ".", "", ".", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<UrlParts> parts = parse_http_url(c.url);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(std::tuple(parts->hostname, parts->port, parts->host, parts->path_and_query),
              std::tuple(std::string(c.hostname), std::string(c.port), std::string(c.host),
                         std::string(c.path_and_query)));
  }
  for (const std::string_view url : {"http://a.test:65536/", "http://4294967296/", "http://[::1]x/", "ftp://a.test/",
                                     "http://a..1/", "http://\xC3/", "http://a\xC2\x85.test/"}) {
    EXPECT_FALSE(parse_http_url(url).has_value()) << url;
  }
}

TEST(SiteList, NamesAsTheExtensionWritesThem) {
  EXPECT_STREQ(to_string(Action::kSwitch), "switch");
  EXPECT_STREQ(to_string(Action::kStay), "stay");
  EXPECT_STREQ(to_string(Reason::kProtocol), "protocol");
  EXPECT_STREQ(to_string(Reason::kGreylist), "greylist");
  EXPECT_STREQ(to_string(Reason::kSitelist), "sitelist");
  EXPECT_STREQ(to_string(Reason::kDefault), "default");
  EXPECT_STREQ(to_string(IeSide::kStay), "stay");
  EXPECT_STREQ(to_string(IeSide::kReturn), "return");
  EXPECT_STREQ(to_string(IeSide::kIgnore), "ignore");
}

}  // namespace
}  // namespace navbridge
