/*
 * Runs remove_clsid_override against an in-memory registry and checks what it deletes, which calls
 * it makes and what it writes to stderr. One call handles one registry view: it opens the parent
 * CLSID key, deletes the class subtree beneath it and closes the handle. Small setup functions
 * build the registry for each table row, and a planned failure may be added before the call. The
 * last test runs both views in turn, where the first pass can change what the second one finds.
 */
#include "launcher/clsid_override.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_com_api.h"
#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using fakes::RecordingSink;
using View = FakeComApi::View;
using Lines = std::vector<std::string>;

constexpr std::string_view kClsidPath = "SOFTWARE\\Classes\\CLSID";
// This is the class id of Internet Explorer. A registration under the current user's Classes key
// normally takes precedence over the machine-wide one, so an entry here would decide what gets
// started.
constexpr std::string_view kOverridePath =
    "SOFTWARE\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046}";
// A sibling of the override under the same parent, used to show that the deletion does not spread.
constexpr std::string_view kOtherClassPath =
    "SOFTWARE\\Classes\\CLSID\\{00000000-0000-0000-C000-000000000046}";

void parent_only(FakeComApi& fake) { fake.add_key(View::k32, kClsidPath); }
void no_parent(FakeComApi&) {}
void override_32(FakeComApi& fake) { fake.add_key(View::k32, kOverridePath); }
// The 32-bit parent is added so that the open succeeds and the missing class key is what the case
// tests. Without it the row would repeat the "no parent key" case.
void override_64_only(FakeComApi& fake) {
  fake.add_key(View::k32, kClsidPath);
  fake.add_key(View::k64, kOverridePath);
}

struct OneViewCase {
  const char* name;
  void (*setup)(FakeComApi&);
  const char* fail_call;  // nullptr: nothing fails
  Win32Code fail_code;
  const char* stderr_text;
  bool override_left;  // in the 32-bit view
  // Also the expected number of RegDeleteTreeW calls: once the key is open, one delete and one
  // close follow, even if the delete fails. A failed open gives 0 for both.
  int closes;
};

// Code 2 means "not found". It is reported when the parent cannot be opened, but a missing
// override is the normal state and stays silent. Codes are printed unsigned, so 0xFFFFFFFF shows
// as 4294967295 and not as -1.
const OneViewCase kOneViewCases[] = {
    {"no parent key", no_parent, nullptr, 0, "RegOpenKeyExW returns: 2\n", false, 0},
    {"open denied", override_32, "RegOpenKeyExW", 5, "RegOpenKeyExW returns: 5\n", true, 0},
    {"no override", parent_only, nullptr, 0, "", false, 1},
    {"override only in the other view", override_64_only, nullptr, 0, "", false, 1},
    {"override deleted", override_32, nullptr, 0, "RegDeleteTreeW succeeded\n", false, 1},
    {"delete refused still closes", override_32, "RegDeleteTreeW", 5, "RegDeleteTreeW returns: 5\n",
     true, 1},
    {"code in unsigned decimal", override_32, "RegDeleteTreeW", 0xFFFFFFFF,
     "RegDeleteTreeW returns: 4294967295\n", true, 1},
    {"close fails", override_32, "RegCloseKey", 6,
     "RegDeleteTreeW succeeded\nRegCloseKey returns: 6\n", false, 1},
};

TEST(RemoveClsidOverride, ReportsEachOutcomeOfOneView) {
  for (const OneViewCase& c : kOneViewCases) {
    SCOPED_TRACE(c.name);
    FakeComApi fake;
    RecordingSink err;
    c.setup(fake);
    if (c.fail_call != nullptr) fake.fail(c.fail_call, c.fail_code);
    remove_clsid_override(fake, err, kKEY_WOW64_32KEY);
    EXPECT_EQ(c.stderr_text, err.bytes());
    EXPECT_EQ(c.override_left, fake.has_key(View::k32, kOverridePath));
    EXPECT_EQ(c.closes, fake.calls("RegCloseKey"));
    EXPECT_EQ(c.closes, fake.calls("RegDeleteTreeW"));
    EXPECT_EQ(Lines{}, fake.violations());
    EXPECT_EQ(Lines{}, fake.leaks());
  }
}

TEST(RemoveClsidOverride, OpensParentWithAccessForTheViewAndDeletesTheClassKey) {
  // The two access masks share the rights 0x00b and differ only in the view bit: 0x200 | 0x00b =
  // 0x20b and 0x100 | 0x00b = 0x10b.
  for (const auto& [flag, view, access] : {std::tuple(kKEY_WOW64_32KEY, View::k32, "0x20b"),
                                           std::tuple(kKEY_WOW64_64KEY, View::k64, "0x10b")}) {
    SCOPED_TRACE(view);
    FakeComApi fake;
    RecordingSink err;
    fake.add_key(view, kOverridePath);
    remove_clsid_override(fake, err, flag);
    // The whole log is compared, so an extra call would fail the test too. The delete gets the
    // parent's handle and the bare class id, not a full path.
    EXPECT_EQ((Lines{
                  R"(RegOpenKeyExW(HKEY_CURRENT_USER, "SOFTWARE\Classes\CLSID", 0, )" +
                      std::string(access) + ") -> key1",
                  R"(RegDeleteTreeW(key1, "{0002DF01-0000-0000-C000-000000000046}"))",
                  "RegCloseKey(key1)",
              }),
              fake.log());
    EXPECT_FALSE(fake.has_key(view, kOverridePath));
    EXPECT_EQ("RegDeleteTreeW succeeded\n", err.bytes());
  }
}

TEST(RemoveClsidOverride, DeletesWholeSubtreeAndNothingElse) {
  FakeComApi fake;
  RecordingSink err;
  const std::string server = std::string(kOverridePath) + "\\LocalServer32";
  fake.set_value(View::k32, kOverridePath, "", "Internet Explorer(Ver 1.0)");
  fake.set_value(View::k32, server, "", "C:\\evil.exe");
  // Nested keys two levels down make sure that the deletion is recursive.
  fake.add_key(View::k32, std::string(kOverridePath) + "\\ProgID\\Deeper\\Still");
  fake.set_value(View::k32, kOtherClassPath, "", "kept");
  // A value on the parent itself. RegDeleteTreeW without a subkey name would empty the opened key,
  // and this value would be lost with it.
  fake.set_value(View::k32, kClsidPath, "kept", "yes");

  remove_clsid_override(fake, err, kKEY_WOW64_32KEY);

  EXPECT_EQ("RegDeleteTreeW succeeded\n", err.bytes());
  EXPECT_FALSE(fake.has_key(View::k32, kOverridePath));
  EXPECT_FALSE(fake.has_key(View::k32, server));
  EXPECT_EQ("kept", fake.value(View::k32, kOtherClassPath, ""));
  EXPECT_EQ("yes", fake.value(View::k32, kClsidPath, "kept"));
}

// Unlike override_32, this also creates the 64-bit parent, so the second pass opens its key and
// stays silent instead of reporting code 2.
void override_32_of_two(FakeComApi& fake) {
  fake.add_key(View::k32, kOverridePath);
  fake.add_key(View::k64, kClsidPath);
}
void override_both(FakeComApi& fake) {
  fake.add_key(View::k32, kOverridePath);
  fake.add_key(View::k64, kOverridePath);
}
void override_64(FakeComApi& fake) {
  fake.add_key(View::k32, kClsidPath);
  fake.add_key(View::k64, kOverridePath);
}
void parents_only(FakeComApi& fake) {
  fake.add_key(View::k32, kClsidPath);
  fake.add_key(View::k64, kClsidPath);
}
// One key seen through both views. The first pass deletes the override, the second finds it gone,
// and so only one line is expected.
void override_shared(FakeComApi& fake) {
  fake.share_key(kClsidPath);
  fake.add_key(View::k32, kOverridePath);
}

struct BothViewsCase {
  const char* name;
  void (*setup)(FakeComApi&);
  const char* stderr_text;
};

// The stderr line does not name the view, so the 32-bit and 64-bit rows expect the same text. The
// has_key checks on both views complete the picture.
const BothViewsCase kBothViewsCases[] = {
    {"no override anywhere", parents_only, ""},
    {"32-bit view only", override_32_of_two, "RegDeleteTreeW succeeded\n"},
    {"64-bit view only", override_64, "RegDeleteTreeW succeeded\n"},
    {"both views", override_both, "RegDeleteTreeW succeeded\nRegDeleteTreeW succeeded\n"},
    {"key shared by both views", override_shared, "RegDeleteTreeW succeeded\n"},
};

// The order navigate_ie uses: the 32-bit view, then the 64-bit view.
TEST(RemoveClsidOverride, BothViewsInTurn) {
  for (const BothViewsCase& c : kBothViewsCases) {
    SCOPED_TRACE(c.name);
    FakeComApi fake;
    RecordingSink err;
    c.setup(fake);
    remove_clsid_override(fake, err, kKEY_WOW64_32KEY);
    remove_clsid_override(fake, err, kKEY_WOW64_64KEY);
    EXPECT_EQ(c.stderr_text, err.bytes());
    EXPECT_FALSE(fake.has_key(View::k32, kOverridePath));
    EXPECT_FALSE(fake.has_key(View::k64, kOverridePath));
    EXPECT_EQ(Lines{}, fake.violations());
    EXPECT_EQ(Lines{}, fake.leaks());
  }
}

}  // namespace
}  // namespace navbridge
