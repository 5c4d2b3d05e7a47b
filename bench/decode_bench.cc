// decode_message against simdjson (its best kernel for this processor, DOM or
// On-Demand, whichever is faster on the row; and its DOM parser with the
// kernel of each processor class this processor runs, for navbridge's kernel
// of that class) and RapidJSON's validating SAX reader, on the same
// navigation payloads. Throughput is payload bytes per
// second. Before timing, each parser's request_body is checked against the
// generator's, so a wrong or unfinished decoder shows as an error, not a figure.
//
// Every parser is fed as a host feeds it: the body arrives in a buffer that
// the host has just read it into, and the parser may keep or overwrite it.
//   navbridge  decodes a fresh body buffer in place (one allocation of the
//              body's size, as the frame reader makes) and keeps it;
//   simdjson   parses a padded buffer that the host reuses from message to
//              message, and leaves it alone;
//   rapidjson  parses in situ (kParseInsituFlag | kParseValidateEncodingFlag),
//              overwriting a fresh copy of the body; its handler keeps views.
// Timed (in thread CPU time): the parse and the look-up of the three texts only. Not timed: the
// host's read (allocating and filling the buffer) and releasing it. Each
// timed batch decodes a few hundred KiB of fresh copies, so that the clock is
// read rarely for 1 KiB bodies.

#include <benchmark/benchmark.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "channel/message.h"
#include "channel/scan.h"
#include "payloads.h"
#include "simdjson_ondemand.h"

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

// Bodies per timed batch: about 256 KiB of them, at least one.
std::size_t batch_for(std::size_t size) {
  const std::size_t batch = (std::size_t{256} << 10) / size;
  return batch == 0 ? 1 : batch;
}

// Payloads are generated once each and shared by the parsers.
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
  std::string_view url;
  std::string_view request_body;
  std::string_view request_headers;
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

// The timed sections are measured in this thread's CPU time (user and
// system): the machine may be shared, and time other processes take is none
// of the parser's.
struct Clock {
  using time_point = double;
  static double now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
};

double seconds_since(Clock::time_point start) { return Clock::now() - start; }

void set_bytes(benchmark::State& state, std::size_t size, std::size_t batch) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size * batch));
}

// --- navbridge ---------------------------------------------------------------

std::vector<MessageBody> fresh_bodies(std::string_view json, std::size_t count) {
  std::vector<MessageBody> bodies;
  bodies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) bodies.push_back(MessageBody::copy_of(json));
  return bodies;
}

void bm_navbridge(benchmark::State& state, const ScanKernel* kernel, BodyKind kind,
                  std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  const std::string_view json = cached.payload.json;
  {
    DecodeResult first = decode_message(json, *kernel);
    if (const auto* error = std::get_if<DecodeError>(&first)) {
      state.SkipWithError(("decode_message failed: " + describe(*error)).c_str());
      return;
    }
    const auto* details = std::get_if<NavigationDetails>(&std::get<Message>(first).texts());
    if (details == nullptr) {
      state.SkipWithError("decode_message gave no NavigationDetails");
      return;
    }
    if (!check_fields(state, {details->url, details->request_body, details->request_headers},
                      cached.payload)) {
      return;
    }
  }
  const std::size_t batch = batch_for(size);
  std::vector<DecodeResult> results;
  results.reserve(batch);
  for (auto _ : state) {
    std::vector<MessageBody> bodies = fresh_bodies(json, batch);
    const Clock::time_point start = Clock::now();
    for (MessageBody& body : bodies) results.push_back(decode_message(std::move(body), *kernel));
    state.SetIterationTime(seconds_since(start));
    benchmark::DoNotOptimize(results.data());
    results.clear();
  }
  set_bytes(state, size, batch);
  state.SetLabel(std::string(kernel->name) + ", in place in a fresh body");
}

// --- simdjson ----------------------------------------------------------------

// Looks up the three members; the texts stay in the parser's own string
// buffer, which is how a user of simdjson reads them.
simdjson::error_code dom_fields(simdjson::dom::parser& parser, const simdjson::padded_string& json,
                                Fields* out) {
  simdjson::dom::object object;
  if (auto error = parser.parse(json).get(object)) return error;
  if (auto error = object["url"].get(out->url)) return error;
  if (auto error = object["request_body"].get(out->request_body)) return error;
  return object["request_headers"].get(out->request_headers);
}

const simdjson::implementation* best_kernel() {
  static const simdjson::implementation* best =
      simdjson::get_available_implementations().detect_best_supported();
  return best;
}

// Times `batch` parses of the padded buffer and returns the seconds taken.
template <typename Parse>
double time_batch(Parse&& parse, std::size_t batch) {
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(parse());
  return seconds_since(start);
}

// simdjson with `kernel`, DOM, and also On-Demand with `with_ondemand` (built
// for this processor's kernel only): whichever interface is faster on the row.
void bm_simdjson(benchmark::State& state, const simdjson::implementation* kernel,
                 bool with_ondemand, BodyKind kind, std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  // The DOM parser takes its kernel from the active one when it allocates.
  simdjson::get_active_implementation() = kernel;
  simdjson::dom::parser dom;
  OnDemand ondemand;
  if (dom.allocate(cached.padded.size()) ||
      (with_ondemand && !ondemand.allocate(cached.padded.size()))) {
    state.SkipWithError("simdjson could not allocate");
    return;
  }
  Fields fields;
  for (const bool use_dom : {true, false}) {
    if (!use_dom && !with_ondemand) continue;
    const auto error = use_dom ? dom_fields(dom, cached.padded, &fields)
                               : ondemand.fields(cached.padded, &fields.url,
                                                 &fields.request_body, &fields.request_headers);
    if (error) {
      state.SkipWithError(simdjson::error_message(error));
      return;
    }
    if (!check_fields(state, fields, cached.payload)) return;
  }
  const std::size_t batch = batch_for(size);
  auto parse_dom = [&] { return dom_fields(dom, cached.padded, &fields); };
  auto parse_ondemand = [&] {
    return ondemand.fields(cached.padded, &fields.url, &fields.request_body,
                           &fields.request_headers);
  };
  // Whichever interface is faster on this row, by the best of three untimed batches.
  bool use_dom = true;
  if (with_ondemand) {
    double dom_best = 1e30, ondemand_best = 1e30;
    for (int i = 0; i < 3; ++i) {
      dom_best = std::min(dom_best, time_batch(parse_dom, batch));
      ondemand_best = std::min(ondemand_best, time_batch(parse_ondemand, batch));
    }
    use_dom = dom_best < ondemand_best;
  }
  for (auto _ : state) {
    state.SetIterationTime(use_dom ? time_batch(parse_dom, batch)
                                   : time_batch(parse_ondemand, batch));
    benchmark::DoNotOptimize(fields);
  }
  set_bytes(state, size, batch);
  state.SetLabel(use_dom ? std::string(kernel->name()) + " DOM, reused padded buffer"
                         : std::string(OnDemand::kernel()) + " On-Demand, reused padded buffer");
}

// simdjson's kernel for each processor class, which navbridge's kernel of the
// same class is held against: AVX-512 (icelake), AVX2 (haswell), SSE4.2
// (westmere, the class of navbridge's SSSE3 kernel) and none (fallback, that
// of SSE2).
constexpr const char* kSimdjsonClasses[] = {"icelake", "haswell", "westmere", "fallback"};

// --- RapidJSON ---------------------------------------------------------------

// In situ the strings are decoded within the buffer, which outlives the
// handler's use of them: it keeps views, as navbridge does.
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
    if (target_ != nullptr) *target_ = std::string_view(text, length);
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
  std::string_view* target_ = nullptr;
};

constexpr unsigned kRapidJsonFlags =
    rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag;

// `json` must end in a NUL byte, which in situ parsing needs.
rapidjson::ParseResult rapidjson_fields(char* json, FieldHandler& handler) {
  rapidjson::Reader reader;
  rapidjson::InsituStringStream stream(json);
  return reader.Parse<kRapidJsonFlags>(stream, handler);
}

std::vector<std::unique_ptr<char[]>> fresh_strings(std::string_view json, std::size_t count) {
  std::vector<std::unique_ptr<char[]>> copies;
  copies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto copy = std::make_unique_for_overwrite<char[]>(json.size() + 1);
    std::memcpy(copy.get(), json.data(), json.size());
    copy[json.size()] = '\0';
    copies.push_back(std::move(copy));
  }
  return copies;
}

void bm_rapidjson(benchmark::State& state, BodyKind kind, std::size_t size) {
  const CachedPayload& cached = cached_payload(kind, size);
  const std::string_view json = cached.payload.json;
  {
    auto copies = fresh_strings(json, 1);
    FieldHandler handler;
    rapidjson::ParseResult result = rapidjson_fields(copies[0].get(), handler);
    if (result.IsError()) {
      state.SkipWithError(rapidjson::GetParseError_En(result.Code()));
      return;
    }
    if (!check_fields(state, handler.fields(), cached.payload)) return;
  }
  const std::size_t batch = batch_for(size);
  for (auto _ : state) {
    auto copies = fresh_strings(json, batch);
    const Clock::time_point start = Clock::now();
    for (auto& copy : copies) {
      FieldHandler handler;
      rapidjson::ParseResult result = rapidjson_fields(copy.get(), handler);
      benchmark::DoNotOptimize(result);
      benchmark::DoNotOptimize(handler);
    }
    state.SetIterationTime(seconds_since(start));
  }
  set_bytes(state, size, batch);
  state.SetLabel("SAX, in situ, validating UTF-8, fresh copy");
}

void register_all() {
  benchmark::AddCustomContext("simdjson_kernel", best_kernel()->name());
  benchmark::AddCustomContext("navbridge_kernel", scan_kernel().name);
  // Which kernels of each library this processor runs, for the table to say
  // which comparisons it cannot make.
  std::string kernel_names;
  for (const ScanKernel* kernel : scan_kernels()) kernel_names += std::string(" ") + kernel->name;
  benchmark::AddCustomContext("navbridge_kernels", kernel_names);
  // simdjson's kernel of each class this processor runs, by name from its own list.
  std::vector<const simdjson::implementation*> classes;
  std::string class_names;
  for (const char* name : kSimdjsonClasses) {
    const simdjson::implementation* kernel = simdjson::get_available_implementations()[name];
    if (kernel == nullptr || !kernel->supported_by_runtime_system()) continue;
    classes.push_back(kernel);
    class_names += std::string(" ") + name;
  }
  benchmark::AddCustomContext("simdjson_classes", class_names);
  benchmark::AddCustomContext(
      "fed", "timed: parse and look-up of the three texts; not timed: the host's read into the "
             "buffer (allocation and copy) and its release");
  for (const SizeCase& size : kSizes) {
    for (BodyKind kind : kKinds) {
      std::vector<std::pair<std::string, std::function<void(benchmark::State&)>>> parsers;
      // "navbridge" is the kernel the picker chooses; the others follow by name.
      parsers.emplace_back("navbridge", [kind, size](benchmark::State& s) {
        bm_navbridge(s, &scan_kernel(), kind, size.bytes);
      });
      for (const ScanKernel* kernel : scan_kernels()) {
        if (kernel == &scan_kernel()) continue;
        parsers.emplace_back(std::string("navbridge_") + kernel->name,
                             [kernel, kind, size](benchmark::State& s) {
                               bm_navbridge(s, kernel, kind, size.bytes);
                             });
      }
      parsers.emplace_back("simdjson", [kind, size](benchmark::State& s) {
        bm_simdjson(s, best_kernel(), true, kind, size.bytes);
      });
      for (const simdjson::implementation* kernel : classes) {
        parsers.emplace_back("simdjson_" + kernel->name(),
                             [kernel, kind, size](benchmark::State& s) {
                               bm_simdjson(s, kernel, false, kind, size.bytes);
                             });
      }
      parsers.emplace_back("rapidjson",
                           [kind, size](benchmark::State& s) { bm_rapidjson(s, kind, size.bytes); });
      for (auto& [parser, function] : parsers) {
        const std::string name =
            "decode/" + parser + "/" + std::string(kind_name(kind)) + "/" + size.name;
        auto* bench = benchmark::RegisterBenchmark(name.c_str(), function);
        bench->UseManualTime();
        // A 64 MiB payload takes 5 to 400 ms per pass: a few passes suffice.
        if (size.bytes >= (std::size_t{64} << 20)) {
          bench->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond);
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
