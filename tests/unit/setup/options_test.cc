/*
 * Pins down how setup reads its command line and which host paths it flags for cmd. The extension
 * ID checks are tested first on their own, then parse_setup_args, which returns either
 * SetupOptions or a UsageError whose exact text is compared, and last cmd_hazards, which sorts
 * risky characters into those that refuse a path and those that only warn. Most tests are tables
 * of cases run through one loop, and the only shared data are two constant IDs.
 */
#include "setup/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace navbridge::setup {
namespace {

TEST(ExtensionId, ChromiumIsThirtyTwoLettersAToP) {
  EXPECT_TRUE(is_chromium_extension_id("abcdefghijklmnopabcdefghijklmnop"));
  EXPECT_TRUE(is_chromium_extension_id(std::string(32, 'p')));
  // Length is tested one short and one over, and each wrong letter sits in the last place, so a
  // check that stops early would let it through. The full origin URL is refused too: the caller
  // must pass the bare ID.
  const std::string bad[] = {
      "",
      std::string(31, 'a'),
      std::string(33, 'a'),
      std::string(31, 'a') + "q",  // q is past p
      std::string(31, 'a') + "A",  // upper case
      std::string(31, 'a') + "0",
      "chrome-extension://" + std::string(32, 'a') + "/",
  };
  for (const std::string& id : bad) EXPECT_FALSE(is_chromium_extension_id(id)) << id;
}

TEST(ExtensionId, FirefoxIsEmailLikeOrGuid) {
  // Hex digits in the GUID form may mix upper and lower case, as 9abc and DEF0 do here.
  const char* const good[] = {
      "navbridge@example.org",
      "a@b",
      "first.last+tag@sub-domain_x.example",
      "{12345678-9abc-DEF0-1234-56789abcdef0}",
  };
  for (const char* id : good) EXPECT_TRUE(is_firefox_extension_id(id)) << id;
  // A plus sign is accepted before the @ but not after it. The GUID starting with 123456789 has
  // the right total length, yet its groups run 9-3-4-4-12 instead of 8-4-4-4-12, so counting
  // characters alone would not catch it.
  const char* const bad[] = {
      "",
      "@example.org",
      "navbridge@",
      "navbridge",
      "a@b@c",
      "with space@example.org",
      "quote\"@example.org",
      "back\\slash@example.org",
      "x@exa+mple.org",
      "12345678-9abc-def0-1234-56789abcdef0",   // no braces
      "{12345678-9abc-def0-1234-56789abcdef0",  // one brace
      "{12345678-9abc-def0-1234-56789abcdefg}",
      "{123456789-abc-def0-1234-56789abcdef0}",
      "n\xC3\xA4v@example.org",
  };
  for (const char* id : bad) EXPECT_FALSE(is_firefox_extension_id(id)) << id;
}

// Both are valid Chromium IDs, so an error in a case that uses them comes from the other
// arguments.
const std::string kChromeA(32, 'a');
const std::string kChromeB(32, 'b');

// B is given before A and then again: the result keeps first-seen order and drops the repeat
// without an error, unlike a repeated --host or --machine.
TEST(ParseSetupArgs, ReadsInstallOptionsInOrderEachIdOnce) {
  std::vector<std::string> args = {"install",
                                   "--chromium-extension",
                                   kChromeB,
                                   "--firefox-extension",
                                   "x@y",
                                   "--chromium-extension",
                                   kChromeA,
                                   "--host",
                                   "D:\\n b\\navbridge.exe",
                                   "--chromium-extension",
                                   kChromeB};
  auto result = parse_setup_args(args);
  // The message is evaluated only when the assertion fails, so std::get<UsageError> does not throw
  // on the successful path.
  ASSERT_TRUE(std::holds_alternative<SetupOptions>(result)) << std::get<UsageError>(result).text;
  const SetupOptions& o = std::get<SetupOptions>(result);
  EXPECT_EQ(o.command, Command::kInstall);
  EXPECT_EQ(o.chromium_ids, (std::vector<std::string>{kChromeB, kChromeA}));
  EXPECT_EQ(o.firefox_ids, (std::vector<std::string>{"x@y"}));
  EXPECT_EQ(o.host, "D:\\n b\\navbridge.exe");
}

TEST(ParseSetupArgs, ReadsOtherCommands) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  };
  // An empty argument list means help, whereas a single empty string is an unknown command, as
  // RefusesBadCommandLines shows.
  const Case cases[] = {
      {{}, Command::kHelp},
      {{"help"}, Command::kHelp},
      {{"--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"uninstall"}, Command::kUninstall},
      {{"status"}, Command::kStatus},
      {{"install", "--firefox-extension", "{12345678-9abc-def0-1234-56789abcdef0}"},
       Command::kInstall},
  };
  for (const Case& c : cases) {
    auto result = parse_setup_args(c.args);
    ASSERT_TRUE(std::holds_alternative<SetupOptions>(result)) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<SetupOptions>(result).command, c.command);
  }
}

TEST(ParseSetupArgs, ReadsScopeAndTimeout) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    bool machine;
    int timeout_seconds;
    // The default lets rows without --json leave the field out.
    bool json = false;
  };
  // Options may come in any order after the command. Rows without --timeout expect 5, the default,
  // even for commands that do not accept that option; 600 is the highest value allowed.
  const Case cases[] = {
      {{"install", "--machine", "--firefox-extension", "a@b"}, Command::kInstall, true, 5},
      {{"install", "--firefox-extension", "a@b", "--machine"}, Command::kInstall, true, 5},
      {{"uninstall", "--machine"}, Command::kUninstall, true, 5},
      {{"status", "--machine"}, Command::kStatus, true, 5},
      {{"status"}, Command::kStatus, false, 5},
      {{"doctor"}, Command::kDoctor, false, 5},
      {{"doctor", "--timeout", "12", "--machine"}, Command::kDoctor, true, 12},
      {{"doctor", "--machine", "--timeout", "600"}, Command::kDoctor, true, 600},
      {{"doctor", "--json"}, Command::kDoctor, false, 5, true},
      {{"doctor", "--timeout", "3", "--json", "--machine"}, Command::kDoctor, true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse_setup_args(c.args);
    // ASSERT rather than EXPECT, because std::get on the next line would throw if the parser had
    // returned an error.
    ASSERT_TRUE(std::holds_alternative<SetupOptions>(result));
    const SetupOptions& options = std::get<SetupOptions>(result);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.machine, c.machine);
    EXPECT_EQ(options.timeout_seconds, c.timeout_seconds);
    EXPECT_EQ(options.json, c.json);
  }
}

TEST(ParseSetupArgs, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // The texts are compared in full, so rewording a message means changing its row here. A second
  // --machine is reported as "given twice" for install, but status and doctor report a repeated
  // option with their general "takes only" text. A value must be its own argument, so
  // --chromium-extension=ID is an unknown option. 99999999999 does not fit in a 32-bit int and
  // must still be refused with the range message, not wrapped into some other number.
  const Case cases[] = {
      {{"instal"}, "unknown command \"instal\""},
      {{""}, "unknown command \"\""},
      {{"install"}, "install needs at least one --chromium-extension or --firefox-extension"},
      {{"install", "--host", "a.exe"},
       "install needs at least one --chromium-extension or --firefox-extension"},
      {{"install", "--chromium-extension"}, "--chromium-extension needs a value"},
      {{"install", "--chromium-extension", kChromeA, "--host"}, "--host needs a value"},
      {{"install", "--chromium-extension", "ABC"},
       "not a Chromium extension ID (32 letters a-p): \"ABC\""},
      {{"install", "--chromium-extension", kChromeA, "--firefox-extension", "nope"},
       "not a Firefox extension ID (name@domain or {GUID}): \"nope\""},
      {{"install", "--chromium-extension", kChromeA, "--verbose"}, "unknown option \"--verbose\""},
      {{"install", "--chromium-extension=" + kChromeA},
       "unknown option \"--chromium-extension=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {{"install", kChromeA}, "unknown option \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {{"install", "--chromium-extension", kChromeA, "--host", "a", "--host", "b"},
       "--host given twice"},
      {{"install", "--chromium-extension", kChromeA, "--host", ""},
       "--host needs a path, got an empty one"},
      {{"uninstall", "--host", "x"}, "uninstall takes only --machine, got \"--host\""},
      {{"status", "now"}, "status takes only --machine, got \"now\""},
      {{"help", "install"}, "help takes no arguments"},
      {{"status", "--machine", "--machine"}, "status takes only --machine, got \"--machine\""},
      {{"install", "--machine", "--chromium-extension", kChromeA, "--machine"},
       "--machine given twice"},
      {{"doctor", "--verbose"},
       "doctor takes only --machine, --timeout and --json, got \"--verbose\""},
      {{"doctor", "--timeout"}, "--timeout needs a value"},
      {{"doctor", "--json", "--json"},
       "doctor takes only --machine, --timeout and --json, got \"--json\""},
      {{"status", "--json"}, "status takes only --machine, got \"--json\""},
      {{"doctor", "--timeout", "0"}, "--timeout needs whole seconds from 1 to 600, got \"0\""},
      {{"doctor", "--timeout", "601"}, "--timeout needs whole seconds from 1 to 600, got \"601\""},
      {{"doctor", "--timeout", "1.5"}, "--timeout needs whole seconds from 1 to 600, got \"1.5\""},
      {{"doctor", "--timeout", "-3"}, "--timeout needs whole seconds from 1 to 600, got \"-3\""},
      {{"doctor", "--timeout", "99999999999"},
       "--timeout needs whole seconds from 1 to 600, got \"99999999999\""},
      {{"doctor", "--timeout", "5", "--timeout", "6"},
       "doctor takes only --machine, --timeout and --json, got \"--timeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = parse_setup_args(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(result));
    EXPECT_EQ(std::get<UsageError>(result).text, c.text);
  }
}

TEST(CmdHazards, FindsEachVariablePairAndSpecialCharacter) {
  struct Case {
    std::u16string path;
    std::vector<std::u16string> variables;
    bool exclamation;
    std::u16string specials;
  };
  // Signs pair from left to right and a used closing sign cannot open another pair, so %A%%B%
  // gives %A% and %B%. Whatever lies between two signs counts as a name, even spaces and
  // backslashes: 50% off\70% on yields "% off\70%". Specials come back in a fixed order, not path
  // order: the parentheses stand first in the path but last in "&^()". The exclamation mark is
  // reported only through its flag, and spaces, apostrophes and non-ASCII letters are not
  // reported.
  const Case cases[] = {
      {u"C:\\plain\\navbridge.exe", {}, false, u""},
      {u"C:\\nbt\\%LOCALAPPDATA%\\navbridge\\n.exe", {u"%LOCALAPPDATA%"}, false, u""},
      {u"C:\\%A%%B%\\n.exe", {u"%A%", u"%B%"}, false, u""},
      // A lone sign, or "%%", names nothing; the sign after "%%" may open a pair.
      {u"C:\\100%\\n.exe", {}, false, u""},
      {u"C:\\a%%b\\n.exe", {}, false, u""},
      {u"C:\\a%%b%\\n.exe", {u"%b%"}, false, u""},
      {u"C:\\50% off\\70% on\\n.exe", {u"% off\\70%"}, false, u""},
      {u"C:\\Program Files (x86)\\wow!\\a&b^c\\n.exe", {}, true, u"&^()"},
      {u"C:\\it's \u00f6 \u65e5\u672c\\n.exe", {}, false, u""},
  };
  for (const Case& c : cases) {
    CmdHazards h = cmd_hazards(c.path);
    EXPECT_EQ(h.variables, c.variables) << testing::PrintToString(c.path);
    EXPECT_EQ(h.exclamation, c.exclamation);
    EXPECT_EQ(h.specials, c.specials) << testing::PrintToString(c.path);
    // A variable pair alone decides refusal, since cmd would replace it with the variable's value;
    // the other characters only lead to a warning. The two answers are independent, so a path may
    // be both refused and warned about.
    EXPECT_EQ(h.refused(), !c.variables.empty());
    EXPECT_EQ(h.warned(), c.exclamation || !c.specials.empty());
  }
}

}  // namespace
}  // namespace navbridge::setup
