/*
 * Checks navigate_ie from its registry cleanup to the release of the last COM object, using a fake
 * that logs each call and can make a chosen one fail. A run cleans both registry views, enters
 * COM, creates the browser, builds the arguments, navigates, sizes the window and shows it, then
 * releases things in reverse order. Some tests compare the complete log, while tables and a sweep
 * over the fallible calls check result, stderr text and clean-up for each failure. The formatting
 * of result codes is tested on its own.
 */
#include "launcher/navigate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_com_api.h"
#include "fakes/fake_streams.h"

namespace navbridge {
namespace {

using namespace std::string_view_literals;
using fakes::RecordingSink;
using View = FakeComApi::View;
using Lines = std::vector<std::string>;

constexpr std::string_view kClsidPath = "SOFTWARE\\Classes\\CLSID";
constexpr std::string_view kOverridePath =
    "SOFTWARE\\Classes\\CLSID\\{0002DF01-0000-0000-C000-000000000046}";
// Used for the SafeArrayUnaccessData row: a code other than kE_FAIL shows that the call's own code
// is returned and not a fixed one.
constexpr HResult kE_UNEXPECTED = static_cast<HResult>(0x8000FFFF);

// One row serves both formatting tests, and each test uses the other's text as its trace label.
struct ReplyCase {
  HResult hr;
  const char* hex;
  const char* reply;
};

// The sign bit alone decides between succeeded and failed, so 0x7FFFFFFF and 0x80000000 are the
// two sides of the border. For 0x80040154 the unsigned value is 2147746132, and subtracting 2^32
// gives -2147221164.
constexpr ReplyCase kReplyCases[] = {
    {0, "0x0", "Navigate IE succeeded: 0"},
    {1, "0x1", "Navigate IE succeeded: 1"},
    {0x7FFFFFFF, "0x7fffffff", "Navigate IE succeeded: 2147483647"},
    {kE_OUTOFMEMORY, "0x8007000e", "Navigate IE failed: -2147024882"},
    {kREGDB_E_CLASSNOTREG, "0x80040154", "Navigate IE failed: -2147221164"},
    {kE_FAIL, "0x80004005", "Navigate IE failed: -2147467259"},
    {static_cast<HResult>(0x80000000), "0x80000000", "Navigate IE failed: -2147483648"},
    {-1, "0xffffffff", "Navigate IE failed: -1"},
};

TEST(NavigationReply, ShowsHresultInSignedDecimal) {
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(c.reply, navigation_reply(c.hr));
  }
}

TEST(HresultHex, ShowsLowerCaseHexWithoutLeadingZeros) {
  for (const ReplyCase& c : kReplyCases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(c.hex, hresult_hex(c.hr));
  }
  // Six digits stay six: there is no padding to eight. Together with the -1 row, which needs all
  // eight digits, this fixes the unsigned, minimal form.
  EXPECT_EQ("0xabcdef", hresult_hex(0xABCDEF));
  EXPECT_EQ("0x10", hresult_hex(16));
}

class NavigateIe : public testing::Test {
 protected:
  NavigateIe() {
    // navigate_ie opens this key in both views first. If it were missing, each open would write a
    // "RegOpenKeyExW returns: 2" line and the tests that expect an empty stderr would fail.
    fake_.add_key(View::k32, kClsidPath);
    fake_.add_key(View::k64, kClsidPath);
  }

  // The default body has three bytes, which is the 3 in the expected SafeArrayCreateVector line.
  // The default headers end in a line break that must arrive unchanged.
  HResult run(std::string_view url = "http://example.test/", std::string_view body = "a=1",
              std::string_view headers = "X-A: 1\r\n") {
    return navigate_ie(fake_, err_, url, body, headers);
  }

  // Nothing live afterwards and nothing released twice or out of order.
  void expect_clean() {
    EXPECT_EQ(Lines{}, fake_.violations());
    EXPECT_EQ(Lines{}, fake_.leaks());
  }

  FakeComApi fake_;
  RecordingSink err_;
};

// The start of each full log compared below. Both deletes return 2 because the fixture creates
// only the parent keys. Each view's key is closed before the next is opened, and both are done
// before COM starts.
const Lines kRegistryCalls = {
    R"(RegOpenKeyExW(HKEY_CURRENT_USER, "SOFTWARE\Classes\CLSID", 0, 0x20b) -> key1)",
    R"(RegDeleteTreeW(key1, "{0002DF01-0000-0000-C000-000000000046}") -> 2)",
    "RegCloseKey(key1)",
    R"(RegOpenKeyExW(HKEY_CURRENT_USER, "SOFTWARE\Classes\CLSID", 0, 0x10b) -> key2)",
    R"(RegDeleteTreeW(key2, "{0002DF01-0000-0000-C000-000000000046}") -> 2)",
    "RegCloseKey(key2)",
};

// The first list is taken by value, so appending changes a copy and the shared kRegistryCalls
// stays intact for the other tests.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(NavigateIe, SuccessfulRequestMakesCallsInOrder) {
  // The log shows who owns what. StoreBstr and StoreByteArray hand bstr2 and array1 to variants,
  // so VariantClear frees them, while bstr1 is never stored and gets its own SysFreeString. The
  // arguments are released once Navigate has returned, and the browser is released before
  // CoUninitialize.
  EXPECT_EQ(0, run());
  EXPECT_EQ("", err_.bytes());
  EXPECT_EQ(
      concat(
          kRegistryCalls,
          {
              "CoInitialize(NULL)",
              "CoCreateInstance(CLSID_InternetExplorer, NULL, 0x15, IID_IWebBrowser2) -> browser1",
              "VariantInit(var1)",
              "VariantInit(var2)",
              "VariantInit(var3)",
              R"(SysAllocString("http://example.test/") -> bstr1)",
              R"(SysAllocString("X-A: 1\r\n") -> bstr2)",
              "StoreBstr(var1, bstr2)",
              "SafeArrayCreateVector(VT_UI1, 0, 3) -> array1",
              "SafeArrayAccessData(array1)",
              "SafeArrayUnaccessData(array1)",
              "StoreByteArray(var2, array1)",
              "Navigate(browser1, bstr1, var3, var3, var2, var1)",
              "SysFreeString(bstr1)",
              "VariantClear(var3)",
              "VariantClear(var2 = VT_ARRAY|VT_UI1 array1)",
              "VariantClear(var1 = VT_BSTR bstr2)",
              "get_Height(browser1)",
              "get_Width(browser1)",
              "put_Height(browser1, 768)",
              "put_Width(browser1, 1024)",
              "put_Visible(browser1, -1)",
              "Release(browser1)",
              "CoUninitialize()",
          }),
      fake_.log());
  EXPECT_TRUE(fake_.visible());
  expect_clean();
}

TEST_F(NavigateIe, FailedCoInitializeStillInitialisesAndClearsVariants) {
  // A failed CoInitialize must not be balanced, so no CoUninitialize is expected. The three
  // variants are still initialised and cleared, because clearing one that was never initialised
  // would be a violation.
  fake_.fail("CoInitialize", kE_OUTOFMEMORY);
  EXPECT_EQ(kE_OUTOFMEMORY, run());
  EXPECT_EQ("CoInitialize result: 0x8007000e\n", err_.bytes());
  EXPECT_EQ(concat(kRegistryCalls,
                   {
                       "CoInitialize(NULL) -> 0x8007000e",
                       "VariantInit(var1)",
                       "VariantInit(var2)",
                       "VariantInit(var3)",
                       "VariantClear(var3)",
                       "VariantClear(var2)",
                       "VariantClear(var1)",
                   }),
            fake_.log());
  expect_clean();
}

TEST_F(NavigateIe, FailedCoCreateInstanceUninitialises) {
  // Here COM was entered, so CoUninitialize must follow, but there is no Release because no
  // browser was created.
  fake_.fail("CoCreateInstance", kE_OUTOFMEMORY);
  const HResult hr = run();
  EXPECT_EQ(kE_OUTOFMEMORY, hr);
  EXPECT_EQ("Navigate IE failed: -2147024882", navigation_reply(hr));
  EXPECT_EQ("CoCreateInstance result: 0x8007000e\n", err_.bytes());
  EXPECT_EQ(concat(kRegistryCalls,
                   {
                       "CoInitialize(NULL)",
                       "CoCreateInstance(CLSID_InternetExplorer, NULL, 0x15, IID_IWebBrowser2) -> "
                       "0x8007000e",
                       "VariantInit(var1)",
                       "VariantInit(var2)",
                       "VariantInit(var3)",
                       "VariantClear(var3)",
                       "VariantClear(var2)",
                       "VariantClear(var1)",
                       "CoUninitialize()",
                   }),
            fake_.log());
  expect_clean();
}

TEST_F(NavigateIe, FailedLockDestroysTheArrayItself) {
  // When the lock fails the array has not yet been moved into var2. It is destroyed directly, var2
  // is cleared while empty, and SafeArrayUnaccessData is not called because no lock is held.
  fake_.fail("SafeArrayAccessData", kE_FAIL);
  EXPECT_EQ(kE_FAIL, run());
  // Failures after the browser exists show up only in the result. The stderr lines come from the
  // registry calls, CoInitialize and CoCreateInstance.
  EXPECT_EQ("", err_.bytes());
  EXPECT_EQ(
      concat(
          kRegistryCalls,
          {
              "CoInitialize(NULL)",
              "CoCreateInstance(CLSID_InternetExplorer, NULL, 0x15, IID_IWebBrowser2) -> browser1",
              "VariantInit(var1)",
              "VariantInit(var2)",
              "VariantInit(var3)",
              R"(SysAllocString("http://example.test/") -> bstr1)",
              R"(SysAllocString("X-A: 1\r\n") -> bstr2)",
              "StoreBstr(var1, bstr2)",
              "SafeArrayCreateVector(VT_UI1, 0, 3) -> array1",
              "SafeArrayAccessData(array1) -> 0x80004005",
              "SafeArrayDestroy(array1)",
              "SysFreeString(bstr1)",
              "VariantClear(var3)",
              "VariantClear(var2)",
              "VariantClear(var1 = VT_BSTR bstr2)",
              "Release(browser1)",
              "CoUninitialize()",
          }),
      fake_.log());
  expect_clean();
}

TEST_F(NavigateIe, FailedNavigateReleasesArgumentsAndKeepsWindowHidden) {
  fake_.fail("Navigate", kE_FAIL);
  EXPECT_EQ(kE_FAIL, run());
  EXPECT_EQ("", err_.bytes());
  const Lines& log = fake_.log();
  // The last seven entries begin with Navigate itself, so the comparison also shows that no size
  // or visibility call comes after the failure.
  const Lines tail(log.end() - 7, log.end());
  EXPECT_EQ((Lines{
                "Navigate(browser1, bstr1, var3, var3, var2, var1) -> 0x80004005",
                "SysFreeString(bstr1)",
                "VariantClear(var3)",
                "VariantClear(var2 = VT_ARRAY|VT_UI1 array1)",
                "VariantClear(var1 = VT_BSTR bstr2)",
                "Release(browser1)",
                "CoUninitialize()",
            }),
            tail);
  EXPECT_FALSE(fake_.visible());
  expect_clean();
}

// One row per failure: the result, the stderr text and what must still happen.
struct FailureCase {
  const char* call;
  int nth;
  // Planned code. It is 0 for SysAllocString and SafeArrayCreateVector, which signal failure by a
  // null result; for those rows navigate_ie itself supplies kE_OUTOFMEMORY.
  HResult code;
  HResult result;
  const char* stderr_text;
  // True once Navigate has been called, even if it failed: the fake records the attempt.
  bool navigated;
  bool sized;
};

// The four size rows still give 0, because sizing is best effort and the window is shown
// regardless. A failing put_Visible does become the result, as the user would see no window.
constexpr FailureCase kFailureCases[] = {
    {"CoInitialize", 1, kE_FAIL, kE_FAIL, "CoInitialize result: 0x80004005\n", false, false},
    {"CoCreateInstance", 1, kREGDB_E_CLASSNOTREG, kREGDB_E_CLASSNOTREG,
     "CoCreateInstance result: 0x80040154\n", false, false},
    {"SysAllocString", 1, 0, kE_OUTOFMEMORY, "", false, false},
    {"SysAllocString", 2, 0, kE_OUTOFMEMORY, "", false, false},
    {"SafeArrayCreateVector", 1, 0, kE_OUTOFMEMORY, "", false, false},
    {"SafeArrayAccessData", 1, kE_FAIL, kE_FAIL, "", false, false},
    {"SafeArrayUnaccessData", 1, kE_UNEXPECTED, kE_UNEXPECTED, "", false, false},
    {"Navigate", 1, kE_FAIL, kE_FAIL, "", true, false},
    {"put_Visible", 1, kE_FAIL, kE_FAIL, "", true, true},
    {"get_Height", 1, kE_NOTIMPL, 0, "", true, true},
    {"get_Width", 1, kE_NOTIMPL, 0, "", true, true},
    {"put_Height", 1, kE_FAIL, 0, "", true, true},
    {"put_Width", 1, kE_FAIL, 0, "", true, true},
};

TEST_F(NavigateIe, EachFailureGivesItsResultAndReleasesEverything) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    // Planned failures, counters and the log belong to one fake, so each row gets a new one
    // instead of the fixture's.
    FakeComApi fake;
    fake.add_key(View::k32, kClsidPath);
    fake.add_key(View::k64, kClsidPath);
    fake.fail(c.call, static_cast<std::uint32_t>(c.code), c.nth);
    RecordingSink err;
    const HResult hr = navigate_ie(fake, err, "http://example.test/", "a=1", "X-A: 1\r\n");
    EXPECT_EQ(c.result, hr);
    EXPECT_EQ(c.stderr_text, err.bytes());
    // Shows that the planned failure was really reached. A misspelt call name or a wrong nth would
    // otherwise go unnoticed in the rows that expect success.
    EXPECT_EQ((Lines{c.call}), fake.failed_calls());
    EXPECT_EQ(c.navigated ? 1u : 0u, fake.navigations().size());
    // Sized only after a successful Navigate, shown only when all went well.
    EXPECT_EQ(hr >= 0, fake.visible());
    EXPECT_EQ(c.sized ? 1 : 0, fake.calls("put_Height"));
    EXPECT_EQ(c.sized ? 1 : 0, fake.calls("put_Width"));
    // Covers both kinds of row: 0 equals 0 when creation failed, 1 equals 1 when a browser
    // existed.
    EXPECT_EQ(fake.browsers_created(), fake.calls("Release"));
    // The CoInitialize row is the exception, since only a successful entry into COM is balanced.
    EXPECT_EQ(std::string(c.call) == "CoInitialize" ? 0 : 1, fake.calls("CoUninitialize"));
    EXPECT_EQ(3, fake.calls("VariantInit"));
    EXPECT_EQ(3, fake.calls("VariantClear"));
    EXPECT_EQ(Lines{}, fake.violations());
    EXPECT_EQ(Lines{}, fake.leaks());
  }
}

// What a failure of each fallible call leads to; registry failures only
// write their line.
struct SweepExpectation {
  HResult result;
  const char* stderr_text;
};

// Keyed by call name, so the calls for both registry views share an entry, as do the two string
// allocations. The sweep makes registry calls fail with 5; unlike the ordinary 2 for a missing
// override, a failed delete then writes a line.
const std::map<std::string, SweepExpectation> kSweepExpectations = {
    {"RegOpenKeyExW", {0, "RegOpenKeyExW returns: 5\n"}},
    {"RegDeleteTreeW", {0, "RegDeleteTreeW returns: 5\n"}},
    {"RegCloseKey", {0, "RegCloseKey returns: 5\n"}},
    {"CoInitialize", {kE_FAIL, "CoInitialize result: 0x80004005\n"}},
    {"CoCreateInstance", {kE_FAIL, "CoCreateInstance result: 0x80004005\n"}},
    {"SysAllocString", {kE_OUTOFMEMORY, ""}},
    {"SafeArrayCreateVector", {kE_OUTOFMEMORY, ""}},
    {"SafeArrayAccessData", {kE_FAIL, ""}},
    {"SafeArrayUnaccessData", {kE_FAIL, ""}},
    {"Navigate", {kE_FAIL, ""}},
    {"get_Height", {0, ""}},
    {"get_Width", {0, ""}},
    {"put_Height", {0, ""}},
    {"put_Width", {0, ""}},
    {"put_Visible", {kE_FAIL, ""}},
};

TEST_F(NavigateIe, SweepFailingEachFallibleCallInTurn) {
  // The undisturbed run supplies the number of calls to sweep. It must succeed, because a run that
  // stops early would count too few.
  ASSERT_EQ(0, run());
  const int fallible = fake_.fallible_calls();
  // Six registry calls, CoInitialize, CoCreateInstance, two strings, three
  // array calls, Navigate and five window calls.
  EXPECT_EQ(19, fallible);

  std::map<std::string, int> swept;
  // Number n picks the n-th fallible call in the order of the successful run: 1 to 6 are the
  // registry, 7 is CoInitialize, 8 CoCreateInstance, 9 and 10 the strings, 11 to 13 the array, 14
  // Navigate and 15 to 19 the window.
  for (int n = 1; n <= fallible; ++n) {
    SCOPED_TRACE("failing fallible call " + std::to_string(n));
    FakeComApi fake;
    fake.add_key(View::k32, kClsidPath);
    fake.add_key(View::k64, kClsidPath);
    fake.fail_fallible_call(n);
    RecordingSink err;
    const HResult hr = navigate_ie(fake, err, "http://example.test/", "a=1", "X-A: 1\r\n");

    ASSERT_EQ(1u, fake.failed_calls().size());
    const std::string call = fake.failed_calls().front();
    ++swept[call];
    auto expected = kSweepExpectations.find(call);
    // A fallible call without a table entry stops the test and is named in the message, so a newly
    // added call needs an expectation first.
    ASSERT_NE(expected, kSweepExpectations.end()) << call;
    EXPECT_EQ(expected->second.result, hr) << call;
    EXPECT_EQ(expected->second.stderr_text, err.bytes()) << call;
    EXPECT_EQ(hr >= 0, fake.visible()) << call;
    EXPECT_EQ(Lines{}, fake.violations()) << call;
    EXPECT_EQ(Lines{}, fake.leaks()) << call;
  }
  // The 19 calls have 15 names, because the three registry calls and SysAllocString occur twice.
  // Equal sizes mean that no table entry was left unused.
  EXPECT_EQ(kSweepExpectations.size(), swept.size());
  EXPECT_EQ(2, swept["RegOpenKeyExW"]);
  EXPECT_EQ(2, swept["SysAllocString"]);
}

TEST_F(NavigateIe, RegistryCleanupComesFirstInBothViews) {
  fake_.add_key(View::k32, kOverridePath);
  fake_.add_key(View::k64, kOverridePath);
  // Stopping at CoInitialize shows the order: both deletions have been reported before the first
  // COM call fails.
  fake_.fail("CoInitialize", kE_FAIL);
  run();
  EXPECT_EQ(
      "RegDeleteTreeW succeeded\n"
      "RegDeleteTreeW succeeded\n"
      "CoInitialize result: 0x80004005\n",
      err_.bytes());
  EXPECT_FALSE(fake_.has_key(View::k32, kOverridePath));
  EXPECT_FALSE(fake_.has_key(View::k64, kOverridePath));
  EXPECT_EQ(R"(RegOpenKeyExW(HKEY_CURRENT_USER, "SOFTWARE\Classes\CLSID", 0, 0x20b) -> key1)",
            fake_.log()[0]);
  // Index 3, because the 32-bit view takes entries 0 to 2 with its open, delete and close.
  EXPECT_EQ(R"(RegOpenKeyExW(HKEY_CURRENT_USER, "SOFTWARE\Classes\CLSID", 0, 0x10b) -> key2)",
            fake_.log()[3]);
  expect_clean();
}

struct ArgumentCase {
  const char* name;
  std::string_view url;
  std::string_view body;
  std::string_view headers;
  // The url and headers arrive as UTF-16, so their expected values have a wider character type
  // than the input. The body is compared as raw bytes.
  std::u16string_view navigated_url;
  std::uint16_t post_data_vt;
  std::string_view post_data;
  std::u16string_view navigated_headers;
};

// The sv suffix keeps embedded zeros, which matter in two ways: the body keeps all six bytes of
// its zero row, while url and headers end at the first zero. In the non-ASCII row the four bytes
// F0 9F 98 80 become the surrogate pair D83D DE00. An empty body gives an empty variant, whereas
// empty headers are still passed as a string.
constexpr ArgumentCase kArgumentCases[] = {
    {"empty body", "http://a/", "", "H: v\r\n", u"http://a/", kVT_EMPTY, "", u"H: v\r\n"},
    {"form body", "http://a/", "x=1&y=2", "", u"http://a/", kVT_ARRAY_UI1, "x=1&y=2", u""},
    {"zero bytes kept", "http://a/", "\0a\0\0b\0"sv, "", u"http://a/", kVT_ARRAY_UI1,
     "\0a\0\0b\0"sv, u""},
    {"one byte", "http://a/", "z", "", u"http://a/", kVT_ARRAY_UI1, "z", u""},
    {"utf-8 body stays bytes", "http://a/", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "",
     u"http://a/", kVT_ARRAY_UI1, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u""},
    {"non-ascii url and headers", "http://\xC3\xA9.test/\xF0\x9F\x98\x80", "", "X: \xE2\x82\xAC",
     u"http://\u00E9.test/\xD83D\xDE00", kVT_EMPTY, "", u"X: \u20AC"},
    {"empty url", "", "", "", u"", kVT_EMPTY, "", u""},
    {"U+0000 ends url and headers", "http://a/\0http://b/"sv, "", "A: 1\0B: 2"sv, u"http://a/",
     kVT_EMPTY, "", u"A: 1"},
};

TEST_F(NavigateIe, PassesArgumentsToNavigate) {
  for (const ArgumentCase& c : kArgumentCases) {
    SCOPED_TRACE(c.name);
    FakeComApi fake;
    RecordingSink err;
    fake.add_key(View::k64, kClsidPath);
    fake.add_key(View::k32, kClsidPath);
    EXPECT_EQ(0, navigate_ie(fake, err, c.url, c.body, c.headers));
    ASSERT_EQ(1u, fake.navigations().size());
    const NavigateRecord& got = fake.navigations().front();
    EXPECT_EQ(c.navigated_url, got.url);
    EXPECT_EQ(kVT_EMPTY, got.flags_vt);
    EXPECT_EQ(kVT_EMPTY, got.target_frame_name_vt);
    // Flags and target frame name are both unused, and one empty variant is passed for the two.
    EXPECT_TRUE(got.flags_is_target_frame_name);
    EXPECT_EQ(c.post_data_vt, got.post_data_vt);
    EXPECT_EQ(c.post_data, got.post_data);
    EXPECT_EQ(kVT_BSTR, got.headers_vt);
    EXPECT_EQ(c.navigated_headers, got.headers);
    // No array is created for an empty body, not even one of length zero.
    EXPECT_EQ(c.body.empty() ? 0 : 1, fake.calls("SafeArrayCreateVector"));
    EXPECT_EQ(Lines{}, fake.violations());
    EXPECT_EQ(Lines{}, fake.leaks());
  }
}

struct SizeCase {
  const char* name;
  std::int32_t width, height;
  bool reads_fail;
  std::int32_t put_width, put_height;
};

// Width and height are raised separately: 1600 by 500 becomes 1600 by 768. A size that cannot be
// read is replaced by the minimum, so the last row ends at 1024 by 768 although the window was
// larger.
constexpr SizeCase kSizeCases[] = {
    {"small", 800, 600, false, 1024, 768},
    {"large stays", 1280, 1024, false, 1280, 1024},
    {"exact minimum", 1024, 768, false, 1024, 768},
    {"one short each", 1023, 767, false, 1024, 768},
    {"wide but short", 1600, 500, false, 1600, 768},
    {"tall but narrow", 640, 900, false, 1024, 900},
    {"negative", -5, -1, false, 1024, 768},
    {"failed reads", 1280, 1024, true, 1024, 768},
};

TEST_F(NavigateIe, MakesWindowAtLeast1024By768) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    FakeComApi fake;
    RecordingSink err;
    fake.set_window_size(c.width, c.height);
    if (c.reads_fail) {
      fake.fail("get_Height", static_cast<std::uint32_t>(kE_NOTIMPL));
      fake.fail("get_Width", static_cast<std::uint32_t>(kE_NOTIMPL));
    }
    // This fake has no parent keys, so the cleanup reports failed opens on stderr. They do not
    // affect the result, and this test leaves err unchecked.
    EXPECT_EQ(0, navigate_ie(fake, err, "http://a/", "", ""));
    const Lines& log = fake.log();
    // The log ends with put_Height, put_Width, put_Visible, Release and CoUninitialize. Taking
    // five from the end and dropping the last two leaves the three window calls.
    const Lines sizing(log.end() - 5, log.end() - 2);
    EXPECT_EQ((Lines{
                  "put_Height(browser1, " + std::to_string(c.put_height) + ")",
                  "put_Width(browser1, " + std::to_string(c.put_width) + ")",
                  "put_Visible(browser1, -1)",
              }),
              sizing);
    EXPECT_EQ(c.put_width, fake.width());
    EXPECT_EQ(c.put_height, fake.height());
    EXPECT_TRUE(fake.visible());
  }
}

TEST_F(NavigateIe, FalseFromCoInitializeStillUninitialises) {
  // S_FALSE means that COM was already initialised on this thread. It is a success code and still
  // needs a matching CoUninitialize, so a test for exactly S_OK would unbalance the count.
  fake_.succeed_with("CoInitialize", kS_FALSE);
  EXPECT_EQ(0, run());
  EXPECT_EQ("", err_.bytes());
  EXPECT_EQ(1, fake_.calls("CoUninitialize"));
  EXPECT_EQ("CoUninitialize()", fake_.log().back());
  EXPECT_TRUE(fake_.visible());
  expect_clean();
}

TEST_F(NavigateIe, PositiveCodeFromPutVisibleIsTheResult) {
  // The result of put_Visible is returned as it is, not reduced to 0. As 3 is positive, it counts
  // as success.
  fake_.succeed_with("put_Visible", 3);
  const HResult hr = run();
  EXPECT_EQ(3, hr);
  EXPECT_EQ("Navigate IE succeeded: 3", navigation_reply(hr));
  expect_clean();
}

TEST_F(NavigateIe, TwoRequestsUseTwoObjectsAndTwoApartments) {
  // Both runs share the fixture's fake, so its counters are totals over the two requests and the
  // final check covers leaks from either.
  EXPECT_EQ(0, run("http://one/"));
  EXPECT_EQ(0, run("http://two/"));
  EXPECT_EQ(2, fake_.browsers_created());
  EXPECT_EQ(2, fake_.calls("CoInitialize"));
  EXPECT_EQ(2, fake_.calls("CoUninitialize"));
  EXPECT_EQ(2, fake_.calls("Release"));
  ASSERT_EQ(2u, fake_.navigations().size());
  EXPECT_EQ(u"http://one/", fake_.navigations()[0].url);
  EXPECT_EQ(u"http://two/", fake_.navigations()[1].url);
  expect_clean();
}

TEST_F(NavigateIe, MachineWithoutInternetExplorer) {
  fake_.fail("CoCreateInstance", static_cast<std::uint32_t>(kREGDB_E_CLASSNOTREG));
  const HResult hr = run();
  EXPECT_EQ("Navigate IE failed: -2147221164", navigation_reply(hr));
  EXPECT_EQ("CoCreateInstance result: 0x80040154\n", err_.bytes());
  expect_clean();
}

}  // namespace
}  // namespace navbridge
