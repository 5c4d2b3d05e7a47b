#include "setup/manifest.h"

#include <cstdint>
#include <utility>

#include "channel/json_reader.h"
#include "channel/json_writer.h"

namespace navbridge::setup {

std::string manifest_file_name(const NativeHost& host, Family family) {
  return std::string(host.name) +
         (family == Family::kChromium ? ".chromium.json" : ".firefox.json");
}

std::string manifest_text(const NativeHost& host, Family family, std::string_view host_path,
                          std::span<const std::string> ids) {
  std::string out = "{\n  \"name\": ";
  append_json_string(out, host.name);
  out += ",\n  \"description\": ";
  append_json_string(out, host.description);
  out += ",\n  \"path\": ";
  append_json_string(out, host_path);
  out += ",\n  \"type\": ";
  append_json_string(out, "stdio");
  out += family == Family::kChromium ? ",\n  \"allowed_origins\": ["
                                     : ",\n  \"allowed_extensions\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    append_json_string(out,
                       family == Family::kChromium ? "chrome-extension://" + ids[i] + "/" : ids[i]);
  }
  out += "\n  ]\n}\n";
  return out;
}

std::optional<std::string> manifest_host_path(std::string_view manifest) {
  JsonReader reader(manifest);
  if (reader.peek() != '{') return std::nullopt;
  reader.take();
  std::optional<std::string> path;
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return std::nullopt;
    if (name == "path" && reader.peek() == '"') {
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      path = std::move(value);
    } else if (!reader.skip_value(1)) {
      return std::nullopt;
    }
    step = reader.next_member();
  }
  if (step == JsonReader::Step::kFailed || reader.peek() != JsonReader::kEnd) return std::nullopt;
  return path;
}

}  // namespace navbridge::setup
