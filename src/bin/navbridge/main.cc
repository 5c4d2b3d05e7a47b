#include <new>

#include "bin/navbridge/host.h"
#include "platform/fatal.h"

// The host takes no arguments and reads no environment: the browser's
// messages on standard input are its only input.
int main() {
  std::set_new_handler(&navbridge::out_of_memory);
  navbridge::StdStreams streams = navbridge::open_std_streams();
  const int status =
      navbridge::run_host(*streams.in, *streams.out, *streams.err, navbridge::platform_com_api());
  navbridge::exit_process(status);
}
