#ifndef NAVBRIDGE_CHANNEL_FRAME_H_
#define NAVBRIDGE_CHANNEL_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/message.h"
#include "platform/streams.h"

namespace navbridge {

// Bodies of this length or more are refused before anything is allocated.
inline constexpr std::uint64_t kMaxFrameLength = std::uint64_t{1} << 31;

// A failed channel step: its text ("Failed to read the message") and the
// description of the underlying error, empty where the step has none.
struct ChannelFailure {
  std::string step;
  std::string detail;
  friend bool operator==(const ChannelFailure&, const ChannelFailure&) = default;
};

// Standard input ended before the next length prefix was complete.
struct EndOfInput {
  friend bool operator==(const EndOfInput&, const EndOfInput&) = default;
};

using ReadOutcome = std::variant<Message, EndOfInput, ChannelFailure>;

// Finds the known text (see KnownText) of a body while it is being read:
// each time enough new bytes have arrived, they are scanned at once, while
// they are still in cache, so that decoding need not read them again.
class KnownTextFinder {
 public:
  KnownTextFinder(char* body, const ScanKernel& kernel)
      : body_(reinterpret_cast<unsigned char*>(body)), kernel_(kernel) {}

  // The first `arrived` bytes of the body are in.
  void advance(std::size_t arrived);

  const std::vector<KnownText>& spans() const { return spans_; }

 private:
  void keep(std::size_t end);

  unsigned char* body_;
  const ScanKernel& kernel_;
  std::size_t scanned_ = 0;    // bytes before this are scanned
  std::size_t run_start_ = 0;  // the plain run that reaches scanned_ began here
  bool run_valid_ = true;      // and is well-formed so far
  int barren_scans_ = 0;       // scans in a row that found no span
  std::vector<KnownText> spans_;
};

// Reads frames from a raw source through its own buffer, so that one read of
// the system may take in several frames and bytes of later frames wait here.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& source);

  // Reads one whole frame and decodes its body in place: the message keeps
  // the one buffer the body was read into, and a failed one is released
  // before this returns.
  ReadOutcome try_read_message();

  // Reads one whole frame and returns its body undecoded, for callers with
  // messages of their own shape; fails as try_read_message does.
  std::variant<MessageBody, EndOfInput, ChannelFailure> try_read_body();

 private:
  // Reads exactly `out.size()` bytes; count < size with no error means ended.
  // `finder`, if given, sees each part of `out` as it arrives.
  ReadResult read_exact(std::span<std::byte> out, KnownTextFinder* finder = nullptr);

  ByteSource& source_;
  // Left uninitialised: a read touches only the pages it fills, which keeps
  // a host that answers one ping from faulting in the whole buffer.
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes the reply as one frame (length, then JSON string) and flushes.
std::optional<ChannelFailure> try_send_message(ByteSink& out, std::string_view reply);

// Writes `json`, one JSON text already encoded, as one frame and flushes.
std::optional<ChannelFailure> try_send_frame(ByteSink& out, std::string_view json);

// try_read_message, with every failure fatal (exit status 101).
// Returns nullopt at the end of input, where the host ends with status 0.
std::optional<Message> read_message(FrameReader& reader);

// try_send_message, with every failure fatal (exit status 101).
void send_message(ByteSink& out, std::string_view reply);

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_FRAME_H_
