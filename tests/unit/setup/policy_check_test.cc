#include "setup/policy_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/setup_io.h"

namespace navbridge::setup {
namespace {

const std::string kChrome = "Google Chrome";
const std::string kHklm64 = "HKEY_LOCAL_MACHINE\\Software\\Policies\\Google\\Chrome (64-bit view)";
const std::string kHkcu = "HKEY_CURRENT_USER\\Software\\Policies\\Google\\Chrome";
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

std::vector<std::string> texts(const std::vector<CheckLine>& lines) {
  std::vector<std::string> out;
  for (const CheckLine& line : lines) out.push_back(text_line(line));
  return out;
}

PolicyValue string_value(std::string text) {
  return {PolicyValue::Kind::kString, text, 0, {}, "the REG_SZ \"" + text + "\""};
}

TEST(CheckNativeMessaging, JudgesBlocklistAllowlistAndUserLevelHosts) {
  struct Case {
    const char* name;
    NativeMessagingPolicies policies;
    bool per_machine;
    std::vector<std::string> lines;
  };
  using List = Found<std::vector<std::string>>;
  const Case cases[] = {
      {"nothing set",
       {},
       false,
       {"ok   Google Chrome: no policy limits native messaging (NativeMessagingBlocklist and "
        "NativeMessagingUserLevelHosts are not set)"}},
      {"blocklist * without allowlist",
       {List{{"*"}, kHkcu + "\\NativeMessagingBlocklist"}, {}, {}},
       false,
       {"FAIL Google Chrome: policy NativeMessagingBlocklist [\"*\"] at " + kHkcu +
        "\\NativeMessagingBlocklist blocks org.navbridge.host, and no NativeMessagingAllowlist "
        "lets it through: the extension gets \"Access to the native messaging host was disabled "
        "by the system administrator.\"; fix: add org.navbridge.host to NativeMessagingAllowlist "
        "at " +
        kHkcu +
        "\\NativeMessagingAllowlist, or take [\"*\"] out of "
        "NativeMessagingBlocklist at " +
        kHkcu + "\\NativeMessagingBlocklist"}},
      {"allowlist lets the host through",
       {List{{"*"}, kHklm64 + "\\NativeMessagingBlocklist"},
        List{{"org.navbridge.host"}, kHkcu + "\\NativeMessagingAllowlist"},
        {}},
       false,
       {"ok   Google Chrome: policy NativeMessagingBlocklist [\"*\"] at " + kHklm64 +
        "\\NativeMessagingBlocklist would block org.navbridge.host, but NativeMessagingAllowlist "
        "[\"org.navbridge.host\"] at " +
        kHkcu + "\\NativeMessagingAllowlist lets it through"}},
      {"user-level hosts off, registered per user only",
       {{}, {}, Found<std::uint32_t>{0, kHklm64}},
       false,
       {"FAIL Google Chrome: policy NativeMessagingUserLevelHosts 0 at " + kHklm64 +
        " turns off hosts registered per user, and org.navbridge.host is registered only per "
        "user: the extension gets \"Specified native messaging host not found.\"; fix: run "
        "navbridge-setup install --machine ... as administrator, or set "
        "NativeMessagingUserLevelHosts to 1 there"}},
      {"user-level hosts off, registered per machine",
       {{}, {}, Found<std::uint32_t>{0, kHklm64}},
       true,
       {"ok   Google Chrome: policy NativeMessagingUserLevelHosts 0 at " + kHklm64 +
        " turns off hosts registered per user, and org.navbridge.host is registered per "
        "machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        texts(check_native_messaging(kChrome, {"org.navbridge.host"}, c.policies, c.per_machine)),
        c.lines);
  }
}

TEST(CheckChromiumInstall, OwnEntryThenForcelistThenStar) {
  struct Case {
    const char* name;
    InstallPolicies policies;
    std::string line;
  };
  using List = Found<std::vector<std::string>>;
  using Modes = Found<ExtensionModes>;
  const Case cases[] = {
      {"forcelist with update URL",
       {List{{kId + ";https://u.example/x.xml"}, kHkcu + "\\ExtensionInstallForcelist"}, {}, ""},
       "ok   Google Chrome: policy ExtensionInstallForcelist at " + kHkcu +
           "\\ExtensionInstallForcelist force-installs the extension " + kId +
           " from https://u.example/x.xml"},
      {"* blocked, forcelist wins",
       {List{{kId}, kHkcu + "\\ExtensionInstallForcelist"}, Modes{{{"*", {"blocked", ""}}}, kHkcu},
        ""},
       "ok   Google Chrome: policy ExtensionInstallForcelist at " + kHkcu +
           "\\ExtensionInstallForcelist force-installs the extension " + kId +
           " from Google Chrome's web store"},
      {"own entry removed beats the forcelist",
       {List{{kId}, kHkcu + "\\ExtensionInstallForcelist"}, Modes{{{kId, {"removed", ""}}}, kHkcu},
        ""},
       "FAIL Google Chrome: policy ExtensionSettings at " + kHkcu + " blocks the extension " + kId +
           " (\"" + kId +
           "\": installation_mode \"removed\"): Google Chrome does not run it, so it never "
           "reaches org.navbridge.host; fix: set installation_mode \"force_installed\" with its "
           "update_url in the entry \"" +
           kId + "\" of ExtensionSettings there"},
      {"nothing installs it",
       {{}, {}, kHklm64 + " or " + kHkcu},
       "info Google Chrome: no policy installs the extension " + kId +
           " (neither ExtensionInstallForcelist nor ExtensionSettings at " + kHklm64 + " or " +
           kHkcu +
           " names it): the build that switches sites by itself works only where a policy "
           "installs it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_line(check_chromium_install(kChrome, kId, c.policies)), c.line);
  }
}

TEST(CheckExtensionPolicy, ValuesAsEachBrowserHandsThemOn) {
  struct Case {
    const char* name;
    bool chromium;
    bool registry;
    PolicyMembers members;
    std::vector<std::string> lines;
  };
  const std::string at = kHkcu + "\\3rdparty\\extensions\\" + kId + "\\policy";
  const Case cases[] = {
      {"decimal string for an integer, JSON list in a REG_SZ",
       true,
       true,
       {{"siteListRefreshMinutes", string_value("30")},
        {"switchRules", string_value("[\"a.example\"]")}},
       {"ok   Google Chrome: the extension " + kId + " gets its policy at " + at +
        ": siteListRefreshMinutes, switchRules fit the extension's schema"}},
      {"a key the schema lacks",
       true,
       true,
       {{"siteList", string_value("x")}},
       {"FAIL Google Chrome: the extension's policy at " + at +
        " sets \"siteList\" (the REG_SZ \"x\"), a key its schema lacks: Google Chrome ignores "
        "this value; fix: remove \"siteList\" there; the keys are firstSiteListWaitSeconds, greyListRules, parsingMode, "
        "returnBrowserParameters, returnBrowserPath, returnToBrowser, siteListRefreshMinutes, "
        "siteListUrl, switchRules, tabLeftBehind"}},
      {"a list as text from policies.json stays text",
       false,
       false,
       {{"switchRules", string_value("[\"a.example\"]")}},
       {"FAIL Google Chrome: the extension's policy switchRules at " + at +
        " is the REG_SZ \"[\"a.example\"]\", not a list of strings: Firefox hands it to the "
        "extension, which ignores it; fix: give switchRules a list of strings there"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(check_extension_policy(kChrome, c.chromium, c.registry, kId, {c.members, at})),
              c.lines);
  }
}

TEST(CheckFirefox, MachineOverUserOverFileThenTheAddOn) {
  FirefoxPolicies file;
  file.uninstall = Found<std::vector<std::string>>{{"x@y"}, "C:\\ff\\policies.json"};
  FirefoxPolicies user;
  user.extension_settings =
      Found<ExtensionModes>{{{"*", {"blocked", ""}}}, "HKEY_CURRENT_USER\\ff"};
  FirefoxPolicies machine;
  machine.extension_settings = Found<ExtensionModes>{
      {{"x@y", {"force_installed", "https://a.example/x.xpi"}}}, "HKEY_LOCAL_MACHINE\\ff"};

  FirefoxPolicies effective = effective_firefox_policies(machine, &user, file);
  EXPECT_EQ(effective.extension_settings->where, "HKEY_LOCAL_MACHINE\\ff");
  EXPECT_EQ(effective.uninstall->where, "C:\\ff\\policies.json");
  EXPECT_EQ(texts(check_firefox_addon(effective, "x@y")),
            (std::vector<std::string>{
                "ok   Firefox: policy ExtensionSettings at HKEY_LOCAL_MACHINE\\ff installs the "
                "add-on x@y (\"x@y\": installation_mode \"force_installed\") from "
                "https://a.example/x.xpi",
                "FAIL Firefox: policy Extensions\\Uninstall [\"x@y\"] at C:\\ff\\policies.json "
                "lists the add-on x@y: Firefox removes it at every start, so it never reaches "
                "org.navbridge.host; fix: take x@y out of Extensions\\Uninstall there"}));

  EXPECT_EQ(texts(check_firefox_addon(effective_firefox_policies({}, &user, {}), "x@y")),
            (std::vector<std::string>{
                "FAIL Firefox: policy ExtensionSettings at HKEY_CURRENT_USER\\ff blocks the "
                "add-on x@y (\"*\": installation_mode \"blocked\", and it has no entry of its "
                "own): Firefox removes it, so it never reaches org.navbridge.host; fix: add an "
                "entry \"x@y\": {\"installation_mode\": \"allowed\"} to ExtensionSettings there",
                "info Firefox: no policy installs the add-on x@y (ExtensionSettings at "
                "HKEY_CURRENT_USER\\ff gives it no installation_mode \"force_installed\" or "
                "\"normal_installed\"): the build that switches sites by itself works only where "
                "a policy installs it"}));
}

RegistryPolicy dword_at(const Scope& scope, std::string name, std::int64_t number) {
  return {scope,
          "K",
          std::move(name),
          {PolicyValue::Kind::kInteger, "", number, {}, "the REG_DWORD " + std::to_string(number)},
          key_display(scope, "K")};
}

TEST(CheckIePolicies, DisabledStandaloneAndEdgesIntegrationLevel) {
  const Scope& hklm32 = kMachineScopes[0];
  const Scope& hklm64 = kMachineScopes[1];
  const std::string not_set =
      "ok   Internet Explorer: no policy disables Internet Explorer 11 as a standalone browser "
      "(NotifyDisableIEOptions is not set)";
  auto disabled = [](std::string where) {
    return "FAIL Internet Explorer: policy NotifyDisableIEOptions 2 at " + where +
           " disables Internet Explorer 11 as a standalone browser (\"Disable Internet Explorer "
           "11 as a standalone browser\" is enabled): Windows opens Microsoft Edge where Internet "
           "Explorer is started, so navbridge cannot open pages in it; fix: set \"Disable "
           "Internet Explorer 11 as a standalone browser\" to Not Configured (remove "
           "NotifyDisableIEOptions at " +
           where + ")";
  };
  RegistryPolicy text = dword_at(kUserScope, "NotifyDisableIEOptions", 0);
  text.value = {PolicyValue::Kind::kString, "1", 0, {}, "the REG_SZ \"1\""};
  RegistryPolicy unreadable{hklm64, "K", "NotifyDisableIEOptions", {}, "HKLM\\K", 5};
  struct Case {
    const char* name;
    std::vector<RegistryPolicy> notify;
    std::vector<RegistryPolicy> level;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {not_set}},
      {"set per user: both views see it",
       {dword_at(kUserScope, "NotifyDisableIEOptions", 2)},
       {},
       {disabled("HKEY_CURRENT_USER\\K")}},
      {"set alike in both views: one line without a view",
       {dword_at(hklm32, "NotifyDisableIEOptions", 2),
        dword_at(hklm64, "NotifyDisableIEOptions", 2)},
       {},
       {disabled("HKEY_LOCAL_MACHINE\\K")}},
      {"set in the 64-bit view only",
       {dword_at(hklm64, "NotifyDisableIEOptions", 2)},
       {},
       {disabled("HKEY_LOCAL_MACHINE\\K (64-bit view)")}},
      {"a string is ignored",
       {text},
       {},
       {"info Internet Explorer: NotifyDisableIEOptions at HKEY_CURRENT_USER\\K is the REG_SZ "
        "\"1\", not a REG_DWORD, so Windows ignores it",
        not_set}},
      {"unreadable",
       {unreadable},
       {},
       {"info Internet Explorer: cannot read NotifyDisableIEOptions at HKLM\\K: error 5", not_set}},
      {"Edge's IE mode",
       {},
       {dword_at(kUserScope, "InternetExplorerIntegrationLevel", 1)},
       {"info Internet Explorer: Microsoft Edge's policy InternetExplorerIntegrationLevel at "
        "HKEY_CURRENT_USER\\K is the REG_DWORD 1 (IEMode): Microsoft Edge opens the sites of its "
        "site list in its own Internet Explorer mode",
        not_set}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(check_ie_policies(c.notify, c.level)), c.lines);
  }
}

TEST(AddLine, MergesTheTwoViewsAndDropsRepeats) {
  auto line = [](std::string view) {
    return CheckLine{CheckStatus::kFail, kChrome, "policy at HKLM\\X " + view + " blocks",
                     "fix at HKLM\\X " + view};
  };
  std::vector<CheckLine> lines;
  add_line(lines, line("(32-bit view)"));
  add_line(lines, line("(32-bit view)"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_line(lines[0]),
            "FAIL Google Chrome: policy at HKLM\\X (32-bit view) blocks; fix: fix at HKLM\\X "
            "(32-bit view)");
  add_line(lines, line("(64-bit view)"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text_line(lines[0]),
            "FAIL Google Chrome: policy at HKLM\\X blocks; fix: fix at HKLM\\X");
  // A 64-bit line with no 32-bit twin stays as it is.
  std::vector<CheckLine> only64;
  add_line(only64, line("(64-bit view)"));
  EXPECT_EQ(text_line(only64[0]),
            "FAIL Google Chrome: policy at HKLM\\X (64-bit view) blocks; fix: fix at HKLM\\X "
            "(64-bit view)");
}

}  // namespace
}  // namespace navbridge::setup
