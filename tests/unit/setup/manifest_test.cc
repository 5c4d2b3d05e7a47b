/*
 * Checks that manifest_text produces exact JSON for both browser families and that
 * manifest_host_path gets the host path back out of it. The writer is compared with literal text,
 * then the reader is given the writer's own output, and last hand-written JSON, both good and
 * broken. The tests share no state.
 */
#include "setup/manifest.h"

#include <gtest/gtest.h>

#include <vector>

namespace navbridge::setup {
namespace {

TEST(ManifestText, ChromiumListsOriginsAndEscapesThePath) {
  std::vector<std::string> ids = {std::string(32, 'a'), std::string(32, 'p')};
  // The whole text is compared, so key order, indentation, the absent comma after the last ID and
  // the final newline are all fixed. Backslash and quote each gain a backslash, while the UTF-8
  // bytes C3 BC pass through unchanged.
  EXPECT_EQ(manifest_text(Family::kChromium, "C:\\Pr\xC3\xBC\"f\\navbridge.exe", ids),
            "{\n"
            "  \"name\": \"org.navbridge.host\",\n"
            "  \"description\": \"navbridge: opens pages in Internet Explorer\",\n"
            "  \"path\": \"C:\\\\Pr\xC3\xBC\\\"f\\\\navbridge.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\",\n"
            "    \"chrome-extension://pppppppppppppppppppppppppppppppp/\"\n"
            "  ]\n"
            "}\n");
}

// IDs are written bare under allowed_extensions, where Chromium gets URLs with a closing slash
// under allowed_origins.
TEST(ManifestText, FirefoxListsExtensionIds) {
  std::vector<std::string> ids = {"navbridge@example.org"};
  EXPECT_EQ(manifest_text(Family::kFirefox, "D:\\n.exe", ids),
            "{\n"
            "  \"name\": \"org.navbridge.host\",\n"
            "  \"description\": \"navbridge: opens pages in Internet Explorer\",\n"
            "  \"path\": \"D:\\\\n.exe\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_extensions\": [\n"
            "    \"navbridge@example.org\"\n"
            "  ]\n"
            "}\n");
}

TEST(ManifestHostPath, ReadsBackWhatManifestTextWrote) {
  // Quotes, a tab and UTF-8 sequences of two, three and four bytes must survive both directions.
  const std::string paths[] = {
      "C:\\Program Files\\navbridge\\navbridge.exe",
      "C:\\\"quoted\"\\na\xC3\xAFve \xE6\x96\x87\\\xF0\x9F\x98\x80.exe",
      "\\\\server\\share\\tab\there.exe",
  };
  for (const std::string& path : paths) {
    std::vector<std::string> ids = {"a@b"};
    EXPECT_EQ(manifest_host_path(manifest_text(Family::kFirefox, path, ids)), path);
    ids = {std::string(32, 'c')};
    EXPECT_EQ(manifest_host_path(manifest_text(Family::kChromium, path, ids)), path);
  }
}

TEST(ManifestHostPath, DecodesEscapes) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* path;
  };
  // The surrogate pair joins as 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, which is F0 9F 98 80 in
  // UTF-8.
  const Case cases[] = {
      {"simple escapes", R"({"path": "a\/b\\c\"d\n"})", "a/b\\c\"d\n"},
      {"BMP escape", R"({"path":"\u00fc\u6587"})", "\xC3\xBC\xE6\x96\x87"},
      {"surrogate pair escape", R"({"path":"x\ud83d\ude00y"})", "x\xF0\x9F\x98\x80y"},
      {"path after an array", R"({"a":["x","y"],"path":"p","b":[]})", "p"},
      {"last path wins", R"({"path":"p","path":"q"})", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifest_host_path(c.manifest), c.path);
  }
}

TEST(ManifestHostPath, RefusesWhatItCannotRead) {
  // A readable path is not enough: stray text, a trailing comma or a malformed list after it still
  // voids the result.
  const char* const cases[] = {
      "",
      "{}",
      R"({"name":"x"})",
      R"({"path":1})",
      R"({"path":"a"} x)",
      R"({"path":"a",})",
      R"({"path":"a)",
      R"({"path":"\ud83d"})",
      R"({"path":"\x"})",
      R"({"path":"\u12"})",
      "{\"path\":\"a\nb\"}",
      R"(["path","a"])",
      R"({"path":"a","list":["x",]})",
  };
  for (const char* c : cases) EXPECT_EQ(manifest_host_path(c), std::nullopt) << c;
}

}  // namespace
}  // namespace navbridge::setup
