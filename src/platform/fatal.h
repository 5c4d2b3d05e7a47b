#ifndef NAVBRIDGE_PLATFORM_FATAL_H_
#define NAVBRIDGE_PLATFORM_FATAL_H_

#include <string_view>

#include "platform/streams.h"

namespace navbridge {

// Exit status after a fatal failure.
inline constexpr int kFatalExitStatus = 101;
// Exit status after running out of memory.
inline constexpr int kOutOfMemoryExitStatus = 134;

// Writes one line to standard error: "thread 'main' failed at FILE:LINE:
// TEXT" with ": DETAIL" when detail is not empty, then ends the process with
// status 101. A line that cannot be written is lost.
[[noreturn]] void fatal_at(std::string_view text, std::string_view detail, const char* file,
                           int line);

#define NAVBRIDGE_FATAL(text, detail) ::navbridge::fatal_at((text), (detail), __FILE__, __LINE__)

// Writes "fatal runtime error: out of memory" and ends the process at once.
// Allocates nothing; installed as the new-handler by main.
[[noreturn]] void out_of_memory();

// Writes one diagnostic line to `err`, unbuffered. A line that cannot be
// written is fatal ("failed printing to stderr").
void write_diagnostic(ByteSink& err, std::string_view line);

}  // namespace navbridge

#endif  // NAVBRIDGE_PLATFORM_FATAL_H_
