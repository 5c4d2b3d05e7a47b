// navbridge_kernel_check: decodes a table of bodies with every string kernel
// this processor runs and compares each answer with the portable kernel's,
// and a few with known answers. One process does it all, since each start of
// an emulated 32-bit Wine process costs minutes. Prints the kernels, the ones
// the processor runs by its own reading and one summary line; exit status 0
// when nothing differs and no kernel the processor runs is missing.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/message.h"
#include "channel/scan.h"

namespace navbridge {
namespace {

std::string show(const DecodeResult& result) {
  std::ostringstream out;
  if (const auto* error = std::get_if<DecodeError>(&result)) {
    out << *error;
  } else {
    out << std::get<Message>(result);
  }
  return out.str();
}

// Bodies that put escapes, UTF-8 (well-formed and not), control bytes and the
// string's end at every offset of the 8-, 16- and 32-byte blocks, in text read
// where it stands and in text moved behind escapes, and the same bytes just
// after the end of a string.
std::vector<std::string> bodies() {
  const std::string_view pieces[] = {
      "\\n",          "\\u00e9",       "\\ud83d\\ude00", "\\\"",          "\\q",
      "\\u12",        "\\udc00",       "\xC3\xA9",       "\xE2\x82\xAC",  "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF", "\xC3",      "\x80",           "\xE0\x9F\xBF",  "\xED\xA0\x80",
      "\xF4\x90\x80\x80", "\xC0\xAF",  "\xFF",           "\x01",          "\"",
  };
  const std::string_view leads[] = {"", "\\t", "\\t\\u00e9\\/", "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n"};
  std::vector<std::string> out;
  for (const std::string_view lead : leads) {
    for (std::size_t n = 0; n <= 70; ++n) {
      for (const std::string_view piece : pieces) {
        for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{33}}) {
          const std::string text =
              std::string(lead) + std::string(n, 'a') + std::string(piece) + std::string(m, 'b');
          out.push_back("{\"url\":\"" + text + "\",\"request_body\":\"x\"}");
          out.push_back("\"" + text + "\"");
          out.push_back("\"" + text);  // cut short
          // The piece just after the end of a text decoded in place: its
          // bytes belong to the next string, not to the url.
          out.push_back("{\"url\":\"" + std::string(lead) + std::string(n, 'a') +
                        "\",\"request_body\":\"" + std::string(piece) + std::string(m, 'b') +
                        "\"}");
        }
      }
    }
  }
  return out;
}

// The kernels this processor runs by libgcc's reading of cpuid and XCR0, not
// the picker's: each must be on the picker's list, the last one picked.
std::vector<std::string_view> processor_kernels() {
  std::vector<std::string_view> names{"portable"};
#if defined(__i386__) || defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) names.push_back("sse2");
  if (__builtin_cpu_supports("ssse3")) names.push_back("ssse3");
  if (__builtin_cpu_supports("avx2")) names.push_back("avx2");
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
      __builtin_cpu_supports("avx512vbmi2")) {
    names.push_back("avx512");
  }
#endif
  return names;
}

struct Known {
  std::string_view body;
  std::string_view shown;
};

constexpr Known kKnown[] = {
    {"\"ping\"", "TextCommand{\"70696e67\"}"},
    {"{\"url\":\"a\\nb\",\"request_body\":\"\\u00e9\"}",
     "NavigationDetails{\"610a62\", \"c3a9\", \"\"}"},
    {"\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"\xC3\"",
     "DecodeError{kInvalidCodePoint, line 1, column 45}"},
    {"\n\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\n\x01\"",
     "DecodeError{kInvalidCodePoint, line 2, column 33}"},
};

int run() {
  const auto kernels = scan_kernels();
  std::printf("kernels:");
  for (const ScanKernel* kernel : kernels) std::printf(" %s", kernel->name);
  std::printf(" (picked: %s)\n", scan_kernel().name);
  const std::vector<std::string_view> runs = processor_kernels();
  std::size_t missing = 0;
  std::printf("processor runs:");
  for (const std::string_view name : runs) {
    const bool listed = std::any_of(kernels.begin(), kernels.end(),
                                    [&](const ScanKernel* kernel) { return name == kernel->name; });
    missing += listed ? 0 : 1;
    std::printf(" %.*s%s", static_cast<int>(name.size()), name.data(), listed ? "" : " (MISSING)");
  }
  std::printf("\n");
  if (runs.back() != scan_kernel().name) {
    ++missing;
    std::printf("picked %s, not the best the processor runs\n", scan_kernel().name);
  }
  const ScanKernel& portable = scan_kernel_named("portable");
  std::size_t cases = 0, differing = 0, wrong = 0;
  for (const std::string& body : bodies()) {
    const std::string expected = show(decode_message(body, portable));
    for (const ScanKernel* kernel : kernels) {
      ++cases;
      const std::string got = show(decode_message(body, *kernel));
      if (got != expected && ++differing <= 5) {
        std::printf("%s differs on %zu bytes: %s, portable %s\n", kernel->name, body.size(),
                    got.c_str(), expected.c_str());
      }
    }
  }
  for (const Known& known : kKnown) {
    for (const ScanKernel* kernel : kernels) {
      ++cases;
      const std::string got = show(decode_message(known.body, *kernel));
      if (got != known.shown) {
        ++wrong;
        std::printf("%s: %s, expected %s\n", kernel->name, got.c_str(),
                    std::string(known.shown).c_str());
      }
    }
  }
  std::printf("cases: %zu, differing from portable: %zu, known answers wrong: %zu\n", cases,
              differing, wrong);
  return differing == 0 && wrong == 0 && missing == 0 ? 0 : 1;
}

}  // namespace
}  // namespace navbridge

int main() { return navbridge::run(); }
