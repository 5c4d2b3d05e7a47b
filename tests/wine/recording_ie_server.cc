// A stand-in for Internet Explorer's automation server, for the Wine tests.
//
// Registered as the LocalServer32 of CLSID_InternetExplorer in a test's
// private prefix, it is started by COM when the host creates its browser
// object, exactly where iexplore.exe would be. It serves one IWebBrowser2
// object, answers from a script, records every call with its arguments in a
// log of JSON lines, and ends once that object has been released.
//
//   recording_ie_server.exe --dir DIR --name NAME [-Embedding]
//
// It reads its script from DIR\NAME-script.txt and appends to its log,
// DIR\NAME-calls.jsonl. (Wine reads a LocalServer32 command line into a
// buffer of MAX_PATH characters and takes a longer one for no registration
// at all, so the command line carries no more than these two.)
//
// The script holds lines "METHOD HRESULT [VALUE]" for get_Height, get_Width,
// Navigate and put_Visible. A get_ line without VALUE leaves the out value
// untouched; a method without a line answers S_OK (and a get_ leaves its out
// value untouched). The line "Navigate stall" makes Navigate log its call and
// then never return: a server that hangs, for the tests' bounded waits.
//
// The object is also a connection point container with one point,
// DWebBrowserEvents2, for the session host. Navigate fires BeforeNavigate2
// for its own URL (top level) before it returns, as Internet Explorer does.
// Lines "fire top URL", "fire frame URL" and "fire post URL" script further
// BeforeNavigate2 events, fired in order once put_Visible has returned: for
// the window itself, for a frame of it (another object), or for the window
// with a POST body. Lines "later KIND URL" are fired the same way once the
// file DIR\NAME-go exists (looked for four times a second). get_Visible answers from its line, or VARIANT_TRUE, and
// VARIANT_FALSE once the file DIR\NAME-hidden exists (the window closed);
// "get_Visible stall" makes it never answer. The object has a window of its
// own, whose handle get_HWND answers: put_Visible shows or hides it, and it
// is hidden once DIR\NAME-hidden exists. Once DIR\NAME-hang exists the
// server stops answering anything, as a hung Internet Explorer would.
//
// Log records, one per line: start, create, each call of the host's
// (Navigate, get_Height, get_Width, put_Height, put_Width, put_Visible,
// get_Visible), Advise and Unadvise, BeforeNavigate2 (each event fired,
// with the Cancel value the sink left), unexpected (any other method of the
// object), final_release, end.

#include <exdisp.h>
#include <oleauto.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exdispid.h>
#include <ocidl.h>
#include <olectl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// A server whose object is never created gives up after this long, so that
// a test that fails early leaves no process behind.
constexpr UINT kIdleLimitMs = 120000;

std::wstring g_log_path;
std::wstring g_hidden_path;
std::string g_name;
DWORD g_main_thread = 0;
// Posted to the main thread once put_Visible has returned.
constexpr UINT kFireScripted = WM_APP + 1;

std::string utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hex_hresult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

std::string hex_bytes(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Appends one record; the file is opened for each, so that it is complete on
// disk whenever the test reads it.
void record(const std::string& fields) {
  const std::string line = "{\"server\": " + json_string(g_name) +
                           ", \"pid\": " + std::to_string(GetCurrentProcessId()) + ", " + fields +
                           "}\n";
  FILE* file = _wfopen(g_log_path.c_str(), L"ab");
  if (!file) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

std::string event(const char* name) { return std::string("\"event\": \"") + name + "\""; }

// What the test scripted for one method.
struct Answer {
  HRESULT hr = S_OK;
  bool has_value = false;
  long value = 0;
  bool stall = false;
};

std::map<std::string, Answer> g_script;

// One scripted BeforeNavigate2: "top", "frame" or "post", and its URL.
struct ScriptedEvent {
  std::string kind;
  std::string url;
};
std::vector<ScriptedEvent> g_events;
std::vector<ScriptedEvent> g_later_events;
std::wstring g_go_path;
std::wstring g_hang_path;
HWND g_window = nullptr;

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void load_script(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return;
  char line[2048];
  while (std::fgets(line, sizeof line, file)) {
    char method[64];
    char word[16];
    char url[2000];
    if (std::sscanf(line, "fire %15s %1999s", word, url) == 2) {
      g_events.push_back({word, url});
      continue;
    }
    if (std::sscanf(line, "later %15s %1999s", word, url) == 2) {
      g_later_events.push_back({word, url});
      continue;
    }
    if (std::sscanf(line, "%63s %15s", method, word) == 2 && std::strcmp(word, "stall") == 0) {
      g_script[method].stall = true;
      continue;
    }
    unsigned long hr = 0;
    long value = 0;
    const int fields = std::sscanf(line, "%63s %lx %ld", method, &hr, &value);
    if (fields < 2) continue;
    Answer answer;
    answer.hr = static_cast<HRESULT>(hr);
    answer.has_value = fields == 3;
    answer.value = value;
    g_script[method] = answer;
  }
  std::fclose(file);
}

Answer scripted(const char* method) {
  const auto found = g_script.find(method);
  return found == g_script.end() ? Answer{} : found->second;
}

// Type, and for a BSTR or a byte array the exact content, of a VARIANT the
// host passed.
std::string describe(const VARIANT* v) {
  if (!v) return "null";
  std::string out = "{\"vt\": " + std::to_string(V_VT(v));
  if (V_VT(v) == VT_BSTR) {
    const BSTR text = V_BSTR(v);
    const UINT length = text ? SysStringLen(text) : 0;
    out += ", \"null\": " + std::string(text ? "false" : "true") +
           ", \"units\": " + std::to_string(length) +
           ", \"text\": " + json_string(utf8(text, static_cast<int>(length)));
  } else if (V_VT(v) == (VT_ARRAY | VT_UI1)) {
    SAFEARRAY* array = V_ARRAY(v);
    LONG lower = 0;
    LONG upper = -1;
    const UINT dims = array ? SafeArrayGetDim(array) : 0;
    if (dims == 1) {
      SafeArrayGetLBound(array, 1, &lower);
      SafeArrayGetUBound(array, 1, &upper);
    }
    const size_t count = static_cast<size_t>(upper - lower + 1);
    std::string bytes;
    void* data = nullptr;
    if (dims == 1 && SUCCEEDED(SafeArrayAccessData(array, &data))) {
      bytes = hex_bytes(static_cast<const unsigned char*>(data), count);
      SafeArrayUnaccessData(array);
    }
    out += ", \"dims\": " + std::to_string(dims) + ", \"lbound\": " + std::to_string(lower) +
           ", \"count\": " + std::to_string(count) + ", \"hex\": \"" + bytes + "\"";
  }
  return out + "}";
}

HRESULT not_used(const char* method) {
  record(event("unexpected") + ", \"method\": \"" + method + "\"");
  return E_NOTIMPL;
}

// Every method of the interface that the host does not call answers
// E_NOTIMPL and is logged as unexpected.
#define NOT_USED(method, params) \
  HRESULT STDMETHODCALLTYPE method params override { return not_used(#method); }

std::wstring wide_of(const std::string& utf8_text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(),
                                       static_cast<int>(utf8_text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), out.data(),
                      size);
  return out;
}

// A frame's browser object: another object than the window's, as pDisp of
// a frame's BeforeNavigate2 is.
class FrameObject final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  LONG references_ = 1;
};

class RecordingBrowser;
// The one object, while it lives.
RecordingBrowser* g_browser = nullptr;

class RecordingBrowser final : public IWebBrowser2,
                               public IConnectionPointContainer,
                               public IConnectionPoint {
 public:
  explicit RecordingBrowser(int number) : number_(number) {}

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return not_used("EnumConnectionPoints");
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != DIID_DWebBrowserEvents2) return CONNECT_E_NOCONNECTION;
    *out = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }

  // IConnectionPoint, one sink at a time
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = DIID_DWebBrowserEvents2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
    *out = static_cast<IConnectionPointContainer*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    if (sink_) return CONNECT_E_ADVISELIMIT;
    IDispatch* dispatch = nullptr;
    const HRESULT hr = sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    record(event("Advise") + object() + ", \"hr\": \"" + hex_hresult(hr) + "\"");
    if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
    sink_ = dispatch;
    *cookie = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    record(event("Unadvise") + object() + ", \"cookie\": " + std::to_string(cookie));
    if (cookie != 1 || !sink_) return CONNECT_E_NOCONNECTION;
    sink_->Release();
    sink_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override {
    return not_used("EnumConnections");
  }

  // Fires BeforeNavigate2 at the sink, as Internet Explorer passes it, and
  // logs the Cancel value the sink left.
  void fire(const ScriptedEvent& scripted) {
    // Nobody listens (navbridge.exe): nothing happens, nothing is logged.
    if (!sink_) return;
    const std::wstring url_text = wide_of(scripted.url);
    VARIANT url, flags, frame_name, post_data, headers;
    for (VARIANT* v : {&url, &flags, &frame_name, &post_data, &headers}) VariantInit(v);
    V_VT(&url) = VT_BSTR;
    V_BSTR(&url) = SysAllocString(url_text.c_str());
    V_VT(&flags) = VT_I4;
    V_I4(&flags) = 0;
    V_VT(&frame_name) = VT_BSTR;
    V_BSTR(&frame_name) = SysAllocString(L"");
    V_VT(&headers) = VT_BSTR;
    V_BSTR(&headers) = SysAllocString(L"");
    if (scripted.kind == "post") {
      SAFEARRAY* body = SafeArrayCreateVector(VT_UI1, 0, 3);
      void* data = nullptr;
      SafeArrayAccessData(body, &data);
      std::memcpy(data, "a=1", 3);
      SafeArrayUnaccessData(body);
      V_VT(&post_data) = VT_ARRAY | VT_UI1;
      V_ARRAY(&post_data) = body;
    }
    IDispatch* frame = nullptr;
    IDispatch* target = static_cast<IWebBrowser2*>(this);
    if (scripted.kind == "frame") target = frame = new FrameObject();
    VARIANT_BOOL cancel = VARIANT_FALSE;
    VARIANT args[7];
    for (VARIANT& v : args) VariantInit(&v);
    V_VT(&args[6]) = VT_DISPATCH;
    V_DISPATCH(&args[6]) = target;
    VARIANT* by_reference[] = {&headers, &post_data, &frame_name, &flags, &url};
    for (int i = 0; i < 5; ++i) {
      V_VT(&args[i + 1]) = VT_BYREF | VT_VARIANT;
      V_VARIANTREF(&args[i + 1]) = by_reference[i];
    }
    V_VT(&args[0]) = VT_BYREF | VT_BOOL;
    V_BOOLREF(&args[0]) = &cancel;
    DISPPARAMS params = {args, nullptr, 7, 0};
    const HRESULT hr = sink_->Invoke(DISPID_BEFORENAVIGATE2, IID_NULL, LOCALE_USER_DEFAULT,
                                     DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    record(event("BeforeNavigate2") + object() + ", \"url\": " + json_string(scripted.url) +
           ", \"kind\": " + json_string(scripted.kind) + ", \"cancel\": " +
           std::to_string(cancel) + ", \"hr\": \"" + hex_hresult(hr) + "\"");
    if (frame) frame->Release();
    for (VARIANT* v : {&url, &flags, &frame_name, &post_data, &headers}) VariantClear(v);
  }

  void fire_scripted(const std::vector<ScriptedEvent>& events) {
    for (const ScriptedEvent& scripted : events) fire(scripted);
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebBrowser ||
        riid == IID_IWebBrowserApp || riid == IID_IWebBrowser2) {
      *out = static_cast<IWebBrowser2*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
      AddRef();
      return S_OK;
    }
    if (riid == IID_IConnectionPoint) {
      *out = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      if (sink_) sink_->Release();
      if (g_window) DestroyWindow(std::exchange(g_window, nullptr));
      g_browser = nullptr;
      record(event("final_release") + object());
      delete this;
      // The reply to this call goes out before the loop sees the message.
      PostThreadMessageW(g_main_thread, WM_QUIT, 0, 0);
    }
    return static_cast<ULONG>(left);
  }

  // IDispatch
  NOT_USED(GetTypeInfoCount, (UINT*))
  NOT_USED(GetTypeInfo, (UINT, LCID, ITypeInfo**))
  NOT_USED(GetIDsOfNames, (REFIID, LPOLESTR*, UINT, LCID, DISPID*))
  NOT_USED(Invoke, (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*))

  // What the host calls.
  HRESULT STDMETHODCALLTYPE Navigate(BSTR url, VARIANT* flags, VARIANT* target_frame_name,
                                     VARIANT* post_data, VARIANT* headers) override {
    const Answer answer = scripted("Navigate");
    const UINT url_units = url ? SysStringLen(url) : 0;
    record(event("Navigate") + object() +
           ", \"url\": " + json_string(utf8(url, static_cast<int>(url_units))) +
           ", \"url_units\": " + std::to_string(url_units) + ", \"flags\": " + describe(flags) +
           ", \"target_frame_name\": " + describe(target_frame_name) +
           ", \"post_data\": " + describe(post_data) + ", \"headers\": " + describe(headers) +
           ", \"hr\": \"" + hex_hresult(answer.hr) + "\"");
    if (answer.stall) Sleep(INFINITE);
    // Internet Explorer asks its sinks before it navigates.
    if (SUCCEEDED(answer.hr)) {
      fire({"top", utf8(url, static_cast<int>(url_units))});
    }
    return answer.hr;
  }
  HRESULT STDMETHODCALLTYPE get_Height(LONG* value) override { return read("get_Height", value); }
  HRESULT STDMETHODCALLTYPE get_Width(LONG* value) override { return read("get_Width", value); }
  HRESULT STDMETHODCALLTYPE put_Height(LONG value) override { return write("put_Height", value); }
  HRESULT STDMETHODCALLTYPE put_Width(LONG value) override { return write("put_Width", value); }
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL value) override {
    const Answer answer = scripted("put_Visible");
    record(event("put_Visible") + object() + ", \"value\": " + std::to_string(value) +
           ", \"hr\": \"" + hex_hresult(answer.hr) + "\"");
    if (!g_events.empty()) PostThreadMessageW(g_main_thread, kFireScripted, 0, 0);
    if (g_window) ShowWindow(g_window, value ? SW_SHOWNA : SW_HIDE);
    return answer.hr;
  }
  HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR* value) override {
    *value = reinterpret_cast<SHANDLE_PTR>(g_window);
    record(event("get_HWND") + object());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL* value) override {
    const Answer answer = scripted("get_Visible");
    const bool hidden = GetFileAttributesW(g_hidden_path.c_str()) != INVALID_FILE_ATTRIBUTES;
    *value = hidden ? VARIANT_FALSE : answer.has_value ? static_cast<VARIANT_BOOL>(answer.value)
                                                       : VARIANT_TRUE;
    record(event("get_Visible") + object() + ", \"value\": " + std::to_string(*value) +
           ", \"hr\": \"" + hex_hresult(answer.hr) + "\"");
    if (answer.stall) Sleep(INFINITE);
    return answer.hr;
  }

  // IWebBrowser
  NOT_USED(GoBack, ())
  NOT_USED(GoForward, ())
  NOT_USED(GoHome, ())
  NOT_USED(GoSearch, ())
  NOT_USED(Refresh, ())
  NOT_USED(Refresh2, (VARIANT*))
  NOT_USED(Stop, ())
  NOT_USED(get_Application, (IDispatch**))
  NOT_USED(get_Parent, (IDispatch**))
  NOT_USED(get_Container, (IDispatch**))
  NOT_USED(get_Document, (IDispatch**))
  NOT_USED(get_TopLevelContainer, (VARIANT_BOOL*))
  NOT_USED(get_Type, (BSTR*))
  NOT_USED(get_Left, (LONG*))
  NOT_USED(put_Left, (LONG))
  NOT_USED(get_Top, (LONG*))
  NOT_USED(put_Top, (LONG))
  NOT_USED(get_LocationName, (BSTR*))
  NOT_USED(get_LocationURL, (BSTR*))
  NOT_USED(get_Busy, (VARIANT_BOOL*))

  // IWebBrowserApp
  NOT_USED(Quit, ())
  NOT_USED(ClientToWindow, (int*, int*))
  NOT_USED(PutProperty, (BSTR, VARIANT))
  NOT_USED(GetProperty, (BSTR, VARIANT*))
  NOT_USED(get_Name, (BSTR*))
  NOT_USED(get_FullName, (BSTR*))
  NOT_USED(get_Path, (BSTR*))
  NOT_USED(get_StatusBar, (VARIANT_BOOL*))
  NOT_USED(put_StatusBar, (VARIANT_BOOL))
  NOT_USED(get_StatusText, (BSTR*))
  NOT_USED(put_StatusText, (BSTR))
  NOT_USED(get_ToolBar, (int*))
  NOT_USED(put_ToolBar, (int))
  NOT_USED(get_MenuBar, (VARIANT_BOOL*))
  NOT_USED(put_MenuBar, (VARIANT_BOOL))
  NOT_USED(get_FullScreen, (VARIANT_BOOL*))
  NOT_USED(put_FullScreen, (VARIANT_BOOL))

  // IWebBrowser2
  NOT_USED(Navigate2, (VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*))
  NOT_USED(QueryStatusWB, (OLECMDID, OLECMDF*))
  NOT_USED(ExecWB, (OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*))
  NOT_USED(ShowBrowserBar, (VARIANT*, VARIANT*, VARIANT*))
  NOT_USED(get_ReadyState, (READYSTATE*))
  NOT_USED(get_Offline, (VARIANT_BOOL*))
  NOT_USED(put_Offline, (VARIANT_BOOL))
  NOT_USED(get_Silent, (VARIANT_BOOL*))
  NOT_USED(put_Silent, (VARIANT_BOOL))
  NOT_USED(get_RegisterAsBrowser, (VARIANT_BOOL*))
  NOT_USED(put_RegisterAsBrowser, (VARIANT_BOOL))
  NOT_USED(get_RegisterAsDropTarget, (VARIANT_BOOL*))
  NOT_USED(put_RegisterAsDropTarget, (VARIANT_BOOL))
  NOT_USED(get_TheaterMode, (VARIANT_BOOL*))
  NOT_USED(put_TheaterMode, (VARIANT_BOOL))
  NOT_USED(get_AddressBar, (VARIANT_BOOL*))
  NOT_USED(put_AddressBar, (VARIANT_BOOL))
  NOT_USED(get_Resizable, (VARIANT_BOOL*))
  NOT_USED(put_Resizable, (VARIANT_BOOL))

 private:
  std::string object() const { return ", \"object\": " + std::to_string(number_); }

  HRESULT read(const char* method, LONG* value) {
    const Answer answer = scripted(method);
    if (answer.has_value) *value = answer.value;
    record(event(method) + object() + ", \"value\": " + std::to_string(*value) + ", \"hr\": \"" +
           hex_hresult(answer.hr) + "\"");
    return answer.hr;
  }

  HRESULT write(const char* method, LONG value) {
    record(event(method) + object() + ", \"value\": " + std::to_string(value));
    return S_OK;
  }

  LONG references_ = 1;
  const int number_;
  IDispatch* sink_ = nullptr;
};

#undef NOT_USED

// Hands out one browser object, then withdraws the class from COM, so that
// every CoCreateInstance of the host starts a server process of its own.
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the process, on main's stack.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (created_ > 0) {
      record(event("create_refused"));
      return CO_E_SERVER_STOPPING;
    }
    auto* browser = new RecordingBrowser(++created_);
    g_browser = browser;
    g_window = CreateWindowExW(0, L"STATIC", L"recording_ie_server", WS_OVERLAPPEDWINDOW, 0, 0, 400,
                               300, nullptr, nullptr, nullptr, nullptr);
    record(event("create") + ", \"object\": " + std::to_string(created_));
    const HRESULT hr = browser->QueryInterface(riid, out);
    browser->Release();
    revoke();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  bool used() const { return created_ > 0; }
  void set_cookie(DWORD cookie) { cookie_ = cookie; }
  void revoke() {
    if (cookie_ == 0) return;
    CoRevokeClassObject(cookie_);
    cookie_ = 0;
  }

 private:
  int created_ = 0;
  DWORD cookie_ = 0;
};

std::wstring argument_after(int argc, wchar_t** argv, const wchar_t* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], option) == 0) return argv[i + 1];
  }
  return {};
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  const std::wstring directory = argument_after(argc, argv, L"--dir");
  const std::wstring name = argument_after(argc, argv, L"--name");
  LocalFree(argv);
  if (directory.empty() || name.empty()) return 2;
  g_name = utf8(name.c_str(), static_cast<int>(name.size()));
  g_log_path = directory + L"\\" + name + L"-calls.jsonl";
  g_hidden_path = directory + L"\\" + name + L"-hidden";
  g_go_path = directory + L"\\" + name + L"-go";
  g_hang_path = directory + L"\\" + name + L"-hang";
  const std::wstring script = directory + L"\\" + name + L"-script.txt";
  const std::wstring command_line = GetCommandLineW();
  record(event("start") + ", \"bits\": " + std::to_string(8 * sizeof(void*)) +
         ", \"command_line\": " +
         json_string(utf8(command_line.c_str(), static_cast<int>(command_line.size()))));
  load_script(script);

  g_main_thread = GetCurrentThreadId();
  // The message queue must exist before a call can post the quit message.
  MSG message;
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  // A single-threaded apartment: the calls arrive through this thread's
  // message loop, one at a time, in the order the host makes them.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    record(event("end") + ", \"error\": \"CoInitializeEx " + hex_hresult(hr) + "\"");
    return 1;
  }
  Factory factory;
  DWORD cookie = 0;
  hr = CoRegisterClassObject(CLSID_InternetExplorer, &factory, CLSCTX_LOCAL_SERVER,
                             REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) {
    record(event("end") + ", \"error\": \"CoRegisterClassObject " + hex_hresult(hr) + "\"");
    CoUninitialize();
    return 1;
  }
  factory.set_cookie(cookie);

  const UINT_PTR idle = SetTimer(nullptr, 0, kIdleLimitMs, nullptr);
  const UINT_PTR files = SetTimer(nullptr, 0, 250, nullptr);
  bool timed_out = false;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == kFireScripted && message.hwnd == nullptr) {
      if (g_browser) g_browser->fire_scripted(g_events);
      continue;
    }
    if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == files) {
      if (g_browser && !g_later_events.empty() && exists(g_go_path)) {
        g_browser->fire_scripted(std::exchange(g_later_events, {}));
      }
      if (g_window && IsWindowVisible(g_window) && exists(g_hidden_path)) {
        ShowWindow(g_window, SW_HIDE);
      }
      if (exists(g_hang_path)) {
        record(event("hang"));
        Sleep(INFINITE);
      }
      continue;
    }
    if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == idle) {
      if (factory.used()) continue;
      timed_out = true;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, idle);
  KillTimer(nullptr, files);
  factory.revoke();
  CoUninitialize();
  record(event("end") + ", \"timed_out\": " + (timed_out ? "true" : "false"));
  return 0;
}
