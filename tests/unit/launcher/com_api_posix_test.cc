// The ComApi that non-Windows builds link: a machine without Internet Explorer.
#include <gtest/gtest.h>

#include "fakes/fake_streams.h"
#include "launcher/com_api.h"
#include "launcher/navigate.h"
#include "launcher/owned.h"

namespace navbridge {
namespace {

TEST(PosixComApi, NavigationFailsAsWithoutInternetExplorer) {
  fakes::RecordingSink err;
  const HResult hr = navigate_ie(platform_com_api(), err, "http://example.test/", "a=1", "X: 1");
  EXPECT_EQ(kREGDB_E_CLASSNOTREG, hr);
  EXPECT_EQ("Navigate IE failed: -2147221164", navigation_reply(hr));
  // No override in the registry, so no registry line.
  EXPECT_EQ("CoCreateInstance result: 0x80040154\n", err.bytes());
}

// The calls a launcher never reaches still own and release memory properly
// (the sanitizer build checks for leaks and double frees).
TEST(PosixComApi, VariantsReleaseWhatTheyHold) {
  ComApi& api = platform_com_api();
  OwnedVariant text(api);
  text.adopt(OwnedBstr(api, api.SysAllocString(u"headers")));
  OwnedVariant bytes(api);
  OwnedSafeArray array(api, api.SafeArrayCreateVector(3));
  ASSERT_FALSE(array.empty());
  {
    SafeArrayLock lock(api, array.get());
    ASSERT_EQ(kS_OK, lock.result());
    static_cast<unsigned char*>(lock.data())[2] = 7;
    // A locked array is not destroyed.
    EXPECT_EQ(static_cast<HResult>(0x8002000D), api.SafeArrayDestroy(array.get()));
  }
  bytes.adopt(std::move(array));
  Browser none{};
  EXPECT_LT(api.CoCreateInstance(kCLSCTX_SERVER, &none), 0);
  EXPECT_EQ(Browser{}, none);
}

}  // namespace
}  // namespace navbridge
