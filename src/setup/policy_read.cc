#include "setup/policy_read.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "text/utf.h"

namespace navbridge::setup {
namespace {

constexpr std::string_view kFirefoxAppPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe";

std::string quoted(std::string_view text) { return encode_json_string(text); }

// Registry data of REG_SZ or REG_MULTI_SZ as UTF-8; the strings of a
// REG_MULTI_SZ joined by line ends.
std::string registry_text(const std::vector<std::byte>& data) {
  std::u16string text(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(std::to_integer<unsigned>(data[2 * i]) |
                                    std::to_integer<unsigned>(data[2 * i + 1]) << 8);
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  std::replace(text.begin(), text.end(), u'\0', u'\n');
  return for_display(text);
}

// Reads the object of ExtensionSettings at the reader's position, which has
// `depth` arrays and objects open around it.
bool read_extension_settings(JsonReader& reader, int depth, ExtensionModes* out) {
  if (reader.peek() != '{') return false;
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string id;
    if (!reader.read_string(id) || !reader.member_colon()) return false;
    ExtensionEntry entry;
    if (reader.peek() == '{') {
      reader.take();
      JsonReader::Step field = reader.first_member();
      while (field == JsonReader::Step::kItem) {
        std::string name;
        if (!reader.read_string(name) || !reader.member_colon()) return false;
        std::string* text = name == "installation_mode"                     ? &entry.mode
                            : name == "update_url" || name == "install_url" ? &entry.url
                                                                            : nullptr;
        if (text != nullptr && reader.peek() == '"') {
          text->clear();
          if (!reader.read_string(*text)) return false;
        } else if (!reader.skip_value(depth + 2)) {
          return false;
        }
        field = reader.next_member();
      }
      if (field == JsonReader::Step::kFailed) return false;
    } else if (!reader.skip_value(depth + 1)) {
      return false;
    }
    (*out)[id] = entry;
    step = reader.next_member();
  }
  return step == JsonReader::Step::kClosed;
}

// Reads an array of strings; other elements are skipped.
bool read_string_list(JsonReader& reader, int depth, std::vector<std::string>* out) {
  if (reader.peek() != '[') return false;
  reader.take();
  JsonReader::Step step = reader.first_element();
  while (step == JsonReader::Step::kItem) {
    if (reader.peek() == '"') {
      std::string item;
      if (!reader.read_string(item)) return false;
      out->push_back(std::move(item));
    } else if (!reader.skip_value(depth + 1)) {
      return false;
    }
    step = reader.next_element();
  }
  return step == JsonReader::Step::kClosed;
}

}  // namespace

// A JSON value as a browser hands it to an extension; false when the text is
// not JSON.
bool read_json_policy_value(JsonReader& reader, int depth, PolicyValue* out) {
  using Kind = PolicyValue::Kind;
  int c = reader.peek();
  if (c == '"') {
    out->kind = Kind::kString;
    if (!reader.read_string(out->text)) return false;
    out->shown = "the string " + encode_json_string(out->text);
    return true;
  }
  if (c == '[') {
    reader.take();
    out->kind = Kind::kList;
    std::string shown;
    JsonReader::Step step = reader.first_element();
    while (step == JsonReader::Step::kItem) {
      PolicyValue item;
      if (!read_json_policy_value(reader, depth + 1, &item)) return false;
      shown += (shown.empty() ? "" : ", ") +
               (item.kind == Kind::kString ? encode_json_string(item.text) : item.shown);
      out->items.push_back(std::move(item));
      step = reader.next_element();
    }
    out->shown = "the list [" + shown + "]";
    return step == JsonReader::Step::kClosed;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::string number;
    while ((c = reader.peek()) == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
           (c >= '0' && c <= '9')) {
      number += static_cast<char>(c);
      reader.take();
    }
    out->shown = "the number " + number;
    std::size_t digits = number.find_first_not_of("-") == 1 ? 1 : 0;
    bool integer = number.size() > digits && number.size() - digits <= 10 &&
                   number.find_first_not_of("0123456789", digits) == std::string::npos;
    out->kind = integer ? Kind::kInteger : Kind::kOther;
    if (integer) out->number = std::stoll(number);
    return true;
  }
  out->kind = c == 't' || c == 'f' ? Kind::kBoolean : c == '{' ? Kind::kObject : Kind::kOther;
  out->number = c == 't';
  out->shown = c == 't' ? "true" : c == 'f' ? "false" : c == '{' ? "an object" : "null";
  return c != JsonReader::kEnd && reader.skip_value(depth);
}

namespace {

// The members of the object at the reader's position.
bool read_json_members(JsonReader& reader, int depth, PolicyMembers* out) {
  if (reader.peek() != '{') return false;
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    PolicyValue value;
    if (!reader.read_string(name) || !reader.member_colon() ||
        !read_json_policy_value(reader, depth + 1, &value)) {
      return false;
    }
    out->emplace_back(std::move(name), std::move(value));
    step = reader.next_member();
  }
  return step == JsonReader::Step::kClosed;
}

// {"Extensions": {"<id>": {...}, ...}} of policies.json's "3rdparty".
bool read_third_party(JsonReader& reader, const std::string& where, FirefoxPolicies* out) {
  if (reader.peek() != '{') return reader.skip_value(2);
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return false;
    if (name != "Extensions" || reader.peek() != '{') {
      if (!reader.skip_value(3)) return false;
      step = reader.next_member();
      continue;
    }
    reader.take();
    JsonReader::Step extension = reader.first_member();
    while (extension == JsonReader::Step::kItem) {
      std::string id;
      if (!reader.read_string(id) || !reader.member_colon()) return false;
      PolicyMembers members;
      if (reader.peek() == '{') {
        if (!read_json_members(reader, 4, &members)) return false;
        out->third_party[id] = Found<PolicyMembers>{std::move(members), where};
      } else if (!reader.skip_value(4)) {
        return false;
      }
      extension = reader.next_member();
    }
    if (extension == JsonReader::Step::kFailed) return false;
    step = reader.next_member();
  }
  return step == JsonReader::Step::kClosed;
}

// policies.json: {"policies": {"ExtensionSettings": {...}, "Extensions":
// {"Uninstall": [...]}, ...}}. False when it is not such a JSON text.
bool read_policies_json(std::string_view text, const std::string& where, FirefoxPolicies* out) {
  JsonReader reader(text);
  if (reader.peek() != '{') return false;
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return false;
    if (name != "policies" || reader.peek() != '{') {
      if (!reader.skip_value(1)) return false;
      step = reader.next_member();
      continue;
    }
    reader.take();
    JsonReader::Step policy = reader.first_member();
    while (policy == JsonReader::Step::kItem) {
      std::string policy_name;
      if (!reader.read_string(policy_name) || !reader.member_colon()) return false;
      if (policy_name == "ExtensionSettings") {
        ExtensionModes modes;
        if (!read_extension_settings(reader, 2, &modes)) return false;
        out->extension_settings = Found<ExtensionModes>{std::move(modes), where};
      } else if (policy_name == "Extensions" && reader.peek() == '{') {
        reader.take();
        std::vector<std::string> uninstall;
        JsonReader::Step field = reader.first_member();
        while (field == JsonReader::Step::kItem) {
          std::string field_name;
          if (!reader.read_string(field_name) || !reader.member_colon()) return false;
          if (field_name == "Uninstall" && reader.peek() == '[') {
            if (!read_string_list(reader, 3, &uninstall)) return false;
          } else if (!reader.skip_value(3)) {
            return false;
          }
          field = reader.next_member();
        }
        if (field == JsonReader::Step::kFailed) return false;
        out->uninstall = Found<std::vector<std::string>>{std::move(uninstall), where};
      } else if (policy_name == "3rdparty") {
        if (!read_third_party(reader, where, out)) return false;
      } else if (!reader.skip_value(2)) {
        return false;
      }
      policy = reader.next_member();
    }
    if (policy == JsonReader::Step::kFailed) return false;
    step = reader.next_member();
  }
  return step == JsonReader::Step::kClosed && reader.peek() == JsonReader::kEnd;
}

// Every scope in rank order: per machine in each view, then per user.
std::vector<Scope> ranked_scopes(bool machine_only) {
  std::vector<Scope> scopes(std::begin(kMachineScopes), std::end(kMachineScopes));
  if (!machine_only) scopes.push_back(kUserScope);
  return scopes;
}

}  // namespace

PolicyValue policy_value_from_registry(std::uint32_t type, const std::vector<std::byte>& data) {
  PolicyValue value;
  if (type == kREG_SZ || type == kREG_EXPAND_SZ) {
    value.kind = PolicyValue::Kind::kString;
    value.text = registry_text(data);
    value.shown = "the REG_SZ " + quoted(value.text);
  } else if (type == kREG_DWORD && data.size() == 4) {
    std::uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number |= std::to_integer<std::uint32_t>(data[i]) << (8 * i);
    value.kind = PolicyValue::Kind::kInteger;
    value.number = number;
    value.shown = "the REG_DWORD " + std::to_string(number);
  } else {
    value.shown = type == kREG_MULTI_SZ ? "a REG_MULTI_SZ"
                                        : "a value of registry type " + std::to_string(type);
  }
  return value;
}

std::vector<RegistryPolicy> read_registry_policy(SetupApi& api, std::string_view key,
                                                 std::string_view name, bool machine_only) {
  std::vector<RegistryPolicy> found;
  std::u16string wide_key = widen(key);
  std::u16string wide_name = widen(name);
  for (const Scope& scope : ranked_scopes(machine_only)) {
    RegistryPolicy policy{scope, std::string(key), std::string(name), {}, key_display(scope, key)};
    RegKey raw{};
    Win32Code code =
        api.RegOpenKeyExW(scope.root, wide_key.c_str(), kKEY_QUERY_VALUE | scope.view, &raw);
    OwnedRegKey owned(api, code == kERROR_SUCCESS ? raw : RegKey{});
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (code == kERROR_SUCCESS)
      code = api.RegQueryValueExW(owned.get(), wide_name.c_str(), &type, nullptr, &size);
    std::vector<std::byte> data(size);
    if (code == kERROR_SUCCESS)
      code = api.RegQueryValueExW(owned.get(), wide_name.c_str(), &type, data.data(), &size);
    if (code == kERROR_FILE_NOT_FOUND || code == kERROR_PATH_NOT_FOUND) continue;
    if (code == kERROR_SUCCESS) {
      data.resize(size);
      policy.value = policy_value_from_registry(type, data);
    } else {
      policy.error = code;
    }
    found.push_back(std::move(policy));
  }
  return found;
}

std::vector<RegistryPolicy> read_ie_site_list(SetupApi& api, bool machine_only) {
  return read_registry_policy(api, kIeSiteListKey, "SiteList", machine_only);
}

std::vector<RegistryPolicy> read_edge_site_list(SetupApi& api, bool machine_only) {
  return read_registry_policy(api, kEdgePolicyKey, "InternetExplorerIntegrationSiteList",
                              machine_only);
}

bool seen_in_view(const RegistryPolicy& policy, std::uint32_t view) {
  return policy.scope.root != RegRoot::kLocalMachine || policy.scope.view == view;
}

const RegistryPolicy* site_list_in_force(const std::vector<RegistryPolicy>& ie,
                                         const std::vector<RegistryPolicy>& edge,
                                         std::uint32_t view) {
  for (const std::vector<RegistryPolicy>* source : {&ie, &edge}) {
    for (const RegistryPolicy& policy : *source) {
      if (seen_in_view(policy, view) && policy.error == kERROR_SUCCESS &&
          policy.value.kind == PolicyValue::Kind::kString && !policy.value.text.empty())
        return &policy;
    }
  }
  return nullptr;
}

std::vector<Scope> PolicyReader::sources(const Scope& machine) const {
  std::vector<Scope> result = {machine};
  if (!machine_only_) result.push_back(kUserScope);
  return result;
}

// A key that cannot be read is noted.
bool PolicyReader::open(const Scope& scope, const std::string& path, const std::string& subject,
                        OwnedRegKey* out, std::uint32_t access) {
  RegKey raw{};
  Win32Code code = api_.RegOpenKeyExW(scope.root, widen(path).c_str(),
                                      kKEY_QUERY_VALUE | access | scope.view, &raw);
  if (code == kERROR_SUCCESS) {
    *out = OwnedRegKey(api_, raw);
    return true;
  }
  if (code != kERROR_FILE_NOT_FOUND && code != kERROR_PATH_NOT_FOUND) {
    note(subject,
         "cannot read the policies at " + key_display(scope, path) + ": " + describe(api_, code));
  }
  return false;
}

// A list policy: the REG_SZ values of its key ("1", "2", ...), or nothing
// when the key is missing or holds none.
std::optional<Found<std::vector<std::string>>> PolicyReader::read_list(const Scope& scope,
                                                                       const std::string& path,
                                                                       const std::string& subject) {
  OwnedRegKey key(api_);
  if (!open(scope, path, subject, &key)) return std::nullopt;
  std::vector<std::string> items;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    Win32Code code = api_.RegEnumValueW(key.get(), index, &name, &type, &data);
    if (code == kERROR_NO_MORE_ITEMS) break;
    if (code != kERROR_SUCCESS) {
      note(subject,
           "cannot read the policy at " + key_display(scope, path) + ": " + describe(api_, code));
      break;
    }
    if (type == kREG_SZ) items.push_back(registry_text(data));
  }
  if (items.empty()) return std::nullopt;
  return Found<std::vector<std::string>>{std::move(items), key_display(scope, path)};
}

// The raw data of one value, or nothing when the key or value is missing.
std::optional<std::vector<std::byte>> PolicyReader::read_value(const Scope& scope,
                                                               const std::string& path,
                                                               const std::string& name,
                                                               const std::string& subject,
                                                               std::uint32_t* type) {
  OwnedRegKey key(api_);
  if (!open(scope, path, subject, &key)) return std::nullopt;
  std::u16string wide_name = widen(name);
  std::uint32_t size = 0;
  Win32Code code = api_.RegQueryValueExW(key.get(), wide_name.c_str(), type, nullptr, &size);
  std::vector<std::byte> data(size);
  if (code == kERROR_SUCCESS) {
    code = api_.RegQueryValueExW(key.get(), wide_name.c_str(), type, data.data(), &size);
  }
  if (code == kERROR_FILE_NOT_FOUND) return std::nullopt;
  if (code != kERROR_SUCCESS) {
    note(subject,
         "cannot read " + name + " at " + key_display(scope, path) + ": " + describe(api_, code));
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

NativeMessagingPolicies PolicyReader::native_messaging(const std::string& browser,
                                                       const std::string& base,
                                                       const Scope& machine) {
  NativeMessagingPolicies found;
  for (const Scope& scope : sources(machine)) {
    if (!found.blocklist)
      found.blocklist = read_list(scope, base + "\\NativeMessagingBlocklist", browser);
    if (!found.allowlist)
      found.allowlist = read_list(scope, base + "\\NativeMessagingAllowlist", browser);
    if (found.user_level) continue;
    std::uint32_t type = 0;
    std::optional<std::vector<std::byte>> data =
        read_value(scope, base, "NativeMessagingUserLevelHosts", browser, &type);
    PolicyValue value = data ? policy_value_from_registry(type, *data) : PolicyValue{};
    if (data && type == kREG_DWORD && value.kind == PolicyValue::Kind::kInteger) {
      found.user_level =
          Found<std::uint32_t>{static_cast<std::uint32_t>(value.number), key_display(scope, base)};
    } else if (data) {
      note(browser, "NativeMessagingUserLevelHosts at " + key_display(scope, base) +
                        " is not a REG_DWORD, so " + browser + " ignores it");
    }
  }
  return found;
}

InstallPolicies PolicyReader::install(const std::string& browser, const std::string& base,
                                      const Scope& machine) {
  InstallPolicies found;
  for (const Scope& scope : sources(machine)) {
    if (!found.forcelist)
      found.forcelist = read_list(scope, base + "\\ExtensionInstallForcelist", browser);
    if (!found.settings)
      found.settings = read_extension_settings_value(scope, base, browser, false);
    found.looked += (found.looked.empty() ? "" : " or ") + key_display(scope, base);
  }
  return found;
}

// ExtensionSettings below `base` in `scope`: a JSON object in a REG_SZ (or,
// for Firefox, REG_MULTI_SZ) value; anything else the browser ignores.
std::optional<Found<ExtensionModes>> PolicyReader::read_extension_settings_value(
    const Scope& scope, const std::string& base, const std::string& browser, bool multi_sz) {
  std::uint32_t type = 0;
  std::optional<std::vector<std::byte>> data =
      read_value(scope, base, "ExtensionSettings", browser, &type);
  if (!data) return std::nullopt;
  if (type == kREG_SZ || (multi_sz && type == kREG_MULTI_SZ)) {
    std::string text = registry_text(*data);
    JsonReader reader(text);
    ExtensionModes modes;
    if (read_extension_settings(reader, 0, &modes) && reader.peek() == JsonReader::kEnd) {
      return Found<ExtensionModes>{std::move(modes), key_display(scope, base)};
    }
    note(browser, "ExtensionSettings at " + key_display(scope, base) +
                      " is not a JSON object, so " + browser + " ignores it");
  } else {
    note(browser,
         "ExtensionSettings at " + key_display(scope, base) +
             (multi_sz ? " is neither REG_SZ nor REG_MULTI_SZ, so " : " is not a REG_SZ, so ") +
             browser + " ignores it");
  }
  return std::nullopt;
}

// A subkey of an extension's policy: a list when its values are named 1,
// 2, ... (in that order), else an object.
PolicyValue PolicyReader::read_subkey(const Scope& scope, const std::string& path,
                                      const std::string& name, const std::string& subject) {
  PolicyValue value;
  value.kind = PolicyValue::Kind::kList;
  value.shown = "the subkey " + name;
  OwnedRegKey key(api_);
  if (!open(scope, path, subject, &key)) {
    value.kind = PolicyValue::Kind::kOther;
    return value;
  }
  std::map<std::uint64_t, PolicyValue> numbered;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string value_name;
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    if (api_.RegEnumValueW(key.get(), index, &value_name, &type, &data) != kERROR_SUCCESS) break;
    std::string number = for_display(value_name);
    bool numeric = !number.empty() && number.size() < 10 && number[0] != '0' &&
                   number.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric) {
      value.kind = PolicyValue::Kind::kObject;
      value.shown += " (a value named " + quoted(number) + ", not 1, 2, ...)";
      return value;
    }
    numbered[std::stoull(number)] = policy_value_from_registry(type, data);
  }
  std::string listed;
  for (auto& [number, item] : numbered) {
    listed += (listed.empty() ? "" : ", ") +
              (item.kind == PolicyValue::Kind::kString ? quoted(item.text) : item.shown);
    value.items.push_back(std::move(item));
  }
  value.shown += " [" + listed + "]";
  return value;
}

std::optional<Found<PolicyMembers>> PolicyReader::policy_key(const Scope& scope,
                                                             const std::string& path,
                                                             const std::string& subject) {
  OwnedRegKey key(api_);
  if (!open(scope, path, subject, &key, kKEY_ENUMERATE_SUB_KEYS)) return std::nullopt;
  PolicyMembers members;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    if (api_.RegEnumValueW(key.get(), index, &name, &type, &data) != kERROR_SUCCESS) break;
    members.emplace_back(for_display(name), policy_value_from_registry(type, data));
  }
  std::vector<std::string> subkeys;
  for (std::uint32_t index = 0;; ++index) {
    std::u16string name;
    if (api_.RegEnumKeyExW(key.get(), index, &name) != kERROR_SUCCESS) break;
    subkeys.push_back(for_display(name));
  }
  key.reset();
  for (const std::string& name : subkeys) {
    members.emplace_back(name, read_subkey(scope, path + "\\" + name, name, subject));
  }
  return Found<PolicyMembers>{std::move(members), key_display(scope, path)};
}

FirefoxPolicies PolicyReader::firefox_registry(const Scope& scope,
                                               const std::vector<std::string>& ids) {
  FirefoxPolicies found;
  std::string base(kFirefoxPolicyKey);
  found.extension_settings = read_extension_settings_value(scope, base, "Firefox", true);
  // 3rdparty\Extensions\<id>: a key of values, or a value holding the JSON object.
  for (const std::string& id : ids) {
    std::string extensions = base + "\\3rdparty\\Extensions";
    if (std::optional<Found<PolicyMembers>> members =
            policy_key(scope, extensions + "\\" + id, "Firefox")) {
      found.third_party[id] = std::move(*members);
      continue;
    }
    std::uint32_t type = 0;
    std::optional<std::vector<std::byte>> data =
        read_value(scope, extensions, id, "Firefox", &type);
    if (!data) continue;
    std::string text = type == kREG_SZ || type == kREG_MULTI_SZ ? registry_text(*data) : "";
    JsonReader reader(text);
    PolicyMembers members;
    if (read_json_members(reader, 0, &members) && reader.peek() == JsonReader::kEnd) {
      found.third_party[id] =
          Found<PolicyMembers>{std::move(members), key_display(scope, extensions) + " value " + id};
    } else {
      notes_.push_back(
          {CheckStatus::kFail, "Firefox",
           "the add-on's policy " + id + " at " + key_display(scope, extensions) +
               " is not a JSON object in a REG_SZ: Firefox ignores it",
           "make " + id + " a key below " + key_display(scope, extensions) +
               " with one value per policy key, or a REG_SZ holding the policy as a JSON object"});
    }
  }
  OwnedRegKey extensions(api_);
  if (open(scope, base + "\\Extensions", "Firefox", &extensions)) {
    extensions.reset();
    std::optional<Found<std::vector<std::string>>> uninstall =
        read_list(scope, base + "\\Extensions\\Uninstall", "Firefox");
    found.uninstall =
        uninstall ? std::move(*uninstall)
                  : Found<std::vector<std::string>>{{}, key_display(scope, base + "\\Extensions")};
  }
  return found;
}

std::vector<FirefoxPolicies> PolicyReader::firefox_files() {
  std::vector<std::u16string> folders;
  for (const Scope& scope : ranked_scopes(machine_only_)) {
    OwnedRegKey key(api_);
    std::u16string exe;
    if (!open(scope, std::string(kFirefoxAppPath), "Firefox", &key) ||
        query_string(api_, key.get(), "", &exe) != kERROR_SUCCESS || exe.empty()) {
      continue;
    }
    if (exe.size() > 2 && exe.front() == u'"' && exe.back() == u'"') {
      exe = exe.substr(1, exe.size() - 2);
    }
    std::u16string folder = folder_of(exe);
    if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  std::vector<FirefoxPolicies> result;
  for (const std::u16string& folder : folders) {
    std::u16string path = folder + u"\\distribution\\policies.json";
    std::string text;
    Win32Code code = read_file(api_, path, &text);
    if (code == kERROR_FILE_NOT_FOUND || code == kERROR_PATH_NOT_FOUND) continue;
    if (code != kERROR_SUCCESS) {
      note("Firefox", "cannot read " + for_display(path) + ": " + describe(api_, code));
      continue;
    }
    FirefoxPolicies found;
    if (read_policies_json(text, for_display(path), &found)) {
      result.push_back(std::move(found));
    } else {
      note("Firefox",
           for_display(path) + " is not one well-formed JSON object, so Firefox ignores it");
    }
  }
  return result;
}

}  // namespace navbridge::setup
