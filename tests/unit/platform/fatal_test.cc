/*
 * Checks the text and exit status of the fatal-error paths, and the plain diagnostic line written
 * to a sink. Functions that end the process run inside EXPECT_EXIT, which starts a child process
 * for each and matches what it wrote to stderr, so a loop over many cases can go on.
 */
#include "platform/fatal.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using fakes::RecordingSink;

// A death-test pattern that matches exactly `text` and nothing around it.
std::string whole_text(std::string_view text) {
  // The anchors are needed because a death test accepts a match anywhere in the output. Special
  // characters get a backslash, so "a.cc" becomes "^a\.cc$" and the dot matches only a dot.
  std::string pattern = "^";
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

TEST(DescribeOsError, NamesMessageAndCode) {
  EXPECT_EQ("Broken pipe (os error 32)", describe(OsError{32, "Broken pipe"}));
  EXPECT_EQ("The handle is invalid. (os error 6)", describe(OsError{6, "The handle is invalid."}));
  // The code is printed as unsigned, so all 32 bits set gives 4294967295 and not -1.
  EXPECT_EQ("Unknown (os error 4294967295)", describe(OsError{0xFFFFFFFF, "Unknown"}));
  // Code 0 stands for a failure no system call reported.
  EXPECT_EQ("failed to write whole buffer", describe(OsError{0, "failed to write whole buffer"}));
}

struct FatalCase {
  const char* name;
  const char* file;
  int line;
  const char* text;
  // When this is empty, the ": " before it is left out as well.
  const char* detail;
  const char* expected;
};

// The printed path starts at the last component that is exactly "src".
// "/src/tree/src/platform/fatal.cc" is cut at the second one, while "mysrc" and "srcs" do not
// count, so that path stays whole.
constexpr FatalCase kFatalCases[] = {
    {"detail", "/home/u/navbridge/src/channel/frame.cc", 88, "Failed to read the message",
     "unexpected end of file",
     "thread 'main' failed at src/channel/frame.cc:88: Failed to read the message: unexpected end "
     "of file\n"},
    {"no detail", "/home/u/navbridge/src/channel/frame.cc", 7, "capacity overflow", "",
     "thread 'main' failed at src/channel/frame.cc:7: capacity overflow\n"},
    {"relative path", "src/bin/navbridge/host.cc", 1, "x", "y",
     "thread 'main' failed at src/bin/navbridge/host.cc:1: x: y\n"},
    {"last src component wins", "/src/tree/src/platform/fatal.cc", 12, "x", "",
     "thread 'main' failed at src/platform/fatal.cc:12: x\n"},
    {"windows separators", "C:\\b\\src\\channel\\frame.cc", 3, "x", "",
     "thread 'main' failed at src\\channel\\frame.cc:3: x\n"},
    {"src only as part of a name", "/a/mysrc/srcs/x.cc", 5, "x", "",
     "thread 'main' failed at /a/mysrc/srcs/x.cc:5: x\n"},
};

TEST(FatalDeathTest, WritesOneLineAndExits101) {
  for (const FatalCase& c : kFatalCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(fatal_at(c.text, c.detail, c.file, c.line), testing::ExitedWithCode(101),
                whole_text(c.expected));
  }
}

TEST(FatalDeathTest, MacroNamesThisFile) {
  // The line number is matched loosely, so edits above this call do not break the test.
  EXPECT_EXIT(NAVBRIDGE_FATAL("boom", "why"), testing::ExitedWithCode(kFatalExitStatus),
              "^thread 'main' failed at .*fatal_test\\.cc:.+: boom: why\n$");
}

TEST(OutOfMemoryDeathTest, WritesTheLineAndExits) {
  EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(kOutOfMemoryExitStatus),
              whole_text("fatal runtime error: out of memory\n"));
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out under AddressSanitizer, whose operator new does not call the new-handler.
TEST(OutOfMemoryDeathTest, AsNewHandler) {
  // Half the address range cannot be allocated, so new must call the handler. The volatile size
  // and the write to p[0] keep the compiler from judging the request early or dropping it.
  EXPECT_EXIT(
      {
        std::set_new_handler(&out_of_memory);
        volatile std::size_t huge = static_cast<std::size_t>(-1) / 2;
        char* p = new char[huge];
        p[0] = 1;
      },
      testing::ExitedWithCode(kOutOfMemoryExitStatus),
      whole_text("fatal runtime error: out of memory\n"));
}
#endif

TEST(WriteDiagnostic, WritesTheLineAsIs) {
  RecordingSink err;
  write_diagnostic(err, "CoCreateInstance result: 0x80040154\n");
  write_diagnostic(err, "RegDeleteTreeW succeeded\n");
  EXPECT_EQ("CoCreateInstance result: 0x80040154\nRegDeleteTreeW succeeded\n", err.bytes());
}

TEST(WriteDiagnosticDeathTest, AFailedWriteIsFatal) {
  // The reported place is inside fatal.cc, where the failed write is noticed, not the caller.
  EXPECT_EXIT(
      {
        RecordingSink err;
        err.fail_write(0, OsError{5, "Input/output error"});
        write_diagnostic(err, "RegDeleteTreeW succeeded\n");
      },
      testing::ExitedWithCode(kFatalExitStatus),
      "^thread 'main' failed at src/platform/fatal\\.cc:.+: failed printing to stderr: "
      "Input/output error \\(os error 5\\)\n$");
}

}  // namespace
}  // namespace navbridge
