#ifndef NAVBRIDGE_SESSION_PROTOCOL_H_
#define NAVBRIDGE_SESSION_PROTOCOL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sitelist/sitelist.h"

namespace navbridge {

// The session host's messages on its port (docs/session-host.md), read into
// plain records. Ids are kept as the JSON text they were written as (a
// number, a string or null) and sent back unchanged.

// {"type":"rules", ...}: the rules in force and where returns go once the
// port has closed.
struct RulesMessage {
  SiteListRules rules;
  std::vector<std::string> neutral_rules;
  bool return_to_browser = true;
  std::string browser_path;
  std::vector<std::string> browser_parameters;
};

// {"type":"navigate", ...}: open a watched Internet Explorer window.
struct NavigateMessage {
  std::string id;  // JSON text
  std::string url;
  std::string request_body;
  std::string request_headers;
  bool by_hand = false;
};

// {"type":"ping","id":N}.
struct PingMessage {
  std::string id;  // JSON text
};

// A message the host cannot take: its id when one could be read ("null"
// otherwise), and why.
struct RefusedMessage {
  std::string id;
  std::string error;
};

using PortMessage = std::variant<RulesMessage, NavigateMessage, PingMessage, RefusedMessage>;

// Reads one frame body. Unknown members are skipped; a member of the wrong
// type, a missing "type" or "url", or JSON that does not parse is refused.
PortMessage parse_port_message(std::string_view body);

// The reply to ping.
inline constexpr std::string_view kSessionPong =
    "pong (navbridge-session: the session host for Internet Explorer)";

// {"type":"rules","count":N}
std::string encode_rules_answer(std::size_t count);
// {"type":"reply","id":ID,"reply":"..."}
std::string encode_reply(std::string_view id, std::string_view reply);
// {"type":"return","from":FROM,"url":"...","reason":"...","rule":"..."|null}
std::string encode_return(std::string_view from, std::string_view url, const Decision& decision);
// {"type":"kept","from":FROM,"url":"...","why":"post"}
std::string encode_kept(std::string_view from, std::string_view url);
// {"type":"error","id":ID,"error":"..."}
std::string encode_error(std::string_view id, std::string_view error);

}  // namespace navbridge

#endif  // NAVBRIDGE_SESSION_PROTOCOL_H_
