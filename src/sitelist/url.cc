#include "sitelist/url.h"

#include <algorithm>

namespace navbridge {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.')) ++i;
  if (i == url.size() || url[i] != ':') return std::nullopt;
  return lower(url.substr(0, i + 1));
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  std::optional<std::string> scheme = url_scheme(url);
  if (!scheme || (*scheme != "http:" && *scheme != "https:")) return std::nullopt;
  UrlParts parts;
  parts.scheme = *scheme;
  std::string_view rest = url.substr(url.find(':') + 1);
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  const std::size_t end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    parts.port = authority.substr(colon + 1);
    if (!std::all_of(parts.port.begin(), parts.port.end(), is_digit)) return std::nullopt;
  }
  std::optional<std::string> hostname = canonical_host(host);
  if (!hostname) return std::nullopt;
  parts.hostname = *hostname;
  if ((parts.scheme == "http:" && parts.port == "80") || (parts.scheme == "https:" && parts.port == "443")) {
    parts.port.clear();
  }
  parts.host = parts.port.empty() ? parts.hostname : parts.hostname + ':' + parts.port;
  std::string path(rest.substr(end));
  path = path.substr(0, path.find('#'));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  parts.path_and_query = canonical_path(path);
  return parts;
}

std::optional<std::string> canonical_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string out = lower(host);
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

std::string canonical_path(std::string_view path) { return std::string(path); }

}  // namespace navbridge
