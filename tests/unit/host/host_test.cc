/*
 * Feeds framed JSON messages to run_host from memory and compares reply frames, stderr bytes and
 * flush points with exact expectations. A text command is answered by the host alone. A navigation
 * request goes on through the fake COM layer, whose recorded arguments, leaks and violations are
 * checked afterwards. Input that simply ends gives result 0, while a message that cannot be
 * decoded ends the whole process, so that case runs as a death test.
 */
#include "bin/navbridge/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel/json_writer.h"
#include "fakes/fake_com_api.h"
#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using fakes::frame;
using fakes::MemorySource;
using fakes::RecordingSink;
using namespace std::string_literals;

std::string reply_frame(std::string_view reply) { return frame(encode_json_string(reply)); }

TEST(TextCommandReply, PongReplyHasItsForm) {
  // "pong (" and ")" take 7 characters, so a size above 7 means there is something between the
  // parentheses. ASSERT stops here on a shorter text, because back() on an empty view is
  // undefined.
  ASSERT_GT(kPongReply.size(), 7u);
  EXPECT_EQ("pong (", kPongReply.substr(0, 6));
  EXPECT_EQ(')', kPongReply.back());
  EXPECT_EQ("Unknown text command", kUnknownTextCommand);
}

TEST(TextCommandReply, OnlyExactlyPingIsPing) {
  EXPECT_EQ(kPongReply, text_command_reply("ping"));
  // The s suffix keeps embedded zeros: "ping\0"s has five characters. Through a plain const char*
  // it would be cut to "ping" and get the pong reply.
  for (std::string command : {"Ping"s, "PING"s, " ping"s, "ping "s, "ping\n"s, "\nping"s, "pin"s,
                              "pings"s, "pingping"s, ""s, "ping\0"s, "\0ping"s, "png"s, "pong"s}) {
    SCOPED_TRACE(testing::PrintToString(command));
    EXPECT_EQ(kUnknownTextCommand, text_command_reply(command));
  }
}

class HostTest : public testing::Test {
 protected:
  int run(ByteSource& in) { return run_host(in, out_, err_, api_); }

  RecordingSink out_;
  RecordingSink err_;
  FakeComApi api_;
};

TEST_F(HostTest, AnswersEachTextCommand) {
  struct Case {
    std::string body;
    std::string_view reply;
  };
  const Case cases[] = {
      {R"("ping")", kPongReply},
      {R"("p\u0069ng")", kPongReply},
      {R"("\u0070\u0069\u006E\u0067")", kPongReply},
      {" \"ping\"\r\n", kPongReply},
      {R"("Ping")", kUnknownTextCommand},
      {R"(" ping")", kUnknownTextCommand},
      {R"("ping\n")", kUnknownTextCommand},
      {R"("pin")", kUnknownTextCommand},
      {R"("pings")", kUnknownTextCommand},
      {R"("")", kUnknownTextCommand},
  };
  std::string in;
  std::string expected;
  // All cases share one input stream, so the test also shows that an unknown command does not stop
  // the loop.
  for (const Case& c : cases) {
    in += frame(c.body);
    expected += reply_frame(c.reply);
  }
  MemorySource source(in);
  EXPECT_EQ(0, run(source));
  EXPECT_EQ(expected, out_.flushed());
  EXPECT_EQ("", err_.bytes());
  // One length write, one body write and one flush per reply.
  EXPECT_EQ(3 * std::size(cases), out_.calls().size());
  // Text commands touch nothing outside the host.
  EXPECT_EQ(std::vector<std::string>{}, api_.log());
}

TEST_F(HostTest, EndsQuietlyInsideALengthPrefix) {
  // The tails are the first zero to three bytes of a length prefix. The s suffix is needed here
  // too, or the tails would end at their first zero byte.
  for (std::string tail : {""s, "\x06"s, "\x06\x00"s, "\x06\x00\x00"s}) {
    SCOPED_TRACE(tail.size());
    // Each round needs empty recordings, so these local sinks stand in for the fixture's, which
    // would add up over the loop.
    RecordingSink out;
    RecordingSink err;
    MemorySource source(frame(R"("ping")") + tail);
    EXPECT_EQ(0, run_host(source, out, err, api_));
    EXPECT_EQ(reply_frame(kPongReply), out.bytes());
    EXPECT_EQ("", err.bytes());
  }
}

TEST_F(HostTest, EmptyInputWritesNothing) {
  MemorySource source("");
  EXPECT_EQ(0, run(source));
  EXPECT_TRUE(out_.calls().empty());
  EXPECT_TRUE(err_.calls().empty());
}

// Watches that every reply has been flushed before the host reads again.
class FlushCheckingSource final : public ByteSource {
 public:
  // Both arguments are held by reference and must outlive this source.
  FlushCheckingSource(ByteSource& inner, const RecordingSink& out) : inner_(inner), out_(out) {}
  ReadResult read_some(std::span<std::byte> buffer) override {
    // The size is taken before the read is passed on, so each entry shows what had been flushed
    // when the host asked for more input.
    flushed_at_read_.push_back(out_.flushed().size());
    return inner_.read_some(buffer);
  }
  std::vector<std::size_t> flushed_at_read_;

 private:
  ByteSource& inner_;
  const RecordingSink& out_;
};

TEST_F(HostTest, FlushesEachReplyBeforeReadingOn) {
  MemorySource pieces(std::vector{frame(R"("ping")"), frame(R"("x")"), frame(R"("ping")")});
  FlushCheckingSource source(pieces, out_);
  EXPECT_EQ(0, run(source));
  const std::size_t pong = reply_frame(kPongReply).size();
  const std::size_t unknown = reply_frame(kUnknownTextCommand).size();
  // Three messages give four reads: one for each frame and a last one that finds the end. The
  // first read comes before any reply, hence the 0.
  EXPECT_EQ((std::vector<std::size_t>{0, pong, pong + unknown, 2 * pong + unknown}),
            source.flushed_at_read_);
}

// The host hands all three fields to the launcher and sends back the outcome.
TEST(HostNavigation, ReplyCarriesTheOutcome) {
  struct Case {
    const char* name;
    const char* failing_call;  // nullptr: none
    HResult code;
    std::string reply;
    std::string err;
  };
  // The same code appears in two forms: 0x8007000e in hex on stderr and, read as a signed 32-bit
  // number, -2147024882 in the reply.
  const Case cases[] = {
      {"success", nullptr, 0, "Navigate IE succeeded: 0", ""},
      {"no object", "CoCreateInstance", kE_OUTOFMEMORY, "Navigate IE failed: -2147024882",
       "CoCreateInstance result: 0x8007000e\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComApi api;
    // With the parent key present in both views, the registry cleanup finds nothing to report, and
    // stderr holds only the line of the failure under test.
    api.add_key(FakeComApi::View::k32, "SOFTWARE\\Classes\\CLSID");
    api.add_key(FakeComApi::View::k64, "SOFTWARE\\Classes\\CLSID");
    if (c.failing_call != nullptr) api.fail(c.failing_call, static_cast<std::uint32_t>(c.code));
    RecordingSink out;
    RecordingSink err;
    MemorySource source(
        frame(R"({"url":"http://a.test/f","request_body":"a=1&b","request_headers":"X-A: 1\r\n"})") +
        frame(R"("ping")"));
    EXPECT_EQ(0, run_host(source, out, err, api));
    EXPECT_EQ(reply_frame(c.reply) + reply_frame(kPongReply), out.flushed());
    EXPECT_EQ(c.err, err.bytes());
    EXPECT_EQ(std::vector<std::string>{}, api.leaks());
    EXPECT_EQ(std::vector<std::string>{}, api.violations());
    if (c.failing_call == nullptr) {
      ASSERT_EQ(1u, api.navigations().size());
      const NavigateRecord& navigation = api.navigations()[0];
      EXPECT_TRUE(navigation.url == u"http://a.test/f");
      EXPECT_EQ("a=1&b", navigation.post_data);
      EXPECT_TRUE(navigation.headers == u"X-A: 1\r\n");
    }
  }
}

TEST(HostDeathTest, ChannelFailureEndsTheHostWithoutReply) {
  // The statement runs in a child process, so its sinks are lost to the parent. The pattern is
  // matched against the child's real stderr, not against err.
  EXPECT_EXIT(
      {
        RecordingSink out;
        RecordingSink err;
        FakeComApi api;
        MemorySource source(frame(R"("ping")") + frame(R"({"no":"url"})"));
        run_host(source, out, err, api);
      },
      testing::ExitedWithCode(101),
      "^thread 'main' failed at src/channel/frame\\.cc:.+: Failed to decode the message: "
      ".*data did not match any variant of untagged enum WebExtMessage.*\n$");
}

}  // namespace
}  // namespace navbridge
