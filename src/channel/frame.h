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

// Reads frames from a raw source through its own buffer, so that one read of
// the system may take in several frames and bytes of later frames wait here.
class FrameReader {
 public:
  explicit FrameReader(ByteSource& source);

  // Reads one whole frame and decodes its body in place: the message keeps
  // the one buffer the body was read into, and a failed one is released
  // before this returns.
  ReadOutcome try_read_message();

 private:
  // Reads exactly `out.size()` bytes; count < size with no error means ended.
  ReadResult read_exact(std::span<std::byte> out);

  ByteSource& source_;
  // Left uninitialised: a read touches only the pages it fills, which keeps
  // a host that answers one ping from faulting in the whole buffer.
  std::unique_ptr<std::byte[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes the reply as one frame (length, then JSON string) and flushes.
std::optional<ChannelFailure> try_send_message(ByteSink& out, std::string_view reply);

// try_read_message, with every failure fatal (exit status 101).
// Returns nullopt at the end of input, where the host ends with status 0.
std::optional<Message> read_message(FrameReader& reader);

// try_send_message, with every failure fatal (exit status 101).
void send_message(ByteSink& out, std::string_view reply);

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_FRAME_H_
