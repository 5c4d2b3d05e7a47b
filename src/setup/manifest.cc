#include "setup/manifest.h"

#include <cstdint>

#include "channel/json_writer.h"
#include "setup/utf.h"

namespace navbridge::setup {

std::string_view manifest_file_name(Family family) {
  return family == Family::kChromium ? "org.navbridge.host.chromium.json"
                                     : "org.navbridge.host.firefox.json";
}

std::string manifest_text(Family family, std::string_view host_path,
                          std::span<const std::string> ids) {
  std::string out = "{\n  \"name\": ";
  append_json_string(out, kHostName);
  out += ",\n  \"description\": ";
  append_json_string(out, "navbridge: opens pages in Internet Explorer");
  out += ",\n  \"path\": ";
  append_json_string(out, host_path);
  out += ",\n  \"type\": ";
  append_json_string(out, "stdio");
  out += family == Family::kChromium ? ",\n  \"allowed_origins\": ["
                                     : ",\n  \"allowed_extensions\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_json_string(out,
                       family == Family::kChromium ? "chrome-extension://" + ids[i] + "/" : ids[i]);
  }
  out += "\n  ]\n}\n";
  return out;
}

namespace {

// Reads just enough JSON to find "path" in a manifest: an object whose
// members are strings or arrays of strings.
class ManifestScanner {
 public:
  explicit ManifestScanner(std::string_view text) : text_(text) {}

  std::optional<std::string> find_path() {
    std::optional<std::string> path;
    if (!consume('{')) return std::nullopt;
    if (consume('}')) return finish(path);
    while (true) {
      std::optional<std::string> name = read_string();
      if (!name || !consume(':')) return std::nullopt;
      if (peek() == '[') {
        if (!skip_string_array()) return std::nullopt;
      } else {
        std::optional<std::string> value = read_string();
        if (!value) return std::nullopt;
        if (*name == "path") path = std::move(value);
      }
      if (consume(',')) continue;
      if (consume('}')) return finish(path);
      return std::nullopt;
    }
  }

 private:
  std::optional<std::string> finish(std::optional<std::string>& path) {
    skip_space();
    if (pos_ != text_.size()) return std::nullopt;
    return std::move(path);
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  char peek() {
    skip_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  bool skip_string_array() {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    while (true) {
      if (!read_string()) return false;
      if (consume(',')) continue;
      return consume(']');
    }
  }

  std::optional<char16_t> read_hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char16_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      value = static_cast<char16_t>(value * 16 + digit);
    }
    return value;
  }

  // Escapes are gathered as UTF-16 so that a surrogate pair written as two
  // \u escapes decodes to one character.
  std::optional<std::string> read_string() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    std::u16string pending;
    auto flush = [&]() {
      if (pending.empty()) return true;
      std::optional<std::string> utf8 = utf16_to_utf8(pending);
      pending.clear();
      if (!utf8) return false;
      out += *utf8;
      return true;
    };
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return flush() ? std::optional<std::string>(std::move(out)) : std::nullopt;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        if (!flush()) return std::nullopt;
        out += c;
        continue;
      }
      if (pos_ == text_.size()) return std::nullopt;
      char e = text_[pos_++];
      if (e == 'u') {
        std::optional<char16_t> unit = read_hex4();
        if (!unit) return std::nullopt;
        pending += *unit;
        continue;
      }
      if (!flush()) return std::nullopt;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> manifest_host_path(std::string_view manifest) {
  return ManifestScanner(manifest).find_path();
}

}  // namespace navbridge::setup
