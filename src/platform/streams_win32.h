#ifndef NAVBRIDGE_PLATFORM_STREAMS_WIN32_H_
#define NAVBRIDGE_PLATFORM_STREAMS_WIN32_H_

// The Windows byte streams on any handle, for open_std_streams() and for tests
// that hand them pipes and files of their own. No OS header: a handle is a
// void* here, exactly as HANDLE is.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/streams.h"

namespace navbridge {

// A source reading `handle`: ReadConsoleW with a UTF-16 to UTF-8 conversion
// when GetConsoleMode accepts the handle, else ReadFile. A null or
// INVALID_HANDLE_VALUE handle, and a read failing with ERROR_BROKEN_PIPE,
// ERROR_NO_DATA or ERROR_INVALID_HANDLE, read as the end of the input. Does
// not own the handle.
std::unique_ptr<ByteSource> make_handle_source(void* handle);

// An unbuffered sink writing `handle`: WriteConsoleW of the UTF-8 bytes
// converted to UTF-16 when GetConsoleMode accepts the handle, else WriteFile.
// A null or INVALID_HANDLE_VALUE handle, and a write failing with
// ERROR_INVALID_HANDLE, take the bytes and drop them. flush() does nothing
// for a pipe or file; for a console it fails when a UTF-8 sequence is left
// incomplete. Does not own the handle.
std::unique_ptr<ByteSink> make_handle_sink(void* handle);

// The system's message for a Win32 error code as one line of UTF-8, without
// the trailing line end; "Unknown error" when the system has none.
std::string system_message(std::uint32_t code);

// Converts the UTF-8 written to a console into the UTF-16 WriteConsoleW
// takes. A sequence cut off at the end of one feed is kept for the next.
class ConsoleUtf8Decoder {
 public:
  // Appends the UTF-16 of the kept bytes followed by `bytes` to `out`.
  // Returns false, appending nothing and forgetting the kept bytes, when they
  // are not valid UTF-8: a stray continuation byte, a lead byte without its
  // continuation bytes, an overlong form, a surrogate, a value above
  // U+10FFFF, or the bytes 0xC0, 0xC1, 0xF5 to 0xFF.
  bool feed(std::span<const std::byte> bytes, std::u16string& out);

  // True while the start of a sequence is kept, waiting for its end.
  bool holds_partial() const { return !pending_.empty(); }

  // Forgets the kept bytes.
  void reset() { pending_.clear(); }

 private:
  std::string pending_;  // the start of a sequence, at most 3 bytes between feeds
};

}  // namespace navbridge

#endif  // NAVBRIDGE_PLATFORM_STREAMS_WIN32_H_
