#include "channel/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/json_writer.h"
#include "fakes/fake_streams.h"
#include "platform/fatal.h"

namespace navbridge {
namespace {

using fakes::frame;
using fakes::MemorySource;
using fakes::RecordingSink;
using namespace std::string_literals;

// One line per outcome, so that whole sequences compare and print readably.
std::string show(const Message& decoded) {
  const WebExtMessage& message = decoded.texts();
  if (const auto* command = std::get_if<TextCommand>(&message)) {
    return "text: " + std::string(command->command);
  }
  const auto& details = std::get<NavigationDetails>(message);
  return "navigation: " + std::string(details.url) + " | " + std::string(details.request_body) +
         " | " + std::string(details.request_headers);
}

std::string show(const ReadOutcome& outcome) {
  if (std::holds_alternative<EndOfInput>(outcome)) return "end of input";
  if (const auto* failure = std::get_if<ChannelFailure>(&outcome)) {
    return "failure: " + failure->step + " | " + failure->detail;
  }
  return show(std::get<Message>(outcome));
}

// Reads until the first outcome that is not a message.
std::vector<std::string> read_all(ByteSource& source) {
  FrameReader reader(source);
  std::vector<std::string> shown;
  for (;;) {
    ReadOutcome outcome = reader.try_read_message();
    shown.push_back(show(outcome));
    if (!std::holds_alternative<Message>(outcome)) return shown;
  }
}

std::string failure(std::string_view step, std::string_view detail) {
  return "failure: " + std::string(step) + " | " + std::string(detail);
}

const std::string kEndOfInput = "end of input";
const std::string kBodyEnded = failure("Failed to read the message", "unexpected end of file");

// Bodies of lengths 6, 10 (0x0A) and 26 (0x1A): neither length byte may be
// taken for a line end or an end-of-file mark.
const std::vector<std::string> kBodies = {
    R"("ping")",
    R"("abcdefgh")",
    R"({"url":"http://a.test/xy"})",
};
const std::vector<std::string> kExpected = {
    "text: ping",
    "text: abcdefgh",
    "navigation: http://a.test/xy |  | ",
    kEndOfInput,
};

std::string frames(const std::vector<std::string>& bodies) {
  std::string out;
  for (const std::string& body : bodies) out += frame(body);
  return out;
}

TEST(FrameReader, BodiesOfLengthsTenAndTwentySix) {
  ASSERT_EQ(10u, kBodies[1].size());
  ASSERT_EQ(26u, kBodies[2].size());
  EXPECT_EQ('\x0A', frame(kBodies[1])[0]);
  EXPECT_EQ('\x1A', frame(kBodies[2])[0]);
}

TEST(FrameReader, SeveralFramesInOneRead) {
  MemorySource source(frames(kBodies));
  EXPECT_EQ(kExpected, read_all(source));
  // All three frames came with the first read; the second saw the end.
  EXPECT_EQ(2u, source.reads());
}

TEST(FrameReader, OneBytePerRead) {
  const std::string stream = frames(kBodies);
  MemorySource source(stream);
  source.set_max_read(1);
  EXPECT_EQ(kExpected, read_all(source));
  EXPECT_EQ(stream.size() + 1, source.reads());
}

TEST(FrameReader, StreamSplitAnywhereIntoTwoPieces) {
  const std::string stream = frames(kBodies);
  for (std::size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    MemorySource source(std::vector{stream.substr(0, split), stream.substr(split)});
    EXPECT_EQ(kExpected, read_all(source));
  }
}

// Cutting the stream at every offset: the end inside a length prefix is a
// quiet end, the end inside a body is a failure.
TEST(FrameReader, EveryPrefixOfAFrameStream) {
  const std::string stream = frames(kBodies);
  for (std::size_t max_read : {std::size_t{1}, std::size_t{4096}}) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " max_read " << max_read);
      std::vector<std::string> expected;
      std::size_t frame_start = 0;
      for (std::size_t i = 0; i < kBodies.size(); ++i) {
        const std::size_t frame_end = frame_start + 4 + kBodies[i].size();
        if (cut >= frame_end) {
          expected.push_back(kExpected[i]);
        } else {
          expected.push_back(cut < frame_start + 4 ? kEndOfInput : kBodyEnded);
          break;
        }
        frame_start = frame_end;
      }
      if (cut == stream.size()) expected.push_back(kEndOfInput);
      MemorySource source(stream.substr(0, cut));
      source.set_max_read(max_read);
      EXPECT_EQ(expected, read_all(source));
    }
  }
}

TEST(FrameReader, CapacityOverflowReadsNothingMore) {
  for (std::string prefix : {"\x00\x00\x00\x80"s, "\xFF\xFF\xFF\xFF"s, "\x01\x00\x00\x80"s}) {
    SCOPED_TRACE(testing::PrintToString(prefix));
    MemorySource source(std::vector{prefix, "\"ping\""s});
    FrameReader reader(source);
    EXPECT_EQ(failure("capacity overflow", ""), show(reader.try_read_message()));
    EXPECT_EQ(4u, source.position());
    EXPECT_EQ(1u, source.reads());
  }
}

TEST(FrameReader, EmptyBodyIsDecodedWithoutReading) {
  MemorySource source(std::vector{frame(""), frame(R"("ping")")});
  FrameReader reader(source);
  const auto expected = std::get<DecodeError>(decode_message(""));
  EXPECT_EQ(failure("Failed to decode the message", describe(expected)),
            show(reader.try_read_message()));
  EXPECT_EQ(4u, source.position());
  EXPECT_EQ(1u, source.reads());
}

struct DecodeCase {
  const char* name;
  std::string stream;
  std::string body;  // what the decoder must see
};

TEST(FrameReader, DecodeFailuresCarryTheDecoderDescription) {
  const DecodeCase cases[] = {
      {"no alternative matches", frame(R"({"a":1})"), R"({"a":1})"},
      {"NUL after the value", frame("\"ping\"\0"s), "\"ping\"\0"s},
      {"second value in the body", frame(R"("ping" "ping")"), R"("ping" "ping")"},
      // One byte short: the value is cut and must not borrow from the next frame.
      {"length one byte too small", "\x05\x00\x00\x00\"ping\""s + frame(R"("ping")"), R"("ping)"},
      // One byte too long: the next frame's first byte joins this body.
      {"length one byte too large", "\x07\x00\x00\x00\"ping\""s + frame(R"("ping")"),
       "\"ping\"\x06"s},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_message(c.body);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
    MemorySource source(c.stream);
    FrameReader reader(source);
    EXPECT_EQ(failure("Failed to decode the message", describe(std::get<DecodeError>(decoded))),
              show(reader.try_read_message()));
  }
}

struct ReadErrorCase {
  const char* name;
  std::size_t offset;
  std::string expected;
};

TEST(FrameReader, ReadErrors) {
  const OsError error{5, "Input/output error"};
  const ReadErrorCase cases[] = {
      {"first prefix byte", 0, failure("Failed to read the size", "")},
      {"inside the prefix", 2, failure("Failed to read the size", "")},
      {"first body byte", 4, failure("Failed to read the message", "Input/output error (os error 5)")},
      {"inside the body", 7, failure("Failed to read the message", "Input/output error (os error 5)")},
      {"second frame's prefix", 10, failure("Failed to read the size", "")},
  };
  for (const ReadErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(frame(R"("ping")") + frame(R"("ping")"));
    source.fail_read_at(c.offset, error);
    std::vector<std::string> expected;
    if (c.offset >= 10) expected.push_back("text: ping");
    expected.push_back(c.expected);
    EXPECT_EQ(expected, read_all(source));
  }
}

// A body far larger than the read buffer goes into the body buffer in few
// reads, and the frame after it is still intact.
TEST(FrameReader, LargeBodyIsReadDirectly) {
  const std::string text(1 << 20, 'a');
  MemorySource source(frame("\"" + text + "\"") + frame(R"("ping")"));
  EXPECT_EQ((std::vector<std::string>{"text: " + text, "text: ping", kEndOfInput}),
            read_all(source));
  EXPECT_LE(source.reads(), 4u);
}

TEST(FrameReader, LargeBodyInSmallPieces) {
  const std::string text(100000, 'b');
  const std::string stream = frame("\"" + text + "\"") + frame(R"("ping")");
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += 777) pieces.push_back(stream.substr(at, 777));
  MemorySource source(pieces);
  EXPECT_EQ((std::vector<std::string>{"text: " + text, "text: ping", kEndOfInput}),
            read_all(source));
}

// What the reader must give for a body: exactly what decoding it whole does.
std::string decoded_whole(const std::string& body) {
  DecodeResult result = decode_message(std::string_view(body));
  if (const auto* error = std::get_if<DecodeError>(&result)) {
    return failure("Failed to decode the message", describe(*error));
  }
  return show(std::get<Message>(std::move(result)));
}

// Large bodies are scanned piece by piece as they arrive and decoding steps
// over what the scan found plain; every outcome, errors and their positions
// included, must be the one of decoding the body whole. Multi-byte sequences
// fall across the reads' ends, and faults sit before, at and after them.
TEST(FrameReader, LargeBodiesReadInPiecesDecodeAsWhole) {
  const std::string plain(300000, 'x');
  std::string utf8;
  while (utf8.size() < 300000) utf8 += "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80";
  const auto with = [](std::string text, std::size_t at, std::string_view what) {
    return text.replace(at, what.size(), what);
  };
  const std::vector<std::string> bodies = {
      "\"" + plain + "\"",
      "\"" + utf8 + "\"",
      "\"" + with(plain, 150000, "\\u00e9\\n") + "\"",
      "\"" + with(plain, 299990, "\\\"") + "\"",
      "\"" + with(plain, 40000, "\xff") + "\"",
      "\"" + with(plain, 299999, "\xc3") + "\"",
      "\"" + with(utf8, 65536, "\xe6\x97") + "\"",
      "\"" + with(plain, 70000, "\x01") + "\"",
      "\"" + with(plain, 100, "\xed\xa0\x80") + "\"",
      "\"" + plain,
      "\"" + plain + "\" x",
      R"({"url":"http://a.test/","request_body":")" + utf8 + R"(","request_headers":"h"})",
      R"({"url":"http://a.test/","x":")" + plain + R"(","request_body":")" + plain + "\"}",
      R"({"url":")" + plain + R"(","request_body":")" + with(utf8, 200000, "\xc0\xaf") + "\"}",
      R"({"request_body":")" + plain + R"("})",
  };
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    const std::string expected = decoded_whole(bodies[b]);
    const std::string stream = frame(bodies[b]) + frame(R"("ping")");
    for (const std::size_t piece : {std::size_t{8192}, std::size_t{32771}, std::size_t{65536}}) {
      SCOPED_TRACE("body " + std::to_string(b) + ", pieces of " + std::to_string(piece));
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < stream.size(); at += piece) {
        pieces.push_back(stream.substr(at, piece));
      }
      MemorySource source(pieces);
      const std::vector<std::string> shown = read_all(source);
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(expected, shown[0]);
    }
  }
}

// The scan finds the long plain runs as the body arrives, and leaves the body
// as it was.
TEST(KnownTextFinder, FindsLongPlainRunsAndRestoresTheBody) {
  std::string body = "\"" + std::string(100000, 'a') + "\\n" + std::string(100000, 'b') + "\"";
  const std::string original = body;
  KnownTextFinder finder(body.data(), scan_kernel());
  for (const std::size_t arrived : {1000, 50000, 100000, 150000, 200004}) finder.advance(arrived);
  EXPECT_EQ(original, body);
  // From the opening quotation mark to the backslash, and from the escape to
  // the last byte, which the scan held back.
  EXPECT_EQ((std::vector<KnownText>{{1, 100001}, {100002, 200003}}), finder.spans());
}

TEST(SendMessage, WritesLengthThenBodyThenFlushes) {
  RecordingSink sink;
  EXPECT_EQ(std::nullopt, try_send_message(sink, "twenty bytes of text"));
  EXPECT_EQ("\x16\x00\x00\x00\"twenty bytes of text\""s, sink.bytes());
  EXPECT_EQ(26u, sink.flushed().size());
  EXPECT_EQ((std::vector<std::string>{"write 4", "write 22", "flush"}), sink.calls());
}

TEST(SendMessage, LengthCountsTheEscapedForm) {
  struct Case {
    std::string reply;
    std::string sent;
  };
  const Case cases[] = {
      {"", "\x02\x00\x00\x00\"\""s},
      {"a\"b\\c\td\x01", "\x12\x00\x00\x00" R"("a\"b\\c\td\u0001")"s},
      {"a/b\x7F\xC3\xA9", "\x08\x00\x00\x00\"a/b\x7F\xC3\xA9\""s},
      {std::string(300, 'x'), "\x2E\x01\x00\x00\""s + std::string(300, 'x') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reply));
    RecordingSink sink;
    EXPECT_EQ(std::nullopt, try_send_message(sink, c.reply));
    EXPECT_EQ(c.sent, sink.flushed());
  }
}

TEST(SendMessage, FailuresStopAtTheFailingStep) {
  const OsError broken{32, "Broken pipe"};
  struct Case {
    const char* name;
    int failing_write;  // -1: none
    int failing_flush;
    ChannelFailure expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"size", 0, -1, {"Failed to write the size", "Broken pipe (os error 32)"}, {"write 4 failed"}},
      {"body", 1, -1, {"Failed to write the message", "Broken pipe (os error 32)"},
       {"write 4", "write 6 failed"}},
      {"flush", -1, 0, {"Failed to flush the stdout", "Broken pipe (os error 32)"},
       {"write 4", "write 6", "flush failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    if (c.failing_write >= 0) sink.fail_write(c.failing_write, broken);
    if (c.failing_flush >= 0) sink.fail_flush(c.failing_flush, broken);
    EXPECT_EQ(std::optional(c.expected), try_send_message(sink, "pong"));
    EXPECT_EQ(c.calls, sink.calls());
  }
}

// Through the buffered standard output a short reply reaches the system only
// at the flush, so a closed pipe shows there.
TEST(SendMessage, ThroughABufferedSinkFailsAtTheFlush) {
  auto raw = std::make_unique<RecordingSink>();
  RecordingSink& recorded = *raw;
  recorded.fail_write(0, OsError{32, "Broken pipe"});
  auto out = make_buffered_sink(std::move(raw));
  EXPECT_EQ(std::optional(ChannelFailure{"Failed to flush the stdout", "Broken pipe (os error 32)"}),
            try_send_message(*out, "pong"));
  EXPECT_EQ((std::vector<std::string>{"write 10 failed"}), recorded.calls());
}

TEST(SendMessage, ThroughABufferedSinkOneWriteThenFlush) {
  auto raw = std::make_unique<RecordingSink>();
  RecordingSink& recorded = *raw;
  auto out = make_buffered_sink(std::move(raw));
  ASSERT_EQ(std::nullopt, try_send_message(*out, "pong"));
  ASSERT_EQ(std::nullopt, try_send_message(*out, "ping"));
  EXPECT_EQ(frame(R"("pong")") + frame(R"("ping")"), recorded.flushed());
  EXPECT_EQ((std::vector<std::string>{"write 10", "flush", "write 10", "flush"}), recorded.calls());
}

TEST(ReadMessage, ReturnsMessagesThenNothingAtTheEnd) {
  MemorySource source(frame(R"("ping")") + "\x01\x00"s);
  FrameReader reader(source);
  const std::optional<Message> first = read_message(reader);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(WebExtMessage(TextCommand{"ping"}), first->texts());
  EXPECT_EQ(std::nullopt, read_message(reader));
}

// The fatal line: the failure text, the source position of the check in the
// channel, and the exit status 101.
constexpr const char* kFatalPrefix = "^thread 'main' failed at src/channel/frame\\.cc:.+: ";

TEST(ReadMessageDeathTest, FailuresEndTheProcess) {
  struct Case {
    const char* name;
    std::string stream;
    std::string line;
  };
  const Case cases[] = {
      {"capacity overflow", "\x00\x00\x00\x80\"ping\""s, "capacity overflow\n$"},
      {"body cut short", "\x0A\x00\x00\x00\"abc"s,
       "Failed to read the message: unexpected end of file\n$"},
      {"decoding", frame(R"({"a":1})"), "Failed to decode the message: .+\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          MemorySource source(c.stream);
          FrameReader reader(source);
          read_message(reader);
        },
        testing::ExitedWithCode(kFatalExitStatus), std::string(kFatalPrefix) + c.line);
  }
}

TEST(SendMessageDeathTest, FailuresEndTheProcess) {
  EXPECT_EXIT(
      {
        RecordingSink sink;
        sink.fail_write(1, OsError{28, "No space left on device"});
        send_message(sink, "pong");
      },
      testing::ExitedWithCode(kFatalExitStatus),
      std::string(kFatalPrefix) + "Failed to write the message: No space left on device \\(os error 28\\)\n$");
}

}  // namespace
}  // namespace navbridge
