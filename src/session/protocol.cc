#include "session/protocol.h"

#include <cstring>

#include "channel/json_reader.h"
#include "channel/json_writer.h"

namespace navbridge {
namespace {

// Every member the messages know, whatever their type says; the type picks
// which of them make the record.
struct Members {
  std::optional<std::string> type;
  std::string id = "null";
  std::string mode;
  std::vector<std::string> switch_rules;
  std::vector<std::string> grey_rules;
  std::vector<std::string> neutral_rules;
  bool return_to_browser = true;
  std::string browser_path;
  std::vector<std::string> browser_parameters;
  std::optional<std::string> url;
  std::string request_body;
  std::string request_headers;
  bool by_hand = false;
};

class MemberReader {
 public:
  explicit MemberReader(std::string_view body) : json_(body) {}

  // Reads the object into `m`; on failure `error_` says why.
  bool read(Members& m) {
    if (json_.peek() != '{') return refuse("not a JSON object");
    json_.take();
    JsonReader::Step step = json_.first_member();
    while (step == JsonReader::Step::kItem) {
      char name[32];
      std::size_t length = 0;
      if (!json_.read_short_string(name, sizeof name, &length) || !json_.member_colon()) {
        return syntax();
      }
      if (!member(std::string_view(name, length <= sizeof name ? length : 0), m)) return false;
      step = json_.next_member();
    }
    if (step == JsonReader::Step::kFailed) return syntax();
    if (json_.peek() != JsonReader::kEnd) {
      json_.fail_here(JsonErrorKind::kTrailingCharacters);
      return syntax();
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool member(std::string_view name, Members& m) {
    if (name == "type") {
      m.type.emplace();
      return text(name, *m.type);
    }
    if (name == "id") return id(m.id);
    if (name == "mode") return text(name, m.mode);
    if (name == "switchRules") return texts(name, m.switch_rules);
    if (name == "greyRules") return texts(name, m.grey_rules);
    if (name == "neutralRules") return texts(name, m.neutral_rules);
    if (name == "returnToBrowser") return boolean(name, m.return_to_browser);
    if (name == "browserPath") return text(name, m.browser_path);
    if (name == "browserParameters") return texts(name, m.browser_parameters);
    if (name == "url") {
      m.url.emplace();
      return text(name, *m.url);
    }
    if (name == "request_body") return text(name, m.request_body);
    if (name == "request_headers") return text(name, m.request_headers);
    if (name == "byHand") return boolean(name, m.by_hand);
    return json_.skip_value(1) || syntax();
  }

  // A string, or null for the empty text.
  bool text(std::string_view name, std::string& out) {
    const int next = json_.peek();
    if (next == 'n') return json_.skip_value(1) ? (void(out.clear()), true) : syntax();
    if (next != '"') return wrong_type(name, "a string");
    out.clear();
    return json_.read_string(out) || syntax();
  }

  bool texts(std::string_view name, std::vector<std::string>& out) {
    if (json_.peek() != '[') return wrong_type(name, "an array of strings");
    json_.take();
    out.clear();
    JsonReader::Step step = json_.first_element();
    while (step == JsonReader::Step::kItem) {
      if (json_.peek() != '"') return wrong_type(name, "an array of strings");
      out.emplace_back();
      if (!json_.read_string(out.back())) return syntax();
      step = json_.next_element();
    }
    return step == JsonReader::Step::kClosed || syntax();
  }

  bool boolean(std::string_view name, bool& out) {
    const int next = json_.peek();
    if (next != 't' && next != 'f') return wrong_type(name, "true or false");
    out = next == 't';
    return json_.skip_value(1) || syntax();
  }

  bool id(std::string& out) {
    const int next = json_.peek();
    if (next == '{' || next == '[' || next == 't' || next == 'f' || next == JsonReader::kEnd) {
      return wrong_type("id", "a number, a string or null");
    }
    std::string_view raw;
    if (!json_.read_raw_value(1, &raw)) return syntax();
    out.assign(raw);
    return true;
  }

  bool wrong_type(std::string_view name, std::string_view expected) {
    return refuse(std::string(name) + " must be " + std::string(expected));
  }
  bool syntax() { return refuse("invalid JSON: " + describe(json_.error())); }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  JsonReader json_;
  std::string error_;
};

void append_member(std::string& out, std::string_view name, std::string_view raw_value) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += name;
  out += "\":";
  out += raw_value;
}

void append_text_member(std::string& out, std::string_view name, std::string_view text) {
  append_member(out, name, encode_json_string(text));
}

}  // namespace

PortMessage parse_port_message(std::string_view body) {
  Members m;
  MemberReader reader(body);
  if (!reader.read(m)) return RefusedMessage{m.id, reader.error()};
  if (!m.type) return RefusedMessage{m.id, "no type"};
  if (*m.type == "rules") {
    RulesMessage rules;
    rules.rules.mode = parse_parsing_mode(m.mode);
    rules.rules.switch_rules = std::move(m.switch_rules);
    rules.rules.grey_rules = std::move(m.grey_rules);
    rules.neutral_rules = std::move(m.neutral_rules);
    rules.return_to_browser = m.return_to_browser;
    rules.browser_path = std::move(m.browser_path);
    rules.browser_parameters = std::move(m.browser_parameters);
    return rules;
  }
  if (*m.type == "navigate") {
    if (!m.url) return RefusedMessage{m.id, "navigate without url"};
    return NavigateMessage{m.id, std::move(*m.url), std::move(m.request_body),
                           std::move(m.request_headers), m.by_hand};
  }
  if (*m.type == "ping") return PingMessage{m.id};
  return RefusedMessage{m.id, "unknown type " + encode_json_string(*m.type)};
}

std::string encode_rules_answer(std::size_t count) {
  std::string out = "{";
  append_member(out, "type", "\"rules\"");
  append_member(out, "count", std::to_string(count));
  return out + "}";
}

std::string encode_reply(std::string_view id, std::string_view reply) {
  std::string out = "{";
  append_member(out, "type", "\"reply\"");
  append_member(out, "id", id);
  append_text_member(out, "reply", reply);
  return out + "}";
}

std::string encode_return(std::string_view from, std::string_view url, const Decision& decision) {
  std::string out = "{";
  append_member(out, "type", "\"return\"");
  append_member(out, "from", from);
  append_text_member(out, "url", url);
  append_text_member(out, "reason", to_string(decision.reason));
  append_member(out, "rule", decision.rule ? encode_json_string(*decision.rule) : "null");
  return out + "}";
}

std::string encode_kept(std::string_view from, std::string_view url) {
  std::string out = "{";
  append_member(out, "type", "\"kept\"");
  append_member(out, "from", from);
  append_text_member(out, "url", url);
  append_member(out, "why", "\"post\"");
  return out + "}";
}

std::string encode_error(std::string_view id, std::string_view error) {
  std::string out = "{";
  append_member(out, "type", "\"error\"");
  append_member(out, "id", id);
  append_text_member(out, "error", error);
  return out + "}";
}

}  // namespace navbridge
