#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/streams.h"

namespace navbridge {
namespace {

OsError os_error(int code) { return OsError{static_cast<std::uint32_t>(code), strerror(code)}; }

// Linux moves at most this much per read() or write(); asking for more than
// SSIZE_MAX is undefined. Larger requests loop.
constexpr std::size_t kMaxIo = 0x7ffff000;

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}

  ReadResult read_some(std::span<std::byte> buffer) override {
    if (buffer.empty()) return {};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), std::min(buffer.size(), kMaxIo));
      if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
      if (errno == EINTR) continue;
      // A descriptor that was never opened is a missing handle: no input.
      if (errno == EBADF) return {};
      return {0, os_error(errno)};
    }
  }

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), std::min(bytes.size(), kMaxIo));
      if (n < 0) {
        if (errno == EINTR) continue;
        // A missing handle silently takes every write.
        if (errno == EBADF) return std::nullopt;
        return os_error(errno);
      }
      if (n == 0) return OsError{0, "failed to write whole buffer"};
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<OsError> flush() override { return std::nullopt; }

 private:
  int fd_;
};

}  // namespace

StdStreams open_std_streams() {
  // Without this a reader that closes our stdout kills us silently; with it
  // the write fails with EPIPE and ends the host through the fatal path.
  ::signal(SIGPIPE, SIG_IGN);
  // Frame bodies come and go in sizes up to megabytes. glibc raises its mmap
  // threshold whenever such a body is freed, after which large bodies come
  // from the heap, whose top then stays as high as the largest one left it.
  // A fixed threshold keeps large bodies in mappings of their own, returned
  // to the system as each message is done with.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  StdStreams streams;
  streams.in = std::make_unique<FdSource>(STDIN_FILENO);
  streams.out = make_buffered_sink(std::make_unique<FdSink>(STDOUT_FILENO));
  streams.err = std::make_unique<FdSink>(STDERR_FILENO);
  return streams;
}

void write_stderr_ignoring_errors(std::string_view bytes) {
  // Called on the way out, possibly with no memory left: no allocation here.
  const char* data = bytes.data();
  std::size_t rest = bytes.size();
  while (rest > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, std::min(rest, kMaxIo));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    rest -= static_cast<std::size_t>(n);
  }
}

void exit_process(int status) { ::_exit(status); }

}  // namespace navbridge
