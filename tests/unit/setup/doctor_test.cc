#include "setup/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "setup/setup.h"
#include "text/utf.h"
#include "unit/setup/fake_setup_api.h"
#include "unit/setup/run_setup.h"

namespace navbridge::setup {
namespace {

const std::string kIeClass = "HKCR\\CLSID\\{0002DF01-0000-0000-C000-000000000046}";

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) found.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

std::string manifest(const std::string& name, const std::string& path, const std::string& type,
                     const std::string& list) {
  return "{\"name\": \"" + name + "\", \"path\": \"" + path + "\", \"type\": \"" + type + "\", " +
         list + "}";
}

std::string chromium_manifest(const std::string& path = "C:\\\\navbridge\\\\navbridge.exe") {
  return manifest("org.navbridge.host", path, "stdio",
                  "\"allowed_origins\": [\"chrome-extension://" + kChromeA + "/\"]");
}

// A healthy per-user install for both families, with Internet Explorer's
// class registered.
class DoctorTest : public testing::Test {
 protected:
  DoctorTest() {
    api_.files[kHostExe] = "MZ";
    api_.set_string_value(kIeClass + "\\LocalServer32", "",
                          "\"C:\\Program Files\\Internet Explorer\\iexplore.exe\"");
    EXPECT_EQ(run(api_, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
    api_.calls.clear();
  }

  FakeSetupApi api_;
};

TEST_F(DoctorTest, HealthyInstallPassesEveryLink) {
  Outcome r = run(api_, {"doctor"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, kExitOk) << r.out;
  const std::string chromium = "C:\\navbridge\\org.navbridge.host.chromium.json";
  const std::string firefox = "C:\\navbridge\\org.navbridge.host.firefox.json";
  EXPECT_EQ(
      r.out,
      "ok   Google Chrome: HKEY_CURRENT_USER\\" + kChromeKey + " names " + chromium +
          "\n"
          "ok   Microsoft Edge: "
          "HKEY_CURRENT_USER\\Software\\Microsoft\\Edge\\NativeMessagingHosts\\"
          "org.navbridge.host names " +
          chromium +
          "\n"
          "ok   Chromium: HKEY_CURRENT_USER\\Software\\Chromium\\NativeMessagingHosts\\"
          "org.navbridge.host names " +
          chromium + "\nok   Firefox: HKEY_CURRENT_USER\\" + kFirefoxKey + " names " + firefox +
          "\n"
          "ok   " +
          chromium + ": exists\nok   " + chromium + ": parses\nok   " + chromium +
          ": name is \"org.navbridge.host\"\n"
          "ok   " +
          chromium + ": path C:\\navbridge\\navbridge.exe exists\nok   " + chromium +
          ": type is \"stdio\"\nok   " + chromium + ": allowed_origins: chrome-extension://" +
          kChromeA +
          "/\n"
          "ok   host C:\\navbridge\\navbridge.exe (started as Chrome starts it): answered \"ping\" "
          "with the pong and ended with status 0 when its input closed\n"
          "ok   " +
          firefox + ": exists\nok   " + firefox + ": parses\nok   " + firefox +
          ": name is \"org.navbridge.host\"\n"
          "ok   " +
          firefox + ": path C:\\navbridge\\navbridge.exe exists\nok   " + firefox +
          ": type is \"stdio\"\nok   " + firefox +
          ": allowed_extensions: x@y\n"
          "ok   host C:\\navbridge\\navbridge.exe (started as Firefox starts it): answered "
          "\"ping\" "
          "with the pong and ended with status 0 when its input closed\n"
          "ok   Google Chrome: no policy limits native messaging (NativeMessagingBlocklist and "
          "NativeMessagingUserLevelHosts are not set)\n"
          "ok   Microsoft Edge: no policy limits native messaging (NativeMessagingBlocklist and "
          "NativeMessagingUserLevelHosts are not set)\n"
          "ok   Chromium: no policy limits native messaging (NativeMessagingBlocklist and "
          "NativeMessagingUserLevelHosts are not set)\n"
          "ok   Firefox: no policy blocks or removes the add-on x@y (ExtensionSettings and "
          "Extensions are not set)\n"
          "ok   Internet Explorer: its automation class "
          "HKEY_CLASSES_ROOT\\CLSID\\{0002DF01-0000-0000-C000-000000000046} is registered\n"
          "ok   Internet Explorer: its local server is \"C:\\Program Files\\Internet "
          "Explorer\\iexplore.exe\"\n"
          "info Internet Explorer: the per-user override HKEY_CURRENT_USER\\Software\\Classes\\"
          "CLSID\\{0002DF01-0000-0000-C000-000000000046} is absent\n"
          "doctor: no problems found\n");

  // Started as each browser family starts a host, and closed in the end.
  ASSERT_EQ(api_.started.size(), 2u);
  EXPECT_EQ(api_.started[0].application, kHostExe);
  EXPECT_EQ(api_.started[0].command_line, "\"C:\\navbridge\\navbridge.exe\" \"chrome-extension://" +
                                              kChromeA + "/\" --parent-window=0");
  EXPECT_EQ(api_.started[1].command_line,
            "\"C:\\navbridge\\navbridge.exe\" \"" + kFirefoxManifest + "\" \"x@y\"");
  for (const FakeSetupApi::Started& s : api_.started) {
    EXPECT_EQ(s.current_directory, "C:\\navbridge");
    EXPECT_EQ(s.input, std::string("\x06\0\0\0\"ping\"", 10));
    EXPECT_FALSE(s.terminated);
  }
  EXPECT_EQ(api_.live_handles(), 0u);
  EXPECT_EQ(api_.double_closes(), 0u);
}

TEST_F(DoctorTest, OneRegisteredFamilyIsEnoughAndTheOverrideIsOnlyNoted) {
  ASSERT_EQ(run(api_, {"uninstall"}).status, kExitOk);
  ASSERT_EQ(run(api_, {"install", "--firefox-extension", "x@y"}).status, kExitOk);
  api_.add_key("Software\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046}");
  Outcome r = run(api_, {"doctor"});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_NE(r.out.find("info Google Chrome: not registered, neither per user nor per machine\n"),
            std::string::npos);
  EXPECT_NE(
      r.out.find("info Internet Explorer: the per-user override HKEY_CURRENT_USER\\Software"
                 "\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046} is present now in the "
                 "32-bit and the 64-bit registry view (navbridge removes it"),
      std::string::npos);
  EXPECT_EQ(api_.started.size(), 1u);
}

TEST_F(DoctorTest, RelativeHostPathIsTakenFromTheManifestFolder) {
  api_.folders.insert("C:\\navbridge\\bin");
  api_.files["C:\\navbridge\\bin\\navbridge.exe"] = "MZ";
  api_.files[kChromiumManifest] = chromium_manifest("bin\\\\navbridge.exe");
  Outcome r = run(api_, {"doctor"});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_NE(r.out.find(": path C:\\navbridge\\bin\\navbridge.exe exists\n"), std::string::npos);
  ASSERT_FALSE(api_.started.empty());
  EXPECT_EQ(api_.started[0].application, "C:\\navbridge\\bin\\navbridge.exe");
  EXPECT_EQ(api_.started[0].current_directory, "C:\\navbridge\\bin");
}

// Each broken link gives exactly one FAIL line and exit status 1.
TEST_F(DoctorTest, EachBrokenLinkIsNamedWithItsFix) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::string fail;       // the start of the first FAIL line
    std::size_t count = 1;  // FAIL lines: 2 where both manifests' host is at fault
  };
  const std::string chromium = kChromiumManifest + ": ";
  const std::string host = "FAIL host C:\\navbridge\\navbridge.exe (started as Chrome starts it): ";
  const std::string host_fix =
      "; fix: make the manifest's path name navbridge's navbridge.exe (navbridge-setup install "
      "... --host <path to navbridge.exe>)";
  const Case cases[] = {
      {"key without a default value",
       [](FakeSetupApi& api) { api.registry[FakeSetupApi::lower(kChromeKey)].values.erase(""); },
       "FAIL Google Chrome: HKEY_CURRENT_USER\\" + kChromeKey +
           " has no default value naming the manifest (error 2); fix: run navbridge-setup "
           "install ... again"},
      {"manifest missing", [](FakeSetupApi& api) { api.files.erase(kChromiumManifest); },
       "FAIL " + chromium +
           "the manifest does not exist; fix: run navbridge-setup install ... again"},
      {"manifest not JSON",
       [](FakeSetupApi& api) { api.files[kChromiumManifest] = chromium_manifest() + ","; },
       "FAIL " + chromium +
           "not one well-formed JSON object; fix: run navbridge-setup install "
           "... again to rewrite it"},
      {"manifest not an object", [](FakeSetupApi& api) { api.files[kChromiumManifest] = "[]"; },
       "FAIL " + chromium + "not one well-formed JSON object"},
      {"wrong name",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             manifest("org.other", "C:\\\\navbridge\\\\navbridge.exe", "stdio",
                      "\"allowed_origins\": [\"chrome-extension://" + kChromeA + "/\"]");
       },
       "FAIL " + chromium + "name is \"org.other\", not \"org.navbridge.host\""},
      {"no path",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             "{\"name\": \"org.navbridge.host\", \"path\": 7, \"type\": \"stdio\", "
             "\"allowed_origins\": [\"chrome-extension://" +
             kChromeA + "/\"]}";
       },
       "FAIL " + chromium + "names no host path"},
      {"host exe missing", [](FakeSetupApi& api) { api.files.erase(kHostExe); },
       // Both manifests name it; the Firefox one fails too, so look at the first.
       "FAIL " + chromium +
           "path C:\\navbridge\\navbridge.exe does not exist; fix: put "
           "navbridge.exe there, or run navbridge-setup install ... --host",
       2},
      {"wrong type",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             manifest("org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "pipe",
                      "\"allowed_origins\": [\"chrome-extension://" + kChromeA + "/\"]");
       },
       "FAIL " + chromium + "type is \"pipe\", not \"stdio\""},
      {"no origins",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] = manifest(
             "org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "stdio", "\"x\": 1");
       },
       "FAIL " + chromium +
           "allowed_origins is missing; fix: run navbridge-setup install ... "
           "--chromium-extension <id>"},
      {"empty origins",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             manifest("org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "stdio",
                      "\"allowed_origins\": []");
       },
       "FAIL " + chromium + "allowed_origins is empty"},
      {"malformed origin",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             manifest("org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "stdio",
                      "\"allowed_origins\": [\"chrome-extension://" + kChromeA +
                          "/\", \"chrome-extension://" + std::string(32, 'q') + "/\"]");
       },
       "FAIL " + chromium + "allowed_origins holds a malformed origin \"chrome-extension://" +
           std::string(32, 'q') + "/\" (chrome-extension://<32 letters a-p>/)"},
      {"origin without its slash",
       [](FakeSetupApi& api) {
         api.files[kChromiumManifest] =
             manifest("org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "stdio",
                      "\"allowed_origins\": [\"chrome-extension://" + kChromeA + "\"]");
       },
       "FAIL " + chromium + "allowed_origins holds a malformed origin"},
      {"malformed add-on ID",
       [](FakeSetupApi& api) {
         api.files[kFirefoxManifest] =
             manifest("org.navbridge.host", "C:\\\\navbridge\\\\navbridge.exe", "stdio",
                      "\"allowed_extensions\": [\"not an id\"]");
       },
       "FAIL " + kFirefoxManifest +
           ": allowed_extensions holds a malformed add-on ID \"not an "
           "id\" (name@domain or {GUID}); fix: run navbridge-setup "
           "install ... --firefox-extension <id>"},
      {"host cannot start",
       [](FakeSetupApi& api) { api.create_process_code = kERROR_ACCESS_DENIED; },
       host + "cannot start it: Access is denied. (error 5)" + host_fix, 2},
      {"host never answers", [](FakeSetupApi& api) { api.child.answers = false; },
       host + "no answer to \"ping\" within 5 s; killed it" + host_fix, 2},
      {"host answers something else",
       [](FakeSetupApi& api) { api.child.reply = std::string("\x02\0\0\0{}", 6); },
       host + "answered \"ping\" with \"\\x02\\x00\\x00\\x00{}\", not the pong", 2},
      {"host fails at once",
       [](FakeSetupApi& api) {
         api.child.exit_at_start = 101;
         api.child.error_text = "navbridge: cannot read\r\n";
       },
       host +
           "ended with exit status 101 without answering \"ping\" (it wrote: \"navbridge: "
           "cannot read\")" +
           host_fix,
       2},
      {"host runs on after its input ends",
       [](FakeSetupApi& api) { api.child.exit_at_eof.reset(); },
       host + "answered \"ping\" but did not end within 5 s after its input closed; killed it", 2},
      {"host ends badly after its input ends", [](FakeSetupApi& api) { api.child.exit_at_eof = 3; },
       host + "answered \"ping\" but ended with exit status 3 after its input closed", 2},
      {"Internet Explorer's class missing",
       [](FakeSetupApi& api) {
         api.registry.erase(FakeSetupApi::lower(kIeClass + "\\LocalServer32"));
         api.registry.erase(FakeSetupApi::lower(kIeClass));
       },
       "FAIL Internet Explorer: its automation class HKEY_CLASSES_ROOT\\CLSID\\"
       "{0002DF01-0000-0000-C000-000000000046} is not registered; fix: turn Internet Explorer "
       "on (Windows features) or repair its installation"},
      {"Internet Explorer's local server missing",
       [](FakeSetupApi& api) {
         api.registry.erase(FakeSetupApi::lower(kIeClass + "\\LocalServer32"));
       },
       "FAIL Internet Explorer: HKEY_CLASSES_ROOT\\CLSID\\{0002DF01-0000-0000-C000-000000000046}"
       "\\LocalServer32 is missing (error 2)"},
      {"nothing registered",
       [](FakeSetupApi& api) {
         std::string out;
         std::string err;
         std::vector<std::u16string> args = {u"uninstall"};
         ASSERT_EQ(run_setup(api, args, out, err), kExitOk);
       },
       "FAIL no browser has org.navbridge.host registered; fix: run navbridge-setup install "
       "--chromium-extension <id> (or --firefox-extension <id>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    api.files[kHostExe] = "MZ";
    api.set_string_value(kIeClass + "\\LocalServer32", "", "iexplore.exe");
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(r.status, kExitFailed);
    std::vector<std::string> fails = lines_starting(r.out, "FAIL ");
    ASSERT_FALSE(fails.empty()) << r.out;
    EXPECT_TRUE(fails[0].starts_with(c.fail)) << fails[0];
    EXPECT_EQ(fails.size(), c.count) << r.out;
    EXPECT_TRUE(r.out.ends_with("doctor: " + std::to_string(fails.size()) + " problem(s) found\n"));
    for (const FakeSetupApi::Started& s : api.started) {
      EXPECT_EQ(s.terminated, c.fail.find("killed it") != std::string::npos) << s.command_line;
    }
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

TEST_F(DoctorTest, TimeoutIsTheLimitOfEachWait) {
  api_.child.answers = false;
  std::uint64_t before = api_.clock_ms;
  Outcome r = run(api_, {"doctor", "--timeout", "2"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(lines_starting(r.out, "FAIL host").size(), 2u) << r.out;
  EXPECT_NE(r.out.find("no answer to \"ping\" within 2 s; killed it"), std::string::npos);
  // Two hosts, each given 2 s to answer and then killed.
  EXPECT_GE(api_.clock_ms - before, 4000u);
  EXPECT_LT(api_.clock_ms - before, 4200u);
}

TEST_F(DoctorTest, MachineScopeAloneAndFirefoxInOneViewOnly) {
  ASSERT_EQ(run(api_, {"install", "--machine", "--firefox-extension", "x@y"}).status, kExitOk);
  Outcome r = run(api_, {"doctor", "--machine"});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_EQ(r.out.find("HKEY_CURRENT_USER\\Software\\Mozilla"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok   Firefox: HKEY_LOCAL_MACHINE\\" + kFirefoxKey +
                       " (32-bit view) names " + kFirefoxManifest +
                       "\n"
                       "ok   Firefox: HKEY_LOCAL_MACHINE\\" +
                       kFirefoxKey + " (64-bit view) names " + kFirefoxManifest + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("info Google Chrome: not registered for all users\n"), std::string::npos);

  api_.registry.erase(FakeSetupApi::lower("HKLM\\" + kFirefoxKey));
  r = run(api_, {"doctor", "--machine"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(lines_starting(r.out, "FAIL "),
            std::vector<std::string>{
                "FAIL Firefox: registered per machine in the 32-bit registry view only, so a "
                "64-bit Firefox will not find it; fix: run navbridge-setup install --machine ... "
                "again as administrator"});
}

}  // namespace
}  // namespace navbridge::setup
