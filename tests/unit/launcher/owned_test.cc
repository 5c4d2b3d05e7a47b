/*
 * Checks the owning wrappers for strings, registry keys, variants, array locks and COM start-up
 * against a fake API that logs calls and numbers what it hands out. A wrapper has to give up its
 * resource, by leaving scope or by an explicit call, before leaks() is compared with an empty
 * list. Exact logs and call counts then show that each resource was released once and in the
 * expected order.
 */
#include "launcher/owned.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_com_api.h"

namespace navbridge {
namespace {

using Lines = std::vector<std::string>;

TEST(Owned, ReleasesOnceAndMovesOwnership) {
  FakeComApi fake;
  {
    OwnedBstr a(fake, fake.SysAllocString(u"a"));
    OwnedBstr b(fake, fake.SysAllocString(u"b"));
    // Assignment releases what b held before taking a's.
    b = std::move(a);
    EXPECT_TRUE(a.empty());
    // The assignment has freed bstr2, so the only live string is the one b took from a.
    EXPECT_EQ(Lines{"bstr1 \"a\" not freed"}, fake.leaks());
    OwnedBstr c(std::move(b));
    EXPECT_TRUE(b.empty());
  }
  // The first free comes from the assignment and the second from c. The emptied a and b add no
  // line when they are destroyed.
  EXPECT_EQ((Lines{
                R"(SysAllocString("a") -> bstr1)",
                R"(SysAllocString("b") -> bstr2)",
                "SysFreeString(bstr2)",
                "SysFreeString(bstr1)",
            }),
            fake.log());
  EXPECT_EQ(Lines{}, fake.violations());
  EXPECT_EQ(Lines{}, fake.leaks());
}

TEST(Owned, ReleaseHandsOnAndCloseReportsTheCode) {
  FakeComApi fake;
  fake.add_key(FakeComApi::View::k64, "A");
  fake.fail("RegCloseKey", 1359);
  Key raw{};
  ASSERT_EQ(0u, fake.RegOpenKeyExW(u"A", 0, kKEY_WOW64_64KEY, &raw));
  OwnedKey key(fake, raw);
  // close() passes on the failing code 1359 and still empties the wrapper, so the key is not
  // closed a second time.
  EXPECT_EQ(1359u, key.close());
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(1, fake.calls("RegCloseKey"));

  OwnedBstr text(fake, fake.SysAllocString(u"t"));
  const Bstr handed_on = text.release();
  EXPECT_TRUE(text.empty());
  // After release() the caller owns the string; without this call leaks() would list it.
  fake.SysFreeString(handed_on);
  EXPECT_EQ(1, fake.calls("SysFreeString"));
  EXPECT_EQ(Lines{}, fake.violations());
  EXPECT_EQ(Lines{}, fake.leaks());
}

TEST(OwnedVariant, ClearsOnceReleasingWhatItAdopted) {
  FakeComApi fake;
  {
    OwnedVariant v(fake);
    // The variant takes the string over, so VariantClear frees it and the log has no SysFreeString
    // line.
    v.adopt(OwnedBstr(fake, fake.SysAllocString(u"h")));
  }
  EXPECT_EQ((Lines{
                "VariantInit(var1)",
                R"(SysAllocString("h") -> bstr1)",
                "StoreBstr(var1, bstr1)",
                "VariantClear(var1 = VT_BSTR bstr1)",
            }),
            fake.log());
  EXPECT_EQ(Lines{}, fake.violations());
  EXPECT_EQ(Lines{}, fake.leaks());
}

TEST(SafeArrayLock, UnlocksOnceWhetherByUnlockOrByScope) {
  FakeComApi fake;
  OwnedSafeArray array(fake, fake.SafeArrayCreateVector(2));
  {
    SafeArrayLock lock(fake, array.get());
    ASSERT_EQ(0, lock.result());
    ASSERT_NE(nullptr, lock.data());
  }
  {
    SafeArrayLock lock(fake, array.get());
    EXPECT_EQ(0, lock.unlock());
  }
  // The locks above made calls 1 and 2, so 3 makes the next access fail.
  fake.fail("SafeArrayAccessData", static_cast<std::uint32_t>(kE_FAIL), 3);
  {
    SafeArrayLock lock(fake, array.get());
    EXPECT_EQ(kE_FAIL, lock.result());
  }
  // One unlock came from the destructor and one from unlock(); the failed lock has nothing to
  // undo.
  EXPECT_EQ(2, fake.calls("SafeArrayUnaccessData"));
  array.reset();
  EXPECT_EQ(Lines{}, fake.violations());
  EXPECT_EQ(Lines{}, fake.leaks());
}

struct ApartmentCase {
  const char* name;
  // S_FALSE is a success code too, so it needs its own CoUninitialize.
  HResult co_initialize;
  int uninitialize_calls;
};

constexpr ApartmentCase kApartmentCases[] = {
    {"S_OK", kS_OK, 1},
    {"S_FALSE", kS_FALSE, 1},
    {"failure", kE_OUTOFMEMORY, 0},
};

TEST(ComApartment, UninitialisesOnlyAfterSuccess) {
  for (const ApartmentCase& c : kApartmentCases) {
    SCOPED_TRACE(c.name);
    FakeComApi fake;
    if (c.co_initialize < 0) {
      fake.fail("CoInitialize", static_cast<std::uint32_t>(c.co_initialize));
    } else {
      fake.succeed_with("CoInitialize", c.co_initialize);
    }
    {
      // The inner scope ends the apartment before the calls are counted.
      ComApartment apartment(fake);
      EXPECT_EQ(c.co_initialize, apartment.result());
    }
    EXPECT_EQ(c.uninitialize_calls, fake.calls("CoUninitialize"));
    EXPECT_EQ(Lines{}, fake.violations());
    EXPECT_EQ(Lines{}, fake.leaks());
  }
}

}  // namespace
}  // namespace navbridge
