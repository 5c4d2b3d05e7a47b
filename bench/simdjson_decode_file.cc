// simdjson_decode_file FILE: the whole-process reference for navbridge-decode.
// It loads FILE in one read at its known size into a padded buffer
// (simdjson::padded_string::load), parses it with simdjson's DOM parser,
// which validates the whole document (every string's UTF-8 and escapes, every
// number and literal, members it then ignores included), and picks out the
// message as decode_message does. It prints the texts' lengths:
//   NAV <url bytes> <request_body bytes> <request_headers bytes>
//   TEXT <command bytes>
//   NOMATCH 0 0
//   ERR <simdjson error>
// Exit status: 0 decoded, 1 not decoded, 2 usage or I/O error.

#include <simdjson.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr int kDecoded = 0;
constexpr int kNotDecoded = 1;
constexpr int kUsageOrIo = 2;

// The navigation fields of `object`, or false where it does not match: no
// url, a repeated known member, or a known member that is not a string.
bool navigation_fields(simdjson::dom::object object, std::string_view fields[3], bool set[3]) {
  static constexpr std::string_view kNames[3] = {"url", "request_body", "request_headers"};
  for (simdjson::dom::key_value_pair member : object) {
    for (int i = 0; i < 3; ++i) {
      if (member.key != kNames[i]) continue;
      if (set[i] || member.value.get(fields[i]) != simdjson::SUCCESS) return false;
      set[i] = true;
    }
  }
  return set[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simdjson_decode_file FILE\n");
    return kUsageOrIo;
  }
  simdjson::padded_string json;
  if (auto error = simdjson::padded_string::load(argv[1]).get(json)) {
    std::fprintf(stderr, "simdjson_decode_file: %s: %s\n", argv[1], simdjson::error_message(error));
    return kUsageOrIo;
  }
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json).get(root)) {
    std::printf("ERR %s\n", simdjson::error_message(error));
    return kNotDecoded;
  }
  std::string_view fields[3];
  bool set[3] = {false, false, false};
  if (root.is_object() && navigation_fields(root.get_object().value_unsafe(), fields, set)) {
    std::printf("NAV %zu %zu %zu\n", fields[0].size(), fields[1].size(), fields[2].size());
    return kDecoded;
  }
  std::string_view command;
  if (root.get(command) == simdjson::SUCCESS) {
    std::printf("TEXT %zu\n", command.size());
    return kDecoded;
  }
  std::printf("NOMATCH 0 0\n");
  return kNotDecoded;
}
