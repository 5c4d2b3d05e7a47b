#include <gtest/gtest.h>

#include <string>

#include "bin/navbridge/host.h"
#include "channel/json_writer.h"
#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using fakes::frame;
using fakes::MemorySource;
using fakes::RecordingSink;

// This platform's ComApi is a machine without Internet Explorer: the class is
// not registered. The host answers the request and reads on.
TEST(HostWithPlatformComApi, AnswersANavigationRequestAndReadsOn) {
  RecordingSink out;
  RecordingSink err;
  MemorySource source(frame(R"({"url":"http://a.test/","request_body":"a=1"})") +
                      frame(R"("ping")"));
  EXPECT_EQ(0, run_host(source, out, err, platform_com_api()));
  EXPECT_EQ(frame(encode_json_string("Navigate IE failed: -2147221164")) +
                frame(encode_json_string(kPongReply)),
            out.flushed());
  EXPECT_EQ("CoCreateInstance result: 0x80040154\n", err.bytes());
}

}  // namespace
}  // namespace navbridge
