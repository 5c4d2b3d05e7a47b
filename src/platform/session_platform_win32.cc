#include "session/session_platform.h"

#include <windows.h>

#include <exdisp.h>
#include <exdispid.h>
#include <objbase.h>
#include <ocidl.h>
#include <oleauto.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "launcher/navigate.h"
#include "launcher/wide.h"
#include "text/utf.h"

namespace navbridge {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The calls of this thread into Internet Explorer (or whatever COM started
// in its place) give up after this long: the message filter below cancels
// them on Windows. Wine's COM keeps waiting after a filter has cancelled, so
// the calls that could meet a hung Internet Explorer are kept to those that
// open a window: the periodic checks ask user32, never Internet Explorer.
constexpr DWORD kCallBoundMs = 10000;
// Posted to the apartment's thread while a call outlasts its bound, so that
// COM consults the message filter, which then cancels the call.
constexpr UINT kNudgeMessage = WM_APP + 0x4E;
// How long the browser's process relays the watcher's answers after the
// port has closed; browsers end a host a few seconds after that anyway.
constexpr DWORD kRelayGraceMs = 2000;

const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

void note(ByteSink& err, const std::string& line) {
  const std::string text = line + "\n";
  static_cast<void>(err.write_all(std::as_bytes(std::span(text.data(), text.size()))));
}

std::string hex(HRESULT hr) { return hresult_hex(static_cast<HResult>(hr)); }

// One counted reference to a COM object; released by its destructor.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over a reference the caller holds.
  explicit ComPtr(T* adopted) : p_(adopted) {}
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  // A new reference to `p`.
  static ComPtr share(T* p) {
    if (p != nullptr) p->AddRef();
    return ComPtr(p);
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what it held first.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A VARIANT seen through one level of VT_BYREF | VT_VARIANT, as events pass
// their in-out arguments.
const VARIANT* deref(const VARIANT* v) {
  if (v != nullptr && V_VT(v) == (VT_BYREF | VT_VARIANT)) return V_VARIANTREF(v);
  return v;
}

std::string text_of(const VARIANT* v) {
  v = deref(v);
  if (v == nullptr) return {};
  BSTR text = nullptr;
  if (V_VT(v) == VT_BSTR) text = V_BSTR(v);
  if (V_VT(v) == (VT_BYREF | VT_BSTR) && V_BSTRREF(v) != nullptr) text = *V_BSTRREF(v);
  if (text == nullptr) return {};
  return utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
}

// Whether PostData holds at least one byte. Only the array's shape is read,
// never its bytes: the data Wine's Internet Explorer passes here is not the
// body, and a marshalled copy is all that is known to be sound.
bool has_post_data(const VARIANT* v) {
  v = deref(v);
  if (v == nullptr) return false;
  SAFEARRAY* array = nullptr;
  if (V_VT(v) == (VT_ARRAY | VT_UI1)) array = V_ARRAY(v);
  if (V_VT(v) == (VT_BYREF | VT_ARRAY | VT_UI1) && V_ARRAYREF(v) != nullptr) array = *V_ARRAYREF(v);
  if (array == nullptr || SafeArrayGetDim(array) != 1) return false;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) {
    return false;
  }
  return upper >= lower;
}

// Whether `v` (VT_DISPATCH, or by reference) is the object `identity` is
// the IUnknown of: COM's test of identity, which holds across processes.
bool is_object(const VARIANT* v, IUnknown* identity) {
  v = deref(v);
  if (v == nullptr || identity == nullptr) return false;
  IDispatch* dispatch = nullptr;
  if (V_VT(v) == VT_DISPATCH) dispatch = V_DISPATCH(v);
  if (V_VT(v) == (VT_BYREF | VT_DISPATCH) && V_DISPATCHREF(v) != nullptr) dispatch = *V_DISPATCHREF(v);
  if (dispatch == nullptr) return false;
  ComPtr<IUnknown> unknown;
  if (FAILED(dispatch->QueryInterface(IID_IUnknown, unknown.put_void()))) return false;
  return unknown.get() == identity;
}

// The DWebBrowserEvents2 sink of one window: reads BeforeNavigate2 into a
// Navigation, asks the observer, and sets Cancel when told to. Every other
// event is taken and ignored. detach() cuts it off from the session, for
// calls that arrive after the window was let go.
class EventSink final : public IDispatch {
 public:
  EventSink(WindowId window, NavigationObserver& observer, ComPtr<IUnknown> identity)
      : window_(window), observer_(&observer), identity_(std::move(identity)) {}

  void detach() {
    observer_ = nullptr;
    identity_.reset();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }

  // BeforeNavigate2(pDisp, URL, Flags, TargetFrameName, PostData, Headers,
  // Cancel): the arguments arrive in reverse order.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    if (member != DISPID_BEFORENAVIGATE2 || observer_ == nullptr || params == nullptr ||
        params->cArgs != 7 || params->rgvarg == nullptr) {
      return S_OK;
    }
    VARIANT* const args = params->rgvarg;
    if (V_VT(&args[0]) != (VT_BYREF | VT_BOOL) || V_BOOLREF(&args[0]) == nullptr) return S_OK;
    Navigation navigation;
    navigation.url = text_of(&args[5]);
    navigation.top_level = is_object(&args[6], identity_.get());
    navigation.has_post_data = has_post_data(&args[2]);
    // The observer may be detached while it decides; keep ourselves alive.
    ComPtr<EventSink> self = ComPtr<EventSink>::share(this);
    if (observer_->before_navigate(window_, navigation) == Verdict::kCancel) {
      *V_BOOLREF(&args[0]) = VARIANT_TRUE;
    }
    return S_OK;
  }

 private:
  ~EventSink() = default;

  const WindowId window_;
  NavigationObserver* observer_;
  ComPtr<IUnknown> identity_;
  std::atomic<ULONG> references_{1};
};

// One Advise on a connection point; Unadvise on destruction unless
// abandoned (the other side is gone, and asking would only wait).
class Advice {
 public:
  Advice() = default;
  Advice(ComPtr<IConnectionPoint> point, DWORD cookie) : point_(std::move(point)), cookie_(cookie) {}
  Advice(Advice&& other) noexcept
      : point_(std::move(other.point_)), cookie_(std::exchange(other.cookie_, 0)) {}
  Advice& operator=(Advice&& other) noexcept {
    if (this != &other) {
      reset();
      point_ = std::move(other.point_);
      cookie_ = std::exchange(other.cookie_, 0);
    }
    return *this;
  }
  ~Advice() { reset(); }

  void abandon() { cookie_ = 0; }
  void reset() {
    if (cookie_ != 0 && point_) point_->Unadvise(std::exchange(cookie_, 0));
    point_.reset();
  }

 private:
  ComPtr<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

// A watched window. Torn down sink first, then the advice, then the
// browser.
struct WatchedWindow {
  ComPtr<IWebBrowser2> browser;
  ComPtr<EventSink> sink;
  Advice advice;
  HWND frame = nullptr;  // Internet Explorer's top-level window, once known

  WatchedWindow() = default;
  WatchedWindow(WatchedWindow&&) = default;
  WatchedWindow& operator=(WatchedWindow&&) = default;
  ~WatchedWindow() {
    if (sink) sink->detach();
    advice.reset();
  }
};

// Lets the apartment's outgoing calls run no longer than kCallBoundMs. COM
// asks the filter whenever a message arrives during a call; the watchdog
// thread makes sure one does once the session has been busy that long.
class BoundingFilter final : public IMessageFilter {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMessageFilter) {
      *out = static_cast<IMessageFilter*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives as long as the platform, which revokes it before it goes.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO) override {
    return SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD elapsed, DWORD reject_type) override {
    if (reject_type == SERVERCALL_RETRYLATER && elapsed < kCallBoundMs) return 100;
    return static_cast<DWORD>(-1);  // give up: the call fails
  }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD elapsed, DWORD) override {
    return elapsed >= kCallBoundMs ? PENDINGMSG_CANCELCALL : PENDINGMSG_WAITDEFPROCESS;
  }
};

// Wakes only when this thread starts calling Internet Explorer; if that
// lasts beyond the bound, nudges the apartment every quarter second until it
// ends. Idle, and while windows are merely checked, it never wakes.
class Watchdog {
 public:
  explicit Watchdog(DWORD apartment_thread)
      : apartment_thread_(apartment_thread),
        busy_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        idle_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {
    thread_ = CreateThread(nullptr, 64 * 1024, &Watchdog::run, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // The thread is left to the process end: it holds nothing.

  void busy() {
    ResetEvent(idle_);
    SetEvent(busy_);
  }
  void idle() {
    ResetEvent(busy_);
    SetEvent(idle_);
  }

 private:
  static DWORD WINAPI run(void* self) {
    auto* dog = static_cast<Watchdog*>(self);
    for (;;) {
      WaitForSingleObject(dog->busy_, INFINITE);
      if (WaitForSingleObject(dog->idle_, kCallBoundMs) == WAIT_OBJECT_0) continue;
      while (WaitForSingleObject(dog->idle_, 250) == WAIT_TIMEOUT) {
        PostThreadMessageW(dog->apartment_thread_, kNudgeMessage, 0, 0);
      }
    }
  }

  DWORD apartment_thread_;
  HANDLE busy_;
  HANDLE idle_;
  HANDLE thread_ = nullptr;
};

// Marks one stretch of calls into Internet Explorer for the watchdog.
class BusyScope {
 public:
  explicit BusyScope(Watchdog& watchdog) : watchdog_(watchdog) { watchdog_.busy(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope() { watchdog_.idle(); }

 private:
  Watchdog& watchdog_;
};

class Win32SessionPlatform final : public SessionPlatform {
 public:
  explicit Win32SessionPlatform(ByteSink& err)
      : err_(err),
        apartment_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)),
        wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        watchdog_(GetCurrentThreadId()) {
    if (FAILED(apartment_)) note(err_, "CoInitializeEx result: " + hex(apartment_));
    IMessageFilter* previous = nullptr;
    const HRESULT hr = CoRegisterMessageFilter(&filter_, &previous);
    if (FAILED(hr)) note(err_, "CoRegisterMessageFilter result: " + hex(hr));
    if (previous != nullptr) previous->Release();
  }

  ~Win32SessionPlatform() override {
    windows_.clear();
    IMessageFilter* previous = nullptr;
    CoRegisterMessageFilter(nullptr, &previous);
    if (SUCCEEDED(apartment_)) CoUninitialize();
    CloseHandle(wake_);
  }

  HResult open_window(WindowId window, std::string_view url, std::string_view request_body,
                      std::string_view request_headers, NavigationObserver& observer) override {
    const BusyScope busy(watchdog_);
    const HResult hr = navigate_ie(platform_com_api(), err_, url, request_body, request_headers,
                                   [&](Browser browser) { watch(window, browser, observer); });
    if (hr < 0) {
      windows_.erase(window);
      return hr;
    }
    // Asked now, while Internet Explorer has just answered: the checks that
    // follow then need nothing more of it.
    const auto found = windows_.find(window);
    if (found != windows_.end()) {
      SHANDLE_PTR frame = 0;
      if (SUCCEEDED(found->second.browser->get_HWND(&frame))) {
        found->second.frame = reinterpret_cast<HWND>(frame);
      }
    }
    return hr;
  }

  // By Internet Explorer's frame window, which user32 answers for without
  // asking Internet Explorer anything: a hung one costs nothing, a crashed
  // one has no window left, and one that Alt+F4 hid (Wine) is hidden.
  // get_HWND is asked once, when the window opens; where it failed,
  // get_Visible is asked each time.
  bool window_closed(WindowId window) override {
    const auto found = windows_.find(window);
    if (found == windows_.end()) return true;
    WatchedWindow& watched = found->second;
    std::string why;
    if (watched.frame != nullptr) {
      if (!IsWindow(watched.frame)) {
        why = "its window is gone";
      } else if (!IsWindowVisible(watched.frame)) {
        why = "no longer visible";
      }
    } else {
      VARIANT_BOOL visible = VARIANT_FALSE;
      const BusyScope busy(watchdog_);
      const HRESULT hr = watched.browser->get_Visible(&visible);
      if (FAILED(hr)) {
        // RPC_E_DISCONNECTED, RPC_S_SERVER_UNAVAILABLE: Internet Explorer
        // is gone and would not answer Unadvise.
        why = "get_Visible " + hex(hr);
        watched.advice.abandon();
      } else if (visible == VARIANT_FALSE) {
        why = "no longer visible";
      }
    }
    if (why.empty()) return false;
    note(err_, "window " + std::to_string(window) + " closed: " + why);
    const BusyScope busy(watchdog_);  // Unadvise and the releases
    windows_.erase(found);
    return true;
  }

  bool start_program(const std::string& command_line) override {
    std::u16string line = to_wide(command_line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE,
                        0, nullptr, nullptr, &startup, &process)) {
      note(err_, "CreateProcessW failed: " + std::to_string(GetLastError()));
      return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }

  bool open_with_default_browser(const std::string& url) override {
    const std::u16string target = to_wide(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(target), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) note(err_, "ShellExecuteW failed: " + std::to_string(result));
    return result > 32;
  }

  void wait_for_work(std::optional<std::uint32_t> timeout_ms) override {
    const DWORD wait = timeout_ms ? *timeout_ms : INFINITE;
    const DWORD result = MsgWaitForMultipleObjectsEx(1, &wake_, wait, QS_ALLINPUT,
                                                     MWMO_INPUTAVAILABLE);
    if (result == WAIT_OBJECT_0 + 1) {
      // COM's calls into this apartment (the sinks' events) come as
      // messages to its window.
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == kNudgeMessage && message.hwnd == nullptr) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
  }

  void wake() override { SetEvent(wake_); }

  std::uint64_t now_ms() override { return GetTickCount64(); }

 private:
  void watch(WindowId window, Browser handle, NavigationObserver& observer) {
    auto* raw = reinterpret_cast<IWebBrowser2*>(static_cast<std::uintptr_t>(handle));
    WatchedWindow watched;
    watched.browser = ComPtr<IWebBrowser2>::share(raw);
    ComPtr<IUnknown> identity;
    HRESULT hr = raw->QueryInterface(IID_IUnknown, identity.put_void());
    if (FAILED(hr)) note(err_, "QueryInterface(IUnknown) result: " + hex(hr));
    watched.sink = ComPtr<EventSink>(new EventSink(window, observer, std::move(identity)));
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = raw->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID_DWebBrowserEvents2, point.put());
    if (SUCCEEDED(hr)) hr = point->Advise(watched.sink.get(), &cookie);
    if (SUCCEEDED(hr)) {
      watched.advice = Advice(std::move(point), cookie);
    } else {
      // The window still opens; it is watched for its end only.
      note(err_, "DWebBrowserEvents2 Advise result: " + hex(hr));
    }
    windows_.insert_or_assign(window, std::move(watched));
  }

  ByteSink& err_;
  const HRESULT apartment_;
  HANDLE wake_;
  BoundingFilter filter_;
  Watchdog watchdog_;
  std::map<WindowId, WatchedWindow> windows_;
};

// Reads from `from` and writes to `to` until either fails or `from` ends.
struct Relay {
  HANDLE from;
  HANDLE to;
  bool close_to_at_end;
};

DWORD WINAPI relay_bytes(void* argument) {
  const Relay relay = *static_cast<Relay*>(argument);
  char buffer[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(relay.from, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    DWORD done = 0;
    while (done < got) {
      DWORD wrote = 0;
      if (!WriteFile(relay.to, buffer + done, got - done, &wrote, nullptr) || wrote == 0) {
        done = got + 1;
        break;
      }
      done += wrote;
    }
    if (done > got) break;
  }
  // The other process sees the end of its input now.
  if (relay.close_to_at_end) CloseHandle(relay.to);
  return 0;
}

}  // namespace

std::unique_ptr<SessionPlatform> make_session_platform(ByteSink& err) {
  return std::make_unique<Win32SessionPlatform>(err);
}

std::optional<int> relay_to_watcher(ByteSink& err, std::u16string_view watch_argument) {
  std::u16string exe(32768, u'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(exe.data()), static_cast<DWORD>(exe.size()));
  if (length == 0 || length >= exe.size()) return std::nullopt;
  exe.resize(length);
  std::u16string command = u"\"" + exe + u"\" " + std::u16string(watch_argument);

  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  // The browser's pipes stay with this process alone: the watcher outlives
  // it, and the browser must see them close when this process ends.
  for (const HANDLE handle : {in, out, error}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE child_in = nullptr;
  HANDLE to_child = nullptr;
  HANDLE from_child = nullptr;
  HANDLE child_out = nullptr;
  if (!CreatePipe(&child_in, &to_child, &inheritable, 0)) return std::nullopt;
  if (!CreatePipe(&from_child, &child_out, &inheritable, 0)) {
    CloseHandle(child_in);
    CloseHandle(to_child);
    return std::nullopt;
  }
  SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
  HANDLE child_error = nullptr;
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &child_error, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = child_error;
  PROCESS_INFORMATION process{};
  // Out of the browser's job, which ends every process in it when the port
  // closes (Firefox), when the job allows it; else inside it.
  BOOL started = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command.data()), nullptr,
                                nullptr, TRUE, CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &process);
  if (!started) {
    note(err, "watcher not started out of the job: CreateProcessW failed: " +
                  std::to_string(GetLastError()));
    started = CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(command.data()), nullptr, nullptr,
                             TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  }
  CloseHandle(child_in);
  CloseHandle(child_out);
  if (child_error != nullptr) CloseHandle(child_error);
  if (!started) {
    note(err, "watcher not started: CreateProcessW failed: " + std::to_string(GetLastError()));
    CloseHandle(to_child);
    CloseHandle(from_child);
    return std::nullopt;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  Relay port_to_watcher{in, to_child, true};
  Relay watcher_to_port{from_child, out, false};
  HANDLE threads[2] = {
      CreateThread(nullptr, 0, &relay_bytes, &port_to_watcher, 0, nullptr),
      CreateThread(nullptr, 0, &relay_bytes, &watcher_to_port, 0, nullptr),
  };
  if (threads[0] == nullptr || threads[1] == nullptr) return 1;
  // Either the port closed (the watcher then sees its input end and carries
  // on alone) or the watcher ended: this process's part is over, once what
  // the watcher still answers to the last messages has had a moment to
  // pass. A watcher that goes on watching keeps its output open, so that
  // moment is bounded.
  const DWORD first = WaitForMultipleObjects(2, threads, FALSE, INFINITE);
  if (first == WAIT_OBJECT_0) WaitForSingleObject(threads[1], kRelayGraceMs);
  return 0;
}

}  // namespace navbridge
