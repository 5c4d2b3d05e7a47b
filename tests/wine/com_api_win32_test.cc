// The forwarding ComApi against the real advapi32, ole32 and oleaut32. The
// registry tests work under a key of their own, never the real override key.
#include <windows.h>

#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/com_api.h"

namespace navbridge {
namespace {

// Views the raw storage as the VARIANT that oleaut32 works on, so that the V_ macros can inspect
// what the api wrote.
VARIANT& as_variant(Variant& v) { return *reinterpret_cast<VARIANT*>(v.storage); }
// The handle carries a pointer as a number; uintptr_t brings it to pointer width before the cast.
SAFEARRAY* as_array(SafeArray a) {
  return reinterpret_cast<SAFEARRAY*>(static_cast<std::uintptr_t>(a));
}
BSTR as_bstr(Bstr b) { return reinterpret_cast<BSTR>(static_cast<std::uintptr_t>(b)); }

// HKCU\Software\navbridge-tests\<process id> with a "victim" subtree holding
// subkeys and values; removed again by the fixture.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { create_tree(); }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, parent_.c_str());
    // RegDeleteKeyW refuses a key that still has subkeys, so the shared parent stays while another
    // test process has its tree there. The result is ignored for that reason.
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\navbridge-tests");
  }

  // Can run again over an existing tree, because RegCreateKeyExW opens a key that is already
  // there.
  void create_tree() {
    for (const wchar_t* sub : {L"\\victim\\deep\\deeper", L"\\victim\\side", L"\\bystander"}) {
      HKEY key = nullptr;
      // Missing parents are created on the way, so one path makes victim, deep and deeper.
      ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, (parent_ + sub).c_str(), 0,
                                               nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
      const wchar_t value[] = L"value";
      // The size is in bytes and includes the terminating NUL, as REG_SZ expects: 6 units of 2
      // bytes make 12.
      RegSetValueExW(key, L"name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     sizeof(value));
      RegCloseKey(key);
    }
  }

  // Any failure to open counts as absent, not just a missing key.
  bool exists(const std::wstring& sub) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (parent_ + sub).c_str(), 0, KEY_READ, &key) != 0) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Copies unit by unit, which loses nothing because wchar_t is 16 bits on Windows.
  std::u16string parent_u16() const { return std::u16string(parent_.begin(), parent_.end()); }

  const std::wstring parent_ =
      L"Software\\navbridge-tests\\" + std::to_wstring(GetCurrentProcessId());
  ComApi& api_ = platform_com_api();
};

TEST_F(Win32RegistryTest, DeletesAWholeSubtreeThenFindsNothing) {
  for (std::uint32_t view : {kKEY_WOW64_32KEY, kKEY_WOW64_64KEY}) {
    SCOPED_TRACE(view);
    // The second view needs the subtree that the first pass deleted.
    create_tree();
    Key key{};
    ASSERT_EQ(kERROR_SUCCESS,
              api_.RegOpenKeyExW(parent_u16().c_str(), 0, kKEY_QUERY_SET_ENUMERATE | view, &key));
    EXPECT_NE(Key{}, key);
    EXPECT_EQ(kERROR_SUCCESS, api_.RegDeleteTreeW(key, u"victim"));
    EXPECT_FALSE(exists(L"\\victim"));
    EXPECT_TRUE(exists(L"\\bystander"));
    // The parent handle is still open, so this error is about the missing subkey.
    EXPECT_EQ(kERROR_FILE_NOT_FOUND, api_.RegDeleteTreeW(key, u"victim"));
    EXPECT_EQ(kERROR_SUCCESS, api_.RegCloseKey(key));
  }
}

TEST_F(Win32RegistryTest, AMissingKeyLeavesTheHandleNull) {
  Key key{};
  EXPECT_EQ(kERROR_FILE_NOT_FOUND,
            api_.RegOpenKeyExW((parent_u16() + u"\\absent").c_str(), 0,
                               kKEY_QUERY_SET_ENUMERATE | kKEY_WOW64_64KEY, &key));
  EXPECT_EQ(Key{}, key);
}

TEST(Win32ComApi, CoInitializeCountsLikeWindows) {
  ComApi& api = platform_com_api();
  EXPECT_EQ(kS_OK, api.CoInitialize());
  // S_FALSE means the thread was already initialized, yet the call still counts, so two
  // CoUninitialize calls have to follow.
  EXPECT_EQ(kS_FALSE, api.CoInitialize());
  api.CoUninitialize();
  api.CoUninitialize();
}

TEST(Win32ComApi, BstrStopsAtTheFirstNul) {
  ComApi& api = platform_com_api();
  const char16_t text[] = u"h\u00e9\U0001F600\0after";
  Bstr bstr = api.SysAllocString(text);
  ASSERT_NE(Bstr{}, bstr);
  // h and é take one unit each and the emoji two, which makes 4; "after" lies behind the NUL and
  // is dropped.
  EXPECT_EQ(4u, SysStringLen(as_bstr(bstr)));
  EXPECT_EQ(0, std::memcmp(as_bstr(bstr), text, 4 * sizeof(char16_t)));
  api.SysFreeString(bstr);

  Bstr empty = api.SysAllocString(u"");
  // Empty text gives a real BSTR of length 0, not a null one.
  ASSERT_NE(Bstr{}, empty);
  EXPECT_EQ(0u, SysStringLen(as_bstr(empty)));
  api.SysFreeString(empty);
}

TEST(Win32ComApi, VariantsHoldAndReleaseWhatIsStored) {
  ComApi& api = platform_com_api();
  Variant headers;
  api.VariantInit(&headers);
  EXPECT_EQ(VT_EMPTY, V_VT(&as_variant(headers)));
  Bstr bstr = api.SysAllocString(u"X-Navbridge-Test: 1\r\n");
  api.StoreBstr(&headers, bstr);
  EXPECT_EQ(VT_BSTR, V_VT(&as_variant(headers)));
  // The same pointer, not a copy: the variant now owns the string and VariantClear frees it, so
  // SysFreeString must not follow.
  EXPECT_EQ(as_bstr(bstr), V_BSTR(&as_variant(headers)));
  EXPECT_EQ(kS_OK, api.VariantClear(&headers));
  EXPECT_EQ(VT_EMPTY, V_VT(&as_variant(headers)));
}

TEST(Win32ComApi, ByteArrayIsAVectorOfBytesFromZero) {
  ComApi& api = platform_com_api();
  // The 0 in second place would cut the body short if it were handled as a C string.
  const unsigned char body[] = {'a', 0, 0xC3, 0xA9, 0xFF};
  SafeArray array = api.SafeArrayCreateVector(sizeof(body));
  ASSERT_NE(SafeArray{}, array);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(S_OK, SafeArrayGetVartype(as_array(array), &type));
  EXPECT_EQ(VT_UI1, type);
  EXPECT_EQ(1u, SafeArrayGetDim(as_array(array)));
  // Starting at -1 keeps a failed bound query from passing as the expected 0.
  LONG lower = -1;
  LONG upper = -1;
  SafeArrayGetLBound(as_array(array), 1, &lower);
  SafeArrayGetUBound(as_array(array), 1, &upper);
  EXPECT_EQ(std::pair(0L, 4L), std::pair(lower, upper));

  void* data = nullptr;
  ASSERT_EQ(kS_OK, api.SafeArrayAccessData(array, &data));
  std::memcpy(data, body, sizeof(body));
  // A locked array cannot be destroyed.
  EXPECT_EQ(static_cast<HResult>(DISP_E_ARRAYISLOCKED), api.SafeArrayDestroy(array));
  // Releases the one lock taken above; the second call finds none left and fails.
  EXPECT_EQ(kS_OK, api.SafeArrayUnaccessData(array));
  EXPECT_EQ(static_cast<HResult>(E_UNEXPECTED), api.SafeArrayUnaccessData(array));

  Variant post_data;
  api.VariantInit(&post_data);
  // From here the variant owns the array, and VariantClear below destroys it.
  api.StoreByteArray(&post_data, array);
  // VT_ARRAY (0x2000) combined with VT_UI1 (0x11).
  EXPECT_EQ(0x2011, V_VT(&as_variant(post_data)));
  EXPECT_EQ(0, std::memcmp(V_ARRAY(&as_variant(post_data))->pvData, body, sizeof(body)));
  EXPECT_EQ(kS_OK, api.VariantClear(&post_data));
  EXPECT_EQ(VT_EMPTY, V_VT(&as_variant(post_data)));
}

TEST(Win32ComApi, UnstoredArrayIsDestroyed) {
  ComApi& api = platform_com_api();
  // Zero elements still give a real array, which the caller has to destroy as long as no variant
  // has taken it.
  SafeArray array = api.SafeArrayCreateVector(0);
  ASSERT_NE(SafeArray{}, array);
  EXPECT_EQ(kS_OK, api.SafeArrayDestroy(array));
}

}  // namespace
}  // namespace navbridge
