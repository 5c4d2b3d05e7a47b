#ifndef NAVBRIDGE_TESTS_FAKES_FAKE_COM_API_H_
#define NAVBRIDGE_TESTS_FAKES_FAKE_COM_API_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/com_api.h"

namespace navbridge {

inline constexpr std::uint16_t kVT_EMPTY = 0;
inline constexpr std::uint16_t kVT_BSTR = 8;
inline constexpr std::uint16_t kVT_ARRAY_UI1 = 0x2011;

inline constexpr HResult kE_FAIL = static_cast<HResult>(0x80004005);
inline constexpr HResult kE_NOTIMPL = static_cast<HResult>(0x80004001);
inline constexpr Win32Code kERROR_ACCESS_DENIED = 5;

// What reached IWebBrowser2::Navigate.
struct NavigateRecord {
  std::u16string url;
  std::uint16_t flags_vt = 0;
  std::uint16_t target_frame_name_vt = 0;
  bool flags_is_target_frame_name = false;  // the same VARIANT passed twice
  std::uint16_t post_data_vt = 0;
  std::string post_data;  // the array's bytes, when post_data_vt is kVT_ARRAY_UI1
  std::uint16_t headers_vt = 0;
  std::u16string headers;  // the BSTR's text, when headers_vt is kVT_BSTR
};

// A recording ComApi: an in-memory registry with a 32-bit and a 64-bit view
// and a scripted Internet Explorer. It logs every call (Windows names, key
// arguments, handles as key1, bstr2, var3, ...; " -> result" for anything
// but plain success), keeps count of every handle made and released, and
// notes misuse (a release of something not live, a call on a released
// object, content overwritten in a VARIANT, ...) in violations().
//
// Failures are planned by the test: fail(call, code, n) makes the n-th call of
// `call` fail; fail_fallible_call(n) fails the n-th fallible call of the run,
// whichever it is. A failed call has no effect: a failed open yields no key,
// a failed SysAllocString or SafeArrayCreateVector yields null, a failed size
// read leaves the value alone. Two exceptions follow Windows: a failed
// RegCloseKey still closes the key, and a failed SafeArrayUnaccessData leaves
// the array unlocked (the real call fails only for an array not locked).
class FakeComApi final : public ComApi {
 public:
  enum class View { k32, k64 };

  FakeComApi();
  ~FakeComApi() override;

  // Registry set-up. Paths are below HKEY_CURRENT_USER, '\\'-separated and
  // compared ignoring ASCII case, as Windows does.
  void add_key(View view, std::string_view path);
  void set_value(View view, std::string_view path, std::string_view name, std::string_view data);
  // Makes `path` one key seen by both views (created, and empty, if missing).
  void share_key(std::string_view path);
  bool has_key(View view, std::string_view path) const;
  std::optional<std::string> value(View view, std::string_view path, std::string_view name) const;

  // COM scripting.
  void fail(std::string_view call, std::uint32_t code, int nth = 1);
  // The n-th fallible call (1-based, counted over registry, COM and
  // IWebBrowser2 calls that can report failure) fails with the code that
  // default_failure() gives for it.
  void fail_fallible_call(int n);
  static std::uint32_t default_failure(std::string_view call);
  // Every call of `call` works and returns `code` (S_FALSE from CoInitialize,
  // a positive code from put_Visible).
  void succeed_with(std::string_view call, HResult code);
  void set_window_size(std::int32_t width, std::int32_t height);

  // What happened.
  const std::vector<std::string>& log() const { return log_; }
  int calls(std::string_view name) const;
  // Names of the calls that were made to fail, in order.
  const std::vector<std::string>& failed_calls() const { return failed_; }
  // How many fallible calls the run has made.
  int fallible_calls() const { return fallible_count_; }
  const std::vector<std::string>& violations() const { return violations_; }
  // One line per thing still live: an open key, a BSTR, an array, an object,
  // a VARIANT not cleared since VariantInit, an apartment not left.
  std::vector<std::string> leaks() const;
  const std::vector<NavigateRecord>& navigations() const { return navigations_; }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  bool visible() const { return visible_; }
  int browsers_created() const { return browsers_created_; }

  Win32Code RegOpenKeyExW(const char16_t* sub_key, std::uint32_t options, std::uint32_t sam_desired,
                          Key* out) override;
  Win32Code RegDeleteTreeW(Key key, const char16_t* sub_key) override;
  Win32Code RegCloseKey(Key key) override;
  HResult CoInitialize() override;
  void CoUninitialize() override;
  HResult CoCreateInstance(std::uint32_t cls_context, Browser* out) override;
  Bstr SysAllocString(const char16_t* text) override;
  void SysFreeString(Bstr text) override;
  void VariantInit(Variant* v) override;
  HResult VariantClear(Variant* v) override;
  void StoreBstr(Variant* v, Bstr text) override;
  void StoreByteArray(Variant* v, SafeArray array) override;
  SafeArray SafeArrayCreateVector(std::uint32_t count) override;
  HResult SafeArrayAccessData(SafeArray array, void** data) override;
  HResult SafeArrayUnaccessData(SafeArray array) override;
  HResult SafeArrayDestroy(SafeArray array) override;
  HResult Navigate(Browser browser, Bstr url, Variant* flags, Variant* target_frame_name,
                   Variant* post_data, Variant* headers) override;
  HResult get_Height(Browser browser, std::int32_t* height) override;
  HResult get_Width(Browser browser, std::int32_t* width) override;
  HResult put_Height(Browser browser, std::int32_t height) override;
  HResult put_Width(Browser browser, std::int32_t width) override;
  HResult put_Visible(Browser browser, std::int16_t visible) override;
  void Release(Browser browser) override;

 private:
  struct Node;
  struct OpenKey {
    std::shared_ptr<Node> node;
    std::string path;
  };
  struct ByteArray {
    std::string bytes;
    int locks = 0;
  };
  struct VariantState {
    std::string label;
    bool initialised = false;
    std::uint16_t vt = kVT_EMPTY;
    std::uintptr_t handle = 0;
  };

  std::shared_ptr<Node>& root(View view);
  const std::shared_ptr<Node>& root(View view) const;
  std::shared_ptr<Node> find(View view, std::string_view path) const;
  std::shared_ptr<Node> make(View view, std::string_view path);

  // The scripted result of this call, if any; counts fallible calls.
  std::optional<std::uint32_t> planned(std::string_view call);
  void count(std::string_view call) { ++call_counts_[std::string(call)]; }
  void note(std::string line) { log_.push_back(std::move(line)); }
  void violation(std::string what) { violations_.push_back(std::move(what)); }
  // A new handle value, unique across kinds, named `kind` and a number.
  std::uintptr_t new_handle(const std::string& kind);
  std::string label(std::uintptr_t handle) const;
  VariantState& variant(Variant* v);
  bool live_browser(std::string_view call, Browser b);
  void free_bstr(std::uintptr_t handle, std::string_view by);
  HResult destroy_array(std::uintptr_t handle, std::string_view by);

  std::shared_ptr<Node> root32_;
  std::shared_ptr<Node> root64_;

  std::map<std::string, std::vector<std::pair<int, std::uint32_t>>> plans_;
  std::map<std::string, HResult> successes_;
  std::map<std::string, int> call_counts_;
  int fail_fallible_at_ = 0;
  int fallible_count_ = 0;

  std::uintptr_t last_handle_ = 0;
  std::map<std::uintptr_t, std::string> labels_;
  std::map<std::string, int> label_counters_;
  std::map<std::uintptr_t, OpenKey> keys_;
  std::map<std::uintptr_t, std::u16string> bstrs_;
  std::map<std::uintptr_t, ByteArray> arrays_;
  std::map<std::uintptr_t, bool> browsers_;  // true while not released
  std::map<const Variant*, VariantState> variants_;
  int variant_labels_ = 0;
  int apartment_depth_ = 0;
  int browsers_created_ = 0;

  std::int32_t width_ = 800;
  std::int32_t height_ = 600;
  bool visible_ = false;

  std::vector<std::string> log_;
  std::vector<std::string> failed_;
  std::vector<std::string> violations_;
  std::vector<NavigateRecord> navigations_;
};

std::ostream& operator<<(std::ostream& os, FakeComApi::View view);

}  // namespace navbridge

#endif  // NAVBRIDGE_TESTS_FAKES_FAKE_COM_API_H_
