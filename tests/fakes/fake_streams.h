#ifndef NAVBRIDGE_TESTS_FAKES_FAKE_STREAMS_H_
#define NAVBRIDGE_TESTS_FAKES_FAKE_STREAMS_H_

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/streams.h"

namespace navbridge::fakes {

// The bytes of `text`, for sinks and sources.
std::span<const std::byte> as_bytes(std::string_view text);

// Bytes in memory, delivered in pieces as a pipe would deliver separate
// writes: one read never crosses the end of a piece and takes at most
// max_read bytes. Reading after the source has reported the end fails the
// test, as does a planned error that no read ever reached.
class MemorySource final : public ByteSource {
 public:
  // One piece per element; empty pieces are skipped.
  explicit MemorySource(std::vector<std::string> pieces);
  // All of `bytes` as one piece.
  explicit MemorySource(std::string_view bytes);
  ~MemorySource() override;

  // Limits every read to at most `n` bytes (n >= 1).
  void set_max_read(std::size_t n) { max_read_ = n; }

  // The first read that starts at byte `offset` fails with `error` (and
  // delivers nothing); the reads after it go on normally.
  void fail_read_at(std::size_t offset, OsError error);

  ReadResult read_some(std::span<std::byte> buffer) override;

  // Bytes delivered so far.
  std::size_t position() const { return position_; }
  // Calls of read_some so far.
  std::size_t reads() const { return reads_; }
  // Whether a read has reported the end of the input.
  bool ended() const { return ended_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> piece_ends_;
  std::size_t max_read_ = static_cast<std::size_t>(-1);
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
  bool ended_ = false;
  std::map<std::size_t, OsError> planned_errors_;
};

// Records what is written to it and when it is flushed. Failures are planned
// by call number (0 for the first write_all or flush call).
class RecordingSink final : public ByteSink {
 public:
  // The `index`th call of write_all fails with `error` and takes no bytes.
  void fail_write(std::size_t index, OsError error) { write_errors_[index] = std::move(error); }
  // The `index`th call of flush fails with `error`.
  void fail_flush(std::size_t index, OsError error) { flush_errors_[index] = std::move(error); }

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override;
  std::optional<OsError> flush() override;

  // Every byte taken so far.
  const std::string& bytes() const { return bytes_; }
  // The bytes taken as of the last flush that succeeded.
  const std::string& flushed() const { return flushed_; }
  // One entry per call: "write 4", "flush", with " failed" after a planned failure.
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  std::string bytes_;
  std::string flushed_;
  std::vector<std::string> calls_;
  std::size_t writes_ = 0;
  std::size_t flushes_ = 0;
  std::map<std::size_t, OsError> write_errors_;
  std::map<std::size_t, OsError> flush_errors_;
};

// A frame as it travels: the 4-byte little-endian length, then `body`.
std::string frame(std::string_view body);

}  // namespace navbridge::fakes

#endif  // NAVBRIDGE_TESTS_FAKES_FAKE_STREAMS_H_
