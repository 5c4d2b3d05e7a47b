/*
 * Builds host.h into a test and checks that kPongReply isn't empty.
 */
#include <gtest/gtest.h>

#include "bin/navbridge/host.h"

TEST(Build, HeadersCompile) { EXPECT_FALSE(navbridge::kPongReply.empty()); }
