/*
 * Pins down when a buffered sink of capacity 8 hands bytes to the raw sink below it, and how it
 * reports that sink's errors. The recording sink lists its calls in order, so the tests can tell
 * held bytes from bytes already passed on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_streams.h"
#include "platform/streams.h"

namespace navbridge {
namespace {

using fakes::as_bytes;
using fakes::RecordingSink;
using Calls = std::vector<std::string>;

// A buffered sink of capacity 8 over a recording sink.
class BufferedSinkTest : public testing::Test {
 protected:
  BufferedSinkTest() {
    auto raw = std::make_unique<RecordingSink>();
    // The pointer is taken before the move; it stays usable because sink_ owns the raw sink for
    // the whole test.
    raw_ = raw.get();
    sink_ = make_buffered_sink(std::move(raw), 8);
  }

  std::optional<OsError> write(std::string_view text) { return sink_->write_all(as_bytes(text)); }

  RecordingSink* raw_;
  std::unique_ptr<ByteSink> sink_;
};

TEST_F(BufferedSinkTest, HoldsSmallWritesUntilFlush) {
  ASSERT_EQ(std::nullopt, write("abc"));
  ASSERT_EQ(std::nullopt, write("defgh"));  // exactly fills the buffer
  EXPECT_EQ(Calls{}, raw_->calls());
  ASSERT_EQ(std::nullopt, sink_->flush());
  EXPECT_EQ((Calls{"write 8", "flush"}), raw_->calls());
  EXPECT_EQ("abcdefgh", raw_->flushed());
}

TEST_F(BufferedSinkTest, AWriteThatDoesNotFitHandsOnTheHeldBytesFirst) {
  ASSERT_EQ(std::nullopt, write("abcde"));
  // 5 + 4 = 9 is over the capacity of 8, so the five held bytes go out and the four new ones wait
  // for the flush.
  ASSERT_EQ(std::nullopt, write("fghi"));
  EXPECT_EQ((Calls{"write 5"}), raw_->calls());
  ASSERT_EQ(std::nullopt, sink_->flush());
  EXPECT_EQ((Calls{"write 5", "write 4", "flush"}), raw_->calls());
  EXPECT_EQ("abcdefghi", raw_->flushed());
}

TEST_F(BufferedSinkTest, WritesOfCapacityOrMoreGoStraightThroughInOrder) {
  ASSERT_EQ(std::nullopt, write("abc"));
  ASSERT_EQ(std::nullopt, write("0123456789"));
  ASSERT_EQ(std::nullopt, write("01234567"));
  // The three held bytes go first to keep the order. The last write shows that exactly 8 bytes
  // also bypass an empty buffer.
  EXPECT_EQ((Calls{"write 3", "write 10", "write 8"}), raw_->calls());
  EXPECT_EQ("abc012345678901234567", raw_->bytes());
}

TEST_F(BufferedSinkTest, FlushOfAnEmptyBufferStillFlushesTheRawSink) {
  ASSERT_EQ(std::nullopt, sink_->flush());
  EXPECT_EQ((Calls{"flush"}), raw_->calls());
}

TEST_F(BufferedSinkTest, ReportsTheRawSinksErrors) {
  raw_->fail_write(0, OsError{32, "Broken pipe"});
  raw_->fail_flush(0, OsError{5, "Input/output error"});
  ASSERT_EQ(std::nullopt, write("abcdef"));
  // 6 + 5 = 11 does not fit, so this write pushes out the six held bytes and returns their
  // failure.
  const std::optional<OsError> write_error = write("ghijk");
  ASSERT_TRUE(write_error.has_value());
  EXPECT_EQ(32u, write_error->code);
  const std::optional<OsError> flush_error = sink_->flush();
  ASSERT_TRUE(flush_error.has_value());
  EXPECT_EQ(5u, flush_error->code);
  // After a failed write nothing of it goes out later, the held bytes
  // included: the caller ends the process.
  EXPECT_EQ((Calls{"write 6 failed", "flush failed"}), raw_->calls());
}

TEST_F(BufferedSinkTest, ReportsAFailedWriteAtTheFlush) {
  raw_->fail_write(0, OsError{32, "Broken pipe"});
  ASSERT_EQ(std::nullopt, write("abc"));
  const std::optional<OsError> error = sink_->flush();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ("Broken pipe", error->text);
  // A failed write ends the flush early: the raw sink's own flush is not called.
  EXPECT_EQ((Calls{"write 3 failed"}), raw_->calls());
}

}  // namespace
}  // namespace navbridge
