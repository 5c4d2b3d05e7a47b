#include "sitelist/sitelist.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "sitelist/url.h"
#include "text/ascii.h"

namespace navbridge {

namespace {

enum class RuleKind { kAll, kHost, kPath };

struct Rule {
  std::string text;  // as written, trimmed
  bool negative = false;
  std::size_t length = 0;  // of the form it is compared in, in UTF-16 code units, "!" included
  std::size_t index = 0;   // its place in the list
  RuleKind kind = RuleKind::kAll;
  std::string scheme;  // "http:", or "" for any
  std::string host;
  std::optional<std::string> port;
  std::string path;
};

// One list's rules, indexed by the host names a URL is looked up by.
struct RuleSet {
  std::vector<Rule> rules;
  std::vector<std::size_t> unindexed;  // "*"
  std::unordered_map<std::string, std::vector<std::size_t>> by_host;
  std::unordered_map<std::string, std::vector<std::size_t>> by_path_host;
  std::vector<std::size_t> host_lengths;  // of host rules' hosts, ascending
};

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// JavaScript's String length: UTF-16 code units of UTF-8 text.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

// The code point starting at s[i] and its byte length; invalid bytes read as
// themselves, one at a time.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  if (len == 1) return {b, 1};
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// JavaScript's String.prototype.trim: white space and line terminators.
bool is_js_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

std::string_view js_trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [cp, len] = code_point_at(s, begin);
    if (!is_js_space(cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [cp, len] = code_point_at(s, start);
    if (start + len != end || !is_js_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// "host:port" into its parts, as sitelist.js's splitPort.
void split_port(std::string_view authority, std::string& host, std::optional<std::string>& port) {
  auto digits_after = [authority](std::size_t colon) {
    return colon + 1 < authority.size() && authority[colon] == ':' &&
           std::all_of(authority.begin() + colon + 1, authority.end(), is_ascii_digit);
  };
  std::size_t colon = std::string_view::npos;
  if (const std::size_t close = authority.find(']');
      !authority.empty() && authority[0] == '[' && close != std::string_view::npos && digits_after(close + 1)) {
    colon = close + 1;
  } else if (const std::size_t first = authority.find(':'); first != std::string_view::npos && digits_after(first)) {
    colon = first;
  }
  if (colon == std::string_view::npos) {
    host = authority;
    port.reset();
    return;
  }
  host = authority.substr(0, colon);
  port = std::string(authority.substr(colon + 1));
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One rule string into a record, as sitelist.js's parseRule; nothing for an empty rule.
std::optional<Rule> parse_rule(std::string_view text, ParsingMode mode, std::size_t index) {
  Rule rule;
  const std::string_view written = js_trim(text);
  rule.text = written;
  rule.index = index;
  rule.negative = !written.empty() && written[0] == '!';
  std::string_view pattern = rule.negative ? js_trim(written.substr(1)) : written;
  const bool site_list_tool = mode == ParsingMode::kIESiteList;
  if (site_list_tool) {
    pattern = pattern.substr(0, std::min(pattern.find('?'), pattern.find('#')));
    if (pattern.size() >= 1 && pattern[0] == '/' && (pattern.size() < 2 || pattern[1] != '/')) {
      pattern.remove_prefix(1);
    }
  }
  if (pattern.empty()) return std::nullopt;
  const std::size_t bang = rule.negative ? 1 : 0;
  if (pattern == "*") {
    rule.kind = RuleKind::kAll;
    rule.length = 1 + bang;
    return rule;
  }

  // "[scheme:]//authority[/path]" or "authority[/path]".
  bool lead = false;
  std::string scheme;
  std::size_t rest_at = 0;
  {
    std::size_t i = 0;
    if (!pattern.empty() && is_ascii_alpha(pattern[0])) {
      i = 1;
      while (i < pattern.size() && (is_ascii_alpha(pattern[i]) || is_ascii_digit(pattern[i]) ||
                                    pattern[i] == '+' || pattern[i] == '.' || pattern[i] == '-')) {
        ++i;
      }
      if (i < pattern.size() && pattern[i] == ':' && pattern.substr(i + 1, 2) == "//") {
        lead = true;
        scheme = ascii_lower(pattern.substr(0, i)) + ':';
        rest_at = i + 3;
      }
    }
    if (!lead && pattern.substr(0, 2) == "//") {
      lead = true;
      rest_at = 2;
    }
  }
  const std::string_view rest = pattern.substr(rest_at);
  const std::size_t slash = rest.find('/');
  std::string authority = to_lower(rest.substr(0, slash));
  if (slash == std::string_view::npos && !lead && !site_list_tool) {
    rule.kind = RuleKind::kHost;
    rule.host = authority;
    rule.length = utf16_length(pattern) + bang;
    return rule;
  }
  if (site_list_tool) {
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
  }
  split_port(authority, rule.host, rule.port);
  if (site_list_tool && has_non_ascii(rule.host)) {
    if (std::optional<std::string> ascii = url_hostname(rule.host)) rule.host = std::move(*ascii);
  }
  // Compared with a whole host name (not as a substring): in the URL's canonical form.
  rule.host = canonical_hostname(rule.host);
  const std::string host_and_port = rule.port ? rule.host + ':' + *rule.port : rule.host;
  if (slash == std::string_view::npos && !lead) {
    rule.kind = RuleKind::kHost;
    rule.length = utf16_length(host_and_port) + bang;
    return rule;
  }
  rule.kind = RuleKind::kPath;
  rule.scheme = scheme;
  rule.path = slash == std::string_view::npos ? std::string("/") : canonical_path(rest.substr(slash));
  if (site_list_tool) rule.path = to_lower(rule.path);
  std::string form = lead ? scheme + "//" : std::string();
  form += host_and_port;
  form += rule.path;
  rule.length = utf16_length(form) + bang;
  return rule;
}

RuleSet compile_rules(const std::vector<std::string>& entries, ParsingMode mode, bool grey_list) {
  RuleSet set;
  std::size_t index = 0;
  for (const std::string& entry : entries) {
    std::optional<Rule> rule = parse_rule(entry, mode, index++);
    if (!rule || (grey_list && rule->negative)) continue;
    const std::size_t at = set.rules.size();
    set.rules.push_back(std::move(*rule));
    const Rule& r = set.rules.back();
    switch (r.kind) {
      case RuleKind::kAll:
        set.unindexed.push_back(at);
        break;
      case RuleKind::kHost:
        set.by_host[r.host].push_back(at);
        set.host_lengths.push_back(r.host.size());
        break;
      case RuleKind::kPath: {
        std::string key = mode == ParsingMode::kIESiteList || !r.port ? r.host : r.host + ':' + *r.port;
        set.by_path_host[key].push_back(at);
        break;
      }
    }
  }
  std::sort(set.host_lengths.begin(), set.host_lengths.end());
  set.host_lengths.erase(std::unique(set.host_lengths.begin(), set.host_lengths.end()), set.host_lengths.end());
  return set;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool path_rule_matches(const Rule& rule, const UrlParts& url, ParsingMode mode) {
  if (!rule.scheme.empty() && rule.scheme != url.scheme) return false;
  if (mode == ParsingMode::kIESiteList) {
    if (rule.port && *rule.port != url.port) return false;
    return starts_with(ascii_lower(url.path_and_query), rule.path);
  }
  return starts_with(url.path_and_query, rule.path);
}

bool is_address(std::string_view hostname) {
  if (!hostname.empty() && hostname[0] == '[') return true;
  return !hostname.empty() &&
         std::all_of(hostname.begin(), hostname.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
}

// The longest rule of `set` that matches, or null; of equally long rules the first listed.
const Rule* longest_match(const RuleSet& set, const UrlParts& url, ParsingMode mode) {
  const Rule* best = nullptr;
  auto consider = [&best](const Rule& rule) {
    if (!best || rule.length > best->length || (rule.length == best->length && rule.index < best->index)) {
      best = &rule;
    }
  };
  for (const std::size_t i : set.unindexed) consider(set.rules[i]);
  if (set.by_host.empty() && set.by_path_host.empty()) return best;
  if (mode == ParsingMode::kIESiteList) {
    // The host and its parent domains; a port in the rule must be the URL's.
    const std::string_view hostname = url.hostname;
    std::vector<std::string_view> keys;
    if (is_address(hostname)) {
      keys.push_back(hostname);
    } else {
      for (std::size_t at = 0;;) {
        keys.push_back(hostname.substr(at));
        const std::size_t dot = hostname.find('.', at);
        if (dot == std::string_view::npos) break;
        at = dot + 1;
      }
    }
    std::string key;
    for (const std::string_view k : keys) {
      key.assign(k);
      if (auto it = set.by_host.find(key); it != set.by_host.end()) {
        for (const std::size_t i : it->second) {
          const Rule& rule = set.rules[i];
          if (!rule.port || *rule.port == url.port) consider(rule);
        }
      }
      if (auto it = set.by_path_host.find(key); it != set.by_path_host.end()) {
        for (const std::size_t i : it->second) {
          if (path_rule_matches(set.rules[i], url, mode)) consider(set.rules[i]);
        }
      }
    }
    return best;
  }
  // Every substring of "host:port" whose length some host rule has.
  const std::string_view host = url.host;
  std::string key;
  for (const std::size_t length : set.host_lengths) {
    if (length > host.size()) break;
    for (std::size_t start = 0; start + length <= host.size(); ++start) {
      key.assign(host.substr(start, length));
      if (auto it = set.by_host.find(key); it != set.by_host.end()) {
        for (const std::size_t i : it->second) consider(set.rules[i]);
      }
    }
  }
  // Path rules by host name (rules without a port) and host:port (with one).
  for (const std::string* k : {&url.hostname, &url.host}) {
    if (k == &url.host && url.host == url.hostname) break;
    if (auto it = set.by_path_host.find(*k); it != set.by_path_host.end()) {
      for (const std::size_t i : it->second) {
        if (path_rule_matches(set.rules[i], url, mode)) consider(set.rules[i]);
      }
    }
  }
  return best;
}

// Whether the site list's rule decides over the grey list's: when it is at
// least as long, but the site list's "*" yields to any grey-list rule.
bool site_rule_wins(const Rule& site, const Rule& grey) {
  return site.length > grey.length || (site.length == grey.length && site.kind != RuleKind::kAll);
}

}  // namespace

class SiteList {
 public:
  ParsingMode mode = ParsingMode::kDefault;
  RuleSet switch_set;
  RuleSet grey_set;
};

ParsingMode parse_parsing_mode(std::string_view value) {
  return value == "1" || value == "IESiteListMode" ? ParsingMode::kIESiteList : ParsingMode::kDefault;
}

std::shared_ptr<const SiteList> build_site_list(const SiteListRules& rules) {
  auto list = std::make_shared<SiteList>();
  list->mode = rules.mode;
  list->switch_set = compile_rules(rules.switch_rules, rules.mode, false);
  list->grey_set = compile_rules(rules.grey_rules, rules.mode, true);
  return list;
}

Decision decide(const SiteList& list, std::string_view url) {
  const std::optional<UrlParts> parts = parse_http_url(url);
  if (!parts) return Decision{Action::kStay, Reason::kProtocol, std::nullopt};
  const Rule* site = longest_match(list.switch_set, *parts, list.mode);
  const Rule* grey = longest_match(list.grey_set, *parts, list.mode);
  if (site && (!grey || site_rule_wins(*site, *grey))) {
    return Decision{site->negative ? Action::kStay : Action::kSwitch, Reason::kSitelist, site->text};
  }
  if (grey) return Decision{Action::kStay, Reason::kGreylist, grey->text};
  return Decision{Action::kStay, Reason::kDefault, std::nullopt};
}

IeSideDecision decide_ie_side(const SiteList& list, const std::vector<std::string>& neutral_rules,
                              std::string_view url) {
  Decision decision = decide(list, url);
  IeSide side = IeSide::kReturn;
  if (decision.reason == Reason::kProtocol) {
    side = IeSide::kIgnore;
  } else if (decision.action == Action::kSwitch || decision.reason == Reason::kGreylist) {
    side = IeSide::kStay;
  } else if (decision.reason == Reason::kSitelist && decision.rule) {
    const std::string_view rule = js_trim(*decision.rule);
    for (const std::string& neutral : neutral_rules) {
      if (js_trim(neutral) == rule) {
        side = IeSide::kStay;
        break;
      }
    }
  }
  return IeSideDecision{side, std::move(decision)};
}

const char* to_string(Action a) { return a == Action::kSwitch ? "switch" : "stay"; }

const char* to_string(Reason r) {
  switch (r) {
    case Reason::kProtocol:
      return "protocol";
    case Reason::kGreylist:
      return "greylist";
    case Reason::kSitelist:
      return "sitelist";
    case Reason::kDefault:
      break;
  }
  return "default";
}

const char* to_string(IeSide s) {
  switch (s) {
    case IeSide::kStay:
      return "stay";
    case IeSide::kReturn:
      return "return";
    case IeSide::kIgnore:
      break;
  }
  return "ignore";
}

}  // namespace navbridge
