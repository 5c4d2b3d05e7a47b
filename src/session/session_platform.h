#ifndef NAVBRIDGE_SESSION_SESSION_PLATFORM_H_
#define NAVBRIDGE_SESSION_SESSION_PLATFORM_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/com_api.h"
#include "platform/streams.h"

namespace navbridge {

// A window the session opened, numbered by the session.
using WindowId = std::uint64_t;

// One BeforeNavigate2 as the platform read it from Internet Explorer.
struct Navigation {
  std::string url;
  bool top_level = false;      // the window's own browser object, not a frame's
  bool has_post_data = false;  // a byte array of at least one element
};

enum class Verdict { kProceed, kCancel };
std::ostream& operator<<(std::ostream& os, Verdict verdict);

// Told of each navigation of a watched window, on the thread that waits in
// SessionPlatform::wait_for_work, while the navigation waits for the answer.
struct NavigationObserver {
  virtual ~NavigationObserver() = default;
  virtual Verdict before_navigate(WindowId window, const Navigation& navigation) = 0;
};

// What the session needs of the system: Internet Explorer windows that it
// opens and watches, programs it starts, and a thread to wait on. Every call
// into another process is bounded inside; none ends the process.
struct SessionPlatform {
  virtual ~SessionPlatform() = default;

  // Opens `url` in a new Internet Explorer window as navigate_ie does and
  // from its creation on reports the window's navigations to `observer`
  // under `window` (reentrantly, while this call runs, too). Returns
  // navigate_ie's outcome; after a failure the window is no longer watched.
  virtual HResult open_window(WindowId window, std::string_view url,
                              std::string_view request_body, std::string_view request_headers,
                              NavigationObserver& observer) = 0;

  // Whether the window is closed: Internet Explorer gone or not answering,
  // or the window no longer visible. A closed window is released here and
  // reports nothing more.
  virtual bool window_closed(WindowId window) = 0;

  // Starts `command_line` (already quoted); false when it could not start.
  virtual bool start_program(const std::string& command_line) = 0;
  // Opens the http(s) `url` with the system's default browser.
  virtual bool open_with_default_browser(const std::string& url) = 0;

  // Waits until wake() or until `timeout_ms` has passed (forever without
  // one), serving the system's calls into this thread meanwhile.
  virtual void wait_for_work(std::optional<std::uint32_t> timeout_ms) = 0;
  // Ends the current or next wait_for_work; any thread may call it.
  virtual void wake() = 0;
  // Milliseconds on a clock that only moves forward.
  virtual std::uint64_t now_ms() = 0;
};

// The platform's session: Internet Explorer through COM on Windows (this
// thread becomes its single-threaded apartment); elsewhere one where
// Internet Explorer is unavailable and no program starts.
std::unique_ptr<SessionPlatform> make_session_platform(ByteSink& err);

// In the process the browser starts: starts a second process of this exe
// with `watch_argument`, outside the browser's job when allowed, and relays
// the port's bytes both ways until either side ends; returns the exit
// status then. Nothing when no such process could be started (the caller
// then serves the port itself).
std::optional<int> relay_to_watcher(ByteSink& err, std::u16string_view watch_argument);

}  // namespace navbridge

#endif  // NAVBRIDGE_SESSION_SESSION_PLATFORM_H_
