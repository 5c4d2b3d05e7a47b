/*
 * Judges policy values against the extension's schema and words the reason when one does not fit.
 * A caller looks a key up by name with find_schema_key and passes it with the value to
 * schema_problem, which checks the kind first and then the limits for that kind. A value that
 * passes yields nullopt; otherwise the first problem found is returned. Nothing here keeps state
 * between calls.
 */
#include "setup/managed_schema.h"

#include <algorithm>
#include <cctype>

#include "channel/json_writer.h"

namespace navbridge::setup {
namespace {

// The one key whose value the extension checks beyond its schema
// (extension/policy.js): a site list URL must be http or https, or empty.
constexpr std::string_view kUrlKey = "siteListUrl";

bool is_web_url(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view scheme_end = lower.starts_with("https://") ? "https://" : "http://";
  return lower.starts_with(scheme_end) && url.size() > scheme_end.size();
}

// The early return matters: with no other character in the text, begin would be npos and substr
// would throw.
std::string trimmed(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

bool wants_web_url(const SchemaKey& key) { return key.name == kUrlKey; }

std::string describe_type(const SchemaKey& key) {
  switch (key.type) {
    case SchemaType::kString:
      return "a string";
    case SchemaType::kInteger:
      return "an integer";
    case SchemaType::kBoolean:
      return "a boolean";
    case SchemaType::kList:
      return "a list of strings";
  }
  return "";
}

const SchemaKey* find_schema_key(std::string_view name) {
  for (const SchemaKey& key : managed_schema()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

std::optional<SchemaProblem> schema_problem(const SchemaKey& key, const PolicyValue& value) {
  using Kind = PolicyValue::Kind;
  // Prepared before the switch because each case returns it on a kind mismatch, for example "not
  // an integer".
  SchemaProblem wanted{"not " + describe_type(key)};
  switch (key.type) {
    case SchemaType::kString: {
      if (value.kind != Kind::kString) return wanted;
      // The comparison is exact, so case and surrounding spaces count. An empty enum list skips
      // it.
      if (!key.enum_values.empty() && std::find(key.enum_values.begin(), key.enum_values.end(),
                                                value.text) == key.enum_values.end()) {
        std::string allowed;
        for (std::string_view v : key.enum_values) {
          allowed += (allowed.empty() ? "" : ", ") + encode_json_string(v);
        }
        return SchemaProblem{"not one of " + allowed};
      }
      // Trimmed for the URL check alone, so a value of nothing but spaces counts as empty and
      // passes.
      std::string url = trimmed(value.text);
      if (wants_web_url(key) && !url.empty() && !is_web_url(url)) {
        return SchemaProblem{"not an http or https URL", true};
      }
      return std::nullopt;
    }
    case SchemaType::kInteger:
      if (value.kind != Kind::kInteger) return wanted;
      // Both bounds are inclusive and each is optional: a value equal to the minimum passes.
      if (key.minimum && value.number < *key.minimum) {
        return SchemaProblem{"below the least value, " + std::to_string(*key.minimum)};
      }
      if (key.maximum && value.number > *key.maximum) {
        return SchemaProblem{"above the greatest value, " + std::to_string(*key.maximum)};
      }
      return std::nullopt;
    case SchemaType::kBoolean:
      if (value.kind != Kind::kBoolean) return wanted;
      return std::nullopt;
    case SchemaType::kList:
      if (value.kind != Kind::kList) return wanted;
      // The first item that is not a string decides the message; an empty list passes.
      for (const PolicyValue& item : value.items) {
        if (item.kind != Kind::kString) return SchemaProblem{"a list holding " + item.shown};
      }
      return std::nullopt;
  }
  return wanted;
}

}  // namespace navbridge::setup
