// decode_message against simdjson's DOM parser and RapidJSON's validating SAX
// reader, on the same navigation payloads. Throughput is payload bytes per
// second. Before timing, each parser's request_body is checked against the
// generator's, so a wrong or unfinished decoder shows as an error, not a figure.

#include <benchmark/benchmark.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel/message.h"
#include "payloads.h"

namespace navbridge::bench {
namespace {

struct SizeCase {
  const char* name;
  std::size_t bytes;
};

constexpr SizeCase kSizes[] = {
    {"1KiB", std::size_t{1} << 10},
    {"1MiB", std::size_t{1} << 20},
    {"64MiB", std::size_t{64} << 20},
};
constexpr BodyKind kKinds[] = {BodyKind::kAsciiForm, BodyKind::kUtf8Text, BodyKind::kEscapeHeavy};

// Payloads are generated once each and shared by the three parsers.
struct CachedPayload {
  Payload payload;
  simdjson::padded_string padded;
};

const CachedPayload& cached_payload(BodyKind kind, std::size_t size) {
  static std::map<std::pair<BodyKind, std::size_t>, std::unique_ptr<CachedPayload>> cache;
  auto& slot = cache[{kind, size}];
  if (!slot) {
    slot = std::make_unique<CachedPayload>();
    slot->payload = make_navigation_payload(kind, size);
    slot->padded = simdjson::padded_string(slot->payload.json);
  }
  return *slot;
}

// What each parser reports for one payload, to be compared with the generator.
struct Fields {
  std::string url;
  std::string request_body;
  std::string request_headers;
};

bool check_fields(benchmark::State& state, const Fields& got, const Payload& want) {
  if (got.url != kUrl || got.request_headers != kHeaders) {
    state.SkipWithError("url or request_headers differ from the payload's");
    return false;
  }
  if (got.request_body != want.request_body) {
    state.SkipWithError("request_body differs from the payload's");
    return false;
  }
  return true;
}

void bm_navbridge(benchmark::State& state, BodyKind kind, std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  const std::string_view json = cached.payload.json;
  {
    DecodeResult first = decode_message(json);
    if (const auto* error = std::get_if<DecodeError>(&first)) {
      state.SkipWithError(("decode_message failed: " + describe(*error)).c_str());
      return;
    }
    const auto* details = std::get_if<NavigationDetails>(&std::get<WebExtMessage>(first));
    if (details == nullptr) {
      state.SkipWithError("decode_message gave no NavigationDetails");
      return;
    }
    if (!check_fields(state, {details->url, details->request_body, details->request_headers},
                      cached.payload)) {
      return;
    }
  }
  for (auto _ : state) {
    DecodeResult result = decode_message(json);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(json.size()));
}

// Parses and looks up the three members; the texts stay in the parser's own
// string buffer, which is how a DOM user of simdjson reads them.
simdjson::error_code simdjson_fields(simdjson::dom::parser& parser,
                                     const simdjson::padded_string& json, std::string_view* url,
                                     std::string_view* body, std::string_view* headers) {
  simdjson::dom::object object;
  if (auto error = parser.parse(json).get(object)) return error;
  if (auto error = object["url"].get(*url)) return error;
  if (auto error = object["request_body"].get(*body)) return error;
  return object["request_headers"].get(*headers);
}

// The kernel simdjson picks for this processor, and its AVX2 kernel, which
// the goals were first measured against, for comparison where they differ.
const simdjson::implementation* best_kernel() {
  static const simdjson::implementation* best =
      simdjson::get_available_implementations().detect_best_supported();
  return best;
}

const simdjson::implementation* avx2_kernel() {
  const simdjson::implementation* haswell = simdjson::get_available_implementations()["haswell"];
  return haswell != nullptr && haswell->supported_by_runtime_system() ? haswell : nullptr;
}

void run_simdjson(benchmark::State& state, const simdjson::implementation* kernel, BodyKind kind,
                  std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  simdjson::get_active_implementation() = kernel;
  simdjson::dom::parser parser;
  if (parser.allocate(cached.padded.size())) {
    state.SkipWithError("simdjson could not allocate");
    return;
  }
  std::string_view url, body, headers;
  if (auto error = simdjson_fields(parser, cached.padded, &url, &body, &headers)) {
    state.SkipWithError(simdjson::error_message(error));
    return;
  }
  if (!check_fields(state, {std::string(url), std::string(body), std::string(headers)},
                    cached.payload)) {
    return;
  }
  for (auto _ : state) {
    auto error = simdjson_fields(parser, cached.padded, &url, &body, &headers);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(cached.payload.json.size()));
}

// A SAX handler keeps what it is handed only for the length of the call, so
// it copies the three members out, as decode_message does.
class FieldHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FieldHandler> {
 public:
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    target_ = name == "url"               ? &fields_.url
              : name == "request_body"    ? &fields_.request_body
              : name == "request_headers" ? &fields_.request_headers
                                          : nullptr;
    return true;
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (target_ != nullptr) target_->assign(text, length);
    target_ = nullptr;
    return true;
  }
  bool Default() {
    target_ = nullptr;
    return true;
  }
  const Fields& fields() const { return fields_; }

 private:
  Fields fields_;
  std::string* target_ = nullptr;
};

constexpr unsigned kRapidJsonFlags = rapidjson::kParseValidateEncodingFlag;

rapidjson::ParseResult rapidjson_fields(const std::string& json, FieldHandler& handler) {
  rapidjson::Reader reader;
  rapidjson::StringStream stream(json.c_str());
  return reader.Parse<kRapidJsonFlags>(stream, handler);
}

void bm_simdjson(benchmark::State& state, BodyKind kind, std::size_t size) {
  run_simdjson(state, best_kernel(), kind, size);
}

void bm_simdjson_avx2(benchmark::State& state, BodyKind kind, std::size_t size) {
  run_simdjson(state, avx2_kernel(), kind, size);
}

void bm_rapidjson(benchmark::State& state, BodyKind kind, std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  {
    FieldHandler handler;
    rapidjson::ParseResult result = rapidjson_fields(cached.payload.json, handler);
    if (result.IsError()) {
      state.SkipWithError(rapidjson::GetParseError_En(result.Code()));
      return;
    }
    if (!check_fields(state, handler.fields(), cached.payload)) return;
  }
  for (auto _ : state) {
    FieldHandler handler;
    rapidjson::ParseResult result = rapidjson_fields(cached.payload.json, handler);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(handler);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(cached.payload.json.size()));
}

using BenchFunction = void (*)(benchmark::State&, BodyKind, std::size_t);

void register_all() {
  std::vector<std::pair<const char*, BenchFunction>> parsers = {
      {"navbridge", bm_navbridge}, {"simdjson", bm_simdjson}, {"rapidjson", bm_rapidjson}};
  if (avx2_kernel() != nullptr && avx2_kernel() != best_kernel()) {
    parsers.emplace_back("simdjson_avx2", bm_simdjson_avx2);
  }
  benchmark::AddCustomContext("simdjson_kernel", best_kernel()->name());
  for (const SizeCase& size : kSizes) {
    for (BodyKind kind : kKinds) {
      for (const auto& [parser, function] : parsers) {
        const std::string name = std::string("decode/") + parser + "/" +
                                 std::string(kind_name(kind)) + "/" + size.name;
        auto* bench = benchmark::RegisterBenchmark(name.c_str(), function, kind, size.bytes);
        // A 64 MiB payload takes 50 to 400 ms per pass: a few passes suffice.
        if (size.bytes >= (std::size_t{64} << 20)) {
          bench->Iterations(2)->Repetitions(3)->Unit(benchmark::kMillisecond);
        } else {
          bench->MinTime(0.2)->Repetitions(3)->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
}

}  // namespace
}  // namespace navbridge::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  navbridge::bench::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
