/*
 * Carries ComApi calls to the Windows registry, COM and automation functions, which it looks up at
 * run time. The first method to need one calls system_calls(), which loads the DLLs once and keeps
 * the function pointers and the first error. Methods a caller can reach with nothing loaded check
 * loaded() and report that error or a null handle; those that take a string, an array or a browser
 * rely on its having come from an earlier successful call. Handles cross the interface as
 * integers, and converting them moves no ownership.
 */
#include "launcher/com_api.h"

#include <windows.h>

#include <exdisp.h>
#include <oleauto.h>

#include <cstdint>
#include <cwchar>
#include <new>

namespace navbridge {
namespace {

// Text passes to Windows by pointer cast, not by conversion, so the unit sizes must agree.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(OLECHAR) == sizeof(char16_t));
// VariantInit builds a VARIANT inside a Variant's storage, which therefore needs its size and
// alignment.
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

// The functions of ole32, oleaut32 and advapi32 that the host calls. The
// DLLs are loaded on the first navigation rather than with the exe: a host
// that only answers a ping never needs them, and loading ole32 and oleaut32
// at start more than doubles the time to its first reply under Wine. They
// stay loaded for the rest of the process, which keeps calling them.
struct SystemCalls {
  DWORD load_error = ERROR_SUCCESS;  // set when a DLL or a function is missing
  // decltype takes each type from the Windows headers, so calling convention and parameters match.
  // It evaluates nothing, so it adds no import that would load the DLL with the exe.
  decltype(&::RegOpenKeyExW) reg_open_key_ex = nullptr;
  decltype(&::RegDeleteTreeW) reg_delete_tree = nullptr;
  decltype(&::RegCloseKey) reg_close_key = nullptr;
  decltype(&::CoInitialize) co_initialize = nullptr;
  decltype(&::CoUninitialize) co_uninitialize = nullptr;
  decltype(&::CoCreateInstance) co_create_instance = nullptr;
  decltype(&::SysAllocString) sys_alloc_string = nullptr;
  decltype(&::SysFreeString) sys_free_string = nullptr;
  decltype(&::VariantInit) variant_init = nullptr;
  decltype(&::VariantClear) variant_clear = nullptr;
  decltype(&::SafeArrayCreateVector) safe_array_create_vector = nullptr;
  decltype(&::SafeArrayAccessData) safe_array_access_data = nullptr;
  decltype(&::SafeArrayUnaccessData) safe_array_unaccess_data = nullptr;
  decltype(&::SafeArrayDestroy) safe_array_destroy = nullptr;

  // One missing function is enough to make this false, so after true every pointer may be used.
  bool loaded() const { return load_error == ERROR_SUCCESS; }
};

// Only from the system folder, never from the current or the exe's folder.
// By its full path: LOAD_LIBRARY_SEARCH_SYSTEM32 is missing from Windows 7
// without its 2011 loader update.
HMODULE load_system_dll(const wchar_t* name, DWORD* error) {
  wchar_t path[MAX_PATH];
  const UINT folder = ::GetSystemDirectoryW(path, MAX_PATH);
  const std::size_t name_size = std::wcslen(name) + 1;
  // Folder, backslash, name and terminator must fit. C:\Windows\System32 has 19 characters and
  // oleaut32.dll with its terminator 13, so 19 + 1 + 13 = 33 of the 260 are used. A folder too
  // long for the buffer returns the size it needs, which fails this test as well.
  if (folder == 0 || folder + 1 + name_size > MAX_PATH) {
    // GetLastError has a meaning only after a 0; a path that is merely too long gets its own code.
    if (*error == ERROR_SUCCESS) *error = folder == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  // The backslash replaces the folder's terminator; name_size includes the new one.
  path[folder] = L'\\';
  std::wmemcpy(path + folder + 1, name, name_size);
  const HMODULE module = ::LoadLibraryW(path);
  if (module == nullptr && *error == ERROR_SUCCESS) *error = ::GetLastError();
  return module;
}

// Looks up one function and stores it in `*out`, which stays null when it is missing. `*error`
// keeps the first failure, so the ones that follow from it do not hide the cause.
template <typename Function>
void find(HMODULE module, const char* name, Function* out, DWORD* error) {
  FARPROC proc = module != nullptr ? ::GetProcAddress(module, name) : nullptr;
  if (proc == nullptr) {
    if (*error == ERROR_SUCCESS) *error = module != nullptr ? ::GetLastError() : ERROR_MOD_NOT_FOUND;
    return;
  }
  *out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

// Goes on after a failure, with one error field shared by all the steps. If ole32.dll fails with
// code 126, the three lookups after it leave 126 in place, oleaut32.dll is still tried, and
// loaded() is false.
SystemCalls load_system_calls() {
  SystemCalls calls;
  DWORD* const error = &calls.load_error;
  const HMODULE advapi32 = load_system_dll(L"advapi32.dll", error);
  find(advapi32, "RegOpenKeyExW", &calls.reg_open_key_ex, error);
  find(advapi32, "RegDeleteTreeW", &calls.reg_delete_tree, error);
  find(advapi32, "RegCloseKey", &calls.reg_close_key, error);
  const HMODULE ole32 = load_system_dll(L"ole32.dll", error);
  find(ole32, "CoInitialize", &calls.co_initialize, error);
  find(ole32, "CoUninitialize", &calls.co_uninitialize, error);
  find(ole32, "CoCreateInstance", &calls.co_create_instance, error);
  const HMODULE oleaut32 = load_system_dll(L"oleaut32.dll", error);
  find(oleaut32, "SysAllocString", &calls.sys_alloc_string, error);
  find(oleaut32, "SysFreeString", &calls.sys_free_string, error);
  find(oleaut32, "VariantInit", &calls.variant_init, error);
  find(oleaut32, "VariantClear", &calls.variant_clear, error);
  find(oleaut32, "SafeArrayCreateVector", &calls.safe_array_create_vector, error);
  find(oleaut32, "SafeArrayAccessData", &calls.safe_array_access_data, error);
  find(oleaut32, "SafeArrayUnaccessData", &calls.safe_array_unaccess_data, error);
  find(oleaut32, "SafeArrayDestroy", &calls.safe_array_destroy, error);
  return calls;
}

// The static is initialised on the first call, once even if threads race. A failed load is kept
// too: later calls get the same error without a new attempt.
const SystemCalls& system_calls() {
  static const SystemCalls calls = load_system_calls();
  return calls;
}

// VariantInit begins the VARIANT's life in the storage; every later call
// finds it there.
VARIANT* as_variant(Variant* v) { return std::launder(reinterpret_cast<VARIANT*>(v->storage)); }

class Win32ComApi final : public ComApi {
 public:
  Win32Code RegOpenKeyExW(const char16_t* sub_key, std::uint32_t options,
                          std::uint32_t sam_desired, Key* out) override {
    HKEY key = to_hkey(*out);
    const SystemCalls& calls = system_calls();
    // Load errors are Win32 codes, so the registry methods return them unchanged while the COM
    // methods wrap them: 126 becomes 0x8007007E.
    if (!calls.loaded()) return static_cast<Win32Code>(calls.load_error);
    const LSTATUS status =
        calls.reg_open_key_ex(HKEY_CURRENT_USER, wide(sub_key), options, sam_desired, &key);
    *out = from_hkey(key);
    return static_cast<Win32Code>(status);
  }

  Win32Code RegDeleteTreeW(Key key, const char16_t* sub_key) override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return static_cast<Win32Code>(calls.load_error);
    return static_cast<Win32Code>(calls.reg_delete_tree(to_hkey(key), wide(sub_key)));
  }

  Win32Code RegCloseKey(Key key) override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return static_cast<Win32Code>(calls.load_error);
    return static_cast<Win32Code>(calls.reg_close_key(to_hkey(key)));
  }

  HResult CoInitialize() override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return HRESULT_FROM_WIN32(calls.load_error);
    // Puts the thread in a single-threaded apartment. S_FALSE, for a thread already initialised,
    // is a success too and needs its own CoUninitialize.
    return calls.co_initialize(nullptr);
  }

  // Called only after a successful CoInitialize, so ole32 is loaded.
  void CoUninitialize() override { system_calls().co_uninitialize(); }

  HResult CoCreateInstance(std::uint32_t cls_context, Browser* out) override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return HRESULT_FROM_WIN32(calls.load_error);
    void* browser = to_browser(*out);
    const HRESULT hr = calls.co_create_instance(CLSID_InternetExplorer, nullptr, cls_context,
                                                IID_IWebBrowser2, &browser);
    *out = from_browser(static_cast<IWebBrowser2*>(browser));
    return hr;
  }

  Bstr SysAllocString(const char16_t* text) override {
    // Without oleaut32 there is no string: the caller takes that as out of
    // memory, as for any failed allocation.
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return from_bstr(nullptr);
    return from_bstr(calls.sys_alloc_string(wide(text)));
  }

  // Only strings and arrays that oleaut32 made come back here to be freed.
  void SysFreeString(Bstr text) override { system_calls().sys_free_string(to_bstr(text)); }

  void VariantInit(Variant* v) override {
    // Begins the object's life but sets no field, so the type tag must be written next:
    // VariantClear would otherwise act on leftover bytes.
    VARIANT* variant = ::new (static_cast<void*>(v->storage)) VARIANT;
    const SystemCalls& calls = system_calls();
    if (calls.loaded()) {
      calls.variant_init(variant);
    } else {
      V_VT(variant) = VT_EMPTY;  // all that VariantInit does
    }
  }

  HResult VariantClear(Variant* v) override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return S_OK;  // only empty VARIANTs exist then
    return calls.variant_clear(as_variant(v));
  }

  // Moves the string into the Variant, whose VariantClear then frees it, so the caller must not.
  // What the Variant held before is not freed, so it should be empty.
  void StoreBstr(Variant* v, Bstr text) override {
    VARIANT* variant = as_variant(v);
    V_VT(variant) = VT_BSTR;
    V_BSTR(variant) = to_bstr(text);
  }

  // Ownership moves as in StoreBstr. The tag names both the array and its element type, since
  // readers of the VARIANT go by it.
  void StoreByteArray(Variant* v, SafeArray array) override {
    VARIANT* variant = as_variant(v);
    V_VT(variant) = VT_ARRAY | VT_UI1;
    V_ARRAY(variant) = to_array(array);
  }

  SafeArray SafeArrayCreateVector(std::uint32_t count) override {
    const SystemCalls& calls = system_calls();
    if (!calls.loaded()) return from_array(nullptr);  // taken as out of memory
    return from_array(calls.safe_array_create_vector(VT_UI1, 0, count));
  }

  // Locks the array and points `*data` at its bytes. The pointer is good until the matching
  // SafeArrayUnaccessData, and SafeArrayDestroy fails while the lock lasts.
  HResult SafeArrayAccessData(SafeArray array, void** data) override {
    return system_calls().safe_array_access_data(to_array(array), data);
  }

  HResult SafeArrayUnaccessData(SafeArray array) override {
    return system_calls().safe_array_unaccess_data(to_array(array));
  }

  HResult SafeArrayDestroy(SafeArray array) override {
    return system_calls().safe_array_destroy(to_array(array));
  }

  // The Variants must have been through VariantInit, since as_variant expects a VARIANT in the
  // storage. The call borrows its arguments, which still belong to the caller.
  HResult Navigate(Browser browser, Bstr url, Variant* flags, Variant* target_frame_name,
                   Variant* post_data, Variant* headers) override {
    return to_browser(browser)->Navigate(to_bstr(url), as_variant(flags),
                                         as_variant(target_frame_name), as_variant(post_data),
                                         as_variant(headers));
  }

  HResult get_Height(Browser browser, std::int32_t* height) override {
    // LONG and std::int32_t are distinct types of one size, so the value goes through a local. It
    // starts from the caller's, which survives a call that fails without writing.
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

  // Takes a VARIANT_BOOL, in which true is -1 and not 1.
  HResult put_Visible(Browser browser, std::int16_t visible) override {
    return to_browser(browser)->put_Visible(visible);
  }

  // Gives up the reference that CoCreateInstance returned; the handle must not be used afterwards.
  void Release(Browser browser) override { to_browser(browser)->Release(); }
};

}  // namespace

ComApi& platform_com_api() {
  static Win32ComApi api;
  return api;
}

}  // namespace navbridge
