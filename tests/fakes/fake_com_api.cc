/*
 * Backs the Windows calls of the launcher with in-memory state, so a test can script results and
 * then inspect what was done. Calls that a test can make fail pass through planned(), which counts
 * them and picks a scripted code, while the others only call count(). Handles are checked against
 * per-kind maps of live things, and misuse is added to violations_ without stopping the run. Each
 * handle comes from one shared counter and keeps its label after release, so later log lines and
 * violations can still name it. Registry content and failure plans have to be in place before the
 * calls they affect, because they are looked up at call time.
 */
#include "fakes/fake_com_api.h"

#include <ostream>
#include <sstream>
#include <utility>

#include "text/utf.h"

namespace navbridge {

// One registry key. Nodes are held by shared_ptr because the same key can hang below both roots
// and also be held by an open handle, which keeps it alive after it is erased from the tree.
struct FakeComApi::Node {
  // Keyed by the ASCII-lower-cased name.
  std::map<std::string, std::shared_ptr<Node>> subkeys;
  // Names are lower-cased here too: set_value() does it on the way in and value() on lookup, so
  // both must keep using lower().
  std::map<std::string, std::string> values;
};

namespace {

constexpr Win32Code kERROR_INVALID_HANDLE = 6;
constexpr Win32Code kERROR_INVALID_PARAMETER = 87;
// The HRESULT failures have the top bit set, so they are negative once cast. The checks for hr < 0
// and hr >= 0 below depend on that.
constexpr HResult kE_INVALIDARG = static_cast<HResult>(0x80070057);
constexpr HResult kE_UNEXPECTED = static_cast<HResult>(0x8000FFFF);
constexpr HResult kE_POINTER = static_cast<HResult>(0x80004003);
constexpr HResult kCO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0);
constexpr HResult kDISP_E_ARRAYISLOCKED = static_cast<HResult>(0x8002000D);

bool is_registry_call(std::string_view call) { return call.substr(0, 3) == "Reg"; }
bool is_allocation(std::string_view call) {
  return call == "SysAllocString" || call == "SafeArrayCreateVector";
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// The cast selects the unsigned overload above; without it this function would call itself. For
// example, kE_UNEXPECTED is printed as 0x8000ffff, with lower-case digits.
std::string hex(HResult hr) { return hex(static_cast<std::uint32_t>(hr)); }

// Registry codes are logged in decimal and HRESULTs in hex, and zero adds nothing. Access denied
// gives " -> 5", while an HRESULT of 1 gives " -> 0x1", so a success code other than 0 still shows
// in the log.
std::string suffix(Win32Code code) { return code == 0 ? "" : " -> " + std::to_string(code); }
std::string suffix(HResult hr) { return hr == 0 ? "" : " -> " + hex(hr); }

std::u16string text_of(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

// UTF-16 to UTF-8, for logs and registry names; lone surrogates become U+FFFD.
std::string narrow(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

// A quoted text for the log, with control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      // Escaping line breaks keeps each logged call on one line, even when the text is a block of
      // headers.
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // substr(2) drops the "0x" that hex() puts in front, and nothing is padded: a tab becomes
      // \x9. The test above compares as unsigned char, because UTF-8 bytes from 0x80 up could
      // otherwise count as negative and be escaped as well.
      out += "\\x" + hex(static_cast<std::uint32_t>(c)).substr(2);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Folds only A to Z, independent of the locale. Bytes of non-ASCII UTF-8 characters pass
// unchanged, so names that differ in the case of such letters remain different keys.
std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits a path into lower-cased names. "Software\Foo\" gives "software" and "foo", since a
// trailing backslash leaves an empty rest and ends the loop. A leading or doubled backslash does
// yield an empty name, and an empty path yields no parts at all.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t at = path.find('\\');
    parts.push_back(lower(path.substr(0, at)));
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return parts;
}

std::string vt_name(std::uint16_t vt) {
  switch (vt) {
    case kVT_EMPTY:
      return "VT_EMPTY";
    case kVT_BSTR:
      return "VT_BSTR";
    case kVT_ARRAY_UI1:
      return "VT_ARRAY|VT_UI1";
  }
  return "VT " + std::to_string(vt);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, FakeComApi::View view) {
  return os << (view == FakeComApi::View::k32 ? "32-bit view" : "64-bit view");
}

// make_shared needs the complete Node, so the constructor has to be defined here, after the
// struct. Both roots exist from the start, which lets find() and make() begin walking without a
// null check.
FakeComApi::FakeComApi() : root32_(std::make_shared<Node>()), root64_(std::make_shared<Node>()) {}
FakeComApi::~FakeComApi() = default;

// ---- set-up and queries ----

std::shared_ptr<FakeComApi::Node>& FakeComApi::root(View view) {
  return view == View::k32 ? root32_ : root64_;
}

const std::shared_ptr<FakeComApi::Node>& FakeComApi::root(View view) const {
  return view == View::k32 ? root32_ : root64_;
}

// Walks down from the root of the view without creating anything and returns null at the first
// missing name. An empty path returns the root itself, so has_key() is true for it and
// RegOpenKeyExW can open it.
std::shared_ptr<FakeComApi::Node> FakeComApi::find(View view, std::string_view path) const {
  std::shared_ptr<Node> node = root(view);
  for (const std::string& part : components(path)) {
    auto it = node->subkeys.find(part);
    if (it == node->subkeys.end()) return nullptr;
    node = it->second;
  }
  return node;
}

// Same walk as find(), but each missing key on the way is created. Existing keys keep their values
// and subkeys.
std::shared_ptr<FakeComApi::Node> FakeComApi::make(View view, std::string_view path) {
  std::shared_ptr<Node> node = root(view);
  for (const std::string& part : components(path)) {
    std::shared_ptr<Node>& child = node->subkeys[part];
    if (child == nullptr) child = std::make_shared<Node>();
    node = child;
  }
  return node;
}

void FakeComApi::add_key(View view, std::string_view path) { make(view, path); }

void FakeComApi::set_value(View view, std::string_view path, std::string_view name,
                           std::string_view data) {
  // Creates the key if needed. Setting "Path" and then "PATH" leaves one entry holding the second
  // data.
  make(view, path)->values[lower(name)] = std::string(data);
}

void FakeComApi::share_key(std::string_view path) {
  // The 32-bit view supplies the node, with whatever it already holds. The path must have at least
  // one component, because back() and pop_back() below need a non-empty list.
  std::shared_ptr<Node> node = make(View::k32, path);
  std::vector<std::string> parts = components(path);
  const std::string last = parts.back();
  parts.pop_back();
  std::shared_ptr<Node> parent = root64_;
  for (const std::string& part : parts) {
    std::shared_ptr<Node>& child = parent->subkeys[part];
    if (child == nullptr) child = std::make_shared<Node>();
    parent = child;
  }
  // Hangs the same node below the 64-bit parent, replacing any key of that name there along with
  // its content. From then on, values and subkeys changed through one view show up in the other.
  parent->subkeys[last] = node;
}

bool FakeComApi::has_key(View view, std::string_view path) const {
  return find(view, path) != nullptr;
}

std::optional<std::string> FakeComApi::value(View view, std::string_view path,
                                             std::string_view name) const {
  const std::shared_ptr<Node> node = find(view, path);
  // A missing key and a missing value both give nullopt, whereas a value that is present but empty
  // gives an empty string.
  if (node == nullptr) return std::nullopt;
  auto it = node->values.find(lower(name));
  if (it == node->values.end()) return std::nullopt;
  return it->second;
}

void FakeComApi::fail(std::string_view call, std::uint32_t code, int nth) {
  // Plans add up, so one call name can fail at several positions. fail("RegCloseKey", 5, 2) lets
  // the first close succeed and makes the second return 5.
  plans_[std::string(call)].emplace_back(nth, code);
}

// Holds a single position, so a second call replaces the first. The initial 0 matches nothing,
// because the running count is already 1 when the first fallible call is checked.
void FakeComApi::fail_fallible_call(int n) { fail_fallible_at_ = n; }

std::uint32_t FakeComApi::default_failure(std::string_view call) {
  if (is_registry_call(call)) return kERROR_ACCESS_DENIED;
  // Allocations report failure by returning null and have no error code. The 0 still counts as a
  // failure, since callers of planned() test whether the optional holds something, not what it
  // holds.
  if (is_allocation(call)) return 0;
  return static_cast<std::uint32_t>(kE_FAIL);
}

void FakeComApi::succeed_with(std::string_view call, HResult code) {
  // Only CoInitialize and put_Visible consult this table, and a failure planned for the same call
  // takes precedence there.
  successes_[std::string(call)] = code;
}

void FakeComApi::set_window_size(std::int32_t width, std::int32_t height) {
  width_ = width;
  height_ = height;
}

int FakeComApi::calls(std::string_view name) const {
  auto it = call_counts_.find(std::string(name));
  return it == call_counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeComApi::leaks() const {
  // Lines are grouped by kind, and within keys, BSTRs, arrays and browsers they follow creation
  // order, because handles only grow. A VARIANT that still owns a BSTR gives two lines, one for
  // each. Nested apartments give one line, however deep.
  std::vector<std::string> out;
  for (const auto& [handle, key] : keys_)
    out.push_back(label(handle) + " (" + key.path + ") not closed");
  for (const auto& [handle, text] : bstrs_)
    out.push_back(label(handle) + " " + quoted(narrow(text)) + " not freed");
  for (const auto& [handle, array] : arrays_) out.push_back(label(handle) + " not destroyed");
  for (const auto& [handle, live] : browsers_) {
    if (live) out.push_back(label(handle) + " not released");
  }
  for (const auto& [address, state] : variants_) {
    if (state.initialised) out.push_back(state.label + " not cleared");
  }
  if (apartment_depth_ > 0) out.push_back("CoInitialize without CoUninitialize");
  return out;
}

// ---- bookkeeping ----

std::optional<std::uint32_t> FakeComApi::planned(std::string_view call) {
  // Counting comes first so that calls() below already includes this call and positions start at
  // 1. For that reason each fallible method must call planned() exactly once per call.
  count(call);
  ++fallible_count_;
  std::optional<std::uint32_t> code;
  if (fallible_count_ == fail_fallible_at_) code = default_failure(call);
  const int nth = calls(call);
  auto it = plans_.find(std::string(call));
  if (it != plans_.end()) {
    for (const auto& [n, planned_code] : it->second) {
      // A plan for this call name overrides the default code set by fail_fallible_call(). There is
      // no break, so if the same position was planned twice, the later plan wins.
      if (n == nth) code = planned_code;
    }
  }
  if (code) failed_.emplace_back(call);
  return code;
}

std::uintptr_t FakeComApi::new_handle(const std::string& kind) {
  // The increment comes first, so 0 is never handed out and can stand for null. Values are shared
  // across kinds while label numbers are per kind: a key, a BSTR and a second key get handles 1, 2
  // and 3, labelled key1, bstr1 and key2.
  const std::uintptr_t handle = ++last_handle_;
  labels_[handle] = kind + std::to_string(++label_counters_[kind]);
  return handle;
}

std::string FakeComApi::label(std::uintptr_t handle) const {
  if (handle == 0) return "NULL";
  auto it = labels_.find(handle);
  return it == labels_.end() ? "unknown#" + std::to_string(handle) : it->second;
}

FakeComApi::VariantState& FakeComApi::variant(Variant* v) {
  // State is kept per VARIANT address and is never erased, so a later VARIANT at the same address
  // reuses both label and state. References into the map stay valid when other entries are added.
  VariantState& state = variants_[v];
  if (state.label.empty()) state.label = "var" + std::to_string(++variant_labels_);
  return state;
}

bool FakeComApi::live_browser(std::string_view call, Browser b) {
  auto it = browsers_.find(static_cast<std::uintptr_t>(b));
  if (it != browsers_.end() && it->second) return true;
  violation(std::string(call) + " on " + label(static_cast<std::uintptr_t>(b)) +
            ", not a live object");
  return false;
}

void FakeComApi::free_bstr(std::uintptr_t handle, std::string_view by) {
  // erase() both tests and releases: a count of 0 means the BSTR was freed before or never
  // existed.
  if (bstrs_.erase(handle) == 0)
    violation(std::string(by) + " released " + label(handle) + ", not live");
}

HResult FakeComApi::destroy_array(std::uintptr_t handle, std::string_view by) {
  auto it = arrays_.find(handle);
  if (it == arrays_.end()) {
    violation(std::string(by) + " released " + label(handle) + ", not live");
    return kE_INVALIDARG;
  }
  // A locked array is refused and stays in the map, so it also turns up in leaks() unless it is
  // unlocked and destroyed later.
  if (it->second.locks > 0) {
    violation(std::string(by) + " of " + label(handle) + " while locked");
    return kDISP_E_ARRAYISLOCKED;
  }
  arrays_.erase(it);
  return kS_OK;
}

// ---- registry ----

Win32Code FakeComApi::RegOpenKeyExW(const char16_t* sub_key, std::uint32_t options,
                                    std::uint32_t sam_desired, Key* out) {
  const std::string path = narrow(text_of(sub_key));
  std::string line = "RegOpenKeyExW(HKEY_CURRENT_USER, " + quoted(path) + ", " +
                     std::to_string(options) + ", " + hex(sam_desired) + ")";
  Win32Code code = kERROR_SUCCESS;
  // A planned failure is tested before the arguments, so it hides the check for both view flags.
  // *out is written only on success.
  if (auto failure = planned("RegOpenKeyExW")) {
    code = *failure;
  } else if ((sam_desired & (kKEY_WOW64_32KEY | kKEY_WOW64_64KEY)) ==
             (kKEY_WOW64_32KEY | kKEY_WOW64_64KEY)) {
    violation("RegOpenKeyExW asked for both registry views");
    code = kERROR_INVALID_PARAMETER;
  } else {
    // With neither view flag set, the 64-bit view is used.
    const View view = (sam_desired & kKEY_WOW64_32KEY) != 0 ? View::k32 : View::k64;
    std::shared_ptr<Node> node = find(view, path);
    if (node == nullptr) {
      code = kERROR_FILE_NOT_FOUND;
    } else {
      const std::uintptr_t handle = new_handle("key");
      // The handle holds the node itself, not just the path, so it remains usable if the key is
      // deleted from the tree meanwhile. The path is kept for the text in leaks().
      keys_[handle] = OpenKey{std::move(node), path};
      *out = Key{handle};
      note(line + " -> " + label(handle));
      return code;
    }
  }
  note(line + suffix(code));
  return code;
}

Win32Code FakeComApi::RegDeleteTreeW(Key key, const char16_t* sub_key) {
  const auto handle = static_cast<std::uintptr_t>(key);
  const std::string path = narrow(text_of(sub_key));
  const std::string line = "RegDeleteTreeW(" + label(handle) + ", " + quoted(path) + ")";
  Win32Code code = kERROR_SUCCESS;
  auto it = keys_.find(handle);
  if (auto failure = planned("RegDeleteTreeW")) {
    code = *failure;
  } else if (it == keys_.end()) {
    violation("RegDeleteTreeW on " + label(handle) + ", not an open key");
    code = kERROR_INVALID_HANDLE;
  } else {
    // The path is taken relative to the open key. For "a\b\c" the loop steps through a and b and
    // stops at the parent of the last name, whose entry is then erased with everything below it.
    std::vector<std::string> parts = components(path);
    std::shared_ptr<Node> parent = it->second.node;
    for (std::size_t i = 0; parent != nullptr && i + 1 < parts.size(); ++i) {
      auto child = parent->subkeys.find(parts[i]);
      parent = child == parent->subkeys.end() ? nullptr : child->second;
    }
    // An empty path is reported as not found and deletes nothing. The order of the tests matters,
    // because back() needs a part and erase() needs a parent.
    if (parts.empty() || parent == nullptr || parent->subkeys.erase(parts.back()) == 0)
      code = kERROR_FILE_NOT_FOUND;
  }
  note(line + suffix(code));
  return code;
}

Win32Code FakeComApi::RegCloseKey(Key key) {
  const auto handle = static_cast<std::uintptr_t>(key);
  const std::string line = "RegCloseKey(" + label(handle) + ")";
  std::optional<std::uint32_t> failure = planned("RegCloseKey");
  Win32Code code = failure.value_or(kERROR_SUCCESS);
  // Runs even when a failure was planned, so the key is gone either way and must not be closed
  // again. For a handle that is not open, the invalid-handle code replaces the planned one.
  if (keys_.erase(handle) == 0) {
    violation("RegCloseKey released " + label(handle) + ", not an open key");
    code = kERROR_INVALID_HANDLE;
  }
  note(line + suffix(code));
  return code;
}

// ---- COM library ----

HResult FakeComApi::CoInitialize() {
  HResult hr = kS_OK;
  if (auto failure = planned("CoInitialize")) {
    hr = static_cast<HResult>(*failure);
  } else {
    // A scripted success code such as S_FALSE still enters the apartment, so it needs its own
    // CoUninitialize. A planned failure does not, and must not be matched by one.
    ++apartment_depth_;
    if (auto it = successes_.find("CoInitialize"); it != successes_.end()) hr = it->second;
  }
  note("CoInitialize(NULL)" + suffix(hr));
  return hr;
}

void FakeComApi::CoUninitialize() {
  count("CoUninitialize");
  note("CoUninitialize()");
  if (apartment_depth_ == 0) {
    violation("CoUninitialize without a successful CoInitialize");
    return;
  }
  --apartment_depth_;
  // Live browsers are reported only when the outermost apartment is left; inner calls just lower
  // the depth.
  if (apartment_depth_ == 0) {
    for (const auto& [handle, live] : browsers_) {
      if (live) violation("CoUninitialize while " + label(handle) + " is live");
    }
  }
}

HResult FakeComApi::CoCreateInstance(std::uint32_t cls_context, Browser* out) {
  const std::string line =
      "CoCreateInstance(CLSID_InternetExplorer, NULL, " + hex(cls_context) + ", IID_IWebBrowser2)";
  HResult hr = kS_OK;
  if (auto failure = planned("CoCreateInstance")) {
    hr = static_cast<HResult>(*failure);
  } else if (apartment_depth_ == 0) {
    violation("CoCreateInstance outside an apartment");
    hr = kCO_E_NOTINITIALIZED;
  }
  // Only negative codes stop the creation, and they also reset *out to the null browser.
  if (hr < 0) {
    *out = Browser{};
    note(line + suffix(hr));
    return hr;
  }
  const std::uintptr_t handle = new_handle("browser");
  browsers_[handle] = true;
  ++browsers_created_;
  *out = Browser{handle};
  note(line + " -> " + label(handle));
  return hr;
}

void FakeComApi::Release(Browser browser) {
  count("Release");
  const auto handle = static_cast<std::uintptr_t>(browser);
  note("Release(" + label(handle) + ")");
  if (!live_browser("Release", browser)) return;
  if (apartment_depth_ == 0) violation("Release of " + label(handle) + " outside an apartment");
  // The entry is kept and marked as released, so live_browser() rejects any later call on it and
  // leaks() skips it.
  browsers_[handle] = false;
}

// ---- BSTR, VARIANT, SAFEARRAY ----

Bstr FakeComApi::SysAllocString(const char16_t* text) {
  // Like the real call, the copy ends at the first 0 unit.
  const std::u16string copy = text_of(text);
  const std::string line = "SysAllocString(" + quoted(narrow(copy)) + ")";
  // Only the presence of a plan matters here; its code is dropped, because the caller sees nothing
  // but a null BSTR.
  if (planned("SysAllocString")) {
    note(line + " -> NULL");
    return Bstr{};
  }
  const std::uintptr_t handle = new_handle("bstr");
  bstrs_[handle] = copy;
  note(line + " -> " + label(handle));
  return Bstr{handle};
}

void FakeComApi::SysFreeString(Bstr text) {
  count("SysFreeString");
  const auto handle = static_cast<std::uintptr_t>(text);
  note("SysFreeString(" + label(handle) + ")");
  if (handle != 0) free_bstr(handle, "SysFreeString");
}

void FakeComApi::VariantInit(Variant* v) {
  count("VariantInit");
  VariantState& state = variant(v);
  note("VariantInit(" + state.label + ")");
  // Initialising over content only records a violation. The old BSTR or array is forgotten by the
  // VARIANT but not freed, so it stays in its map and appears in leaks().
  if (state.initialised && state.vt != kVT_EMPTY) {
    violation("VariantInit(" + state.label + ") over " + vt_name(state.vt) + " " +
              label(state.handle));
  }
  state.initialised = true;
  state.vt = kVT_EMPTY;
  state.handle = 0;
}

HResult FakeComApi::VariantClear(Variant* v) {
  count("VariantClear");
  VariantState& state = variant(v);
  std::string line = "VariantClear(" + state.label;
  if (state.vt != kVT_EMPTY) line += " = " + vt_name(state.vt) + " " + label(state.handle);
  note(line + ")");
  // Clearing ends the initialised state, so a second VariantClear without a new VariantInit lands
  // here.
  if (!state.initialised) {
    violation("VariantClear(" + state.label + ") not initialised or cleared already");
    return kE_INVALIDARG;
  }
  if (state.vt == kVT_BSTR) free_bstr(state.handle, "VariantClear");
  if (state.vt == kVT_ARRAY_UI1) {
    const HResult hr = destroy_array(state.handle, "VariantClear");
    // If the array is locked or not live, the VARIANT keeps its content and stays uncleared. A
    // BSTR that is no longer live is only recorded as a violation, and clearing goes on.
    if (hr < 0) return hr;
  }
  state.initialised = false;
  state.vt = kVT_EMPTY;
  state.handle = 0;
  return kS_OK;
}

void FakeComApi::StoreBstr(Variant* v, Bstr text) {
  count("StoreBstr");
  VariantState& state = variant(v);
  const auto handle = static_cast<std::uintptr_t>(text);
  note("StoreBstr(" + state.label + ", " + label(handle) + ")");
  if (!state.initialised || state.vt != kVT_EMPTY) {
    violation("StoreBstr into " + state.label + ", not an empty VARIANT");
  }
  if (bstrs_.count(handle) == 0) violation("StoreBstr of " + label(handle) + ", not live");
  // The VARIANT now owns the BSTR, and VariantClear will free it. Calling SysFreeString as well
  // would make the second release a violation. The store happens even after a violation above.
  state.vt = kVT_BSTR;
  state.handle = handle;
}

void FakeComApi::StoreByteArray(Variant* v, SafeArray array) {
  count("StoreByteArray");
  VariantState& state = variant(v);
  const auto handle = static_cast<std::uintptr_t>(array);
  note("StoreByteArray(" + state.label + ", " + label(handle) + ")");
  if (!state.initialised || state.vt != kVT_EMPTY) {
    violation("StoreByteArray into " + state.label + ", not an empty VARIANT");
  }
  auto it = arrays_.find(handle);
  if (it == arrays_.end()) {
    // An array has to be unlocked with SafeArrayUnaccessData before it is stored; the next branch
    // reports one that is not.
    violation("StoreByteArray of " + label(handle) + ", not live");
  } else if (it->second.locks > 0) {
    violation("StoreByteArray of " + label(handle) + " while locked");
  }
  state.vt = kVT_ARRAY_UI1;
  state.handle = handle;
}

SafeArray FakeComApi::SafeArrayCreateVector(std::uint32_t count) {
  const std::string line = "SafeArrayCreateVector(VT_UI1, 0, " + std::to_string(count) + ")";
  // The parameter hides the count() method in this function, but planned() does the counting
  // anyway.
  if (planned("SafeArrayCreateVector")) {
    note(line + " -> NULL");
    return SafeArray{};
  }
  const std::uintptr_t handle = new_handle("array");
  arrays_[handle].bytes.assign(count, '\0');
  note(line + " -> " + label(handle));
  return SafeArray{handle};
}

HResult FakeComApi::SafeArrayAccessData(SafeArray array, void** data) {
  const auto handle = static_cast<std::uintptr_t>(array);
  const std::string line = "SafeArrayAccessData(" + label(handle) + ")";
  HResult hr = kS_OK;
  auto it = arrays_.find(handle);
  if (auto failure = planned("SafeArrayAccessData")) {
    hr = static_cast<HResult>(*failure);
  } else if (it == arrays_.end()) {
    violation("SafeArrayAccessData of " + label(handle) + ", not live");
    hr = kE_INVALIDARG;
  } else {
    // Locks nest, and each successful access needs its own unaccess. The pointer handed out stays
    // valid until the array is destroyed, because the bytes are not resized after creation and map
    // entries do not move.
    ++it->second.locks;
    *data = it->second.bytes.data();
  }
  note(line + suffix(hr));
  return hr;
}

HResult FakeComApi::SafeArrayUnaccessData(SafeArray array) {
  const auto handle = static_cast<std::uintptr_t>(array);
  const std::string line = "SafeArrayUnaccessData(" + label(handle) + ")";
  HResult hr = kS_OK;
  auto it = arrays_.find(handle);
  if (it == arrays_.end()) {
    violation("SafeArrayUnaccessData of " + label(handle) + ", not live");
    hr = kE_INVALIDARG;
  } else if (it->second.locks == 0) {
    violation("SafeArrayUnaccessData of " + label(handle) + ", not locked");
    hr = kE_UNEXPECTED;
  }
  // Checked after the misuse tests, so a violation is recorded even when a failure is planned. The
  // planned code then replaces the one chosen above.
  if (auto failure = planned("SafeArrayUnaccessData")) {
    hr = static_cast<HResult>(*failure);
    // Drops all locks at once, while a plain success removes one: with two locks, a planned
    // failure leaves 0 and a success leaves 1.
    if (it != arrays_.end()) it->second.locks = 0;
  } else if (hr == kS_OK) {
    --it->second.locks;
  }
  note(line + suffix(hr));
  return hr;
}

HResult FakeComApi::SafeArrayDestroy(SafeArray array) {
  count("SafeArrayDestroy");
  const auto handle = static_cast<std::uintptr_t>(array);
  // Destroying null succeeds and does nothing. This call and VariantClear return an HRESULT but
  // bypass planned(), so they cannot be scripted to fail and are not part of the fallible count.
  const HResult hr = handle == 0 ? kS_OK : destroy_array(handle, "SafeArrayDestroy");
  note("SafeArrayDestroy(" + label(handle) + ")" + suffix(hr));
  return hr;
}

// ---- IWebBrowser2 ----

HResult FakeComApi::Navigate(Browser browser, Bstr url, Variant* flags, Variant* target_frame_name,
                             Variant* post_data, Variant* headers) {
  const auto url_handle = static_cast<std::uintptr_t>(url);
  // The four references may name the same state when the caller passes one VARIANT twice; the log
  // then shows the same label in both places.
  VariantState& flags_state = variant(flags);
  VariantState& target_state = variant(target_frame_name);
  VariantState& post_state = variant(post_data);
  VariantState& headers_state = variant(headers);
  std::string line = "Navigate(" + label(static_cast<std::uintptr_t>(browser)) + ", " +
                     label(url_handle) + ", " + flags_state.label + ", " + target_state.label +
                     ", " + post_state.label + ", " + headers_state.label + ")";
  HResult hr = kS_OK;
  if (auto failure = planned("Navigate")) hr = static_cast<HResult>(*failure);
  // Logged before the browser is checked, so the line carries the planned result. A dead browser
  // shows up as a violation and in the return value, not in this line.
  note(line + suffix(hr));

  if (!live_browser("Navigate", browser)) hr = kE_POINTER;
  for (VariantState* state : {&flags_state, &target_state, &post_state, &headers_state}) {
    if (!state->initialised) violation("Navigate given " + state->label + ", not initialised");
  }
  // The record is filled and stored whatever hr is, so navigations() also holds calls that failed.
  NavigateRecord record;
  if (auto it = bstrs_.find(url_handle); it != bstrs_.end()) {
    record.url = it->second;
  } else {
    violation("Navigate given URL " + label(url_handle) + ", not live");
  }
  record.flags_vt = flags_state.vt;
  record.target_frame_name_vt = target_state.vt;
  record.flags_is_target_frame_name = flags == target_frame_name;
  record.post_data_vt = post_state.vt;
  if (post_state.vt == kVT_ARRAY_UI1) {
    auto it = arrays_.find(post_state.handle);
    if (it == arrays_.end()) {
      violation("Navigate given PostData " + label(post_state.handle) + ", not live");
    } else {
      if (it->second.locks > 0)
        violation("Navigate given PostData " + label(post_state.handle) + " while locked");
      // Bytes and texts are copied, so the record stays readable after the caller clears its
      // VARIANTs and frees its strings.
      record.post_data = it->second.bytes;
    }
  }
  record.headers_vt = headers_state.vt;
  if (headers_state.vt == kVT_BSTR) {
    auto it = bstrs_.find(headers_state.handle);
    if (it == bstrs_.end()) {
      violation("Navigate given Headers " + label(headers_state.handle) + ", not live");
    } else {
      record.headers = it->second;
    }
  }
  navigations_.push_back(std::move(record));
  return hr;
}

HResult FakeComApi::get_Height(Browser browser, std::int32_t* height) {
  HResult hr = kS_OK;
  if (auto failure = planned("get_Height")) hr = static_cast<HResult>(*failure);
  note("get_Height(" + label(static_cast<std::uintptr_t>(browser)) + ")" + suffix(hr));
  if (!live_browser("get_Height", browser)) return kE_POINTER;
  // The size belongs to the fake as a whole, not to one browser: put_Height on any live browser
  // changes what get_Height returns for all. On failure or a dead browser the output is left
  // alone.
  if (hr >= 0) *height = height_;
  return hr;
}

HResult FakeComApi::get_Width(Browser browser, std::int32_t* width) {
  HResult hr = kS_OK;
  if (auto failure = planned("get_Width")) hr = static_cast<HResult>(*failure);
  note("get_Width(" + label(static_cast<std::uintptr_t>(browser)) + ")" + suffix(hr));
  if (!live_browser("get_Width", browser)) return kE_POINTER;
  if (hr >= 0) *width = width_;
  return hr;
}

HResult FakeComApi::put_Height(Browser browser, std::int32_t height) {
  HResult hr = kS_OK;
  if (auto failure = planned("put_Height")) hr = static_cast<HResult>(*failure);
  note("put_Height(" + label(static_cast<std::uintptr_t>(browser)) + ", " + std::to_string(height) +
       ")" + suffix(hr));
  if (!live_browser("put_Height", browser)) return kE_POINTER;
  if (hr >= 0) height_ = height;
  return hr;
}

HResult FakeComApi::put_Width(Browser browser, std::int32_t width) {
  HResult hr = kS_OK;
  if (auto failure = planned("put_Width")) hr = static_cast<HResult>(*failure);
  note("put_Width(" + label(static_cast<std::uintptr_t>(browser)) + ", " + std::to_string(width) +
       ")" + suffix(hr));
  if (!live_browser("put_Width", browser)) return kE_POINTER;
  if (hr >= 0) width_ = width;
  return hr;
}

HResult FakeComApi::put_Visible(Browser browser, std::int16_t visible) {
  HResult hr = kS_OK;
  if (auto failure = planned("put_Visible")) {
    hr = static_cast<HResult>(*failure);
  } else if (auto it = successes_.find("put_Visible"); it != successes_.end()) {
    hr = it->second;
  }
  note("put_Visible(" + label(static_cast<std::uintptr_t>(browser)) + ", " +
       std::to_string(visible) + ")" + suffix(hr));
  if (!live_browser("put_Visible", browser)) return kE_POINTER;
  // Any non-zero value means visible, which covers VARIANT_TRUE, defined as -1.
  if (hr >= 0) visible_ = visible != 0;
  return hr;
}

}  // namespace navbridge
