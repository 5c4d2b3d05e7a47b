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

// A pipe delivers at most 64 KiB per read: scan about that much at a time,
// which is still in cache. Runs shorter than a page are not worth keeping.
constexpr std::size_t kScanStep = 32 * 1024;
constexpr std::size_t kMinKnownText = 4096;
// A body cut into short runs everywhere (escapes, markup) gains nothing from
// the early scan; after about a mebibyte of that, stop paying for it.
constexpr int kMaxBarrenScans = 24;

}  // namespace

void KnownTextFinder::keep(std::size_t end) {
  if (!run_valid_ || end - run_start_ < kMinKnownText) return;
  if (!spans_.empty() && spans_.back().begin == run_start_) {
    spans_.back().end = end;
  } else {
    spans_.push_back({run_start_, end});
  }
}

void KnownTextFinder::advance(std::size_t arrived) {
  if (barren_scans_ >= kMaxBarrenScans || arrived < scanned_ + kScanStep) return;
  // Stop short of a UTF-8 sequence that may not have arrived whole. Any cut
  // would be safe (two pieces that are each well-formed make a well-formed
  // whole); this one only keeps a split sequence from spoiling the run.
  std::size_t cut = arrived - 1;
  while (cut > arrived - 4 && (body_[cut] & 0xC0) == 0x80) --cut;
  // The scan stops only at a quotation mark, a backslash or a control byte,
  // and judges the UTF-8 it passed only there: put a quotation mark at the
  // cut for the length of the scan.
  const std::size_t spans_before = spans_.size();
  const std::size_t known_before = spans_.empty() ? 0 : spans_.back().end;
  const unsigned char saved = body_[cut];
  body_[cut] = '"';
  const unsigned char* const stop = body_ + cut;
  const unsigned char* p = body_ + scanned_;
  for (;;) {
    Utf8Carry utf8;
    const unsigned char* const q = kernel_.scan_text(p, stop + 1, utf8);
    if (utf8.invalid) run_valid_ = false;
    if (q == stop) break;
    keep(static_cast<std::size_t>(q - body_));
    run_start_ = static_cast<std::size_t>(q - body_) + 1;
    run_valid_ = true;
    p = q + 1;
  }
  body_[cut] = saved;
  scanned_ = cut;
  keep(cut);
  const bool found = spans_.size() > spans_before ||
                     (!spans_.empty() && spans_.back().end > known_before);
  barren_scans_ = found ? 0 : barren_scans_ + 1;
}

FrameReader::FrameReader(ByteSource& source)
    : source_(source), buffer_(new std::byte[kReadBufferSize]) {}

ReadResult FrameReader::read_exact(std::span<std::byte> out, KnownTextFinder* finder) {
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
      if (finder != nullptr) finder->advance(done);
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
  const ScanKernel& kernel = scan_kernel();
  KnownTextFinder finder(body.data(), kernel);
  ReadResult body_read =
      read_exact(std::as_writable_bytes(std::span(body.data(), body.size())), &finder);
  if (body_read.error) return ChannelFailure{std::string(kReadBody), describe(*body_read.error)};
  if (body_read.count < length) {
    return ChannelFailure{std::string(kReadBody), std::string(kUnexpectedEof)};
  }
  DecodeResult decoded = decode_message(std::move(body), kernel, finder.spans());
  if (auto* error = std::get_if<DecodeError>(&decoded)) {
    return ChannelFailure{std::string(kDecode), describe(*error)};
  }
  return std::get<Message>(std::move(decoded));
}

std::variant<MessageBody, EndOfInput, ChannelFailure> FrameReader::try_read_body() {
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
  return body;
}

std::optional<ChannelFailure> try_send_message(ByteSink& out, std::string_view reply) {
  return try_send_frame(out, encode_json_string(reply));
}

std::optional<ChannelFailure> try_send_frame(ByteSink& out, std::string_view json) {
  // Messages are short texts of our own; one never comes near 4 GiB.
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
