// The session host's port messages: any bytes are read into a record or
// refused, never crash; what is read is written back out as the host would.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "session/protocol.h"
#include "sitelist/sitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const navbridge::PortMessage message = navbridge::parse_port_message(body);
  if (const auto* rules = std::get_if<navbridge::RulesMessage>(&message)) {
    const auto list = navbridge::build_site_list(rules->rules);
    for (const std::string& url : rules->browser_parameters) {
      const auto side = navbridge::decide_ie_side(*list, rules->neutral_rules, url);
      static_cast<void>(navbridge::encode_return("1", url, side.decision));
    }
  } else if (const auto* navigate = std::get_if<navbridge::NavigateMessage>(&message)) {
    static_cast<void>(navbridge::encode_reply(navigate->id, navigate->url));
    static_cast<void>(navbridge::encode_kept(navigate->id, navigate->request_body));
  } else if (const auto* refused = std::get_if<navbridge::RefusedMessage>(&message)) {
    static_cast<void>(navbridge::encode_error(refused->id, refused->error));
  }
  return 0;
}
