#include "platform/fatal.h"

#include <string>

namespace navbridge {
namespace {

constexpr std::string_view kOutOfMemoryLine = "fatal runtime error: out of memory\n";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// __FILE__ is whatever path the build gave the compiler, usually absolute;
// show it from the source tree's "src/" on, as a reader of the line expects.
std::string_view source_relative(std::string_view file) {
  for (std::size_t i = file.size(); i-- > 0;) {
    const bool at_component_start = i == 0 || is_separator(file[i - 1]);
    if (at_component_start && file.substr(i, 3) == "src" && i + 3 < file.size() &&
        is_separator(file[i + 3])) {
      return file.substr(i);
    }
  }
  return file;
}

}  // namespace

std::string describe(const OsError& error) {
  // Code 0 marks a failure the system did not report, such as a write that
  // took no bytes; there is no system code to show then.
  if (error.code == 0) return error.text;
  return error.text + " (os error " + std::to_string(error.code) + ")";
}

void fatal_at(std::string_view text, std::string_view detail, const char* file, int line) {
  std::string message = "thread 'main' failed at ";
  message.append(source_relative(file));
  message.append(":");
  message.append(std::to_string(line));
  message.append(": ");
  message.append(text);
  if (!detail.empty()) {
    message.append(": ");
    message.append(detail);
  }
  message.append("\n");
  write_stderr_ignoring_errors(message);
  exit_process(kFatalExitStatus);
}

void out_of_memory() {
  write_stderr_ignoring_errors(kOutOfMemoryLine);
  exit_process(kOutOfMemoryExitStatus);
}

void write_diagnostic(ByteSink& err, std::string_view line) {
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  if (auto error = err.write_all(bytes)) NAVBRIDGE_FATAL("failed printing to stderr", describe(*error));
}

}  // namespace navbridge
