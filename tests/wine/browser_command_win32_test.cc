// The browser's command line as Windows itself reads it back: each
// argument browser_command_line writes comes out of CommandLineToArgvW
// whole, whatever it holds.
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "launcher/wide.h"
#include "session/browser_command.h"
#include "text/utf.h"

namespace navbridge {
namespace {

std::vector<std::string> argv_of(const std::string& line) {
  const std::u16string wide = to_wide(line);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(wide.c_str()), &count);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back(utf16_to_utf8_lossy(reinterpret_cast<const char16_t*>(argv[i])));
  }
  LocalFree(argv);
  return out;
}

TEST(BrowserCommandLineWin32, CommandLineToArgvWReadsBackEachArgument) {
  struct Case {
    std::string path;
    std::vector<std::string> parameters;
    std::string url;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {R"(C:\Program Files\B\b.exe)", {}, "http://a.test/", {R"(C:\Program Files\B\b.exe)", "http://a.test/"}},
      {R"(C:\B\b.exe)", {"--profile=C:\\p q\\", "${url}"}, "https://a.test/x?q=\"1 2\"&r=\\\"",
       {R"(C:\B\b.exe)", "--profile=C:\\p q\\", "https://a.test/x?q=\"1 2\"&r=\\\""}},
      {R"(C:\B\b.exe)", {"", "a\tb", "\\\\"}, "http://a.test/\\",
       {R"(C:\B\b.exe)", "", "a\tb", "\\\\", "http://a.test/\\"}},
      {R"(C:\B\b.exe)", {"--x=${url}&${url}"}, "http://h.test/\u00e9 \u4e2d",
       {R"(C:\B\b.exe)", "--x=http://h.test/\u00e9 \u4e2d&http://h.test/\u00e9 \u4e2d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<std::string> line = browser_command_line(c.path, c.parameters, c.url);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(c.argv, argv_of(*line));
  }
}

}  // namespace
}  // namespace navbridge
