#include "setup/setup.h"

#include <gtest/gtest.h>

#include <vector>

#include "setup/options.h"
#include "text/utf.h"
#include "unit/setup/fake_setup_api.h"
#include "unit/setup/run_setup.h"

namespace navbridge::setup {
namespace {

const std::string kChromeB(32, 'b');
const std::string kEdgeKey = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\org.navbridge.host";
const std::string kChromiumKey = "Software\\Chromium\\NativeMessagingHosts\\org.navbridge.host";

class SetupTest : public testing::Test {
 protected:
  SetupTest() { api_.files[kHostExe] = "MZ"; }

  // What install, reinstall and uninstall may not disturb.
  struct Snapshot {
    FakeSetupApi::Registry registry;
    std::map<std::string, std::string> files;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const { return {api_.registry, api_.files}; }

  bool made_changes() const {
    for (const std::string& call : api_.calls) {
      if (call.starts_with("RegCreateKeyExW") || call.starts_with("RegSetValueExW") ||
          call.starts_with("RegDeleteKeyExW") || call.starts_with("CreateFileW write") ||
          call.starts_with("DeleteFileW")) {
        return true;
      }
    }
    return false;
  }

  FakeSetupApi api_;
};

TEST_F(SetupTest, InstallWritesManifestsAndRegistersEveryBrowser) {
  Outcome r = run(api_, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y",
                         "--chromium-extension", kChromeB});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out,
            "wrote C:\\navbridge\\org.navbridge.host.chromium.json\n"
            "wrote C:\\navbridge\\org.navbridge.host.firefox.json\n"
            "registered for Google Chrome: HKEY_CURRENT_USER\\" +
                kChromeKey +
                "\n"
                "registered for Microsoft Edge: HKEY_CURRENT_USER\\" +
                kEdgeKey +
                "\n"
                "registered for Chromium: HKEY_CURRENT_USER\\" +
                kChromiumKey +
                "\n"
                "registered for Firefox: HKEY_CURRENT_USER\\" +
                kFirefoxKey +
                "\n"
                "installed org.navbridge.host for C:\\navbridge\\navbridge.exe\n"
                "skipped org.navbridge.session: C:\\navbridge\\navbridge-session.exe does not "
                "exist\n");
  std::vector<std::string> chromium_ids = {kChromeA, kChromeB};
  std::vector<std::string> firefox_ids = {"x@y"};
  EXPECT_EQ(api_.files[kChromiumManifest],
            manifest_text(Family::kChromium, kHostExe, chromium_ids));
  EXPECT_EQ(api_.files[kFirefoxManifest], manifest_text(Family::kFirefox, kHostExe, firefox_ids));
  struct Expected {
    const std::string& key;
    const std::string& manifest;
    const char* created;
  };
  const Expected expected[] = {
      {kChromeKey, kChromiumManifest, "Software\\Google"},
      {kEdgeKey, kChromiumManifest, "Software\\Microsoft\\Edge"},
      {kChromiumKey, kChromiumManifest, "Software\\Chromium"},
      {kFirefoxKey, kFirefoxManifest, "Software\\Mozilla"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(api_.string_value(e.key, ""), e.manifest);
    EXPECT_EQ(api_.string_value(e.key, std::string(kCreatedParentsValue)), e.created);
  }
  EXPECT_EQ(api_.double_closes(), 0u);
}

TEST_F(SetupTest, InstallTouchesOnlyTheFamiliesGiven) {
  ASSERT_EQ(run(api_, {"install", "--firefox-extension", "{12345678-9abc-def0-1234-56789abcdef0}"})
                .status,
            kExitOk);
  EXPECT_TRUE(api_.files.count(kFirefoxManifest));
  EXPECT_FALSE(api_.files.count(kChromiumManifest));
  for (const std::string& call : api_.calls) {
    EXPECT_EQ(call.find("Google"), std::string::npos) << call;
    EXPECT_EQ(call.find("Edge"), std::string::npos) << call;
    EXPECT_EQ(call.find("Chromium"), std::string::npos) << call;
  }
}

TEST_F(SetupTest, HostPathIsMadeAbsoluteAndKeepsItsCharacters) {
  api_.folders.insert("C:\\work\\a \"q\" \xC3\xBC\xE6\x96\x87");
  const std::string host = "C:\\work\\a \"q\" \xC3\xBC\xE6\x96\x87\\nb.exe";
  api_.files[host] = "MZ";
  ASSERT_EQ(run(api_, {"install", "--chromium-extension", kChromeA, "--host",
                       "a \"q\" \xC3\xBC\xE6\x96\x87/nb.exe"})
                .status,
            kExitOk);
  const std::string manifest =
      "C:\\work\\a \"q\" \xC3\xBC\xE6\x96\x87\\org.navbridge.host.chromium.json";
  ASSERT_TRUE(api_.files.count(manifest));
  EXPECT_EQ(manifest_host_path(api_.files[manifest]), host);
  EXPECT_NE(api_.files[manifest].find(
                "\"path\": \"C:\\\\work\\\\a \\\"q\\\" \xC3\xBC\xE6\x96\x87\\\\nb.exe\""),
            std::string::npos);
  EXPECT_EQ(api_.string_value(kChromeKey, ""), manifest);
}

TEST_F(SetupTest, BadInputChangesNothing) {
  api_.folders.insert("C:\\work\\folder");
  api_.files["C:\\nbt\\%LOCALAPPDATA%\\navbridge\\navbridge.exe"] = "MZ";
  api_.files["C:\\nbt\\%NB_UNSET%\\navbridge.exe"] = "MZ";
  const std::string refused =
      ": Chrome, Edge and Chromium start a host through cmd.exe, which replaces %NAME% with the "
      "variable's value even between quotes (and leaves it only while no such variable is set), "
      "so they cannot rely on starting it; move navbridge.exe to a folder whose path has no "
      "\"%\" and install again (nothing was changed)";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"install", "--chromium-extension", "abc"},
       "navbridge-setup: not a Chromium extension ID (32 letters a-p): \"abc\""},
      {{"install", "--chromium-extension", kChromeA, "--firefox-extension", "x y@z"},
       "navbridge-setup: not a Firefox extension ID (name@domain or {GUID}): \"x y@z\""},
      {{"install", "--chromium-extension", kChromeA, "--host", "missing.exe"},
       "navbridge-setup: host not found: C:\\work\\missing.exe (error 2)"},
      {{"install", "--chromium-extension", kChromeA, "--host", "C:\\nowhere\\n.exe"},
       "navbridge-setup: host not found: C:\\nowhere\\n.exe (error 3)"},
      {{"install", "--chromium-extension", kChromeA, "--host", "folder"},
       "navbridge-setup: the host is a folder, not navbridge.exe: C:\\work\\folder"},
      {{"install", "--chromium-extension", kChromeA, "--force"},
       "navbridge-setup: unknown option \"--force\""},
      {{"install"},
       "navbridge-setup: install needs at least one --chromium-extension or --firefox-extension"},
      {{"remove"}, "navbridge-setup: unknown command \"remove\""},
      {{"uninstall", "now"}, "navbridge-setup: uninstall takes only --machine, got \"now\""},
      {{"install", "--chromium-extension", kChromeA, "--host",
        "C:\\nbt\\%LOCALAPPDATA%\\navbridge\\navbridge.exe"},
       "navbridge-setup: refused: the host path C:\\nbt\\%LOCALAPPDATA%\\navbridge\\navbridge.exe "
       "holds %LOCALAPPDATA%" +
           refused},
      // Unset today, but cmd.exe would replace it the day it is set.
      {{"install", "--machine", "--firefox-extension", "x@y", "--chromium-extension", kChromeA,
        "--host", "C:\\nbt\\%NB_UNSET%\\navbridge.exe"},
       "navbridge-setup: refused: the host path C:\\nbt\\%NB_UNSET%\\navbridge.exe holds "
       "%NB_UNSET%" +
           refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    FakeSetupApi& api = api_;
    api.calls.clear();
    Snapshot before = snapshot();
    Outcome r = run(api, c.args);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + "\n" + std::string(kUsage));
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FALSE(made_changes()) << testing::PrintToString(api.calls);
  }
}

// Characters that break only some launches through cmd.exe: one warning
// line, and the install goes ahead. Firefox starts the host directly, so a
// Firefox-only install is not warned, nor refused for a %NAME% pair.
TEST_F(SetupTest, HostPathsThatSomeCmdLaunchesBreakAreInstalledWithOneWarning) {
  const std::string older =
      ", which cmd.exe treats as special outside quotes, where older Chrome and Edge releases put "
      "the path, so those releases cannot start it";
  const std::string delayed =
      "\"!\", which cmd.exe replaces like %NAME% where its delayed expansion is turned on, so "
      "Chrome, Edge and Chromium cannot start it on such a machine";
  struct Case {
    std::string folder;
    std::vector<std::string> ids;
    std::string warning;  // after "navbridge-setup: warning: the host path <host> holds "
  };
  const Case cases[] = {
      {"C:\\Program Files (x86)\\navbridge",
       {"--chromium-extension", kChromeA},
       "\"(\" and \")\"" + older},
      {"C:\\a&b^c", {"--chromium-extension", kChromeA}, "\"&\" and \"^\"" + older},
      {"C:\\wow!", {"--chromium-extension", kChromeA}, delayed},
      {"C:\\wow!(1)", {"--chromium-extension", kChromeA}, delayed + " and \"(\" and \")\"" + older},
      {"C:\\it's 100% plain", {"--chromium-extension", kChromeA}, ""},
      {"C:\\%LOCALAPPDATA%(x)!", {"--firefox-extension", "x@y"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    FakeSetupApi api;
    api.folders.insert(c.folder);
    std::string host = c.folder + "\\navbridge.exe";
    api.files[host] = "MZ";
    std::vector<std::string> args = {"install", "--host", host};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    Outcome r = run(api, args);
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.err, c.warning.empty() ? ""
                                       : "navbridge-setup: warning: the host path " + host +
                                             " holds " + c.warning + "\n");
    EXPECT_NE(r.out.find("installed org.navbridge.host for " + host + "\n"), std::string::npos);
  }
}

TEST_F(SetupTest, BadInputAfterAnInstallLeavesItInPlace) {
  ASSERT_EQ(run(api_, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
  Snapshot installed = snapshot();
  api_.calls.clear();
  EXPECT_EQ(run(api_, {"install", "--chromium-extension", kChromeB, "--host", "gone.exe"}).status,
            kExitUsage);
  EXPECT_TRUE(snapshot() == installed);
  EXPECT_FALSE(made_changes());
}

TEST_F(SetupTest, NonUnicodeArgumentIsRefused) {
  std::vector<std::u16string> args = {u"install", u"--host", std::u16string(1, u'\xD800')};
  std::string out;
  std::string err;
  EXPECT_EQ(run_setup(api_, args, out, err), kExitUsage);
  EXPECT_TRUE(err.starts_with("navbridge-setup: an argument is not valid Unicode: \xEF\xBF\xBD\n"))
      << err;
  EXPECT_TRUE(api_.calls.empty());
}

TEST_F(SetupTest, UninstallRestoresTheRegistryAndFolderAsTheyWere) {
  struct Case {
    const char* name;
    void (*prepare)(FakeSetupApi&);
    int installs;
  };
  const Case cases[] = {
      {"fresh registry", [](FakeSetupApi&) {}, 1},
      {"fresh registry, installed twice", [](FakeSetupApi&) {}, 2},
      {"parents and other hosts exist",
       [](FakeSetupApi& api) {
         api.set_string_value("Software\\Google\\Chrome\\NativeMessagingHosts\\com.other", "",
                              "C:\\other.json");
         api.add_key("Software\\Mozilla\\NativeMessagingHosts");
         api.set_string_value("Software\\Chromium", "kept", "yes");
       },
       2},
      {"an older registration of ours without a record",
       [](FakeSetupApi& api) {
         api.set_string_value("Software\\Microsoft\\Edge\\NativeMessagingHosts\\org.navbridge.host",
                              "", "C:\\navbridge\\org.navbridge.host.chromium.json");
       },
       1},
  };
  // The session host beside navbridge.exe: never, from the first install, or
  // only from the last one (an update that brought it), whose keys then sit
  // below parents that the first install created and recorded.
  enum class Session { kAbsent, kFromFirst, kFromLast };
  for (Session session : {Session::kAbsent, Session::kFromFirst, Session::kFromLast}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", session host " +
                   (session == Session::kAbsent      ? "absent"
                    : session == Session::kFromFirst ? "from the first install"
                                                     : "from the last install"));
      FakeSetupApi api;
      api.files[kHostExe] = "MZ";
      c.prepare(api);
      FakeSetupApi::Registry registry_before = api.registry;
      std::map<std::string, std::string> files = {{kHostExe, "MZ"}};
      if (session != Session::kAbsent) files[kSessionExe] = "MZ";
      for (int i = 0; i < c.installs; ++i) {
        if (session == Session::kFromFirst ||
            (session == Session::kFromLast && i + 1 == c.installs))
          api.files[kSessionExe] = "MZ";
        ASSERT_EQ(
            run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
                .status,
            kExitOk);
      }
      if (session != Session::kAbsent) {
        EXPECT_EQ(api.string_value(
                      kChromeKey.substr(0, kChromeKey.rfind('\\')) + "\\org.navbridge.session", ""),
                  kSessionChromiumManifest);
      }
      Outcome r = run(api, {"uninstall"});
      EXPECT_EQ(r.status, kExitOk) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.find("removed C:\\navbridge\\org.navbridge.host.chromium.json\n") !=
                  std::string::npos)
          << r.out;
      if (std::string_view(c.name) == "an older registration of ours without a record") {
        // Its key goes, but the parents it was found under were not ours to know.
        registry_before.erase(FakeSetupApi::lower(kEdgeKey));
      }
      EXPECT_TRUE(api.registry == registry_before) << testing::PrintToString(api.calls);
      EXPECT_EQ(api.files, files);
    }
  }
}

TEST_F(SetupTest, UninstallReportsWhatItRemoved) {
  ASSERT_EQ(run(api_, {"install", "--firefox-extension", "x@y"}).status, kExitOk);
  Outcome r = run(api_, {"uninstall"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out,
            "unregistered for Firefox: HKEY_CURRENT_USER\\" + kFirefoxKey +
                "\n"
                "removed the empty key HKEY_CURRENT_USER\\Software\\Mozilla\\NativeMessagingHosts\n"
                "removed the empty key HKEY_CURRENT_USER\\Software\\Mozilla\n"
                "removed C:\\navbridge\\org.navbridge.host.firefox.json\n");
  r = run(api_, {"uninstall"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "org.navbridge.host was not installed\n");
}

TEST_F(SetupTest, UninstallKeepsParentsThatGainedContentAndFilesNotOurs) {
  ASSERT_EQ(run(api_, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
  api_.set_string_value("Software\\Google\\Chrome\\NativeMessagingHosts\\com.later", "", "x");
  // Someone pointed Chromium's key at a manifest of theirs.
  api_.folders.insert("C:\\theirs");
  api_.files["C:\\theirs\\manifest.json"] = "{}";
  api_.set_string_value(kChromiumKey, "", "C:\\theirs\\manifest.json");
  ASSERT_EQ(run(api_, {"uninstall"}).status, kExitOk);
  EXPECT_FALSE(api_.has_key(kChromeKey));
  EXPECT_TRUE(api_.has_key("Software\\Google\\Chrome\\NativeMessagingHosts\\com.later"));
  EXPECT_FALSE(api_.has_key(kChromiumKey));
  EXPECT_FALSE(api_.has_key("Software\\Chromium"));
  EXPECT_FALSE(api_.has_key("Software\\Microsoft\\Edge"));
  EXPECT_TRUE(api_.has_key("Software\\Microsoft"));
  EXPECT_EQ(api_.files.count("C:\\theirs\\manifest.json"), 1u);
  EXPECT_EQ(api_.files.count(kChromiumManifest), 0u);
}

TEST_F(SetupTest, EachFailingCallIsReportedAndUninstallStillCleansUp) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "with the session host" : "without the session host");
    if (session) api_.files[kSessionExe] = "MZ";
    Snapshot before = snapshot();
    std::size_t calls = 0;
    {
      FakeSetupApi probe;
      probe.files = api_.files;
      ASSERT_EQ(
          run(probe, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"})
              .status,
          kExitOk);
      calls = probe.fallible_calls();
    }
    ASSERT_GT(calls, 20u);
    for (std::size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE("failing call " + std::to_string(n));
      FakeSetupApi api;
      api.files = api_.files;
      api.fail_call(n, kERROR_ACCESS_DENIED);
      Outcome r =
          run(api, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"});
      EXPECT_EQ(api.live_handles(), 0u);
      EXPECT_EQ(api.double_closes(), 0u);
      if (r.status != kExitOk) {
        EXPECT_NE(r.err.find("Access is denied. (error 5)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("installed org.navbridge."), std::string::npos) << r.out;
      }
      api.fail_call(0, 0);
      Outcome u = run(api, {"uninstall"});
      EXPECT_EQ(u.status, kExitOk) << u.err;
      EXPECT_TRUE(api.registry == before.registry);
      EXPECT_EQ(api.files, before.files);
      EXPECT_EQ(api.live_handles(), 0u);
    }
  }
}

TEST_F(SetupTest, MachineInstallRegistersInBothViewsAndUninstallRestores) {
  Snapshot before = snapshot();
  Outcome r = run(api_, {"install", "--machine", "--chromium-extension", kChromeA,
                         "--firefox-extension", "x@y"});
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, kExitOk);
  EXPECT_TRUE(
      r.out.starts_with("wrote C:\\navbridge\\org.navbridge.host.chromium.json\n"
                        "wrote C:\\navbridge\\org.navbridge.host.firefox.json\n"
                        "registered for Google Chrome: HKEY_LOCAL_MACHINE\\" +
                        kChromeKey +
                        " (32-bit view)\n"
                        "registered for Google Chrome: HKEY_LOCAL_MACHINE\\" +
                        kChromeKey + " (64-bit view)\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "installed org.navbridge.host for all users for C:\\navbridge\\navbridge.exe\n"
      "skipped org.navbridge.session: C:\\navbridge\\navbridge-session.exe does not exist\n"));
  for (const std::string* key : {&kChromeKey, &kEdgeKey, &kChromiumKey, &kFirefoxKey}) {
    SCOPED_TRACE(*key);
    const std::string& manifest = key == &kFirefoxKey ? kFirefoxManifest : kChromiumManifest;
    std::string rest = key->substr(std::string("Software\\").size());
    EXPECT_EQ(api_.string_value("HKLM\\Software\\" + rest, ""), manifest);
    EXPECT_EQ(api_.string_value("HKLM\\Software\\WOW6432Node\\" + rest, ""), manifest);
    EXPECT_FALSE(api_.has_key(*key));  // nothing per user
  }
  std::vector<std::string> manifests;
  for (const Registration& reg : kRegistrations) {
    manifests.push_back(
        api_.files[reg.family == Family::kChromium ? kChromiumManifest : kFirefoxManifest]);
  }
  EXPECT_EQ(manifests[0],
            manifest_text(Family::kChromium, kHostExe, std::vector<std::string>{kChromeA}));

  r = run(api_, {"status", "--machine"});
  EXPECT_NE(r.out.find("Firefox (per machine, 32-bit view): HKEY_LOCAL_MACHINE\\" + kFirefoxKey +
                       "\n  manifest: " + kFirefoxManifest + " (exists)\n  host: " + kHostExe +
                       " (exists)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("per user"), std::string::npos);

  // A per-user uninstall leaves the machine's registration alone.
  r = run(api_, {"uninstall"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "kept " + kChromiumManifest +
                       ": still registered per machine, 32-bit view\n"
                       "kept " +
                       kFirefoxManifest + ": still registered per machine, 32-bit view\n");
  r = run(api_, {"uninstall", "--machine"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.out.find("unregistered for Chromium: HKEY_LOCAL_MACHINE\\" + kChromiumKey +
                       " (64-bit view)\n"
                       "removed the empty key HKEY_LOCAL_MACHINE\\Software\\Chromium\\"
                       "NativeMessagingHosts (64-bit view)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(snapshot() == before);
}

TEST_F(SetupTest, BothScopesShareTheManifestsUntilTheLastUninstall) {
  ASSERT_EQ(run(api_, {"install", "--chromium-extension", kChromeA}).status, kExitOk);
  ASSERT_EQ(run(api_, {"install", "--machine", "--chromium-extension", kChromeA}).status, kExitOk);
  Outcome r = run(api_, {"uninstall", "--machine"});
  EXPECT_TRUE(r.out.ends_with("kept " + kChromiumManifest + ": still registered per user\n"))
      << r.out;
  EXPECT_TRUE(api_.files.count(kChromiumManifest));
  EXPECT_EQ(api_.string_value(kChromeKey, ""), kChromiumManifest);
  r = run(api_, {"uninstall"});
  EXPECT_TRUE(r.out.ends_with("removed " + kChromiumManifest + "\n")) << r.out;
  EXPECT_FALSE(api_.files.count(kChromiumManifest));
}

TEST_F(SetupTest, WithoutAdministratorRightsMachineCommandsChangeNothing) {
  ASSERT_EQ(run(api_, {"install", "--machine", "--firefox-extension", "x@y"}).status, kExitOk);
  api_.administrator = false;
  const std::vector<std::string> commands[] = {
      {"install", "--machine", "--chromium-extension", kChromeA},
      {"uninstall", "--machine"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    Snapshot before = snapshot();
    api_.calls.clear();
    Outcome r = run(api_, args);
    EXPECT_EQ(r.status, kExitFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "navbridge-setup: changing HKEY_LOCAL_MACHINE needs administrator rights: run as "
              "administrator; nothing was changed\n");
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FALSE(made_changes()) << testing::PrintToString(api_.calls);
    EXPECT_EQ(api_.live_handles(), 0u);
  }
  // Reading needs no rights.
  EXPECT_NE(run(api_, {"status", "--machine"}).out.find("Firefox (per machine, 64-bit view): HKEY"),
            std::string::npos);
}

TEST_F(SetupTest, EachFailingCallOfAMachineInstallIsUndoneByUninstall) {
  const std::vector<std::string> install = {
      "install", "--machine", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"};
  Snapshot before = snapshot();
  std::size_t calls = 0;
  {
    FakeSetupApi probe;
    probe.files[kHostExe] = "MZ";
    ASSERT_EQ(run(probe, install).status, kExitOk);
    calls = probe.fallible_calls();
  }
  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    FakeSetupApi api;
    api.files[kHostExe] = "MZ";
    api.fail_call(n, kERROR_INVALID_DATA);
    Outcome r = run(api, install);
    EXPECT_EQ(api.live_handles(), 0u);
    if (r.status != kExitOk) {
      EXPECT_NE(r.err.find("error 13"), std::string::npos) << r.err;
    }
    api.fail_call(0, 0);
    Outcome u = run(api, {"uninstall", "--machine"});
    EXPECT_EQ(u.status, kExitOk) << u.err;
    EXPECT_TRUE(api.registry == before.registry);
    EXPECT_EQ(api.files, before.files);
  }
}

// The lines of `status` for a scope where nothing is registered.
std::string nothing_registered(const std::string& scope) {
  std::string text;
  for (const char* browser : {"Google Chrome", "Microsoft Edge", "Chromium", "Firefox"}) {
    text += std::string(browser) + " (" + scope + "): not registered\n";
  }
  return text;
}

TEST_F(SetupTest, StatusShowsKeysManifestsAndHost) {
  const std::string machine_nothing = nothing_registered("per machine, 32-bit view") +
                                      nothing_registered("per machine, 64-bit view") +
                                      "session host org.navbridge.session: not installed (" +
                                      kSessionExe + " does not exist)\n";
  Outcome r = run(api_, {"status"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, nothing_registered("per user") + machine_nothing);

  ASSERT_EQ(
      run(api_, {"install", "--chromium-extension", kChromeA, "--firefox-extension", "x@y"}).status,
      kExitOk);
  api_.files.erase(kFirefoxManifest);
  api_.set_string_value(kEdgeKey, "", "C:\\navbridge\\elsewhere.json");
  r = run(api_, {"status"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "Google Chrome (per user): HKEY_CURRENT_USER\\" + kChromeKey +
                       "\n"
                       "  manifest: C:\\navbridge\\org.navbridge.host.chromium.json (exists)\n"
                       "  host: C:\\navbridge\\navbridge.exe (exists)\n"
                       "Microsoft Edge (per user): HKEY_CURRENT_USER\\" +
                       kEdgeKey +
                       "\n"
                       "  manifest: C:\\navbridge\\elsewhere.json (missing)\n"
                       "Chromium (per user): HKEY_CURRENT_USER\\" +
                       kChromiumKey +
                       "\n"
                       "  manifest: C:\\navbridge\\org.navbridge.host.chromium.json (exists)\n"
                       "  host: C:\\navbridge\\navbridge.exe (exists)\n"
                       "Firefox (per user): HKEY_CURRENT_USER\\" +
                       kFirefoxKey +
                       "\n"
                       "  manifest: C:\\navbridge\\org.navbridge.host.firefox.json (missing)\n" +
                       machine_nothing);

  api_.files.erase(kHostExe);
  api_.files[kFirefoxManifest] = "not json";
  r = run(api_, {"status"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_NE(r.out.find("  host: C:\\navbridge\\navbridge.exe (missing)\n"), std::string::npos);
  EXPECT_NE(r.out.find("  manifest: C:\\navbridge\\org.navbridge.host.firefox.json (exists)\n"
                       "  host: the manifest names none\n"),
            std::string::npos)
      << r.out;
  r = run(api_, {"status", "--machine"});
  EXPECT_EQ(r.out, machine_nothing);
}

// The session host beside navbridge.exe gets manifests of its own name and
// a key beside org.navbridge.host's in every browser and scope.
TEST_F(SetupTest, InstallRegistersTheSessionHostBesideTheHost) {
  api_.files[kSessionExe] = "MZ";
  for (bool machine : {false, true}) {
    SCOPED_TRACE(machine ? "per machine" : "per user");
    std::vector<std::string> args = {"install", "--chromium-extension", kChromeA,
                                     "--firefox-extension", "x@y"};
    if (machine) args.push_back("--machine");
    Outcome r = run(api_, args);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, kExitOk);
    std::string all_users = machine ? " for all users" : "";
    EXPECT_TRUE(r.out.starts_with("wrote " + kChromiumManifest + "\nwrote " + kFirefoxManifest +
                                  "\nwrote " + kSessionChromiumManifest + "\nwrote " +
                                  kSessionFirefoxManifest + "\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("installed org.navbridge.host" + all_users + " for " + kHostExe +
                                "\ninstalled org.navbridge.session" + all_users + " for " +
                                kSessionExe + "\n"))
        << r.out;
    std::vector<std::string> ids = {kChromeA};
    EXPECT_EQ(api_.files[kSessionChromiumManifest],
              manifest_text(kSessionHost, Family::kChromium, kSessionExe, ids));
    EXPECT_NE(api_.files[kSessionChromiumManifest].find("\"name\": \"org.navbridge.session\""),
              std::string::npos);
    ids = {"x@y"};
    EXPECT_EQ(api_.files[kSessionFirefoxManifest],
              manifest_text(kSessionHost, Family::kFirefox, kSessionExe, ids));
    std::vector<std::string> roots = {""};
    if (machine) roots = {"HKLM\\Software\\", "HKLM\\Software\\WOW6432Node\\"};
    for (const Registration& reg : kRegistrations) {
      for (const std::string& root : roots) {
        std::string parent(reg.parent);
        if (!root.empty()) parent = root + parent.substr(std::string("Software\\").size());
        SCOPED_TRACE(parent);
        bool chromium = reg.family == Family::kChromium;
        EXPECT_EQ(api_.string_value(parent + "\\org.navbridge.session", ""),
                  chromium ? kSessionChromiumManifest : kSessionFirefoxManifest);
        EXPECT_EQ(api_.string_value(parent + "\\org.navbridge.host", ""),
                  chromium ? kChromiumManifest : kFirefoxManifest);
        EXPECT_NE(r.out.find("registered for " + std::string(reg.browser) + ": " +
                             (machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") +
                             std::string(reg.parent) + "\\org.navbridge.session"),
                  std::string::npos);
      }
    }
  }
  // One uninstall per scope takes both hosts' keys and all four manifests.
  Outcome u = run(api_, {"uninstall"});
  EXPECT_EQ(u.status, kExitOk) << u.err;
  EXPECT_NE(u.out.find("unregistered for Firefox: HKEY_CURRENT_USER\\Software\\Mozilla\\"
                       "NativeMessagingHosts\\org.navbridge.session\n"),
            std::string::npos)
      << u.out;
  EXPECT_NE(u.out.find("kept " + kSessionChromiumManifest +
                       ": still registered per machine, 32-bit view\n"),
            std::string::npos)
      << u.out;
  u = run(api_, {"uninstall", "--machine"});
  EXPECT_EQ(u.status, kExitOk) << u.err;
  EXPECT_NE(u.out.find("removed " + kSessionFirefoxManifest + "\n"), std::string::npos) << u.out;
  EXPECT_EQ(api_.files,
            (std::map<std::string, std::string>{{kHostExe, "MZ"}, {kSessionExe, "MZ"}}));
  EXPECT_EQ(api_.registry, FakeSetupApi().registry);
}

TEST_F(SetupTest, SessionHostPathGivenIsCheckedLikeTheHostPath) {
  api_.folders.insert("C:\\session");
  api_.files["C:\\session\\navbridge-session.exe"] = "MZ";
  Outcome r = run(api_, {"install", "--firefox-extension", "x@y", "--session-host",
                         "C:/session/navbridge-session.exe"});
  ASSERT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(manifest_host_path(api_.files["C:\\session\\org.navbridge.session.firefox.json"]),
            "C:\\session\\navbridge-session.exe");
  EXPECT_EQ(api_.string_value("Software\\Mozilla\\NativeMessagingHosts\\org.navbridge.session", ""),
            "C:\\session\\org.navbridge.session.firefox.json");
  ASSERT_EQ(run(api_, {"uninstall"}).status, kExitOk);
  EXPECT_EQ(api_.files.count("C:\\session\\org.navbridge.session.firefox.json"), 0u);

  api_.files["C:\\nbt\\%LOCALAPPDATA%\\navbridge-session.exe"] = "MZ";
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"install", "--firefox-extension", "x@y", "--session-host", "C:\\session\\gone.exe"},
       "navbridge-setup: session host not found: C:\\session\\gone.exe (error 2)"},
      {{"install", "--firefox-extension", "x@y", "--session-host", "C:\\session"},
       "navbridge-setup: the session host is a folder, not navbridge-session.exe: C:\\session"},
      {{"install", "--firefox-extension", "x@y", "--session-host", "a", "--session-host", "b"},
       "navbridge-setup: --session-host given twice"},
      {{"install", "--chromium-extension", kChromeA, "--session-host",
        "C:\\nbt\\%LOCALAPPDATA%\\navbridge-session.exe"},
       "navbridge-setup: refused: the host path C:\\nbt\\%LOCALAPPDATA%\\navbridge-session.exe "
       "holds %LOCALAPPDATA%: Chrome, Edge and Chromium start a host through cmd.exe, which "
       "replaces %NAME% with the variable's value even between quotes (and leaves it only while "
       "no such variable is set), so they cannot rely on starting it; move navbridge-session.exe "
       "to a folder whose path has no \"%\" and install again (nothing was changed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    api_.calls.clear();
    Snapshot before = snapshot();
    Outcome bad = run(api_, c.args);
    EXPECT_EQ(bad.status, kExitUsage);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, c.first_line + "\n" + std::string(kUsage));
    EXPECT_TRUE(snapshot() == before);
    EXPECT_FALSE(made_changes());
  }
}

TEST_F(SetupTest, StatusShowsTheSessionHostOnceItIsThere) {
  api_.files[kSessionExe] = "MZ";
  Outcome r = run(api_, {"status", "--machine"});
  EXPECT_TRUE(r.out.ends_with(nothing_registered("per machine, 64-bit view") +
                              "session host org.navbridge.session: not registered for any "
                              "browser (" +
                              kSessionExe + " exists; navbridge-setup install registers it)\n"))
      << r.out;
  ASSERT_EQ(run(api_, {"install", "--firefox-extension", "x@y"}).status, kExitOk);
  api_.files.erase(kSessionExe);
  r = run(api_, {"status"});
  const std::string session_key = "Software\\Mozilla\\NativeMessagingHosts\\org.navbridge.session";
  EXPECT_NE(r.out.find("Firefox (per user): HKEY_CURRENT_USER\\" + kFirefoxKey + "\n  manifest: " +
                       kFirefoxManifest + " (exists)\n  host: " + kHostExe + " (exists)\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Google Chrome, session host (per machine, 64-bit view): not registered\n"
                      "Microsoft Edge, session host (per machine, 64-bit view): not registered\n"
                      "Chromium, session host (per machine, 64-bit view): not registered\n"
                      "Firefox, session host (per machine, 64-bit view): not registered\n"))
      << r.out;
  EXPECT_NE(r.out.find("Chromium, session host (per user): not registered\n"
                       "Firefox, session host (per user): HKEY_CURRENT_USER\\" +
                       session_key + "\n  manifest: " + kSessionFirefoxManifest +
                       " (exists)\n  host: " + kSessionExe + " (missing)\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace navbridge::setup
