#ifndef NAVBRIDGE_BENCH_SIMDJSON_ONDEMAND_H_
#define NAVBRIDGE_BENCH_SIMDJSON_ONDEMAND_H_

#include <simdjson.h>

#include <memory>
#include <string_view>

namespace navbridge::bench {

// simdjson's On-Demand interface exists only for the kernel the compiler
// flags select, so it lives in a file built for this processor
// (-march=native) rather than the generic one the DOM parser dispatches from.
class OnDemand {
 public:
  OnDemand();
  ~OnDemand();
  bool allocate(std::size_t capacity);
  // Finds the three members and views their texts in the parser's buffer.
  simdjson::error_code fields(const simdjson::padded_string& json, std::string_view* url,
                              std::string_view* body, std::string_view* headers);
  // The kernel it was built for.
  static const char* kernel();

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace navbridge::bench

#endif  // NAVBRIDGE_BENCH_SIMDJSON_ONDEMAND_H_
