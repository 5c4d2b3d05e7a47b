#include <cstring>
#include <new>

#include "platform/fatal.h"
#include "session/session.h"
#include "session/session_platform.h"

namespace {

// Diagnostics of a process that outlives the browser: once the browser's
// end of standard error has gone, lines are dropped, never fatal.
class LenientSink final : public navbridge::ByteSink {
 public:
  explicit LenientSink(navbridge::ByteSink& sink) : sink_(sink) {}
  std::optional<navbridge::OsError> write_all(std::span<const std::byte> bytes) override {
    static_cast<void>(sink_.write_all(bytes));
    return std::nullopt;
  }
  std::optional<navbridge::OsError> flush() override {
    static_cast<void>(sink_.flush());
    return std::nullopt;
  }

 private:
  navbridge::ByteSink& sink_;
};

constexpr char kWatchArgument[] = "--watch";

}  // namespace

// Started by the browser (with the arguments each browser passes, which it
// ignores), the process relays the port to a second process of this exe,
// started with --watch, that serves it and keeps watching the windows after
// the browser has ended the first. Where that second process cannot be
// started, the first serves the port itself.
int main(int argc, char** argv) {
  std::set_new_handler(&navbridge::out_of_memory);
  navbridge::StdStreams streams = navbridge::open_std_streams();
  const bool watcher = argc > 1 && std::strcmp(argv[1], kWatchArgument) == 0;
  if (!watcher) {
    if (std::optional<int> status = navbridge::relay_to_watcher(*streams.err, u"--watch")) {
      navbridge::exit_process(*status);
    }
  }
  LenientSink err(*streams.err);
  std::unique_ptr<navbridge::SessionPlatform> platform = navbridge::make_session_platform(err);
  const int status = navbridge::run_session(*streams.in, *streams.out, err, *platform);
  navbridge::exit_process(status);
}
