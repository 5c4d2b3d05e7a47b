#include "channel/frame.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "channel/json_writer.h"
#include "platform/fatal.h"

namespace navbridge {
namespace {

// Enough for many small frames per system read; larger bodies bypass it.
constexpr std::size_t kReadBufferSize = 8192;
constexpr std::size_t kPrefixSize = 4;

constexpr std::string_view kReadSize = "Failed to read the size";
constexpr std::string_view kCapacityOverflow = "capacity overflow";
constexpr std::string_view kReadBody = "Failed to read the message";
constexpr std::string_view kDecode = "Failed to decode the message";
constexpr std::string_view kWriteSize = "Failed to write the size";
constexpr std::string_view kWriteBody = "Failed to write the message";
constexpr std::string_view kFlush = "Failed to flush the stdout";
constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// The wire order is little-endian whatever the machine's own order is.
std::uint32_t decode_length(const std::array<std::byte, kPrefixSize>& prefix) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kPrefixSize; ++i) {
    length |= std::to_integer<std::uint32_t>(prefix[i]) << (8 * i);
  }
  return length;
}

std::array<std::byte, kPrefixSize> encode_length(std::uint32_t length) {
  std::array<std::byte, kPrefixSize> prefix;
  for (std::size_t i = 0; i < kPrefixSize; ++i) {
    prefix[i] = static_cast<std::byte>((length >> (8 * i)) & 0xFF);
  }
  return prefix;
}

std::span<const std::byte> as_byte_span(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

FrameReader::FrameReader(ByteSource& source)
    : source_(source), buffer_(new std::byte[kReadBufferSize]) {}

ReadResult FrameReader::read_exact(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      const std::size_t take = std::min(end_ - begin_, out.size() - done);
      std::memcpy(out.data() + done, buffer_.get() + begin_, take);
      begin_ += take;
      done += take;
      continue;
    }
    const std::size_t rest = out.size() - done;
    if (rest >= kReadBufferSize) {
      // A large body goes straight to its destination rather than through
      // our buffer; it then never reads past the end of this frame either.
      ReadResult r = source_.read_some(out.subspan(done));
      if (r.error) return {done, std::move(r.error)};
      if (r.count == 0) return {done, std::nullopt};
      done += r.count;
    } else {
      ReadResult r = source_.read_some(std::span(buffer_.get(), kReadBufferSize));
      if (r.error) return {done, std::move(r.error)};
      if (r.count == 0) return {done, std::nullopt};
      begin_ = 0;
      end_ = r.count;
    }
  }
  return {done, std::nullopt};
}

ReadOutcome FrameReader::try_read_message() {
  std::array<std::byte, kPrefixSize> prefix{};
  ReadResult prefix_read = read_exact(prefix);
  if (prefix_read.error) return ChannelFailure{std::string(kReadSize), ""};
  if (prefix_read.count < kPrefixSize) return EndOfInput{};

  const std::uint32_t length = decode_length(prefix);
  if (length >= kMaxFrameLength) return ChannelFailure{std::string(kCapacityOverflow), ""};

  MessageBody body(length);
  ReadResult body_read = read_exact(std::as_writable_bytes(std::span(body.data(), body.size())));
  if (body_read.error) return ChannelFailure{std::string(kReadBody), describe(*body_read.error)};
  if (body_read.count < length) {
    return ChannelFailure{std::string(kReadBody), std::string(kUnexpectedEof)};
  }
  DecodeResult decoded = decode_message(std::move(body));
  if (auto* error = std::get_if<DecodeError>(&decoded)) {
    return ChannelFailure{std::string(kDecode), describe(*error)};
  }
  return std::get<Message>(std::move(decoded));
}

std::optional<ChannelFailure> try_send_message(ByteSink& out, std::string_view reply) {
  const std::string json = encode_json_string(reply);
  // Replies are short texts of our own; one never comes near 4 GiB.
  const auto prefix = encode_length(static_cast<std::uint32_t>(json.size()));
  if (auto error = out.write_all(prefix)) return ChannelFailure{std::string(kWriteSize), describe(*error)};
  if (auto error = out.write_all(as_byte_span(json))) {
    return ChannelFailure{std::string(kWriteBody), describe(*error)};
  }
  if (auto error = out.flush()) return ChannelFailure{std::string(kFlush), describe(*error)};
  return std::nullopt;
}

std::optional<Message> read_message(FrameReader& reader) {
  ReadOutcome outcome = reader.try_read_message();
  if (auto* message = std::get_if<Message>(&outcome)) return std::move(*message);
  if (std::holds_alternative<EndOfInput>(outcome)) return std::nullopt;
  const ChannelFailure& failure = std::get<ChannelFailure>(outcome);
  NAVBRIDGE_FATAL(failure.step, failure.detail);
}

void send_message(ByteSink& out, std::string_view reply) {
  if (auto failure = try_send_message(out, reply)) NAVBRIDGE_FATAL(failure->step, failure->detail);
}

}  // namespace navbridge
