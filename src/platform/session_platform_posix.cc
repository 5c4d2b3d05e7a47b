#include "session/session_platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "launcher/navigate.h"

namespace navbridge {
namespace {

// A machine without Internet Explorer: navigations fail as navbridge.exe's
// do here (through the same launcher and ComApi), no window is ever
// watched and no program is started. The waiting is real, so that the port
// protocol runs here as it does on Windows.
class PosixSessionPlatform final : public SessionPlatform {
 public:
  explicit PosixSessionPlatform(ByteSink& err) : err_(err) {}

  HResult open_window(WindowId, std::string_view url, std::string_view request_body,
                      std::string_view request_headers, NavigationObserver&) override {
    return navigate_ie(platform_com_api(), err_, url, request_body, request_headers);
  }
  bool window_closed(WindowId) override { return true; }
  bool start_program(const std::string&) override { return false; }
  bool open_with_default_browser(const std::string&) override { return false; }

  void wait_for_work(std::optional<std::uint32_t> timeout_ms) override {
    std::unique_lock lock(mutex_);
    if (timeout_ms) {
      woken_.wait_for(lock, std::chrono::milliseconds(*timeout_ms), [this] { return awake_; });
    } else {
      woken_.wait(lock, [this] { return awake_; });
    }
    awake_ = false;
  }

  void wake() override {
    {
      std::lock_guard lock(mutex_);
      awake_ = true;
    }
    woken_.notify_one();
  }

  std::uint64_t now_ms() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }

 private:
  ByteSink& err_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool awake_ = false;
};

}  // namespace

std::unique_ptr<SessionPlatform> make_session_platform(ByteSink& err) {
  return std::make_unique<PosixSessionPlatform>(err);
}

std::optional<int> relay_to_watcher(ByteSink&, std::u16string_view) { return std::nullopt; }

}  // namespace navbridge
