#include "simdjson_ondemand.h"

namespace navbridge::bench {

struct OnDemand::Parser {
  simdjson::ondemand::parser parser;
};

OnDemand::OnDemand() : parser_(std::make_unique<Parser>()) {}
OnDemand::~OnDemand() = default;

bool OnDemand::allocate(std::size_t capacity) { return parser_->parser.allocate(capacity) == 0; }

simdjson::error_code OnDemand::fields(const simdjson::padded_string& json, std::string_view* url,
                                      std::string_view* body, std::string_view* headers) {
  auto doc = parser_->parser.iterate(json);
  auto object = doc.get_object();
  if (auto error = object.find_field_unordered("url").get_string().get(*url)) return error;
  if (auto error = object.find_field_unordered("request_body").get_string().get(*body)) return error;
  return object.find_field_unordered("request_headers").get_string().get(*headers);
}

const char* OnDemand::kernel() { return SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION); }

}  // namespace navbridge::bench
