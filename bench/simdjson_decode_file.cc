// simdjson_decode_file [--ondemand] FILE: the whole-process reference for
// navbridge-decode. It loads FILE in one read at its known size into a padded
// buffer (simdjson::padded_string::load) and parses it with simdjson's DOM
// parser, which validates the whole document (every string's UTF-8 and
// escapes, every number and literal, members it then ignores included), or
// with --ondemand with the on-demand parser, visiting every value so that it
// validates as much: on demand, a value that is skipped is not checked. It
// picks out the message as decode_message does and prints the texts' lengths:
//   NAV <url bytes> <request_body bytes> <request_headers bytes>
//   TEXT <command bytes>
//   NOMATCH 0 0
//   ERR <simdjson error>
// Exit status: 0 decoded, 1 not decoded, 2 usage or I/O error.
// simdjson_decode_file --kernels prints the kernels the two parsers use:
//   dom <name> ondemand <name>

#include <simdjson.h>

#include <cstdio>
#include <string_view>

namespace {

constexpr int kDecoded = 0;
constexpr int kNotDecoded = 1;
constexpr int kUsageOrIo = 2;

// The members that make up a navigation message, in the order they are printed.
constexpr std::string_view kFieldNames[3] = {"url", "request_body", "request_headers"};

// The navigation fields of `object`, or false where it does not match: no
// url, a repeated known member, or a known member that is not a string.
bool navigation_fields(simdjson::dom::object object, std::string_view fields[3], bool set[3]) {
  for (simdjson::dom::key_value_pair member : object) {
    for (int i = 0; i < 3; ++i) {
      if (member.key != kFieldNames[i]) continue;
      if (set[i] || member.value.get(fields[i]) != simdjson::SUCCESS) return false;
      set[i] = true;
    }
  }
  return set[0];
}

namespace ondemand = simdjson::ondemand;

// Visits every value below `value`: strings and keys unescaped, numbers
// parsed, literals checked.
simdjson::error_code walk(ondemand::value value) {
  ondemand::json_type type;
  if (auto error = value.type().get(type)) return error;
  switch (type) {
    case ondemand::json_type::object: {
      ondemand::object object;
      if (auto error = value.get_object().get(object)) return error;
      for (auto field : object) {
        std::string_view key;
        ondemand::value member;
        if (auto error = field.unescaped_key().get(key)) return error;
        if (auto error = field.value().get(member)) return error;
        if (auto error = walk(member)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (auto error = value.get_array().get(array)) return error;
      for (auto element : array) {
        ondemand::value item;
        if (auto error = element.get(item)) return error;
        if (auto error = walk(item)) return error;
      }
      return simdjson::SUCCESS;
    }
    case ondemand::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case ondemand::json_type::number: {
      ondemand::number number;
      return value.get_number().get(number);
    }
    case ondemand::json_type::boolean: {
      bool flag;
      return value.get_bool().get(flag);
    }
    case ondemand::json_type::null: {
      bool null = false;
      if (auto error = value.is_null().get(null)) return error;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// The on-demand form of main's DOM path; prints the same lines.
int decode_on_demand(const simdjson::padded_string& json) {
  ondemand::parser parser;
  ondemand::document document;
  simdjson::error_code error = parser.iterate(json).get(document);
  ondemand::json_type type{};
  if (!error) error = document.type().get(type);
  std::string_view fields[3];
  bool set[3] = {false, false, false};
  bool matches = type == ondemand::json_type::object;
  if (!error && type == ondemand::json_type::object) {
    ondemand::object object;
    error = document.get_object().get(object);
    for (auto field : object) {
      if (error) break;
      std::string_view key;
      ondemand::value member;
      if ((error = field.unescaped_key().get(key)) || (error = field.value().get(member))) break;
      int known = -1;
      for (int i = 0; i < 3; ++i) {
        if (key == kFieldNames[i]) known = i;
      }
      if (known < 0) {
        error = walk(member);
      } else if (set[known] || member.get_string().get(fields[known]) != simdjson::SUCCESS) {
        matches = false;  // a repeated or non-string member; the rest is still checked
        error = walk(member);
      } else {
        set[known] = true;
      }
    }
    matches = matches && set[0];
  } else if (!error && type == ondemand::json_type::string) {
    error = document.get_string().get(fields[0]);
  } else if (!error && type == ondemand::json_type::array) {
    ondemand::value root;
    error = document.get_value().get(root);
    if (!error) error = walk(root);
  }
  // Past the last token there is no current location: anything else trails.
  if (!error && document.current_location().error() == simdjson::SUCCESS) {
    error = simdjson::TRAILING_CONTENT;
  }
  if (error) {
    std::printf("ERR %s\n", simdjson::error_message(error));
    return kNotDecoded;
  }
  if (matches) {
    std::printf("NAV %zu %zu %zu\n", fields[0].size(), fields[1].size(), fields[2].size());
    return kDecoded;
  }
  if (type == ondemand::json_type::string) {
    std::printf("TEXT %zu\n", fields[0].size());
    return kDecoded;
  }
  std::printf("NOMATCH 0 0\n");
  return kNotDecoded;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--kernels") {
    std::printf("dom %s ondemand %s\n", simdjson::get_active_implementation()->name().c_str(),
                SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION));
    return kDecoded;
  }
  const bool on_demand = argc == 3 && std::string_view(argv[1]) == "--ondemand";
  if (argc != 2 && !on_demand) {
    std::fprintf(stderr, "usage: simdjson_decode_file [--ondemand] FILE\n");
    return kUsageOrIo;
  }
  const char* path = argv[argc - 1];
  simdjson::padded_string json;
  if (auto error = simdjson::padded_string::load(path).get(json)) {
    std::fprintf(stderr, "simdjson_decode_file: %s: %s\n", path, simdjson::error_message(error));
    return kUsageOrIo;
  }
  if (on_demand) return decode_on_demand(json);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto error = parser.parse(json).get(root)) {
    std::printf("ERR %s\n", simdjson::error_message(error));
    return kNotDecoded;
  }
  std::string_view fields[3];
  bool set[3] = {false, false, false};
  if (root.is_object() && navigation_fields(root.get_object().value_unsafe(), fields, set)) {
    std::printf("NAV %zu %zu %zu\n", fields[0].size(), fields[1].size(), fields[2].size());
    return kDecoded;
  }
  std::string_view command;
  if (root.get(command) == simdjson::SUCCESS) {
    std::printf("TEXT %zu\n", command.size());
    return kDecoded;
  }
  std::printf("NOMATCH 0 0\n");
  return kNotDecoded;
}
