#include "setup/site_list.h"

#include <algorithm>
#include <vector>

#include "text/ascii.h"

namespace navbridge::setup {
namespace {

bool is_name_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || u >= 0x80;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// UTF-16 with a byte order mark, narrowed to what the scanner needs: ASCII
// stays, other characters become '?'.
std::string narrow_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned lo = static_cast<unsigned char>(bytes[little_endian ? i : i + 1]);
    unsigned hi = static_cast<unsigned char>(bytes[little_endian ? i + 1 : i]);
    out += hi == 0 && lo < 0x80 ? static_cast<char>(lo) : '?';
  }
  return out;
}

// Walks the markup once: elements, attributes, entities, comments, CDATA,
// processing instructions and a DOCTYPE, stopping at the first error.
class SiteListScanner {
 public:
  explicit SiteListScanner(std::string_view text) : text_(text) {}

  SiteListSummary run() {
    while (!summary_.error && pos_ < text_.size()) {
      if (text_[pos_] == '<') {
        markup();
      } else {
        character_data();
      }
    }
    if (summary_.error) return summary_;
    if (!open_.empty()) {
      fail(open_.back().start, "<" + open_.back().name + "> is never closed");
    } else if (summary_.root.empty()) {
      fail(text_.size(), "the text holds no XML element");
    }
    return summary_;
  }

 private:
  struct Open {
    std::string name;
    std::size_t start;
  };

  void fail(std::size_t at, std::string text) {
    std::size_t line =
        1 + std::count(text_.begin(), text_.begin() + std::min(at, text_.size()), '\n');
    summary_.error = XmlProblem{line, std::move(text)};
  }

  bool starts(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // Skips to just after `end`, or fails at `start` with `what`.
  void skip_past(std::string_view end, std::size_t start, const std::string& what) {
    std::size_t found = text_.find(end, pos_);
    if (found == std::string_view::npos) {
      fail(start, what);
      pos_ = text_.size();
      return;
    }
    pos_ = found + end.size();
  }

  // An entity reference at pos_ ('&'): a predefined one or a character
  // reference; anything else is an error.
  bool entity() {
    std::size_t start = pos_;
    std::size_t semicolon = text_.find(';', pos_);
    std::string_view name = semicolon == std::string_view::npos || semicolon - pos_ > 12
                                ? std::string_view()
                                : text_.substr(pos_ + 1, semicolon - pos_ - 1);
    bool known = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
    bool numeric =
        name.size() > 1 && name[0] == '#' &&
        (name[1] == 'x' ? name.size() > 2 && name.find_first_not_of("0123456789abcdefABCDEF", 2) ==
                                                 std::string_view::npos
                        : name.find_first_not_of("0123456789", 1) == std::string_view::npos);
    if (!known && !numeric) {
      fail(start, "an \"&\" that starts no entity (write &amp; for a literal \"&\")");
      return false;
    }
    pos_ = semicolon + 1;
    return true;
  }

  void character_data() {
    std::size_t start = pos_;
    bool blank = true;
    while (pos_ < text_.size() && text_[pos_] != '<') {
      if (text_[pos_] == '&') {
        if (!entity()) return;
        blank = false;
        continue;
      }
      if (!is_space(text_[pos_])) blank = false;
      ++pos_;
    }
    if (!blank && open_.empty()) {
      fail(start, summary_.root.empty() ? "text before the root element"
                                        : "text after the root element </" + summary_.root + ">");
    }
  }

  std::string name() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  void markup() {
    std::size_t start = pos_;
    if (starts("<!--")) {
      pos_ += 4;
      return skip_past("-->", start, "a comment that never ends (no \"-->\")");
    }
    if (starts("<![CDATA[")) {
      if (open_.empty()) return fail(start, "a CDATA section outside the root element");
      pos_ += 9;
      return skip_past("]]>", start, "a CDATA section that never ends (no \"]]>\")");
    }
    if (starts("<?")) {
      pos_ += 2;
      return skip_past("?>", start, "a processing instruction that never ends (no \"?>\")");
    }
    if (starts("<!")) {
      if (!summary_.root.empty()) return fail(start, "a declaration after the root element");
      pos_ += 2;
      return skip_past(">", start, "a declaration that never ends (no \">\")");
    }
    if (starts("</")) return end_tag(start);
    start_tag(start);
  }

  void end_tag(std::size_t start) {
    pos_ += 2;
    std::string closed = name();
    skip_space();
    if (closed.empty() || pos_ >= text_.size() || text_[pos_] != '>') {
      return fail(start, "an end tag that is not </name>");
    }
    ++pos_;
    if (open_.empty()) return fail(start, "</" + closed + "> closes no open element");
    if (open_.back().name != closed) {
      return fail(start,
                  "</" + closed + "> closes <" + open_.back().name + ">, opened on line " +
                      std::to_string(
                          1 + std::count(text_.begin(), text_.begin() + open_.back().start, '\n')));
    }
    open_.pop_back();
  }

  void start_tag(std::size_t start) {
    ++pos_;
    std::string element = name();
    if (element.empty())
      return fail(start, "a \"<\" that starts no tag (write &lt; for a literal \"<\")");
    if (open_.empty() && !summary_.root.empty()) {
      return fail(start, "a second root element <" + element + "> after </" + summary_.root + ">");
    }
    bool root = open_.empty();
    if (root) {
      summary_.root = element;
      summary_.schema = element == "rules"       ? SiteListSchema::kV1
                        : element == "site-list" ? SiteListSchema::kV2
                                                 : SiteListSchema::kOther;
    }
    std::vector<std::string> seen;
    while (true) {
      std::size_t before = pos_;
      skip_space();
      if (pos_ >= text_.size()) return fail(start, "<" + element + " is never ended by \">\"");
      if (text_[pos_] == '>' || starts("/>")) break;
      if (pos_ == before) return fail(pos_, "<" + element + "> needs a space before an attribute");
      std::size_t attribute_at = pos_;
      std::string attribute = name();
      if (attribute.empty()) {
        return fail(pos_, "<" + element + "> holds \"" + std::string(1, text_[pos_]) +
                              "\" where an attribute name belongs");
      }
      if (std::find(seen.begin(), seen.end(), attribute) != seen.end())
        return fail(attribute_at, "<" + element + "> sets " + attribute + " twice");
      seen.push_back(attribute);
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '=')
        return fail(attribute_at,
                    "the attribute " + attribute + " of <" + element + "> has no value");
      ++pos_;
      skip_space();
      char quote = pos_ < text_.size() ? text_[pos_] : '\0';
      if (quote != '"' && quote != '\'') {
        return fail(attribute_at, "the value of " + attribute + " in <" + element +
                                      "> is not in quotation marks");
      }
      ++pos_;
      std::string value;
      while (pos_ < text_.size() && text_[pos_] != quote) {
        if (text_[pos_] == '<') {
          return fail(pos_, "a \"<\" inside the value of " + attribute + " in <" + element + ">");
        }
        if (text_[pos_] == '&') {
          if (!entity()) return;
          continue;
        }
        value += text_[pos_++];
      }
      if (pos_ >= text_.size()) {
        return fail(attribute_at, "the value of " + attribute + " in <" + element + "> never ends");
      }
      ++pos_;
      if (root && attribute == "version") summary_.version = value;
    }
    bool empty = text_[pos_] == '/';
    pos_ += empty ? 2 : 1;
    bool counted = summary_.schema == SiteListSchema::kV1 ? element == "domain" || element == "path"
                   : summary_.schema == SiteListSchema::kV2 ? element == "site" && !root
                                                            : false;
    if (counted && !root) ++summary_.entries;
    if (!empty) open_.push_back({element, start});
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  SiteListSummary summary_;
};

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string schema_name(const SiteListSummary& summary) {
  return summary.schema == SiteListSchema::kV1 ? "v.1 (<rules>)" : "v.2 (<site-list>)";
}

// WinHTTP's failures in words; its codes have no system message text.
std::string download_failure(const SiteListFetch& fetch) {
  switch (fetch.error) {
    case kERROR_WINHTTP_CANNOT_CONNECT:
      return "the server does not answer (cannot connect, WinHTTP error 12029)";
    case kERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time (WinHTTP error 12002)";
    case kERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name does not resolve (WinHTTP error 12007)";
    case kERROR_WINHTTP_SECURE_FAILURE:
      return "the server's certificate is not trusted here (WinHTTP error 12175)";
    case kERROR_FILE_TOO_LARGE:
      return "it is larger than " + std::to_string(kMaxSiteListBytes >> 20) + " MiB";
  }
  return fetch.error_text.empty() ? "error " + std::to_string(fetch.error) : fetch.error_text;
}

}  // namespace

SiteListSummary summarize_site_list(std::string_view xml) {
  if (xml.size() >= 2 && (xml.substr(0, 2) == "\xFF\xFE" || xml.substr(0, 2) == "\xFE\xFF")) {
    std::string narrowed = narrow_utf16(xml, xml[0] == '\xFF');
    return SiteListScanner(narrowed).run();
  }
  if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
  return SiteListScanner(xml).run();
}

SiteListLocation locate_site_list(std::string_view value) {
  using Kind = SiteListLocation::Kind;
  if (starts_with_ignoring_case(value, "http://") || starts_with_ignoring_case(value, "https://"))
    return {Kind::kWeb, std::string(value)};
  if (starts_with_ignoring_case(value, "file:")) {
    std::string rest = percent_decoded(value.substr(5));
    std::string path;
    if (rest.starts_with("///")) {
      path = rest.substr(3);  // file:///C:/dir/list.xml
    } else if (rest.starts_with("//localhost/")) {
      path = rest.substr(12);
    } else if (rest.starts_with("//")) {
      path = "\\\\" + rest.substr(2);  // file://server/share/list.xml
    } else {
      path = rest;
    }
    std::replace(path.begin(), path.end(), '/', '\\');
    if (path.empty()) return {Kind::kUnsupported, path};
    return locate_site_list(path);
  }
  bool drive = value.size() >= 3 && ((value[0] | 0x20) >= 'a' && (value[0] | 0x20) <= 'z') &&
               value[1] == ':' && (value[2] == '\\' || value[2] == '/');
  bool unc = value.size() > 2 && (value[0] == '\\' || value[0] == '/') &&
             (value[1] == '\\' || value[1] == '/');
  if (drive || unc) {
    std::string path(value);
    std::replace(path.begin(), path.end(), '/', '\\');
    // \\.\ and \\?\ name devices and pipes, whose reads can block: no list is
    // kept there.
    if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\"))
      return {Kind::kUnsupported, path};
    return {Kind::kFile, path};
  }
  return {Kind::kUnsupported, std::string(value)};
}

CheckLine check_site_list(const SiteListSource& source, const SiteListLocation& location,
                          const SiteListFetch& fetch) {
  using Kind = SiteListLocation::Kind;
  std::string named = "site list " + quoted(source.value) + " (policy " + source.policy + " at " +
                      source.where + (source.in_force ? "" : ", overridden by a higher one") + ")";
  std::string policy_fix = "correct " + source.policy + " at " + source.where;
  if (location.kind == Kind::kUnsupported) {
    return {CheckStatus::kFail, source.subject,
            named +
                " is neither an http or https URL nor a file path (C:\\..., \\\\server\\share\\... "
                "or file:)",
            policy_fix};
  }
  bool web = location.kind == Kind::kWeb;
  if (fetch.error != kERROR_SUCCESS) {
    return {CheckStatus::kFail, source.subject,
            named +
                (web ? " cannot be downloaded from this machine: "
                     : " cannot be read by this user on this machine: ") +
                download_failure(fetch),
            web ? "check that the server is up and reachable from here, or " + policy_fix
                : "check that " + location.target + " exists and this user may read it, or " +
                      policy_fix};
  }
  if (web && fetch.http_status != 200) {
    return {CheckStatus::kFail, source.subject,
            named + ": the server answers HTTP " + std::to_string(fetch.http_status) +
                ", not 200 with the list",
            "publish the list at that URL, or " + policy_fix};
  }
  SiteListSummary summary = summarize_site_list(fetch.body);
  std::string got = web ? " downloaded (" : " read (";
  got += std::to_string(fetch.body.size()) + " bytes)";
  if (summary.error) {
    return {CheckStatus::kFail, source.subject,
            named + got + ", is not well-formed XML: line " + std::to_string(summary.error->line) +
                ": " + summary.error->text,
            "correct line " + std::to_string(summary.error->line) + " of " + location.target};
  }
  if (summary.schema == SiteListSchema::kOther) {
    return {CheckStatus::kFail, source.subject,
            named + got + ", has the root <" + summary.root +
                ">, neither a v.1 <rules> nor a v.2 <site-list>",
            "point " + source.policy + " at an Enterprise Mode site list"};
  }
  std::string version = summary.version.empty() ? "no version" : "version " + summary.version;
  if (summary.entries == 0) {
    return {CheckStatus::kInfo, source.subject,
            named + got + ": schema " + schema_name(summary) + ", " + version +
                ", no entries: it switches no site",
            ""};
  }
  return {CheckStatus::kOk, source.subject,
          named + got + ": schema " + schema_name(summary) + ", " + version + ", " +
              std::to_string(summary.entries) + (summary.entries == 1 ? " entry" : " entries"),
          ""};
}

}  // namespace navbridge::setup
