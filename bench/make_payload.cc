// make_payload <ascii|utf8|escapes|unknown> <bytes> <file>: writes one
// navigation request body of exactly <bytes> bytes to <file>, the same bytes
// that decode_bench uses for that kind and size, and prints the line a
// decoder that reports lengths should print for it:
//   NAV <url bytes> <request_body bytes> <request_headers bytes>
// "unknown" is the payload whose bulk is a member the decoder must skip.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "payloads.h"

namespace navbridge::bench {
namespace {

int run(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_payload ascii|utf8|escapes|unknown <bytes> <file>\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::size_t size = std::strtoull(argv[2], nullptr, 10);
  Payload payload;
  if (kind == "unknown") {
    payload = make_unknown_member_payload(size);
  } else {
    bool found = false;
    for (BodyKind k : {BodyKind::kAsciiForm, BodyKind::kUtf8Text, BodyKind::kEscapeHeavy}) {
      if (kind_name(k) == kind) {
        payload = make_navigation_payload(k, size);
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "make_payload: unknown kind %s\n", argv[1]);
      return 2;
    }
  }
  if (payload.json.size() != size) {
    std::fprintf(stderr, "make_payload: made %zu bytes, not %zu\n", payload.json.size(), size);
    return 2;
  }
  std::FILE* file = std::fopen(argv[3], "wb");
  if (file == nullptr || std::fwrite(payload.json.data(), 1, size, file) != size ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "make_payload: cannot write %s\n", argv[3]);
    return 2;
  }
  std::printf("NAV %zu %zu %zu\n", kUrl.size(), payload.request_body.size(), kHeaders.size());
  return 0;
}

}  // namespace
}  // namespace navbridge::bench

int main(int argc, char** argv) { return navbridge::bench::run(argc, argv); }
