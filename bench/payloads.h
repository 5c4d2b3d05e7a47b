#ifndef NAVBRIDGE_BENCH_PAYLOADS_H_
#define NAVBRIDGE_BENCH_PAYLOADS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace navbridge::bench {

// What fills the request_body of a benchmark payload.
enum class BodyKind {
  kAsciiForm,    // url-encoded form fields: key=value&...
  kUtf8Text,     // words in several scripts, mostly 2-, 3- and 4-byte characters
  kEscapeHeavy,  // short words, each followed by \n, \", \\, \t or \u00e9
};

// "ascii", "utf8", "escapes": the names used in benchmark names and the table.
std::string_view kind_name(BodyKind kind);

// The constant url and request_headers texts of every payload.
inline constexpr std::string_view kUrl = "https://intranet.example.com/forms/submit?id=1234";
inline constexpr std::string_view kHeaders =
    "Content-Type: application/x-www-form-urlencoded\r\nX-Requested-With: navbridge\r\n";

// A navigation request and the request_body a correct decoder hands back
// for it (the JSON text with its escape sequences resolved).
struct Payload {
  std::string json;
  std::string request_body;
};

// A navigation request of exactly `size` bytes: url, request_headers, then a
// request_body of `kind` that takes up the rest. The same arguments give the
// same bytes on every run.
Payload make_navigation_payload(BodyKind kind, std::size_t size);

// A navigation request of exactly `size` bytes whose bulk is a member the
// decoder does not know, "form_state": an array of records that holds
// strings (ASCII, multi-byte UTF-8, escapes), numbers, literals, a nested
// array and an object. A decoder must validate all of it and skip it; url,
// request_headers and a short request_body follow it. Same bytes every run.
Payload make_unknown_member_payload(std::size_t size);

}  // namespace navbridge::bench

#endif  // NAVBRIDGE_BENCH_PAYLOADS_H_
