// The parts of an http(s) URL that site list rules look at, parsed as the
// WHATWG URL Standard does (what the extension's `new URL` gives) and then
// written as the server will understand them.
#ifndef NAVBRIDGE_SITELIST_URL_H_
#define NAVBRIDGE_SITELIST_URL_H_
#include <optional>
#include <string>
#include <string_view>

namespace navbridge {

struct UrlParts {
  std::string scheme;          // "http:", "https:"; lower case, with its colon
  std::string hostname;        // ASCII: IDNA (punycode), IPv4 dotted, IPv6 "[...]"
  std::string port;            // decimal, "" for none or the scheme's default
  std::string host;            // hostname, then ":" and port when there is one
  std::string path_and_query;  // "/path" then "?query" when the query is not empty
};

// The scheme of `url` as a URL parser reads it ("http:", "mailto:"),
// lower case, or nothing when `url` does not start with one.
std::optional<std::string> url_scheme(std::string_view url);

// `url` (UTF-8) parsed when it is an absolute http: or https: URL; nothing
// otherwise (another scheme, or a URL that `new URL` rejects).
// Beyond `new URL`: percent-encoded unreserved characters in the path are
// decoded, the hex digits of other escapes written in upper case, and a
// trailing dot on a host name dropped.
std::optional<UrlParts> parse_http_url(std::string_view url);

// A host name as a URL carries it: `new URL("http://" + host + "/").hostname`
// for a host without port, then canonical as above; nothing when it does
// not parse.
std::optional<std::string> canonical_host(std::string_view host);

// A path (and query) with its unreserved escapes decoded and the others in
// upper case, as parse_http_url writes a URL's.
std::string canonical_path(std::string_view path);

}  // namespace navbridge
#endif  // NAVBRIDGE_SITELIST_URL_H_
