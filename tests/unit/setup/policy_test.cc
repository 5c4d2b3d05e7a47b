#include "setup/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "setup/setup.h"
#include "unit/setup/fake_setup_api.h"
#include "unit/setup/run_setup.h"

namespace navbridge::setup {
namespace {

using namespace std::string_literals;

const std::string kChromePolicies = "Software\\Policies\\Google\\Chrome";
const std::string kFirefoxPolicies = "Software\\Policies\\Mozilla\\Firefox";
const std::string kDisabled =
    "the extension gets \"Access to the native messaging host was disabled by the system "
    "administrator.\"";
const std::string kNotFound = "the extension gets \"Specified native messaging host not found.\"";
const std::string kChromeNoPolicy =
    "ok   Google Chrome: no policy limits native messaging (NativeMessagingBlocklist and "
    "NativeMessagingUserLevelHosts are not set)";

std::vector<std::string> lines_of(const std::string& text, std::string_view subject) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    if (line.substr(5).starts_with(subject)) found.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return found;
}

// The lines about the extension's deployment: its install and its own policy.
bool is_deployment_line(const std::string& line) {
  for (std::string_view mark :
       {"installs the ", "no policy is set for the ", "the extension's policy", "gets its policy",
        "the add-on's policy", "force-installs the ", "blocks the extension "}) {
    if (line.find(mark) != std::string::npos) return true;
  }
  return false;
}

// A browser's lines but those of its registration keys and of the extension's
// deployment.
std::vector<std::string> policy_lines(const std::string& text, std::string_view browser) {
  std::vector<std::string> found;
  for (std::string& line : lines_of(text, std::string(browser) + ": ")) {
    if (line.find("\\NativeMessagingHosts\\") == std::string::npos && !is_deployment_line(line))
      found.push_back(line);
  }
  return found;
}

// A browser's lines about the extension's deployment.
std::vector<std::string> deployment_lines(const std::string& text, std::string_view browser) {
  std::vector<std::string> found;
  for (std::string& line : lines_of(text, std::string(browser) + ": ")) {
    if (is_deployment_line(line)) found.push_back(line);
  }
  return found;
}

const std::string kIeServer = "HKCR\\CLSID\\{0002DF01-0000-0000-C000-000000000046}\\LocalServer32";

// A list policy as Group Policy writes it: values "1", "2", ... of its key.
void set_list(FakeSetupApi& api, const std::string& key, const std::vector<std::string>& items) {
  api.add_key(key);
  for (std::size_t i = 0; i < items.size(); ++i) {
    api.set_string_value(key, std::to_string(i + 1), items[i]);
  }
}

// navbridge.exe in its folder, Internet Explorer registered and the site
// list up: what install and doctor look for before any policy.
void prepare_machine(FakeSetupApi& api) {
  api.files[kHostExe] = "MZ";
  // The site list the tables' policies name, for doctor's download.
  api.web["https://intranet.example/sites.xml"] = {
      200, "<site-list version=\"1\"><site url=\"a.example\"/></site-list>"};
  api.set_string_value(kIeServer, "", "iexplore.exe");
}

// The status doctor ends with when these are its lines: failed on any FAIL.
int status_for(const std::vector<std::string>& lines) {
  bool fails = std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("FAIL "); });
  return fails ? kExitFailed : kExitOk;
}

// navbridge registered per user for every browser (Firefox for x@y), with no
// policy set.
class PolicyTest : public testing::Test {
 protected:
  PolicyTest() {
    prepare_machine(api_);
    EXPECT_EQ(run(api_, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
  }

  FakeSetupApi api_;
};

TEST_F(PolicyTest, ChromiumPoliciesAreJudgedWithTheirValueAndPlace) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    int status;
    std::vector<std::string> lines;  // every Google Chrome line
  };
  const std::string user_block =
      "HKEY_CURRENT_USER\\" + kChromePolicies + "\\NativeMessagingBlocklist";
  const std::string user_allow =
      "HKEY_CURRENT_USER\\" + kChromePolicies + "\\NativeMessagingAllowlist";
  const std::string machine64 = "HKEY_LOCAL_MACHINE\\" + kChromePolicies;
  const Case cases[] = {
      {"blocklist * per user",
       [&](FakeSetupApi& api) {
         set_list(api, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
       },
       kExitFailed,
       {"FAIL Google Chrome: policy NativeMessagingBlocklist [\"*\"] at " + user_block +
        " blocks org.navbridge.host, and no NativeMessagingAllowlist lets it through: " +
        kDisabled + "; fix: add org.navbridge.host to NativeMessagingAllowlist at " + user_allow +
        ", or take [\"*\"] out of NativeMessagingBlocklist at " + user_block}},
      {"blocklist * with navbridge on the allowlist",
       [&](FakeSetupApi& api) {
         set_list(api, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
         set_list(api, kChromePolicies + "\\NativeMessagingAllowlist",
                  {"com.other", "org.navbridge.host"});
       },
       kExitOk,
       {"ok   Google Chrome: policy NativeMessagingBlocklist [\"*\"] at " + user_block +
        " would block org.navbridge.host, but NativeMessagingAllowlist [\"com.other\", "
        "\"org.navbridge.host\"] at " +
        user_allow + " lets it through"}},
      {"blocklist names navbridge in the 64-bit view only; the allowlist lists others",
       [&](FakeSetupApi& api) {
         set_list(api, "HKLM\\" + kChromePolicies + "\\NativeMessagingBlocklist",
                  {"com.other", "org.navbridge.host"});
         set_list(api, kChromePolicies + "\\NativeMessagingAllowlist", {"com.other"});
       },
       kExitFailed,
       {kChromeNoPolicy,
        "FAIL Google Chrome: policy NativeMessagingBlocklist [\"com.other\", "
        "\"org.navbridge.host\"] at " +
            machine64 +
            "\\NativeMessagingBlocklist (64-bit view) blocks org.navbridge.host, and "
            "NativeMessagingAllowlist [\"com.other\"] at " +
            user_allow + " does not list it: " + kDisabled +
            "; fix: add org.navbridge.host to NativeMessagingAllowlist at " + user_allow +
            ", or take [\"org.navbridge.host\"] out of NativeMessagingBlocklist at " + machine64 +
            "\\NativeMessagingBlocklist (64-bit view)"}},
      {"the machine's blocklist wins over the user's",
       [&](FakeSetupApi& api) {
         set_list(api, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
         for (std::string root : {"HKLM\\Software\\", "HKLM\\Software\\WOW6432Node\\"}) {
           set_list(api, root + "Policies\\Google\\Chrome\\NativeMessagingBlocklist", {"com.bad"});
         }
       },
       kExitOk,
       // Alike in both views: one line that names no view.
       {"ok   Google Chrome: policy NativeMessagingBlocklist [\"com.bad\"] at " + machine64 +
        "\\NativeMessagingBlocklist does not block org.navbridge.host"}},
      {"a list key without string values sets nothing",
       [&](FakeSetupApi& api) {
         api.set_dword_value(kChromePolicies + "\\NativeMessagingBlocklist", "1", 1);
       },
       kExitOk,
       {kChromeNoPolicy}},
      {"user-level hosts off, registered only per user",
       [&](FakeSetupApi& api) {
         api.set_dword_value(kChromePolicies, "NativeMessagingUserLevelHosts", 0);
       },
       kExitFailed,
       {"FAIL Google Chrome: policy NativeMessagingUserLevelHosts 0 at HKEY_CURRENT_USER\\" +
        kChromePolicies +
        " turns off hosts registered per user, and org.navbridge.host is registered only per "
        "user: " +
        kNotFound +
        "; fix: run navbridge-setup install --machine ... as administrator, or set "
        "NativeMessagingUserLevelHosts to 1 there"}},
      {"user-level hosts off, registered per machine too",
       [&](FakeSetupApi& api) {
         api.set_dword_value("HKLM\\Software\\WOW6432Node\\Policies\\Google\\Chrome",
                             "NativeMessagingUserLevelHosts", 0);
         api.set_dword_value("HKLM\\" + kChromePolicies, "NativeMessagingUserLevelHosts", 1);
         api.set_string_value(
             "HKLM\\Software\\WOW6432Node\\Google\\Chrome\\NativeMessagingHosts"
             "\\org.navbridge.host",
             "", kChromiumManifest);
       },
       kExitOk,
       {"ok   Google Chrome: policy NativeMessagingUserLevelHosts 0 at " + machine64 +
            " (32-bit view) turns off hosts registered per user, and org.navbridge.host is "
            "registered per machine",
        "ok   Google Chrome: policy NativeMessagingUserLevelHosts 1 at " + machine64 +
            " (64-bit view) allows hosts registered per user"}},
      {"user-level hosts as a string",
       [&](FakeSetupApi& api) {
         api.set_string_value(kChromePolicies, "NativeMessagingUserLevelHosts", "0");
       },
       kExitOk,
       {"info Google Chrome: NativeMessagingUserLevelHosts at HKEY_CURRENT_USER\\" +
            kChromePolicies + " is not a REG_DWORD, so Google Chrome ignores it",
        kChromeNoPolicy}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    prepare_machine(api);
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(policy_lines(r.out, "Google Chrome"), c.lines) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.find("FAIL Microsoft Edge"), std::string::npos);
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

TEST_F(PolicyTest, EdgeAndChromiumReadTheirOwnKeys) {
  set_list(api_, "Software\\Policies\\Microsoft\\Edge\\NativeMessagingBlocklist", {"*"});
  api_.set_dword_value("HKLM\\Software\\Policies\\Chromium", "NativeMessagingUserLevelHosts", 0);
  Outcome r = run(api_, {"doctor"});
  EXPECT_EQ(r.status, kExitFailed);
  std::vector<std::string> edge = lines_of(r.out, "Microsoft Edge: policy");
  ASSERT_EQ(edge.size(), 1u) << r.out;
  EXPECT_TRUE(
      edge[0].starts_with("FAIL Microsoft Edge: policy NativeMessagingBlocklist [\"*\"] at "
                          "HKEY_CURRENT_USER\\Software\\Policies\\Microsoft\\Edge\\"
                          "NativeMessagingBlocklist blocks org.navbridge.host"));
  std::vector<std::string> chromium = lines_of(r.out, "Chromium: policy");
  ASSERT_EQ(chromium.size(), 1u) << r.out;
  EXPECT_TRUE(chromium[0].starts_with(
      "FAIL Chromium: policy NativeMessagingUserLevelHosts 0 at HKEY_LOCAL_MACHINE\\Software\\"
      "Policies\\Chromium (64-bit view) turns off hosts registered per user"));
  EXPECT_EQ(lines_of(r.out, "Google Chrome: no policy limits").size(), 1u);
  EXPECT_TRUE(r.out.ends_with("doctor: 2 problem(s) found\n")) << r.out;
}

TEST_F(PolicyTest, MachineOnlyDoctorIgnoresTheUsersPolicies) {
  ASSERT_EQ(run(api_, {"install", "--machine", "--chromium-extension", kChromeA}).status, kExitOk);
  set_list(api_, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
  api_.set_dword_value("HKLM\\" + kChromePolicies, "NativeMessagingUserLevelHosts", 0);
  Outcome r = run(api_, {"doctor", "--machine"});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_EQ(r.out.find("HKEY_CURRENT_USER\\Software\\Policies"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok   Google Chrome: policy NativeMessagingUserLevelHosts 0 at "
                       "HKEY_LOCAL_MACHINE\\Software\\Policies\\Google\\Chrome (64-bit view) "
                       "turns off hosts registered per user, and org.navbridge.host is "
                       "registered per machine\n"),
            std::string::npos)
      << r.out;
}

TEST_F(PolicyTest, FirefoxPoliciesThatRemoveTheAddOn) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::vector<std::string> lines;  // every Firefox policy line
  };
  const std::string user = "HKEY_CURRENT_USER\\" + kFirefoxPolicies;
  const std::string machine = "HKEY_LOCAL_MACHINE\\" + kFirefoxPolicies;
  const std::string policies_json =
      "C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json";
  auto install_firefox = [](FakeSetupApi& api, const std::string& policies) {
    api.set_string_value(
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe", "",
        "\"C:\\Program Files\\Mozilla Firefox\\firefox.exe\"");
    api.folders.insert("C:\\Program Files\\Mozilla Firefox\\distribution");
    api.files["C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json"] = policies;
  };
  const std::string fix_all =
      "; fix: add an entry \"x@y\": {\"installation_mode\": \"allowed\"} to ExtensionSettings "
      "there";
  const Case cases[] = {
      {"no policy",
       [](FakeSetupApi&) {},
       {"ok   Firefox: no policy blocks or removes the add-on x@y (ExtensionSettings and "
        "Extensions are not set)"}},
      {"every add-on blocked per user",
       [&](FakeSetupApi& api) {
         api.set_string_value(
             kFirefoxPolicies, "ExtensionSettings",
             R"({"*": {"installation_mode": "blocked", "blocked_install_message": "ask IT"}})");
       },
       {"FAIL Firefox: policy ExtensionSettings at " + user +
        " blocks the add-on x@y (\"*\": installation_mode \"blocked\", and it has no entry of its "
        "own): Firefox removes it, so it never reaches org.navbridge.host" +
        fix_all}},
      {"every add-on blocked, navbridge's allowed (REG_MULTI_SZ, both views)",
       [&](FakeSetupApi& api) {
         std::u16string text =
             u"{\"*\": {\"installation_mode\": \"blocked\"},\0\"x@y\": {\"installation_mode\": "
             u"\"allowed\"}}\0\0"s;
         std::vector<std::byte> data(text.size() * 2);
         std::memcpy(data.data(), text.data(), data.size());
         for (std::string root : {"HKLM\\Software\\", "HKLM\\Software\\WOW6432Node\\"}) {
           api.set_value(root + "Policies\\Mozilla\\Firefox", "ExtensionSettings", kREG_MULTI_SZ,
                         data);
         }
       },
       {"ok   Firefox: policy ExtensionSettings at " + machine +
        " lets the add-on x@y run (\"x@y\": installation_mode \"allowed\")"}},
      {"navbridge's add-on blocked in policies.json",
       [&](FakeSetupApi& api) {
         install_firefox(api, R"({"policies": {"DisableTelemetry": true, "ExtensionSettings": )"
                              R"({"x@y": {"installation_mode": "blocked"}}}})");
       },
       {"FAIL Firefox: policy ExtensionSettings at " + policies_json +
        " blocks the add-on x@y (\"x@y\": installation_mode \"blocked\"): Firefox removes it, so "
        "it never reaches org.navbridge.host; fix: set installation_mode \"allowed\" in the "
        "entry \"x@y\" of ExtensionSettings there"}},
      {"the registry wins over policies.json",
       [&](FakeSetupApi& api) {
         install_firefox(api, R"({"policies": {"ExtensionSettings": {"*": )"
                              R"({"installation_mode": "blocked"}}}})");
         api.set_string_value(kFirefoxPolicies, "ExtensionSettings",
                              R"({"x@y": {"installation_mode": "normal_installed"}})");
       },
       {}},  // the deployment's lines, below, say that it installs the add-on
      {"uninstalled at every start",
       [&](FakeSetupApi& api) {
         set_list(api, kFirefoxPolicies + "\\Extensions\\Uninstall", {"other@z", "x@y"});
       },
       {"FAIL Firefox: policy Extensions\\Uninstall [\"other@z\", \"x@y\"] at " + user +
        "\\Extensions\\Uninstall lists the add-on x@y: Firefox removes it at every start, so it "
        "never reaches "
        "org.navbridge.host; fix: take x@y out of Extensions\\Uninstall there"}},
      {"Extensions per machine replaces policies.json's",
       [&](FakeSetupApi& api) {
         install_firefox(api, R"({"policies": {"Extensions": {"Uninstall": ["x@y"]}}})");
         for (std::string root : {"HKLM\\Software\\", "HKLM\\Software\\WOW6432Node\\"}) {
           set_list(api, root + "Policies\\Mozilla\\Firefox\\Extensions\\Locked", {"x@y"});
         }
       },
       {"ok   Firefox: policy Extensions\\Uninstall [] at " + machine +
        "\\Extensions does not list the add-on x@y"}},
      {"broken JSON is ignored, as Firefox ignores it",
       [&](FakeSetupApi& api) {
         api.set_string_value(kFirefoxPolicies, "ExtensionSettings", R"({"*": )");
         install_firefox(api, "{\"policies\": ");
       },
       {"info Firefox: " + policies_json +
            " is not one well-formed JSON object, so Firefox ignores it",
        "info Firefox: ExtensionSettings at " + user +
            " is not a JSON object, so Firefox ignores it",
        "ok   Firefox: no policy blocks or removes the add-on x@y (ExtensionSettings and "
        "Extensions are not set)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    prepare_machine(api);
    ASSERT_EQ(run(api, {"install", "--firefox-extension", "x@y"}).status, kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(policy_lines(r.out, "Firefox"), c.lines) << r.out;
    EXPECT_EQ(r.status, status_for(c.lines)) << r.out;
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

// The extension's deployment in Chrome: the policy that installs it and each
// value of its own policy, converted as Chrome converts registry values.
TEST(ExtensionDeployment, ChromeInstallAndPolicyValues) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::vector<std::string> lines;  // every Google Chrome deployment line
  };
  const std::string policy = kChromePolicies + "\\3rdparty\\extensions\\" + kChromeA + "\\policy";
  const std::string at = " at HKEY_CURRENT_USER\\" + policy;
  auto not_installed_in = [&](const std::string& view) {
    return "info Google Chrome: no policy installs the extension " + kChromeA +
           " (neither ExtensionInstallForcelist nor ExtensionSettings at HKEY_LOCAL_MACHINE\\" +
           kChromePolicies + view + " or HKEY_CURRENT_USER\\" + kChromePolicies +
           " names it): the build that switches sites by itself works only where a policy "
           "installs it";
  };
  const std::string not_installed = not_installed_in("");
  const std::string no_policy = "info Google Chrome: no policy is set for the extension " +
                                kChromeA + " (" + kChromePolicies + "\\3rdparty\\extensions\\" +
                                kChromeA + "\\policy is missing): it switches no site by itself";
  const std::string ignored = ": Google Chrome ignores this value; fix: ";
  auto healthy = [&](FakeSetupApi& api) {
    api.set_string_value(policy, "siteListUrl", "https://intranet.example/sites.xml");
    set_list(api, policy + "\\switchRules", {"legacy.example", "!legacy.example/new"});
    api.set_string_value(policy, "greyListRules", "[\"login.example\"]");
    api.set_string_value(policy, "parsingMode", "IESiteListMode");
    api.set_string_value(policy, "siteListRefreshMinutes", "15");
    api.set_string_value(policy, "tabLeftBehind", "Keep");
    api.set_dword_value(policy, "returnToBrowser", 0);
    api.set_string_value(policy, "returnBrowserPath", "C:\\Browsers\\browser.exe");
    set_list(api, policy + "\\returnBrowserParameters", {"--new-window", "${url}"});
  };
  const Case cases[] = {
      {"nothing set", [](FakeSetupApi&) {}, {not_installed, no_policy}},
      {"force-installed by the forcelist, per machine in the 64-bit view",
       [&](FakeSetupApi& api) {
         set_list(
             api, "HKLM\\" + kChromePolicies + "\\ExtensionInstallForcelist",
             {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", kChromeA + ";https://intranet.example/u.xml"});
       },
       {not_installed_in(" (32-bit view)"),
        "ok   Google Chrome: policy ExtensionInstallForcelist at HKEY_LOCAL_MACHINE\\" +
            kChromePolicies +
            "\\ExtensionInstallForcelist (64-bit view) force-installs the "
            "extension " +
            kChromeA + " from https://intranet.example/u.xml",
        no_policy}},
      {"installed by its own ExtensionSettings entry",
       [&](FakeSetupApi& api) {
         api.set_string_value(kChromePolicies, "ExtensionSettings",
                              "{\"*\": {\"installation_mode\": \"blocked\"}, \"" + kChromeA +
                                  "\": {\"installation_mode\": \"normal_installed\", "
                                  "\"update_url\": \"https://intranet.example/u.xml\"}}");
       },
       {"ok   Google Chrome: policy ExtensionSettings at HKEY_CURRENT_USER\\" + kChromePolicies +
            " installs the extension " + kChromeA +
            " (installation_mode \"normal_installed\") from https://intranet.example/u.xml",
        no_policy}},
      {"every extension blocked",
       [&](FakeSetupApi& api) {
         api.set_string_value(kChromePolicies, "ExtensionSettings",
                              "{\"*\": {\"installation_mode\": \"blocked\"}}");
       },
       {"FAIL Google Chrome: policy ExtensionSettings at HKEY_CURRENT_USER\\" + kChromePolicies +
            " blocks the extension " + kChromeA +
            " (\"*\": installation_mode \"blocked\"): Google Chrome does not run it, so it never "
            "reaches org.navbridge.host; fix: set installation_mode \"force_installed\" with its "
            "update_url in the entry \"" +
            kChromeA + "\" of ExtensionSettings there",
        no_policy}},
      {"every key set the ways Chrome converts: subkey list, JSON list text, decimal text",
       healthy,
       {not_installed, "ok   Google Chrome: the extension " + kChromeA + " gets its policy" + at +
                           ": greyListRules, parsingMode, returnBrowserPath, returnToBrowser, "
                           "siteListRefreshMinutes, siteListUrl, tabLeftBehind, "
                           "returnBrowserParameters, switchRules fit the extension's schema"}},
      {"values Chrome cannot take, and one the extension ignores",
       [&](FakeSetupApi& api) {
         healthy(api);
         api.set_dword_value(policy, "siteListUrl", 5);
         api.registry.erase(FakeSetupApi::lower(policy + "\\switchRules"));
         api.set_string_value(policy, "switchRules", "legacy.example");
         api.set_string_value(policy, "parsingMode", "Fast");
         api.set_dword_value(policy, "siteListRefreshMinutes", 0);
         api.set_string_value(policy, "tabLeftBehind", "");
         api.set_string_value(policy, "greyListRules", "[\"a\", 7]");
         api.set_string_value(policy, "siteListURL2", "x");
         // A boolean is a REG_DWORD 0 or 1; Chrome takes no text for it.
         api.set_dword_value(policy, "returnToBrowser", 2);
         api.set_string_value(policy, "returnBrowserPath", "");
         api.registry.erase(FakeSetupApi::lower(policy + "\\returnBrowserParameters"));
         api.set_string_value(policy, "returnBrowserParameters", "true");
       },
       {not_installed,
        "FAIL Google Chrome: the extension's policy greyListRules" + at +
            " is the REG_SZ \"[\\\"a\\\", 7]\", a list holding the number 7" + ignored +
            "make greyListRules a subkey with one REG_SZ value per entry, named 1, 2, ..., or a "
            "REG_SZ holding a JSON list of strings such as [\"example.com\"]",
        "FAIL Google Chrome: the extension's policy parsingMode" + at +
            " is the REG_SZ \"Fast\", not one of \"Default\", \"IESiteListMode\"" + ignored +
            "make parsingMode a REG_SZ holding one of \"Default\", \"IESiteListMode\"",
        "FAIL Google Chrome: the extension's policy returnBrowserParameters" + at +
            " is the REG_SZ \"true\", text that is not a JSON list" + ignored +
            "make returnBrowserParameters a subkey with one REG_SZ value per entry, named 1, 2, "
            "..., or a REG_SZ holding a JSON list of strings such as [\"example.com\"]",
        "FAIL Google Chrome: the extension's policy returnToBrowser" + at +
            " is the REG_DWORD 2, not a boolean" + ignored +
            "make returnToBrowser a REG_DWORD, 0 or 1",
        "FAIL Google Chrome: the extension's policy siteListRefreshMinutes" + at +
            " is the REG_DWORD 0, below the least value, 1" + ignored +
            "make siteListRefreshMinutes a REG_DWORD of at least 1",
        "FAIL Google Chrome: the extension's policy siteListUrl" + at +
            " is the REG_DWORD 5, not a string" + ignored +
            "make siteListUrl a REG_SZ holding an http or https URL",
        "FAIL Google Chrome: the extension's policy" + at +
            " sets \"siteListURL2\" (the REG_SZ \"x\"), a key its schema lacks" + ignored +
            "remove \"siteListURL2\" there; the keys are firstSiteListWaitSeconds, greyListRules, parsingMode, "
            "returnBrowserParameters, returnBrowserPath, returnToBrowser, "
            "siteListRefreshMinutes, siteListUrl, switchRules, tabLeftBehind",
        "FAIL Google Chrome: the extension's policy switchRules" + at +
            " is the REG_SZ \"legacy.example\", text that is not a JSON list" + ignored +
            "make switchRules a subkey with one REG_SZ value per entry, named 1, 2, ..., or a "
            "REG_SZ holding a JSON list of strings such as [\"example.com\"]",
        "FAIL Google Chrome: the extension's policy tabLeftBehind" + at +
            " is the REG_SZ \"\", not one of \"CloseIfOpenedForSwitch\", \"Keep\", \"Close\"" +
            ignored +
            "make tabLeftBehind a REG_SZ holding one of \"CloseIfOpenedForSwitch\", "
            "\"Keep\", \"Close\"",
        // An empty path is the default browser.
        "ok   Google Chrome: the extension " + kChromeA + " gets its policy" + at +
            ": returnBrowserPath fit the extension's schema"}},
      {"a site list URL that is not http or https",
       [&](FakeSetupApi& api) { api.set_string_value(policy, "siteListUrl", "ftp://x/s.xml"); },
       {not_installed,
        "FAIL Google Chrome: the extension's policy siteListUrl" + at +
            " is the REG_SZ \"ftp://x/s.xml\", not an http or https URL: the extension ignores "
            "this value; fix: make siteListUrl a REG_SZ holding an http or https URL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    prepare_machine(api);
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(deployment_lines(r.out, "Google Chrome"), c.lines) << r.out;
    EXPECT_EQ(r.status, status_for(c.lines)) << r.out;
    EXPECT_EQ(api.live_handles(), 0u);
    // The same findings in the JSON document.
    Outcome json = run(api, {"doctor", "--json"});
    EXPECT_EQ(json.status, r.status);
    for (const std::string& line : c.lines) {
      if (!line.starts_with("FAIL ")) continue;
      std::string detail = line.substr(line.find(": ") + 2);
      detail = detail.substr(0, detail.find("; fix: "));
      EXPECT_NE(json.out.find(encode_json_string(detail)), std::string::npos) << detail;
    }
  }
}

// Firefox hands the add-on's policy on as it reads it: a list must be a key
// of numbered values (a JSON text stays text), and policies.json gives JSON.
TEST(ExtensionDeployment, FirefoxInstallAndPolicyValues) {
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::vector<std::string> lines;  // every Firefox deployment line
  };
  const std::string policies_json =
      "C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json";
  auto install_firefox = [](FakeSetupApi& api, const std::string& policies) {
    api.set_string_value(
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe", "",
        "C:\\Program Files\\Mozilla Firefox\\firefox.exe");
    api.folders.insert("C:\\Program Files\\Mozilla Firefox\\distribution");
    api.files["C:\\Program Files\\Mozilla Firefox\\distribution\\policies.json"] = policies;
  };
  const std::string key = kFirefoxPolicies + "\\3rdparty\\Extensions\\x@y";
  const std::string passed_on = ": Firefox hands it to the extension, which ignores it; fix: ";
  const Case cases[] = {
      {"installed and configured by policies.json",
       [&](FakeSetupApi& api) {
         install_firefox(api,
                         R"({"policies": {"ExtensionSettings": {"x@y": {"installation_mode": )"
                         R"("force_installed", "install_url": "https://intranet.example/n.xpi"}},)"
                         R"( "3rdparty": {"Extensions": {"x@y": {"siteListUrl": )"
                         R"("https://intranet.example/sites.xml", "switchRules": ["a.example"], )"
                         R"("siteListRefreshMinutes": 30, "returnToBrowser": false}}}}})");
       },
       {"ok   Firefox: policy ExtensionSettings at " + policies_json +
            " installs the add-on x@y (\"x@y\": installation_mode \"force_installed\") from "
            "https://intranet.example/n.xpi",
        "ok   Firefox: the extension x@y gets its policy at " + policies_json +
            ": siteListUrl, switchRules, siteListRefreshMinutes, returnToBrowser fit the "
            "extension's schema"}},
      {"the registry's ExtensionSettings wins over policies.json's",
       [&](FakeSetupApi& api) {
         install_firefox(api, R"({"policies": {"ExtensionSettings": {"*": )"
                              R"({"installation_mode": "blocked"}}}})");
         api.set_string_value(kFirefoxPolicies, "ExtensionSettings",
                              R"({"x@y": {"installation_mode": "normal_installed"}})");
         set_list(api, key + "\\switchRules", {"a.example"});
       },
       {"ok   Firefox: policy ExtensionSettings at HKEY_CURRENT_USER\\" + kFirefoxPolicies +
            " installs the add-on x@y (\"x@y\": installation_mode \"normal_installed\")",
        "ok   Firefox: the extension x@y gets its policy at HKEY_CURRENT_USER\\" + key +
            ": switchRules fit the extension's schema"}},
      {"a JSON list as text, a wrong type and a wrong JSON value",
       [&](FakeSetupApi& api) {
         api.set_string_value(key, "switchRules", "[\"a.example\"]");
         api.set_dword_value(key, "siteListUrl", 5);
         install_firefox(api,
                         R"({"policies": {"3rdparty": {"Extensions": {"x@y": )"
                         R"({"siteListRefreshMinutes": "soon", "returnToBrowser": "yes"}}}}})");
         api.set_dword_value(key, "returnToBrowser", 1);
       },
       {"info Firefox: no policy installs the add-on x@y (ExtensionSettings is not set): the "
        "build that switches sites by itself works only where a policy installs it",
        "FAIL Firefox: the extension's policy siteListRefreshMinutes at " + policies_json +
            " is the string \"soon\", not an integer" + passed_on +
            "give siteListRefreshMinutes an integer of at least 1 there",
        "FAIL Firefox: the extension's policy returnToBrowser at " + policies_json +
            " is the string \"yes\", not a boolean" + passed_on +
            "give returnToBrowser a boolean there",
        "FAIL Firefox: the extension's policy siteListUrl at HKEY_CURRENT_USER\\" + key +
            " is the REG_DWORD 5, not a string" + passed_on +
            "make siteListUrl a REG_SZ holding an http or https URL",
        "FAIL Firefox: the extension's policy switchRules at HKEY_CURRENT_USER\\" + key +
            " is the REG_SZ \"[\\\"a.example\\\"]\", not a list of strings" + passed_on +
            "make switchRules a subkey with one REG_SZ value per entry, named 1, 2, ...",
        // Firefox hands a REG_DWORD on as a number, which the extension takes as a boolean.
        "ok   Firefox: the extension x@y gets its policy at HKEY_CURRENT_USER\\" + key +
            ": returnToBrowser fit the extension's schema"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    prepare_machine(api);
    ASSERT_EQ(run(api, {"install", "--firefox-extension", "x@y"}).status, kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(deployment_lines(r.out, "Firefox"), c.lines) << r.out;
    EXPECT_EQ(r.status, status_for(c.lines)) << r.out;
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

// Every registry, file and process call failing in turn (with policies of
// each kind set): doctor still ends with every handle closed once, and a
// failed policy read is a note, never a crash or a silent pass of a set policy.
TEST(PolicyFailures, EachFailingCallLeavesNoHandleOpen) {
  auto prepare = [](FakeSetupApi& api) {
    prepare_machine(api);
    EXPECT_EQ(run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                  .status,
              kExitOk);
    set_list(api, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
    api.set_dword_value(kChromePolicies, "NativeMessagingUserLevelHosts", 0);
    const std::string policy = kChromePolicies + "\\3rdparty\\extensions\\" + kChromeA + "\\policy";
    set_list(api, policy + "\\switchRules", {"a.example"});
    api.set_string_value(policy, "siteListUrl", "ftp://x");
    set_list(api, kChromePolicies + "\\ExtensionInstallForcelist", {kChromeA});
    api.set_string_value(kFirefoxPolicies, "ExtensionSettings",
                         R"({"*": {"installation_mode": "blocked"}})");
    api.set_string_value(
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe", "",
        "C:\\Firefox\\firefox.exe");
    api.folders.insert("C:\\Firefox\\distribution");
    api.files["C:\\Firefox\\distribution\\policies.json"] =
        R"({"policies": {"Extensions": {"Uninstall": ["x@y"]}}})";
    api.calls.clear();
  };
  std::size_t total = 0;
  {
    FakeSetupApi api;
    prepare(api);
    std::size_t before = api.fallible_calls();
    EXPECT_EQ(run(api, {"doctor"}).status, kExitFailed);
    total = api.fallible_calls() - before;
  }
  ASSERT_GT(total, 50u);
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FakeSetupApi api;
    prepare(api);
    api.fail_call(api.fallible_calls() + n, kERROR_ACCESS_DENIED);
    Outcome r = run(api, {"doctor"});
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_TRUE(r.out.ends_with(" problem(s) found\n")) << r.out;
    EXPECT_EQ(api.live_handles(), 0u);
    EXPECT_EQ(api.double_closes(), 0u);
    EXPECT_TRUE(r.out.find("FAIL Google Chrome: policy NativeMessagingBlocklist") !=
                    std::string::npos ||
                r.out.find("info Google Chrome: cannot read") != std::string::npos)
        << r.out;
  }
}

// doctor's lines on the site lists in force and on Internet Explorer's
// policies, from the registry through the download or file read to the
// verdict.
TEST_F(PolicyTest, SiteListsInForceAreFetchedAndCounted) {
  const std::string ie_key = "Software\\Policies\\Microsoft\\Internet Explorer\\Main";
  const std::string edge_key = "Software\\Policies\\Microsoft\\Edge";
  const std::string list_url = "http://lists.example/sites.xml";
  const std::string good = "<site-list version=\"9\">\n<site url=\"a\"/>\n</site-list>\n";
  struct Case {
    const char* name;
    std::function<void(FakeSetupApi&)> prepare;
    std::vector<std::string> lines;  // the lines that name a site list or NotifyDisableIEOptions
  };
  const std::string at_ie =
      " (policy SiteList at HKEY_LOCAL_MACHINE\\" + ie_key + "\\EnterpriseMode (64-bit view))";
  const Case cases[] = {
      {"IE's list downloaded, Edge's read from a share",
       [&](FakeSetupApi& api) {
         api.set_string_value("HKLM\\" + ie_key + "\\EnterpriseMode", "SiteList", list_url);
         api.set_string_value(edge_key, "InternetExplorerIntegrationSiteList",
                              "\\\\srv\\share\\sites.xml");
         api.web[list_url] = {200, good};
         api.files["\\\\srv\\share\\sites.xml"] = "<rules><emie><domain>a</domain></emie></rules>";
       },
       {"ok   Internet Explorer: site list \"" + list_url + "\"" + at_ie +
            " downloaded (53 bytes): schema v.2 (<site-list>), version 9, 1 entry",
        "ok   Microsoft Edge: site list \"\\\\srv\\share\\sites.xml\" (policy "
        "InternetExplorerIntegrationSiteList at HKEY_CURRENT_USER\\" +
            // In force for programs of the 32-bit view, which do not see IE's.
            edge_key + ") read (46 bytes): schema v.1 (<rules>), no version, 1 entry"}},
      {"server down",
       [&](FakeSetupApi& api) {
         api.set_string_value("HKLM\\" + ie_key + "\\EnterpriseMode", "SiteList", list_url);
       },
       {"FAIL Internet Explorer: site list \"" + list_url + "\"" + at_ie +
        " cannot be downloaded from this machine: the server does not answer (cannot connect, "
        "WinHTTP error 12029); fix: check that the server is up and reachable from here, or "
        "correct SiteList at HKEY_LOCAL_MACHINE\\" +
        ie_key + "\\EnterpriseMode (64-bit view)"}},
      {"XML error",
       [&](FakeSetupApi& api) {
         api.set_string_value("HKLM\\" + ie_key + "\\EnterpriseMode", "SiteList", list_url);
         api.web[list_url] = {200, "<site-list>\n<site url=\"a&b\"/>\n</site-list>"};
       },
       {"FAIL Internet Explorer: site list \"" + list_url + "\"" + at_ie +
        " downloaded (42 bytes), is not well-formed XML: line 2: an \"&\" that starts no entity "
        "(write &amp; for a literal \"&\"); fix: correct line 2 of " +
        list_url}},
      {"IE disabled by policy",
       [&](FakeSetupApi& api) {
         api.set_dword_value("HKLM\\" + ie_key, "NotifyDisableIEOptions", 0);
       },
       {"FAIL Internet Explorer: policy NotifyDisableIEOptions 0 at HKEY_LOCAL_MACHINE\\" + ie_key +
        " (64-bit view) disables Internet Explorer 11 as a standalone browser (\"Disable Internet "
        "Explorer 11 as a standalone browser\" is enabled): Windows opens Microsoft Edge where "
        "Internet Explorer is started, so navbridge cannot open pages in it; fix: set \"Disable "
        "Internet Explorer 11 as a standalone browser\" to Not Configured (remove "
        "NotifyDisableIEOptions at HKEY_LOCAL_MACHINE\\" +
        ie_key + " (64-bit view))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    prepare_machine(api);
    ASSERT_EQ(run(api, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
    c.prepare(api);
    Outcome r = run(api, {"doctor"});
    std::vector<std::string> found;
    for (const std::string& line : lines_of(r.out, "")) {
      if (line.find("site list \"") != std::string::npos ||
          line.find("policy NotifyDisableIEOptions ") != std::string::npos)
        found.push_back(line);
    }
    EXPECT_EQ(found, c.lines) << r.out;
    EXPECT_EQ(r.status, status_for(c.lines)) << r.out;
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

// A list named by several policies is fetched once, within doctor's timeout.
TEST_F(PolicyTest, OneDownloadPerListWithTheTimeout) {
  const std::string url = "https://intranet.example/sites.xml";
  const std::string policy = kChromePolicies + "\\3rdparty\\extensions\\" + kChromeA + "\\policy";
  api_.set_string_value(policy, "siteListUrl", url);
  api_.set_string_value("Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode",
                        "SiteList", url);
  Outcome r = run(api_, {"doctor", "--timeout", "7"});
  EXPECT_EQ(std::count(api_.calls.begin(), api_.calls.end(), "WinHttpGet " + url + " 7000"), 1)
      << r.out;
  EXPECT_EQ(lines_of(r.out, "Google Chrome: site list").size(), 1u) << r.out;
  EXPECT_EQ(lines_of(r.out, "Internet Explorer: site list").size(), 1u) << r.out;
}

// Reads doctor's JSON document back with the project's own reader and gives
// each check as the text line it stands for.
std::vector<std::string> checks_from_json(const std::string& json, long* problems) {
  std::vector<std::string> lines;
  JsonReader reader(json);
  EXPECT_EQ(reader.peek(), '{');
  reader.take();
  std::string name;
  EXPECT_EQ(reader.first_member(), JsonReader::Step::kItem);
  EXPECT_TRUE(reader.read_string(name) && reader.member_colon());
  EXPECT_EQ(name, "problems");
  std::string number;
  while (reader.peek() >= '0' && reader.peek() <= '9') {
    number += static_cast<char>(reader.peek());
    reader.take();
  }
  *problems = std::stol(number);
  EXPECT_EQ(reader.next_member(), JsonReader::Step::kItem);
  name.clear();
  EXPECT_TRUE(reader.read_string(name) && reader.member_colon());
  EXPECT_EQ(name, "checks");
  EXPECT_EQ(reader.peek(), '[');
  reader.take();
  for (JsonReader::Step e = reader.first_element(); e == JsonReader::Step::kItem;
       e = reader.next_element()) {
    EXPECT_EQ(reader.peek(), '{');
    reader.take();
    CheckLine line{};
    bool fix_is_null = false;
    for (JsonReader::Step m = reader.first_member(); m == JsonReader::Step::kItem;
         m = reader.next_member()) {
      std::string key;
      EXPECT_TRUE(reader.read_string(key) && reader.member_colon());
      std::string value;
      if (reader.peek() == 'n') {
        EXPECT_TRUE(reader.skip_value(3));
        fix_is_null = true;
      } else {
        EXPECT_TRUE(reader.read_string(value));
      }
      if (key == "status") {
        line.status = value == "ok"     ? CheckStatus::kOk
                      : value == "info" ? CheckStatus::kInfo
                                        : CheckStatus::kFail;
        EXPECT_TRUE(value == "ok" || value == "info" || value == "fail") << value;
      }
      if (key == "subject") line.subject = value;
      if (key == "detail") line.detail = value;
      if (key == "fix") line.fix = value;
    }
    EXPECT_EQ(fix_is_null, line.status != CheckStatus::kFail) << line.detail;
    lines.push_back(text_line(line));
  }
  EXPECT_EQ(reader.next_member(), JsonReader::Step::kClosed);
  EXPECT_EQ(reader.peek(), JsonReader::kEnd);
  return lines;
}

TEST_F(PolicyTest, JsonHoldsTheSameChecksAndStatus) {
  set_list(api_, kChromePolicies + "\\NativeMessagingBlocklist", {"*"});
  api_.files.erase(kFirefoxManifest);
  for (bool healthy : {false, true}) {
    SCOPED_TRACE(healthy ? "healthy" : "two problems");
    if (healthy) {
      api_.registry.erase(FakeSetupApi::lower(kChromePolicies + "\\NativeMessagingBlocklist"));
      ASSERT_EQ(
          run(api_, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
              .status,
          kExitOk);
    }
    Outcome text = run(api_, {"doctor"});
    Outcome json = run(api_, {"doctor", "--json"});
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(text.status, healthy ? kExitOk : kExitFailed);
    EXPECT_EQ(json.err, "");
    ASSERT_TRUE(json.out.starts_with("{\"problems\": ") && json.out.ends_with("\n]}\n"))
        << json.out;
    long problems = -1;
    std::vector<std::string> from_json = checks_from_json(json.out, &problems);
    std::vector<std::string> from_text = lines_of(text.out, "");
    ASSERT_FALSE(from_text.empty());
    EXPECT_TRUE(from_text.back().starts_with("doctor: ")) << from_text.back();
    from_text.pop_back();
    EXPECT_EQ(from_json, from_text);
    EXPECT_EQ(problems, healthy ? 0 : 2);
    if (!healthy) {
      // Backslashes and quotation marks escaped; the fix of a failure given.
      EXPECT_NE(
          json.out.find("{\"status\": \"fail\", \"subject\": "
                        "\"C:\\\\navbridge\\\\org.navbridge.host.firefox.json\", \"detail\": \"the "
                        "manifest does not exist\", \"fix\": \"run navbridge-setup install ... "
                        "again\"}"),
          std::string::npos)
          << json.out;
      EXPECT_NE(json.out.find("{\"status\": \"ok\", \"subject\": \"Internet Explorer\", "
                              "\"detail\": \"its local server is iexplore.exe\", "
                              "\"fix\": null}"),
                std::string::npos)
          << json.out;
    }
  }
}

}  // namespace
}  // namespace navbridge::setup
