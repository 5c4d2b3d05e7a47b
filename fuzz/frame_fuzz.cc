// Fuzzes the channel: FrameReader::try_read_message over an in-memory source
// that hands out the stream in fuzzer-chosen pieces and may fail one read,
// and try_send_message for a reply to each message, into a sink that may fail
// one call, directly or behind make_buffered_sink. Every outcome is compared
// with a model of the frame format built from the same bytes.
//
// Input layout: the stream, then three control bytes at the end (libFuzzer's
// FuzzedDataProvider takes integers from the back): the largest piece per
// read (0: as much as asked), the read that fails (0: none), and the sink
// mode (bit 7: buffered, bits 4-6: its capacity, bits 0-3: the sink call
// that fails, 0: none).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/frame.h"
#include "channel/json_writer.h"
#include "channel/message.h"
#include "fuzz_checks.h"

namespace navbridge::fuzz {
namespace {

// Frames longer than this are not generated: the reader allocates the whole
// body up front, and the fuzzer's memory limit is not what is under test.
constexpr std::uint32_t kMaxModelledLength = 1 << 20;

std::uint32_t length_at(std::string_view stream, std::size_t at) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length |= std::uint32_t{static_cast<unsigned char>(stream[at + i])} << (8 * i);
  }
  return length;
}

// One frame as the stream lays it out.
struct ModelFrame {
  std::size_t start = 0;
  std::uint32_t length = 0;
  bool complete = false;  // all of its body is in the stream
  std::size_t end() const { return start + 4 + length; }
};

// What reading the stream to its end must give, ignoring injected errors.
struct Model {
  std::vector<ModelFrame> frames;        // every frame whose prefix is complete
  std::vector<Message> messages;         // decoded, up to the first failure
  std::variant<EndOfInput, ChannelFailure> last = EndOfInput{};
  std::string decode_detail;             // describe() of the failing DecodeError
  bool too_large = false;                // a frame the harness does not run
};

Model build_model(std::string_view stream) {
  Model model;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    ModelFrame frame{at, length_at(stream, at)};
    if (frame.length >= kMaxFrameLength) {
      model.frames.push_back(frame);
      model.last = ChannelFailure{"capacity overflow", ""};
      return model;
    }
    if (frame.length > kMaxModelledLength) {
      model.too_large = true;
      return model;
    }
    frame.complete = stream.size() - at - 4 >= frame.length;
    model.frames.push_back(frame);
    if (!frame.complete) {
      model.last = ChannelFailure{"Failed to read the message", ""};
      return model;
    }
    DecodeResult decoded = decode_message(stream.substr(at + 4, frame.length));
    if (const auto* error = std::get_if<DecodeError>(&decoded)) {
      model.last = ChannelFailure{"Failed to decode the message", ""};
      model.decode_detail = describe(*error);
      return model;
    }
    model.messages.push_back(std::get<Message>(std::move(decoded)));
    at = frame.end();
  }
  return model;
}

const OsError kReadError{5, "injected read failure"};
const OsError kWriteError{28, "injected write failure"};

class FakeSource : public ByteSource {
 public:
  FakeSource(std::string_view stream, const Model& model, unsigned max_piece, unsigned failing_read)
      : stream_(stream), model_(model), max_piece_(max_piece), failing_read_(failing_read) {}

  ReadResult read_some(std::span<std::byte> buffer) override {
    FUZZ_CHECK(!ended_);          // no read after the end was reported
    FUZZ_CHECK(!failed_);         // nor after a failure
    FUZZ_CHECK(!buffer.empty());  // an empty read would look like the end
    // A read must be needed: blocking on a pipe while a whole frame waits
    // in the buffer would stall the browser.
    FUZZ_CHECK(complete_frames_before(pos_) <= returned_messages);
    ++reads_;
    if (reads_ == failing_read_) {
      failed_ = true;
      failed_at_ = pos_;
      return {0, kReadError};
    }
    std::size_t n = std::min(buffer.size(), stream_.size() - pos_);
    if (max_piece_ != 0) n = std::min<std::size_t>(n, 1 + next_random() % max_piece_);
    if (n == 0) {
      ended_ = true;
      return {0, std::nullopt};
    }
    std::memcpy(buffer.data(), stream_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

  bool failed() const { return failed_; }
  std::size_t failed_at() const { return failed_at_; }
  std::size_t returned_messages = 0;

 private:
  std::size_t complete_frames_before(std::size_t pos) const {
    std::size_t count = 0;
    for (const ModelFrame& f : model_.frames) {
      if (!f.complete || f.end() > pos) break;
      ++count;
    }
    return count;
  }
  std::uint32_t next_random() {
    random_ = random_ * 1103515245u + 12345u;
    return random_ >> 16;
  }

  std::string_view stream_;
  const Model& model_;
  unsigned max_piece_;
  unsigned failing_read_;
  std::size_t pos_ = 0;
  unsigned reads_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  std::size_t failed_at_ = 0;
  std::uint32_t random_ = 1;
};

class FakeSink : public ByteSink {
 public:
  explicit FakeSink(unsigned failing_call) : failing_call_(failing_call) {}

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override {
    if (++calls_ == failing_call_) return kWriteError;
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return std::nullopt;
  }
  std::optional<OsError> flush() override {
    if (++calls_ == failing_call_) return kWriteError;
    flushed_ = bytes_.size();
    return std::nullopt;
  }

  const std::string& bytes() const { return bytes_; }
  std::size_t flushed() const { return flushed_; }
  unsigned calls() const { return calls_; }

 private:
  unsigned failing_call_;
  unsigned calls_ = 0;
  std::string bytes_;
  std::size_t flushed_ = 0;
};

std::string reply_for(const Message& message) {
  if (const auto* command = std::get_if<TextCommand>(&message.texts())) {
    return std::string(command->command);
  }
  return std::string(std::get<NavigationDetails>(message.texts()).request_body);
}

std::string reference_frame(std::string_view reply) {
  const std::string body = reference_json_string(reply);
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  return out + body;
}

// Which failure the reader must report when the source failed at byte `at`.
ChannelFailure expected_read_failure(const Model& model, std::size_t at) {
  for (const ModelFrame& f : model.frames) {
    if (at < f.start + 4) break;
    if (at < f.end()) return ChannelFailure{"Failed to read the message", kReadError.text};
  }
  return ChannelFailure{"Failed to read the size", ""};
}

}  // namespace
}  // namespace navbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navbridge;
  using namespace navbridge::fuzz;
  FuzzedDataProvider provider(data, size);
  const unsigned max_piece = provider.ConsumeIntegral<std::uint8_t>();
  const unsigned failing_read = provider.ConsumeIntegral<std::uint8_t>();
  const unsigned sink_mode = provider.ConsumeIntegral<std::uint8_t>();
  const std::string stream = provider.ConsumeRemainingBytesAsString();

  const Model model = build_model(stream);
  if (model.too_large) return -1;

  FakeSource source(stream, model, max_piece, failing_read);
  FrameReader reader(source);

  const bool buffered = (sink_mode & 0x80) != 0;
  const unsigned failing_call = sink_mode & 0x0F;
  auto owned_sink = std::make_unique<FakeSink>(failing_call);
  FakeSink& raw = *owned_sink;
  std::unique_ptr<ByteSink> sink = buffered
      ? make_buffered_sink(std::move(owned_sink), 1 + ((sink_mode >> 4) & 7) * 3)
      : std::move(owned_sink);

  std::string expected_output;
  std::optional<ReadOutcome> last;
  std::optional<ChannelFailure> send_failure;
  for (;;) {
    ReadOutcome outcome = reader.try_read_message();
    auto* message = std::get_if<Message>(&outcome);
    if (message == nullptr) {
      last = std::move(outcome);
      break;
    }
    FUZZ_CHECK(source.returned_messages < model.messages.size());
    FUZZ_CHECK(*message == model.messages[source.returned_messages]);
    ++source.returned_messages;

    const std::string reply = reply_for(*message);
    expected_output += reference_frame(reply);
    const unsigned calls_before = raw.calls();
    send_failure = try_send_message(*sink, reply);
    if (send_failure) {
      FUZZ_CHECK(send_failure->detail.find(kWriteError.text) != std::string::npos);
      if (!buffered) {
        // Unbuffered, each step is one call: size, body, flush.
        static constexpr const char* kSteps[] = {"Failed to write the size",
                                                 "Failed to write the message",
                                                 "Failed to flush the stdout"};
        FUZZ_CHECK(failing_call > calls_before && failing_call <= calls_before + 3);
        FUZZ_CHECK(send_failure->step == kSteps[failing_call - calls_before - 1]);
      } else {
        FUZZ_CHECK(send_failure->step == "Failed to write the size" ||
                   send_failure->step == "Failed to write the message" ||
                   send_failure->step == "Failed to flush the stdout");
      }
      FUZZ_CHECK(expected_output.compare(0, raw.bytes().size(), raw.bytes()) == 0);
      return 0;
    }
    // A sent reply is all on the sink, flushed, and nothing else is.
    FUZZ_CHECK(raw.bytes() == expected_output);
    FUZZ_CHECK(raw.flushed() == expected_output.size());
  }

  if (source.failed()) {
    const auto* failure = std::get_if<ChannelFailure>(&*last);
    FUZZ_CHECK(failure != nullptr);
    const ChannelFailure want = expected_read_failure(model, source.failed_at());
    FUZZ_CHECK(failure->step == want.step);
    if (want.detail.empty()) {
      FUZZ_CHECK(failure->detail.empty());
    } else {
      FUZZ_CHECK(failure->detail.find(want.detail) != std::string::npos);
    }
    return 0;
  }
  FUZZ_CHECK(source.returned_messages == model.messages.size());
  if (std::holds_alternative<EndOfInput>(model.last)) {
    FUZZ_CHECK(std::holds_alternative<EndOfInput>(*last));
  } else {
    const auto* failure = std::get_if<ChannelFailure>(&*last);
    FUZZ_CHECK(failure != nullptr);
    const auto& want = std::get<ChannelFailure>(model.last);
    FUZZ_CHECK(failure->step == want.step);
    if (want.step == "capacity overflow") {
      FUZZ_CHECK(failure->detail.empty());
    } else if (want.step == "Failed to decode the message") {
      FUZZ_CHECK(failure->detail.find(model.decode_detail) != std::string::npos);
    } else {
      FUZZ_CHECK(!failure->detail.empty());
    }
  }
  return 0;
}
