#ifndef NAVBRIDGE_PLATFORM_STREAMS_H_
#define NAVBRIDGE_PLATFORM_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace navbridge {

// An error of the operating system: errno or GetLastError(), with the
// system's message for it.
struct OsError {
  std::uint32_t code = 0;
  std::string text;
};

// "<system message> (os error <code>)", the description shown after a
// failure text.
std::string describe(const OsError& error);

// count > 0: bytes read. count == 0 and no error: the input has ended.
struct ReadResult {
  std::size_t count = 0;
  std::optional<OsError> error;
};

// Raw bytes in. A broken pipe or a missing handle reads as ended, not failed.
struct ByteSource {
  virtual ~ByteSource() = default;
  virtual ReadResult read_some(std::span<std::byte> buffer) = 0;
};

// Raw bytes out. write_all returns only once every byte is taken (or dropped,
// for a missing handle); flush hands anything held back to the system.
struct ByteSink {
  virtual ~ByteSink() = default;
  virtual std::optional<OsError> write_all(std::span<const std::byte> bytes) = 0;
  virtual std::optional<OsError> flush() = 0;
};

// The process's standard handles. `out` may buffer; `err` does not.
struct StdStreams {
  std::unique_ptr<ByteSource> in;
  std::unique_ptr<ByteSink> out;
  std::unique_ptr<ByteSink> err;
};

// Wraps `raw` in a sink that holds writes back in a buffer of `capacity`
// bytes and hands them to `raw` when the buffer is full and on flush.
std::unique_ptr<ByteSink> make_buffered_sink(std::unique_ptr<ByteSink> raw,
                                             std::size_t capacity = 8192);

// Opens the platform's standard input, output and error as raw byte streams.
StdStreams open_std_streams();

// Writes `bytes` to the process's standard error, ignoring every failure.
// Used only for the fatal and out-of-memory lines, which are lost when they
// cannot be written.
void write_stderr_ignoring_errors(std::string_view bytes);

// Ends the process at once with `status`, running no destructors.
[[noreturn]] void exit_process(int status);

}  // namespace navbridge

#endif  // NAVBRIDGE_PLATFORM_STREAMS_H_
