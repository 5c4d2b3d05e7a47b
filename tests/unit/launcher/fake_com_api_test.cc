// The fake's own checks: a launcher test is only as strong as what the fake
// notices.
#include "fakes/fake_com_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navbridge {
namespace {

using View = FakeComApi::View;
using Lines = std::vector<std::string>;

// Each misuse below must leave its own line. Objects are numbered by kind in order of creation,
// which is how the expected texts can name array1 or var2.
TEST(FakeComApi, NoticesDoubleReleasesAndLeaks) {
  FakeComApi fake;
  const Bstr text = fake.SysAllocString(u"x");
  fake.SysFreeString(text);
  fake.SysFreeString(text);
  const SafeArray array = fake.SafeArrayCreateVector(1);
  void* data = nullptr;
  fake.SafeArrayAccessData(array, &data);
  // Destroying a locked array is refused with this code and the array stays live, so it is listed
  // again among the leaks.
  EXPECT_EQ(static_cast<HResult>(0x8002000D), fake.SafeArrayDestroy(array));
  Variant v;
  fake.VariantInit(&v);
  fake.VariantClear(&v);
  fake.VariantClear(&v);
  Variant never_cleared;
  fake.VariantInit(&never_cleared);
  EXPECT_EQ((Lines{
                "SysFreeString released bstr1, not live",
                "SafeArrayDestroy of array1 while locked",
                "VariantClear(var1) not initialised or cleared already",
            }),
            fake.violations());
  EXPECT_EQ((Lines{"array1 not destroyed", "var2 not cleared"}), fake.leaks());
}

TEST(FakeComApi, NoticesObjectsOutlivingTheApartment) {
  FakeComApi fake;
  Browser browser{};
  // Without a prior CoInitialize the call fails and the browser stays null.
  EXPECT_EQ(static_cast<HResult>(0x800401F0), fake.CoCreateInstance(kCLSCTX_SERVER, &browser));
  EXPECT_EQ(Browser{}, browser);
  fake.CoInitialize();
  fake.CoCreateInstance(kCLSCTX_SERVER, &browser);
  // Uninitialising with a live browser is noted but still closes the apartment. The first Release
  // is therefore out of place yet ends the object, the second finds it dead, and the last
  // CoUninitialize has no partner.
  fake.CoUninitialize();
  fake.Release(browser);
  fake.Release(browser);
  fake.CoUninitialize();
  EXPECT_EQ((Lines{
                "CoCreateInstance outside an apartment",
                "CoUninitialize while browser1 is live",
                "Release of browser1 outside an apartment",
                "Release on browser1, not a live object",
                "CoUninitialize without a successful CoInitialize",
            }),
            fake.violations());
}

TEST(FakeComApi, CopiesStringsUpToTheFirstZeroUnit) {
  FakeComApi fake;
  // The explicit length 5 keeps the zero in the source string, so the cut to "ab" comes from the
  // allocation and not from the literal.
  const Bstr text = fake.SysAllocString(std::u16string(u"ab\0cd", 5).c_str());
  EXPECT_EQ(Lines{R"(SysAllocString("ab") -> bstr1)"}, fake.log());
  fake.SysFreeString(text);
}

TEST(FakeComApi, PlannedFailuresHitTheNthCall) {
  FakeComApi fake;
  // Only the second call fails; the third works again. The code is 0 because SysAllocString
  // reports failure by a null result.
  fake.fail("SysAllocString", 0, 2);
  const Bstr first = fake.SysAllocString(u"1");
  const Bstr second = fake.SysAllocString(u"2");
  const Bstr third = fake.SysAllocString(u"3");
  EXPECT_NE(Bstr{}, first);
  EXPECT_EQ(Bstr{}, second);
  EXPECT_NE(Bstr{}, third);
  EXPECT_EQ(Lines{"SysAllocString"}, fake.failed_calls());

  FakeComApi sweep;
  // This counts across all fallible calls instead of one name: CoInitialize is the first and
  // CoCreateInstance the second. The failed call is counted as well, hence 2 below.
  sweep.fail_fallible_call(2);
  EXPECT_EQ(kS_OK, sweep.CoInitialize());
  Browser browser{};
  EXPECT_EQ(kE_FAIL, sweep.CoCreateInstance(kCLSCTX_SERVER, &browser));
  EXPECT_EQ(Lines{"CoCreateInstance"}, sweep.failed_calls());
  EXPECT_EQ(2, sweep.fallible_calls());
  fake.SysFreeString(first);
  fake.SysFreeString(third);
  sweep.CoUninitialize();
}

TEST(FakeComApi, SharedKeyIsOneKeyInBothViews) {
  FakeComApi fake;
  fake.share_key("Software\\Classes\\CLSID");
  // Added through the 64-bit view with different letter case, then found through the 32-bit view:
  // names compare without regard to case.
  fake.add_key(View::k64, "SOFTWARE\\CLASSES\\clsid\\{X}");
  EXPECT_TRUE(fake.has_key(View::k32, "Software\\Classes\\CLSID\\{x}"));
  Key key{};
  ASSERT_EQ(0u, fake.RegOpenKeyExW(u"SOFTWARE\\Classes\\CLSID", 0, 0x20B, &key));
  EXPECT_EQ(0u, fake.RegDeleteTreeW(key, u"{X}"));
  // The first delete removed the subtree, so the second reports 2, "not found".
  EXPECT_EQ(2u, fake.RegDeleteTreeW(key, u"{X}"));
  EXPECT_EQ(0u, fake.RegCloseKey(key));
  EXPECT_FALSE(fake.has_key(View::k64, "SOFTWARE\\Classes\\CLSID\\{X}"));
  EXPECT_EQ(Lines{}, fake.violations());
  EXPECT_EQ(Lines{}, fake.leaks());
}

}  // namespace
}  // namespace navbridge
