#ifndef NAVBRIDGE_LAUNCHER_COM_API_H_
#define NAVBRIDGE_LAUNCHER_COM_API_H_

#include <cstddef>
#include <cstdint>

namespace navbridge {

using HResult = std::int32_t;
using Win32Code = std::uint32_t;

inline constexpr HResult kS_OK = 0;
inline constexpr HResult kS_FALSE = 1;
inline constexpr HResult kE_OUTOFMEMORY = static_cast<HResult>(0x8007000E);
inline constexpr HResult kREGDB_E_CLASSNOTREG = static_cast<HResult>(0x80040154);
inline constexpr Win32Code kERROR_SUCCESS = 0;
inline constexpr Win32Code kERROR_FILE_NOT_FOUND = 2;

// Registry access: KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_ENUMERATE_SUB_KEYS,
// combined with one of the view flags.
inline constexpr std::uint32_t kKEY_QUERY_SET_ENUMERATE = 0xB;
inline constexpr std::uint32_t kKEY_WOW64_32KEY = 0x200;
inline constexpr std::uint32_t kKEY_WOW64_64KEY = 0x100;

inline constexpr std::uint32_t kCLSCTX_SERVER = 0x15;
inline constexpr std::int16_t kVARIANT_TRUE = -1;

// Opaque handles: an HKEY, a BSTR, a SAFEARRAY* and an IWebBrowser2*.
// The zero value is the null handle.
enum class Key : std::uintptr_t {};
enum class Bstr : std::uintptr_t {};
enum class SafeArray : std::uintptr_t {};
enum class Browser : std::uintptr_t {};

// Storage for one VARIANT. Only the ComApi implementation looks inside; the
// launcher initialises, fills, passes and clears it through ComApi.
struct Variant {
  alignas(8) std::byte storage[24];
};

// One method per Windows call the launcher makes, forwarding its arguments
// unchanged. Every decision (order, results, diagnostics, releases) is the
// caller's; implementations decide nothing.
struct ComApi {
  virtual ~ComApi() = default;

  // RegOpenKeyExW(HKEY_CURRENT_USER, sub_key, options, sam_desired, out).
  virtual Win32Code RegOpenKeyExW(const char16_t* sub_key, std::uint32_t options,
                                  std::uint32_t sam_desired, Key* out) = 0;
  // RegDeleteTreeW(key, sub_key).
  virtual Win32Code RegDeleteTreeW(Key key, const char16_t* sub_key) = 0;
  // RegCloseKey(key).
  virtual Win32Code RegCloseKey(Key key) = 0;

  // CoInitialize(NULL).
  virtual HResult CoInitialize() = 0;
  // CoUninitialize().
  virtual void CoUninitialize() = 0;
  // CoCreateInstance(CLSID_InternetExplorer, NULL, cls_context,
  // IID_IWebBrowser2, out).
  virtual HResult CoCreateInstance(std::uint32_t cls_context, Browser* out) = 0;

  // SysAllocString(text): copies up to the first 0 unit; Bstr{} when out of memory.
  virtual Bstr SysAllocString(const char16_t* text) = 0;
  // SysFreeString(text).
  virtual void SysFreeString(Bstr text) = 0;

  // VariantInit(v).
  virtual void VariantInit(Variant* v) = 0;
  // VariantClear(v); releases what the VARIANT holds.
  virtual HResult VariantClear(Variant* v) = 0;
  // V_VT(v) = VT_BSTR; V_BSTR(v) = text. The VARIANT owns text from here on.
  virtual void StoreBstr(Variant* v, Bstr text) = 0;
  // V_VT(v) = VT_ARRAY | VT_UI1; V_ARRAY(v) = array. The VARIANT owns it from here on.
  virtual void StoreByteArray(Variant* v, SafeArray array) = 0;

  // SafeArrayCreateVector(VT_UI1, 0, count); SafeArray{} when out of memory.
  virtual SafeArray SafeArrayCreateVector(std::uint32_t count) = 0;
  // SafeArrayAccessData(array, data).
  virtual HResult SafeArrayAccessData(SafeArray array, void** data) = 0;
  // SafeArrayUnaccessData(array).
  virtual HResult SafeArrayUnaccessData(SafeArray array) = 0;
  // SafeArrayDestroy(array), for an array no VARIANT took over.
  virtual HResult SafeArrayDestroy(SafeArray array) = 0;

  // IWebBrowser2::Navigate(url, flags, target_frame_name, post_data, headers).
  virtual HResult Navigate(Browser browser, Bstr url, Variant* flags, Variant* target_frame_name,
                           Variant* post_data, Variant* headers) = 0;
  // IWebBrowser2::get_Height / get_Width.
  virtual HResult get_Height(Browser browser, std::int32_t* height) = 0;
  virtual HResult get_Width(Browser browser, std::int32_t* width) = 0;
  // IWebBrowser2::put_Height / put_Width.
  virtual HResult put_Height(Browser browser, std::int32_t height) = 0;
  virtual HResult put_Width(Browser browser, std::int32_t width) = 0;
  // IWebBrowser2::put_Visible(visible), a VARIANT_BOOL.
  virtual HResult put_Visible(Browser browser, std::int16_t visible) = 0;
  // IUnknown::Release.
  virtual void Release(Browser browser) = 0;
};

// The ComApi of this platform: forwarding to advapi32, ole32 and oleaut32 on
// Windows; elsewhere, a machine without Internet Explorer (no override in the
// registry, CoCreateInstance fails with REGDB_E_CLASSNOTREG).
ComApi& platform_com_api();

}  // namespace navbridge

#endif  // NAVBRIDGE_LAUNCHER_COM_API_H_
