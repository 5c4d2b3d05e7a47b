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
  // Neither installed nor configured by policy: only noted.
  auto not_deployed = [](const std::string& browser, const std::string& key) {
    return "info " + browser + ": no policy installs the extension " + kChromeA +
           " (neither ExtensionInstallForcelist nor ExtensionSettings at HKEY_LOCAL_MACHINE\\"
           "Software\\Policies\\" +
           key + " or HKEY_CURRENT_USER\\Software\\Policies\\" + key +
           " names it): the build that switches sites by itself works only where a policy "
           "installs it\ninfo " +
           browser + ": no policy is set for the extension " + kChromeA + " (Software\\Policies\\" +
           key + "\\3rdparty\\extensions\\" + kChromeA +
           "\\policy is missing): it switches no site by itself\n";
  };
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
          "info session host org.navbridge.session: not installed (" +
          kSessionExe +
          " does not exist): the extension uses org.navbridge.host instead\n"
          "ok   " +
          chromium + ": exists\nok   " + chromium + ": parses\nok   " + chromium +
          ": name is \"org.navbridge.host\"\n"
          "ok   " +
          chromium + ": path C:\\navbridge\\navbridge.exe exists\nok   " + chromium +
          ": type is \"stdio\"\nok   " + chromium + ": allowed_origins: chrome-extension://" +
          kChromeA +
          "/\n"
          "ok   host C:\\navbridge\\navbridge.exe (started as Chrome starts it, through cmd.exe): "
          "answered \"ping\" with the pong and ended with status 0 when its input closed\n"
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
          "NativeMessagingUserLevelHosts are not set)\n" +
          not_deployed("Google Chrome", "Google\\Chrome") +
          "ok   Microsoft Edge: no policy limits native messaging (NativeMessagingBlocklist and "
          "NativeMessagingUserLevelHosts are not set)\n" +
          not_deployed("Microsoft Edge", "Microsoft\\Edge") +
          "ok   Chromium: no policy limits native messaging (NativeMessagingBlocklist and "
          "NativeMessagingUserLevelHosts are not set)\n" +
          not_deployed("Chromium", "Chromium") +
          "ok   Firefox: no policy blocks or removes the add-on x@y (ExtensionSettings and "
          "Extensions are not set)\n"
          "info Firefox: no policy installs the add-on x@y (ExtensionSettings is not set): the "
          "build that switches sites by itself works only where a policy installs it\n"
          "info Firefox: no policy is set for the add-on x@y (3rdparty\\Extensions\\x@y is not "
          "set): it switches no site by itself\n"
          "ok   Internet Explorer: its automation class "
          "HKEY_CLASSES_ROOT\\CLSID\\{0002DF01-0000-0000-C000-000000000046} is registered\n"
          "ok   Internet Explorer: its local server is \"C:\\Program Files\\Internet "
          "Explorer\\iexplore.exe\"\n"
          "info Internet Explorer: the per-user override HKEY_CURRENT_USER\\Software\\Classes\\"
          "CLSID\\{0002DF01-0000-0000-C000-000000000046} is absent\n"
          "doctor: no problems found\n");

  // Started as each browser family starts a host, and closed in the end.
  ASSERT_EQ(api_.started.size(), 2u);
  EXPECT_TRUE(api_.started[0].via_cmd);
  EXPECT_EQ(api_.started[0].application, kHostExe);
  EXPECT_FALSE(api_.started[1].via_cmd);
  EXPECT_EQ(api_.started[1].application, kHostExe);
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
  const std::string host =
      "FAIL host C:\\navbridge\\navbridge.exe (started as Chrome starts it, through cmd.exe): ";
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
       host + "cannot start cmd.exe (COMSPEC is C:\\Windows\\system32\\cmd.exe): Access is denied. "
              "(error 5); fix: set COMSPEC to cmd.exe's path (normally "
              "C:\\Windows\\System32\\cmd.exe)",
       2},
      {"no COMSPEC", [](FakeSetupApi& api) { api.environment.erase("COMSPEC"); },
       host + "COMSPEC is not set, so Chrome cannot start any host; fix: set COMSPEC to cmd.exe's "
              "path (normally C:\\Windows\\System32\\cmd.exe)"},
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

// The names of the named pipes doctor made, in order.
std::vector<std::string> named_pipes(const FakeSetupApi& api) {
  std::vector<std::string> names;
  for (const std::string& call : api.calls) {
    if (call.starts_with("CreateNamedPipeW ")) names.push_back(call.substr(17));
  }
  return names;
}

TEST_F(DoctorTest, EachBrowserFamilyStartsTheHostItsOwnWay) {
  Outcome r = run(api_, {"doctor"});
  ASSERT_EQ(r.status, kExitOk) << r.out;
  ASSERT_EQ(api_.started.size(), 2u);

  // Chromium: cmd.exe, both redirections to pipes named as Chromium names
  // them, one hexadecimal suffix for the pair.
  std::vector<std::string> pipes = named_pipes(api_);
  ASSERT_EQ(pipes.size(), 2u);
  const std::string in_prefix = "\\\\.\\pipe\\chrome.nativeMessaging.in.";
  const std::string out_prefix = "\\\\.\\pipe\\chrome.nativeMessaging.out.";
  ASSERT_TRUE(pipes[0].starts_with(in_prefix)) << pipes[0];
  ASSERT_TRUE(pipes[1].starts_with(out_prefix)) << pipes[1];
  std::string hex = pipes[0].substr(in_prefix.size());
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  EXPECT_EQ(pipes[1].substr(out_prefix.size()), hex);
  const FakeSetupApi::Started& chrome = api_.started[0];
  EXPECT_EQ(chrome.command_line,
            "C:\\Windows\\system32\\cmd.exe /d /s /c \"\"C:\\navbridge\\navbridge.exe\" "
            "chrome-extension://" +
                kChromeA + "/ --parent-window=0\" < " + pipes[0] + " > " + pipes[1]);
  EXPECT_EQ(chrome.flags, kCREATE_NO_WINDOW | kCREATE_SUSPENDED);
  EXPECT_FALSE(chrome.handle_list);
  EXPECT_EQ(chrome.job_limits, kJOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  EXPECT_TRUE(chrome.in_job_before_running);
  EXPECT_EQ(chrome.writes, std::vector<std::string>{std::string("\x06\0\0\0\"ping\"", 10)});

  // Firefox: the exe itself, only its three pipe ends inherited, in a job
  // that lets it break away before it runs, length and body written apart.
  const FakeSetupApi::Started& firefox = api_.started[1];
  EXPECT_EQ(firefox.flags, kCREATE_NO_WINDOW | kCREATE_SUSPENDED);
  EXPECT_TRUE(firefox.handle_list);
  EXPECT_EQ(firefox.job_limits, kJOB_OBJECT_LIMIT_BREAKAWAY_OK);
  EXPECT_TRUE(firefox.in_job_before_running);
  EXPECT_EQ(firefox.writes, (std::vector<std::string>{std::string("\x06\0\0\0", 4), "\"ping\""}));
}

// Whatever the folder holds, the exe's path stays between its own quotes
// inside the outer pair that /s removes, and cmd.exe runs exactly that exe.
TEST_F(DoctorTest, CmdCommandLineKeepsThePathBetweenItsQuotes) {
  const char* folders[] = {
      "C:\\nav bridge", "C:\\Program Files (x86)\\navbridge",     "C:\\a&b^c",     "C:\\it's",
      "C:\\wow!",       "C:\\\xC3\xB6\\\xE6\x97\xA5\xE6\x9C\xAC", "C:\\100% sure",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    FakeSetupApi api;
    api.environment["COMSPEC"] = "C:\\Program Files\\cmd.exe";
    api.folders.insert(folder);
    std::string exe = std::string(folder) + "\\navbridge.exe";
    api.files[exe] = "MZ";
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA, "--host", exe}).status,
              kExitOk);
    Outcome r = run(api, {"doctor"});
    EXPECT_NE(r.out.find("ok   host " + exe +
                         " (started as Chrome starts it, through cmd.exe): "
                         "answered \"ping\" with the pong"),
              std::string::npos)
        << r.out;
    ASSERT_EQ(api.started.size(), 1u);
    EXPECT_TRUE(api.started[0].command_line.starts_with(
        "\"C:\\Program Files\\cmd.exe\" /d /s /c \"\"" + exe + "\" chrome-extension://" + kChromeA +
        "/ --parent-window=0\" < "))
        << api.started[0].command_line;
    EXPECT_EQ(api.started[0].application, exe);
  }
}

// What install refuses or warns about, doctor reports for a registration
// made some other way; its launch line tells what cmd.exe really did.
TEST_F(DoctorTest, HostPathsThatCmdRewritesAreReported) {
  struct Case {
    std::string folder;
    std::string path_line;  // "" or the FAIL/info line about the path
    std::string host_line;
  };
  const std::string refused =
      ": Chrome, Edge and Chromium start a host through cmd.exe, which replaces %NAME% with the "
      "variable's value even between quotes (and leaves it only while no such variable is set), "
      "so they cannot rely on starting it; fix: move navbridge.exe to a folder whose path has no "
      "\"%\" and run navbridge-setup install ... --host <new path>";
  const std::string host_fix =
      "; fix: make the manifest's path name navbridge's navbridge.exe (navbridge-setup install "
      "... --host <path to navbridge.exe>)";
  const std::string answered =
      ": answered \"ping\" with the pong and ended with status 0 when its input closed";
  const Case cases[] = {
      {"C:\\nbt\\%LOCALAPPDATA%\\navbridge",
       "FAIL C:\\nbt\\%LOCALAPPDATA%\\navbridge\\org.navbridge.host.chromium.json: the host path "
       "C:\\nbt\\%LOCALAPPDATA%\\navbridge\\navbridge.exe holds %LOCALAPPDATA%" +
           refused,
       "FAIL host C:\\nbt\\%LOCALAPPDATA%\\navbridge\\navbridge.exe (started as Chrome starts it, "
       "through cmd.exe): ended with exit status 9009 without answering \"ping\" (it wrote: "
       "\"'C:\\\\nbt\\\\C:\\\\Users\\\\me\\\\AppData\\\\Local\\\\navbridge\\\\navbridge.exe' is "
       "not recognized as an internal or external command, operable program or batch file.\"); "
       "cause: cmd.exe reads %LOCALAPPDATA% in the path as \"C:\\Users\\me\\AppData\\Local\"" +
           host_fix},
      {"C:\\nbt\\%NB_UNSET%",
       "FAIL C:\\nbt\\%NB_UNSET%\\org.navbridge.host.chromium.json: the host path "
       "C:\\nbt\\%NB_UNSET%\\navbridge.exe holds %NB_UNSET%" +
           refused,
       "ok   host C:\\nbt\\%NB_UNSET%\\navbridge.exe (started as Chrome starts it, through "
       "cmd.exe)" +
           answered},
      {"C:\\a&b",
       "info C:\\a&b\\org.navbridge.host.chromium.json: the host path C:\\a&b\\navbridge.exe "
       "holds \"&\", which cmd.exe treats as special outside quotes, where older Chrome and Edge "
       "releases put the path, so those releases cannot start it",
       "ok   host C:\\a&b\\navbridge.exe (started as Chrome starts it, through cmd.exe)" +
           answered},
      {"C:\\plain", "",
       "ok   host C:\\plain\\navbridge.exe (started as Chrome starts it, through cmd.exe)" +
           answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    FakeSetupApi api;
    api.folders.insert(c.folder);
    std::string exe = c.folder + "\\navbridge.exe";
    api.files[exe] = "MZ";
    std::string escaped;
    for (char ch : exe) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    std::string chromium = c.folder + "\\org.navbridge.host.chromium.json";
    std::string firefox = c.folder + "\\org.navbridge.host.firefox.json";
    api.files[chromium] = chromium_manifest(escaped);
    api.files[firefox] =
        manifest("org.navbridge.host", escaped, "stdio", "\"allowed_extensions\": [\"x@y\"]");
    api.set_string_value(kChromeKey, "", chromium);
    api.set_string_value(kFirefoxKey, "", firefox);
    Outcome r = run(api, {"doctor"});
    std::vector<std::string> path_lines = lines_starting(r.out, "FAIL " + chromium);
    for (const std::string& line : lines_starting(r.out, "info " + chromium)) {
      path_lines.push_back(line);
    }
    EXPECT_EQ(path_lines,
              c.path_line.empty() ? std::vector<std::string>{} : std::vector{c.path_line});
    std::vector<std::string> hosts = lines_starting(r.out, "ok   host ");
    for (const std::string& line : lines_starting(r.out, "FAIL host ")) hosts.push_back(line);
    // Firefox starts the host directly, whatever its path holds.
    ASSERT_EQ(hosts.size(), 2u) << r.out;
    std::string chrome_host = hosts[0].find("Chrome") != std::string::npos ? hosts[0] : hosts[1];
    std::string firefox_host = hosts[0].find("Chrome") != std::string::npos ? hosts[1] : hosts[0];
    EXPECT_EQ(chrome_host, c.host_line);
    EXPECT_EQ(firefox_host, "ok   host " + exe + " (started as Firefox starts it)" + answered);
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

// A failure of any call leaves no handle open and none closed twice, and a
// host left running is ended with its job.
TEST_F(DoctorTest, EachFailingCallLeavesNothingOpenOrRunning) {
  std::size_t count = 0;
  {
    FakeSetupApi api;
    api.files[kHostExe] = "MZ";
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
    std::size_t before = api.fallible_calls();
    run(api, {"doctor"});
    count = api.fallible_calls() - before;
  }
  ASSERT_GT(count, 20u);
  for (std::size_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(n);
    FakeSetupApi api;
    api.files[kHostExe] = "MZ";
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
    api.fail_call(api.fallible_calls() + n, kERROR_INVALID_DATA);
    run(api, {"doctor"});
    EXPECT_EQ(api.live_handles(), 0u);
    EXPECT_EQ(api.double_closes(), 0u);
    EXPECT_EQ(api.running_processes(), 0u);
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

// The session host installed beside navbridge.exe: every link of its own,
// started as each browser starts it and asked with its JSON ping.
void install_both(FakeSetupApi& api) {
  api.files[kHostExe] = "MZ";
  api.files[kSessionExe] = "MZ";
  api.set_string_value(kIeClass + "\\LocalServer32", "", "iexplore.exe");
  EXPECT_EQ(
      run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"}).status,
      kExitOk);
}

class DoctorSessionTest : public testing::Test {
 protected:
  DoctorSessionTest() { install_both(api_); }

  FakeSetupApi api_;
};

TEST_F(DoctorSessionTest, HealthySessionHostPassesEveryLink) {
  Outcome r = run(api_, {"doctor"});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  const std::string ping = R"({"type":"ping","id":1})";
  const std::string session_key = "Software\\Mozilla\\NativeMessagingHosts\\org.navbridge.session";
  for (const std::string& line : {
           "ok   Firefox, session host: HKEY_CURRENT_USER\\" + session_key + " names " +
               kSessionFirefoxManifest,
           "ok   " + kSessionChromiumManifest + ": name is \"org.navbridge.session\"",
           "ok   " + kSessionFirefoxManifest + ": path " + kSessionExe + " exists",
           "ok   session host " + kSessionExe +
               " (started as Chrome starts it, through cmd.exe): answered " + ping +
               " with the pong and ended with status 0 when its input closed",
           "ok   session host " + kSessionExe + " (started as Firefox starts it): answered " +
               ping + " with the pong and ended with status 0 when its input closed",
       }) {
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("session host org.navbridge.session: "), std::string::npos) << r.out;
  ASSERT_EQ(api_.started.size(), 4u);
  EXPECT_TRUE(api_.started[2].via_cmd);
  EXPECT_EQ(api_.started[2].application, kSessionExe);
  EXPECT_EQ(api_.started[3].command_line,
            "\"" + kSessionExe + "\" \"" + kSessionFirefoxManifest + "\" \"x@y\"");
  const std::string framed = std::string("\x16\0\0\0", 4) + ping;
  EXPECT_EQ(api_.started[2].input, framed);
  // Firefox writes the length and the message apart.
  EXPECT_EQ(api_.started[3].writes, (std::vector<std::string>{framed.substr(0, 4), ping}));
  EXPECT_EQ(api_.live_handles(), 0u);
}

// A reply counts when it is an object of type "reply" for id 1 whose text
// starts with "pong"; navbridge.exe's own pong does not.
TEST_F(DoctorSessionTest, OnlyAReplyToItsPingIsThePong) {
  struct Case {
    const char* body;
    bool passes;
  };
  const Case cases[] = {
      {R"j({"type":"reply","id":1,"reply":"pong"})j", true},
      {R"j( { "reply" : "pong (x)", "extra": [1, {"id": 2}], "id" : 1, "type" : "reply" } )j",
       true},
      {"\"pong (navbridge: native messaging host for Internet Explorer)\"", false},
      {R"j({"type":"reply","id":2,"reply":"pong"})j", false},
      {R"j({"type":"reply","id":10,"reply":"pong"})j", false},
      {R"j({"type":"reply","id":"1","reply":"pong"})j", false},
      {R"j({"type":"reply","reply":"pong"})j", false},
      {R"j({"type":"error","id":1,"error":"pong"})j", false},
      {R"j({"type":"reply","id":1,"reply":"Pong"})j", false},
      {R"j({"type":"reply","id":1,"reply":"pong"} x)j", false},
      {R"j({"type":"reply","id":1,"reply":"pong","type":"kept"})j", false},
  };
  const std::string fail = "FAIL session host " + kSessionExe +
                           " (started as Chrome starts it, through cmd.exe): "
                           "answered {\"type\":\"ping\",\"id\":1} with ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api_.child.session_reply = FakeSetupApi::frame(c.body);
    Outcome r = run(api_, {"doctor"});
    EXPECT_EQ(r.status, c.passes ? kExitOk : kExitFailed) << r.out;
    std::vector<std::string> failed = lines_starting(r.out, "FAIL ");
    EXPECT_EQ(failed.size(), c.passes ? 0u : 2u) << r.out;
    if (!c.passes && !failed.empty()) {
      EXPECT_TRUE(failed[0].starts_with(fail)) << failed[0];
      EXPECT_TRUE(failed[0].ends_with(
          ", not a message of type \"reply\" for id 1 whose reply starts with \"pong\"; fix: make "
          "the manifest's path name navbridge's navbridge-session.exe (navbridge-setup install "
          "... --session-host <path to navbridge-session.exe>)"))
          << failed[0];
    }
  }
}

TEST_F(DoctorSessionTest, BrokenSessionLinksFailAndAMissingOneIsOnlyNoted) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::vector<std::string> lines;  // every FAIL line and the session host's info lines
  };
  const std::string fix = "; fix: run navbridge-setup install ... again";
  const Case cases[] = {
      {"session exe gone",
       [](FakeSetupApi& api) { api.files.erase(kSessionExe); },
       {"FAIL " + kSessionChromiumManifest + ": path " + kSessionExe +
            " does not exist; fix: put navbridge-session.exe there, or run navbridge-setup "
            "install ... --session-host <path to navbridge-session.exe>",
        "FAIL " + kSessionFirefoxManifest + ": path " + kSessionExe +
            " does not exist; fix: put navbridge-session.exe there, or run navbridge-setup "
            "install ... --session-host <path to navbridge-session.exe>"}},
      {"session manifest names the other host",
       [](FakeSetupApi& api) {
         const std::vector<std::string> ids = {"x@y"};
         api.files[kSessionFirefoxManifest] =
             manifest_text(kBridgeHost, Family::kFirefox, kSessionExe, ids);
       },
       {"FAIL " + kSessionFirefoxManifest +
        ": name is \"org.navbridge.host\", not \"org.navbridge.session\"" + fix}},
      {"session host never answers",
       [](FakeSetupApi& api) { api.child.session_reply = "\x01"; },
       {}},
      {"uninstalled: exe there, no keys",
       [](FakeSetupApi& api) {
         for (const Registration& reg : kRegistrations) {
           api.registry.erase(
               FakeSetupApi::lower(std::string(reg.parent) + "\\org.navbridge.session"));
         }
       },
       {"info session host org.navbridge.session: not registered for any browser although " +
        kSessionExe +
        " exists (navbridge-setup install registers it): the extension uses org.navbridge.host "
        "instead"}},
      {"Chrome's blocklist lets only navbridge.exe through",
       [](FakeSetupApi& api) {
         const std::string policies = "Software\\Policies\\Google\\Chrome";
         api.set_string_value(policies + "\\NativeMessagingBlocklist", "1", "*");
         api.set_string_value(policies + "\\NativeMessagingAllowlist", "1", "org.navbridge.host");
       },
       {"FAIL Google Chrome: policy NativeMessagingBlocklist [\"*\"] at HKEY_CURRENT_USER\\Software"
        "\\Policies\\Google\\Chrome\\NativeMessagingBlocklist blocks org.navbridge.session, and "
        "NativeMessagingAllowlist [\"org.navbridge.host\"] at HKEY_CURRENT_USER\\Software\\Policies"
        "\\Google\\Chrome\\NativeMessagingAllowlist does not list it: the extension gets \"Access to "
        "the native messaging host was disabled by the system administrator.\"; fix: add "
        "org.navbridge.session to NativeMessagingAllowlist at HKEY_CURRENT_USER\\Software\\Policies"
        "\\Google\\Chrome\\NativeMessagingAllowlist, or take [\"*\"] out of "
        "NativeMessagingBlocklist at HKEY_CURRENT_USER\\Software\\Policies\\Google\\Chrome\\"
        "NativeMessagingBlocklist"}},
      {"registered for Firefox only",
       [](FakeSetupApi& api) {
         api.registry.erase(FakeSetupApi::lower(
             "Software\\Google\\Chrome\\NativeMessagingHosts\\org.navbridge.session"));
       },
       {"info Google Chrome, session host: not registered, neither per user nor per machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    install_both(api);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    std::vector<std::string> lines = lines_starting(r.out, "FAIL ");
    for (const std::string& line : lines_starting(r.out, "info ")) {
      if (line.find("session host") != std::string::npos) lines.push_back(line);
    }
    if (std::string_view(c.name) == "session host never answers") {
      // Both launches time out and are killed; navbridge.exe's pass.
      ASSERT_EQ(lines.size(), 2u) << r.out;
      EXPECT_TRUE(lines[0].starts_with("FAIL session host " + kSessionExe +
                                       " (started as Chrome starts it, through cmd.exe): no "
                                       "answer to {\"type\":\"ping\",\"id\":1} within 5 s (only "
                                       "1 bytes); killed it"))
          << lines[0];
      EXPECT_TRUE(api.started[2].terminated);
    } else {
      EXPECT_EQ(lines, c.lines) << r.out;
    }
    EXPECT_EQ(r.status, lines_starting(r.out, "FAIL ").empty() ? kExitOk : kExitFailed);
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

}  // namespace
}  // namespace navbridge::setup
