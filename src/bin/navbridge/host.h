#ifndef NAVBRIDGE_BIN_NAVBRIDGE_HOST_H_
#define NAVBRIDGE_BIN_NAVBRIDGE_HOST_H_

#include <string_view>

#include "launcher/com_api.h"
#include "platform/streams.h"

namespace navbridge {

// The reply to "ping".
inline constexpr std::string_view kPongReply = "pong (navbridge: native messaging host for Internet Explorer)";
inline constexpr std::string_view kUnknownTextCommand = "Unknown text command";

// The reply to a text command: the pong reply for exactly "ping", else
// "Unknown text command".
std::string_view text_command_reply(std::string_view command);

// Answers messages from `in` on `out`, one reply each, until the input ends
// between frames; returns the exit status then (0). Channel failures end the
// process with status 101 inside.
int run_host(ByteSource& in, ByteSink& out, ByteSink& err, ComApi& api);

}  // namespace navbridge

#endif  // NAVBRIDGE_BIN_NAVBRIDGE_HOST_H_
