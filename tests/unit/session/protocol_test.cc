#include "session/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace navbridge {
namespace {

TEST(ParsePortMessage, ReadsRulesWithEveryMember) {
  const PortMessage message = parse_port_message(R"({"type":"rules","mode":"IESiteListMode",
      "switchRules":["a.com","!b.a.com","c.com/x"],"greyRules":["login.test"],
      "neutralRules":["c.com/x"],"returnToBrowser":false,"browserPath":"C:\\B\\b.exe",
      "browserParameters":["--new-tab","${url}"],"future":{"x":[1,2]}})");
  ASSERT_TRUE(std::holds_alternative<RulesMessage>(message));
  const auto& rules = std::get<RulesMessage>(message);
  EXPECT_EQ(ParsingMode::kIESiteList, rules.rules.mode);
  EXPECT_EQ((std::vector<std::string>{"a.com", "!b.a.com", "c.com/x"}), rules.rules.switch_rules);
  EXPECT_EQ(std::vector<std::string>{"login.test"}, rules.rules.grey_rules);
  EXPECT_EQ(std::vector<std::string>{"c.com/x"}, rules.neutral_rules);
  EXPECT_FALSE(rules.return_to_browser);
  EXPECT_EQ("C:\\B\\b.exe", rules.browser_path);
  EXPECT_EQ((std::vector<std::string>{"--new-tab", "${url}"}), rules.browser_parameters);
}

TEST(ParsePortMessage, RulesDefaultToReturningAndTheDefaultMode) {
  const PortMessage message = parse_port_message(R"({"type":"rules"})");
  ASSERT_TRUE(std::holds_alternative<RulesMessage>(message));
  const auto& rules = std::get<RulesMessage>(message);
  EXPECT_EQ(ParsingMode::kDefault, rules.rules.mode);
  EXPECT_TRUE(rules.return_to_browser);
  EXPECT_TRUE(rules.rules.switch_rules.empty());
  EXPECT_EQ("", rules.browser_path);
}

TEST(ParsePortMessage, ReadsNavigateAndKeepsTheIdAsWritten) {
  struct Case {
    const char* body;
    NavigateMessage expected;
  };
  const Case cases[] = {
      {R"({"type":"navigate","id":12,"url":"http://a.com/","request_body":"x=1\u0000",
           "request_headers":"H: v\r\n","byHand":true})",
       {"12", "http://a.com/", std::string("x=1\0", 4), "H: v\r\n", true}},
      {R"({"url":"http://a.com/","id":-1.5e3,"type":"navigate"})", {"-1.5e3", "http://a.com/", "", "", false}},
      {R"({"type":"navigate","id":"tab-7","url":"http://a.com/","request_body":null})",
       {R"("tab-7")", "http://a.com/", "", "", false}},
      {R"({"type":"navigate","url":"http://a.com/"})", {"null", "http://a.com/", "", "", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PortMessage message = parse_port_message(c.body);
    ASSERT_TRUE(std::holds_alternative<NavigateMessage>(message));
    const auto& got = std::get<NavigateMessage>(message);
    EXPECT_EQ(std::tuple(c.expected.id, c.expected.url, c.expected.request_body,
                         c.expected.request_headers, c.expected.by_hand),
              std::tuple(got.id, got.url, got.request_body, got.request_headers, got.by_hand));
  }
}

TEST(ParsePortMessage, ReadsPing) {
  const PortMessage message = parse_port_message(R"( {"type":"ping","id":3} )");
  ASSERT_TRUE(std::holds_alternative<PingMessage>(message));
  EXPECT_EQ("3", std::get<PingMessage>(message).id);
}

TEST(ParsePortMessage, RefusesWithTheIdAndWhy) {
  struct Case {
    const char* body;
    const char* id;
    const char* error;
  };
  const Case cases[] = {
      {"", "null", "not a JSON object"},
      {R"("ping")", "null", "not a JSON object"},
      {R"({"id":4})", "4", "no type"},
      {R"({"id":4,"type":"status"})", "4", R"(unknown type "status")"},
      {R"({"id":5,"type":"navigate"})", "5", "navigate without url"},
      {R"({"id":6,"type":"navigate","url":7})", "6", "url must be a string"},
      {R"({"id":6,"type":"navigate","url":"u","byHand":"yes"})", "6", "byHand must be true or false"},
      {R"({"type":"rules","switchRules":"a.com"})", "null", "switchRules must be an array of strings"},
      {R"({"type":"rules","greyRules":["a",1]})", "null", "greyRules must be an array of strings"},
      {R"({"type":"ping","id":[1]})", "null", "id must be a number, a string or null"},
      {R"({"type":"ping","id":1)", "1", "invalid JSON: input ended inside an object at line 1 column 21"},
      {R"({"type":"ping"} x)", "null", "invalid JSON: trailing characters at line 1 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PortMessage message = parse_port_message(c.body);
    ASSERT_TRUE(std::holds_alternative<RefusedMessage>(message));
    const auto& refused = std::get<RefusedMessage>(message);
    EXPECT_EQ(std::tuple(std::string(c.id), std::string(c.error)), std::tuple(refused.id, refused.error));
  }
}

TEST(EncodePortMessages, WritesWholeMessages) {
  EXPECT_EQ(R"({"type":"rules","count":3})", encode_rules_answer(3));
  EXPECT_EQ(R"({"type":"reply","id":"a","reply":"Navigate IE succeeded: 0"})",
            encode_reply(R"("a")", "Navigate IE succeeded: 0"));
  EXPECT_EQ(R"({"type":"return","from":2,"url":"http://x.test/\"q\"","reason":"sitelist","rule":"!x.test"})",
            encode_return("2", "http://x.test/\"q\"", Decision{Action::kStay, Reason::kSitelist, "!x.test"}));
  EXPECT_EQ(R"({"type":"return","from":null,"url":"http://y.test/","reason":"default","rule":null})",
            encode_return("null", "http://y.test/", Decision{}));
  EXPECT_EQ(R"({"type":"kept","from":9,"url":"http://y.test/form","why":"post"})",
            encode_kept("9", "http://y.test/form"));
  EXPECT_EQ(R"({"type":"error","id":null,"error":"no\ttype"})", encode_error("null", "no\ttype"));
}

}  // namespace
}  // namespace navbridge
