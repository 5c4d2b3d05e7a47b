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
  std::string hostname;        // ASCII: IDNA (punycode) names, IPv4 dotted, IPv6 "[...]"
  std::string port;            // decimal, "" for none or the scheme's default
  std::string host;            // hostname, then ":" and port when there is one
  std::string path_and_query;  // "/path" then "?query" when the query is not empty
};

// `url` (UTF-8) parsed when it is an absolute http: or https: URL; nothing
// otherwise (another scheme, or a URL that `new URL` rejects). On top of
// `new URL`: a trailing dot on the host name is dropped, and in the path and
// query percent-encoded unreserved characters are decoded and other escapes
// written with upper-case hex (canonical_hostname, canonical_path).
//
// Host names go through IDNA as `new URL` does for the names a site list
// holds; the Unicode mapping before punycode covers lower-casing of Latin-1,
// Latin Extended-A, Greek and Cyrillic, full-width ASCII, the ideographic
// full stops and the characters IDNA ignores (soft hyphen, zero-width
// space). Beyond that, non-ASCII characters are taken as they are: no NFC,
// no further case folding, no bidi or joiner checks.
std::optional<UrlParts> parse_http_url(std::string_view url);

// A host name without the trailing dot of a fully qualified name ("." stays).
std::string canonical_hostname(std::string_view hostname);

// A path (and query) with percent-encoded unreserved characters (letters,
// digits, "-", ".", "_", "~") decoded and every other escape's hex digits in
// upper case.
std::string canonical_path(std::string_view path);

// `host` as `new URL("http://" + host + "/").hostname` gives it; nothing
// when that URL does not parse.
std::optional<std::string> url_hostname(std::string_view host);

// `text` (UTF-8) as JavaScript's toLowerCase writes it, for the characters
// parse_http_url lower-cases; others unchanged.
std::string to_lower(std::string_view text);

}  // namespace navbridge
#endif  // NAVBRIDGE_SITELIST_URL_H_
