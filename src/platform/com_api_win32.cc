#include "launcher/com_api.h"

#include <windows.h>

#include <exdisp.h>
#include <oleauto.h>

#include <cstdint>
#include <new>

namespace navbridge {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(OLECHAR) == sizeof(char16_t));
static_assert(sizeof(VARIANT) <= sizeof(Variant));
static_assert(alignof(VARIANT) <= alignof(Variant));
static_assert(sizeof(LONG) == sizeof(std::int32_t));
static_assert(sizeof(VARIANT_BOOL) == sizeof(std::int16_t));

const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

HKEY to_hkey(Key key) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key)); }
Key from_hkey(HKEY key) { return static_cast<Key>(reinterpret_cast<std::uintptr_t>(key)); }

BSTR to_bstr(Bstr text) { return reinterpret_cast<BSTR>(static_cast<std::uintptr_t>(text)); }
Bstr from_bstr(BSTR text) { return static_cast<Bstr>(reinterpret_cast<std::uintptr_t>(text)); }

SAFEARRAY* to_array(SafeArray array) {
  return reinterpret_cast<SAFEARRAY*>(static_cast<std::uintptr_t>(array));
}
SafeArray from_array(SAFEARRAY* array) {
  return static_cast<SafeArray>(reinterpret_cast<std::uintptr_t>(array));
}

IWebBrowser2* to_browser(Browser browser) {
  return reinterpret_cast<IWebBrowser2*>(static_cast<std::uintptr_t>(browser));
}
Browser from_browser(IWebBrowser2* browser) {
  return static_cast<Browser>(reinterpret_cast<std::uintptr_t>(browser));
}

// VariantInit begins the VARIANT's life in the storage; every later call
// finds it there.
VARIANT* as_variant(Variant* v) { return std::launder(reinterpret_cast<VARIANT*>(v->storage)); }

class Win32ComApi final : public ComApi {
 public:
  Win32Code RegOpenKeyExW(const char16_t* sub_key, std::uint32_t options,
                          std::uint32_t sam_desired, Key* out) override {
    HKEY key = to_hkey(*out);
    const LSTATUS status =
        ::RegOpenKeyExW(HKEY_CURRENT_USER, wide(sub_key), options, sam_desired, &key);
    *out = from_hkey(key);
    return static_cast<Win32Code>(status);
  }

  Win32Code RegDeleteTreeW(Key key, const char16_t* sub_key) override {
    return static_cast<Win32Code>(::RegDeleteTreeW(to_hkey(key), wide(sub_key)));
  }

  Win32Code RegCloseKey(Key key) override {
    return static_cast<Win32Code>(::RegCloseKey(to_hkey(key)));
  }

  HResult CoInitialize() override { return ::CoInitialize(nullptr); }

  void CoUninitialize() override { ::CoUninitialize(); }

  HResult CoCreateInstance(std::uint32_t cls_context, Browser* out) override {
    void* browser = to_browser(*out);
    const HRESULT hr = ::CoCreateInstance(CLSID_InternetExplorer, nullptr, cls_context,
                                          IID_IWebBrowser2, &browser);
    *out = from_browser(static_cast<IWebBrowser2*>(browser));
    return hr;
  }

  Bstr SysAllocString(const char16_t* text) override {
    return from_bstr(::SysAllocString(wide(text)));
  }

  void SysFreeString(Bstr text) override { ::SysFreeString(to_bstr(text)); }

  void VariantInit(Variant* v) override {
    ::VariantInit(::new (static_cast<void*>(v->storage)) VARIANT);
  }

  HResult VariantClear(Variant* v) override { return ::VariantClear(as_variant(v)); }

  void StoreBstr(Variant* v, Bstr text) override {
    VARIANT* variant = as_variant(v);
    V_VT(variant) = VT_BSTR;
    V_BSTR(variant) = to_bstr(text);
  }

  void StoreByteArray(Variant* v, SafeArray array) override {
    VARIANT* variant = as_variant(v);
    V_VT(variant) = VT_ARRAY | VT_UI1;
    V_ARRAY(variant) = to_array(array);
  }

  SafeArray SafeArrayCreateVector(std::uint32_t count) override {
    return from_array(::SafeArrayCreateVector(VT_UI1, 0, count));
  }

  HResult SafeArrayAccessData(SafeArray array, void** data) override {
    return ::SafeArrayAccessData(to_array(array), data);
  }

  HResult SafeArrayUnaccessData(SafeArray array) override {
    return ::SafeArrayUnaccessData(to_array(array));
  }

  HResult SafeArrayDestroy(SafeArray array) override {
    return ::SafeArrayDestroy(to_array(array));
  }

  HResult Navigate(Browser browser, Bstr url, Variant* flags, Variant* target_frame_name,
                   Variant* post_data, Variant* headers) override {
    return to_browser(browser)->Navigate(to_bstr(url), as_variant(flags),
                                         as_variant(target_frame_name), as_variant(post_data),
                                         as_variant(headers));
  }

  HResult get_Height(Browser browser, std::int32_t* height) override {
    LONG value = *height;
    const HRESULT hr = to_browser(browser)->get_Height(&value);
    *height = value;
    return hr;
  }

  HResult get_Width(Browser browser, std::int32_t* width) override {
    LONG value = *width;
    const HRESULT hr = to_browser(browser)->get_Width(&value);
    *width = value;
    return hr;
  }

  HResult put_Height(Browser browser, std::int32_t height) override {
    return to_browser(browser)->put_Height(height);
  }

  HResult put_Width(Browser browser, std::int32_t width) override {
    return to_browser(browser)->put_Width(width);
  }

  HResult put_Visible(Browser browser, std::int16_t visible) override {
    return to_browser(browser)->put_Visible(visible);
  }

  void Release(Browser browser) override { to_browser(browser)->Release(); }
};

}  // namespace

ComApi& platform_com_api() {
  static Win32ComApi api;
  return api;
}

}  // namespace navbridge
