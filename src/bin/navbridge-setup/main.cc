#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/fatal.h"
#include "platform/streams.h"
#include "setup/setup.h"

namespace {

void write_text(navbridge::ByteSink& sink, const std::string& text) {
  if (text.empty()) return;
  // Nothing sensible remains to be done when the console is gone.
  (void)sink.write_all(std::as_bytes(std::span(text.data(), text.size())));
  (void)sink.flush();
}

}  // namespace

int main() {
  std::set_new_handler(navbridge::out_of_memory);
  navbridge::setup::SetupApi& api = navbridge::setup::platform_setup_api();
  std::vector<std::u16string> argv = api.CommandLineToArgvW();
  std::span<const std::u16string> args(argv);
  if (!args.empty()) args = args.subspan(1);
  std::string out;
  std::string err;
  int status = navbridge::setup::run_setup(api, args, out, err);
  navbridge::StdStreams streams = navbridge::open_std_streams();
  write_text(*streams.out, out);
  write_text(*streams.err, err);
  return status;
}
