#ifndef NAVBRIDGE_SESSION_SESSION_H_
#define NAVBRIDGE_SESSION_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/streams.h"
#include "session/protocol.h"
#include "session/session_platform.h"
#include "sitelist/sitelist.h"

namespace navbridge {

// How often the session looks at the windows it watches.
inline constexpr std::uint32_t kWindowCheckIntervalMs = 1000;

// Where the session's messages go: one JSON text per call. Returns false
// once the port is gone (a write failed); the session then stops sending.
struct PortWriter {
  virtual ~PortWriter() = default;
  virtual bool send(std::string_view json) = 0;
};

// The session host's state and decisions: the rules in force, the windows it
// opened, and what happens to each of their navigations. Single-threaded:
// every call comes from the thread that waits in the platform.
class Session final : public NavigationObserver {
 public:
  Session(SessionPlatform& platform, PortWriter& port, ByteSink& err)
      : platform_(platform), port_(port), err_(err) {}

  // Answers one frame body from the port.
  void handle(std::string_view body);

  // The port has closed: from now on returns start the browser.
  void port_closed() { port_open_ = false; }

  // A top-level http(s) navigation that the rules do not keep in Internet
  // Explorer is cancelled and returned: over the port while it is open, else
  // by starting the browser. What stays: the window's first navigation (the
  // host's own), subframes, other schemes, listed, grey and neutral URLs,
  // the host chosen for a window opened by hand, POSTs (said over the port),
  // and everything before the first rules or with returns turned off.
  Verdict before_navigate(WindowId window, const Navigation& navigation) override;

  // Forgets the watched windows that the platform finds closed.
  void check_windows();

  std::size_t watched() const { return windows_.size(); }
  bool port_open() const { return port_open_; }
  // The port is gone and no watched window is left.
  bool finished() const { return !port_open_ && windows_.empty(); }

 private:
  struct Window {
    std::string from;                        // the navigate message's id, JSON text
    std::optional<std::string> chosen_host;  // for a window opened by hand
    bool first_pending = true;               // the host's own navigation not yet seen
  };

  void send(std::string_view json);
  void note(std::string_view line);
  bool start_browser(const std::string& url);
  void navigate(const NavigateMessage& message);

  SessionPlatform& platform_;
  PortWriter& port_;
  ByteSink& err_;
  bool port_open_ = true;
  RulesMessage rules_;
  std::shared_ptr<const SiteList> site_list_;  // none before the first rules
  std::map<WindowId, Window> windows_;
  WindowId next_window_ = 1;
};

// Serves the port on `in` and `out` with `platform` until the port has
// closed and no watched window is left; returns the exit status (0). The
// port is read on a thread of its own; everything else happens on the
// calling thread, which waits in the platform between messages and looks at
// the windows every kWindowCheckIntervalMs while there are any. A failing
// port counts as closed and is said on `err`, never fatal.
int run_session(ByteSource& in, ByteSink& out, ByteSink& err, SessionPlatform& platform);

}  // namespace navbridge

#endif  // NAVBRIDGE_SESSION_SESSION_H_
