#include "session/browser_command.h"

#include <cstddef>

#include "text/ascii.h"

namespace navbridge {
namespace {

constexpr std::string_view kUrlPlaceholder = "${url}";

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(from, start)) != std::string_view::npos;
       start = found + from.size()) {
    out.append(text.substr(start, found - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

bool is_http_url(std::string_view url) {
  return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

std::string quote_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quotation mark follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::optional<std::string> browser_command_line(std::string_view path,
                                                const std::vector<std::string>& parameters,
                                                std::string_view url) {
  if (!is_http_url(url) || path.empty() || path.find('"') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string line(1, '"');
  line.append(path);
  line.push_back('"');
  bool named = false;
  for (const std::string& parameter : parameters) {
    named = named || parameter.find(kUrlPlaceholder) != std::string::npos;
    line += ' ';
    line += quote_argument(replace_all(parameter, kUrlPlaceholder, url));
  }
  if (!named) {
    line += ' ';
    line += quote_argument(url);
  }
  return line;
}

}  // namespace navbridge
