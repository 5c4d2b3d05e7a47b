#include "bin/navbridge/host.h"

#include <string>
#include <variant>

#include "channel/frame.h"
#include "launcher/navigate.h"

namespace navbridge {

std::string_view text_command_reply(std::string_view command) {
  return command == "ping" ? kPongReply : kUnknownTextCommand;
}

int run_host(ByteSource& in, ByteSink& out, ByteSink& err, ComApi& api) {
  FrameReader reader(in);
  // One message at a time: its body is released before the next is read.
  while (std::optional<Message> message = read_message(reader)) {
    const WebExtMessage& texts = message->texts();
    if (const auto* command = std::get_if<TextCommand>(&texts)) {
      send_message(out, text_command_reply(command->command));
    } else {
      const auto& details = std::get<NavigationDetails>(texts);
      const std::string reply = navigation_reply(
          navigate_ie(api, err, details.url, details.request_body, details.request_headers));
      send_message(out, reply);
    }
  }
  return 0;
}

}  // namespace navbridge
