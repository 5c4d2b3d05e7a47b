#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <ostream>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "channel/frame.h"
#include "launcher/navigate.h"
#include "session/browser_command.h"
#include "sitelist/url.h"

namespace navbridge {
namespace {

std::optional<std::string> hostname_of(std::string_view url) {
  std::optional<UrlParts> parts = parse_http_url(url);
  if (!parts) return std::nullopt;
  return std::move(parts->hostname);
}

// Frame bodies from the reading thread; an empty optional is the port's end.
class Inbox {
 public:
  explicit Inbox(SessionPlatform& platform) : platform_(platform) {}

  void push(std::optional<MessageBody> item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    platform_.wake();
  }

  std::deque<std::optional<MessageBody>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

  // The reading thread reads no more.
  void reader_done() {
    {
      std::lock_guard lock(mutex_);
      reader_done_ = true;
    }
    done_.notify_all();
  }

  // Waits a moment for the reading thread to end: once the port has failed
  // on a write, its input may still be open, and a read of it never ends.
  void await_reader() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, std::chrono::milliseconds(200), [this] { return reader_done_; });
  }

 private:
  SessionPlatform& platform_;
  std::condition_variable done_;
  bool reader_done_ = false;
  std::mutex mutex_;
  std::deque<std::optional<MessageBody>> items_;
};

// Frames to the port, one writer at a time; after one failure nothing more
// is written.
class FramePortWriter final : public PortWriter {
 public:
  FramePortWriter(ByteSink& out, ByteSink& err) : out_(out), err_(err) {}

  bool send(std::string_view json) override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    if (std::optional<ChannelFailure> failure = try_send_frame(out_, json)) {
      gone_ = true;
      const std::string line = "port closed: " + failure->step +
                               (failure->detail.empty() ? "" : ": " + failure->detail) + "\n";
      static_cast<void>(err_.write_all(std::as_bytes(std::span(line.data(), line.size()))));
      return false;
    }
    return true;
  }

 private:
  ByteSink& out_;
  ByteSink& err_;
  std::mutex mutex_;
  bool gone_ = false;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, Verdict verdict) {
  return os << (verdict == Verdict::kCancel ? "cancel" : "proceed");
}

void Session::note(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  static_cast<void>(err_.write_all(std::as_bytes(std::span(text.data(), text.size()))));
}

void Session::send(std::string_view json) {
  if (port_open_ && !port_.send(json)) port_open_ = false;
}

void Session::handle(std::string_view body) {
  PortMessage message = parse_port_message(body);
  if (auto* rules = std::get_if<RulesMessage>(&message)) {
    rules_ = std::move(*rules);
    site_list_ = build_site_list(rules_.rules);
    send(encode_rules_answer(rules_.rules.switch_rules.size() + rules_.rules.grey_rules.size()));
  } else if (auto* navigation = std::get_if<NavigateMessage>(&message)) {
    navigate(*navigation);
  } else if (auto* ping = std::get_if<PingMessage>(&message)) {
    send(encode_reply(ping->id, kSessionPong));
  } else {
    const auto& refused = std::get<RefusedMessage>(message);
    note("message refused: " + refused.error);
    send(encode_error(refused.id, refused.error));
  }
}

void Session::navigate(const NavigateMessage& message) {
  const WindowId id = next_window_++;
  Window window{message.id, std::nullopt, true};
  if (message.by_hand) window.chosen_host = hostname_of(message.url);
  // Watched before it exists: its first events arrive while it opens.
  windows_.emplace(id, std::move(window));
  const HResult hr = platform_.open_window(id, message.url, message.request_body,
                                           message.request_headers, *this);
  if (hr < 0) windows_.erase(id);
  send(encode_reply(message.id, navigation_reply(hr)));
}

bool Session::start_browser(const std::string& url) {
  if (!rules_.browser_path.empty()) {
    std::optional<std::string> command =
        browser_command_line(rules_.browser_path, rules_.browser_parameters, url);
    if (!command) {
      note("return not started: browserPath unusable or URL not http(s): " + url);
      return false;
    }
    if (platform_.start_program(*command)) {
      note("returned by starting: " + *command);
      return true;
    }
    note("return not started: " + *command);
    return false;
  }
  if (platform_.open_with_default_browser(url)) {
    note("returned to the default browser: " + url);
    return true;
  }
  note("return not started (default browser): " + url);
  return false;
}

Verdict Session::before_navigate(WindowId id, const Navigation& navigation) {
  const auto found = windows_.find(id);
  if (found == windows_.end() || !navigation.top_level) return Verdict::kProceed;
  Window& window = found->second;
  if (std::exchange(window.first_pending, false)) return Verdict::kProceed;
  if (!site_list_ || !rules_.return_to_browser) return Verdict::kProceed;

  const IeSideDecision side = decide_ie_side(*site_list_, rules_.neutral_rules, navigation.url);
  if (side.side != IeSide::kReturn) return Verdict::kProceed;
  if (window.chosen_host && hostname_of(navigation.url) == window.chosen_host) {
    return Verdict::kProceed;
  }
  if (navigation.has_post_data) {
    note("kept in Internet Explorer (POST): " + navigation.url);
    send(encode_kept(window.from, navigation.url));
    return Verdict::kProceed;
  }
  if (port_open_) {
    send(encode_return(window.from, navigation.url, side.decision));
    if (port_open_) return Verdict::kCancel;
  }
  // Without a port, the browser is started first: a navigation is
  // cancelled only once it has somewhere to go.
  return start_browser(navigation.url) ? Verdict::kCancel : Verdict::kProceed;
}

void Session::check_windows() {
  std::vector<WindowId> ids;
  for (const auto& [id, window] : windows_) ids.push_back(id);
  for (const WindowId id : ids) {
    if (platform_.window_closed(id)) windows_.erase(id);
  }
}

int run_session(ByteSource& in, ByteSink& out, ByteSink& err, SessionPlatform& platform) {
  // Shared with the reading thread, which may outlive this call while it
  // waits in a read the process end will cut short.
  auto inbox = std::make_shared<Inbox>(platform);
  std::thread([inbox, &in, &err] {
    FrameReader reader(in);
    for (;;) {
      auto outcome = reader.try_read_body();
      if (auto* body = std::get_if<MessageBody>(&outcome)) {
        inbox->push(std::move(*body));
        continue;
      }
      if (auto* failure = std::get_if<ChannelFailure>(&outcome)) {
        const std::string line = "port closed: " + failure->step +
                                 (failure->detail.empty() ? "" : ": " + failure->detail) + "\n";
        static_cast<void>(err.write_all(std::as_bytes(std::span(line.data(), line.size()))));
      }
      inbox->push(std::nullopt);
      inbox->reader_done();
      return;
    }
  }).detach();

  FramePortWriter writer(out, err);
  Session session(platform, writer, err);
  std::uint64_t last_check = platform.now_ms();
  for (;;) {
    for (std::optional<MessageBody>& item : inbox->take()) {
      if (item) {
        session.handle(std::string_view(item->data(), item->size()));
      } else {
        session.port_closed();
      }
    }
    std::uint64_t now = platform.now_ms();
    if (session.watched() > 0 && now - last_check >= kWindowCheckIntervalMs) {
      session.check_windows();
      last_check = now = platform.now_ms();
    }
    if (session.finished()) {
      inbox->await_reader();
      return 0;
    }
    std::optional<std::uint32_t> timeout;
    if (session.watched() > 0) {
      timeout = static_cast<std::uint32_t>(
          kWindowCheckIntervalMs - std::min<std::uint64_t>(now - last_check, kWindowCheckIntervalMs));
    }
    platform.wait_for_work(timeout);
  }
}

}  // namespace navbridge
