#ifndef NAVBRIDGE_SETUP_MANAGED_SCHEMA_H_
#define NAVBRIDGE_SETUP_MANAGED_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace navbridge::setup {

// The JSON types the extension's policy schema uses; a list holds strings.
enum class SchemaType { kString, kInteger, kBoolean, kList };

// One key of the extension's policy (extension/managed_schema.json).
struct SchemaKey {
  std::string_view name;
  SchemaType type;
  std::span<const std::string_view> enum_values;  // empty: any value of the type
  std::optional<std::int64_t> minimum;
  std::optional<std::int64_t> maximum;
  std::string_view title;
  std::string_view description;
};

// Every key of extension/managed_schema.json, by name; generated from
// that file when navbridge-setup is built (cmake/managed_schema.cmake).
std::span<const SchemaKey> managed_schema();

// A policy value as a browser hands it to the extension, converted from the
// registry or read from policies.json. `shown` says what it was where it was
// set, for messages ("the REG_DWORD 5", "the list [\"a\"]").
struct PolicyValue {
  enum class Kind { kString, kInteger, kBoolean, kList, kObject, kOther };
  Kind kind = Kind::kOther;
  std::string text;                // kString
  std::int64_t number = 0;         // kInteger, kBoolean
  std::vector<PolicyValue> items;  // kList
  std::string shown;
};

// Why the extension does not get `value` for `key`, or nothing when the value
// fits: the type the schema asks for, its enum and bounds, and the
// extension's own rule that siteListUrl is an http or https URL (or empty),
// which the schema does not express (`beyond_schema`: a browser passes such
// a value on and the extension ignores it). The text reads after the value,
// e.g. "not a string".
struct SchemaProblem {
  std::string text;
  bool beyond_schema = false;
};
std::optional<SchemaProblem> schema_problem(const SchemaKey& key, const PolicyValue& value);

// The key of that name, or null for a key the schema lacks.
const SchemaKey* find_schema_key(std::string_view name);

// Whether the extension takes only an http or https URL (or nothing) for `key`.
bool wants_web_url(const SchemaKey& key);

// "a string", "an integer", "a list of strings", ... for messages.
std::string describe_type(const SchemaKey& key);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_MANAGED_SCHEMA_H_
