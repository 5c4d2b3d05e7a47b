#include "setup/policy.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "setup/managed_schema.h"
#include "setup/setup_io.h"
#include "text/utf.h"

namespace navbridge::setup {
namespace {

constexpr std::string_view kDisabled =
    "Access to the native messaging host was disabled by the system administrator.";
constexpr std::string_view kNotFound = "Specified native messaging host not found.";
constexpr std::string_view k32BitView = "(32-bit view)";
constexpr std::string_view k64BitView = "(64-bit view)";
constexpr std::string_view kFirefoxPolicies = "Software\\Policies\\Mozilla\\Firefox";
constexpr std::string_view kFirefoxAppPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe";

// Each Chromium-family browser's policy key, by its name in kRegistrations.
constexpr std::pair<std::string_view, std::string_view> kChromiumPolicyKeys[] = {
    {"Google Chrome", "Software\\Policies\\Google\\Chrome"},
    {"Microsoft Edge", "Software\\Policies\\Microsoft\\Edge"},
    {"Chromium", "Software\\Policies\\Chromium"},
};

// A policy's value with where it was found, for messages.
template <typename T>
struct Found {
  T value;
  std::string where;
};

// An ID (or "*") of ExtensionSettings with its installation_mode, empty when
// its entry has none, and where the browser fetches it from (update_url for
// the Chromium family, install_url for Firefox).
struct ExtensionEntry {
  std::string mode;
  std::string url;
};
using ExtensionModes = std::map<std::string, ExtensionEntry>;

// An extension's policy: each key's value, as the browser hands it on.
using PolicyMembers = std::vector<std::pair<std::string, PolicyValue>>;

// What Firefox takes from one source of policies; each member is set when
// that source sets the policy.
struct FirefoxPolicies {
  std::optional<Found<ExtensionModes>> extension_settings;
  std::optional<Found<std::vector<std::string>>> uninstall;
  std::map<std::string, Found<PolicyMembers>> third_party;  // "3rdparty" by add-on ID
};

constexpr std::string_view kNotForcedInstall =
    "the build that switches sites by itself works only where a policy installs it";

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    append_json_string(out, item);
  }
  return out + "]";
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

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

// A JSON value as a browser hands it to an extension; false when the text is
// not JSON.
bool read_json_value(JsonReader& reader, int depth, PolicyValue* out) {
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
      if (!read_json_value(reader, depth + 1, &item)) return false;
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

// The members of the object at the reader's position.
bool read_json_members(JsonReader& reader, int depth, PolicyMembers* out) {
  if (reader.peek() != '{') return false;
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    PolicyValue value;
    if (!reader.read_string(name) || !reader.member_colon() ||
        !read_json_value(reader, depth + 1, &value)) {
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

class PolicyCheck {
 public:
  PolicyCheck(SetupApi& api, const PolicyContext& context) : api_(api), context_(context) {}

  std::vector<CheckLine> run() {
    for (const Registration& r : kRegistrations) {
      const RegisteredScopes& where = context_.registered[&r - kRegistrations];
      if (!where.per_user && !where.per_machine) continue;
      if (r.family == Family::kChromium) {
        check_chromium(r, where);
      } else if (!context_.firefox_ids.empty()) {
        check_firefox();
      }
    }
    return std::move(lines_);
  }

 private:
  // A finding, once. Both registry views often give the same one: the same
  // per-user policy, or a machine policy set alike in both views (a key the
  // views share, as Wine shares Software\Policies); such a pair becomes one
  // line that names no view.
  void add(CheckStatus status, std::string subject, std::string detail, std::string fix = "") {
    CheckLine line{status, std::move(subject), std::move(detail), std::move(fix)};
    auto same = [&](const CheckLine& l, auto&& change) {
      return l.status == line.status && l.subject == line.subject &&
             l.detail == change(line.detail) && l.fix == change(line.fix);
    };
    auto unchanged = [](const std::string& text) { return text; };
    auto in_32 = [](std::string text) {
      for (std::size_t at; (at = text.find(k64BitView)) != std::string::npos;)
        text.replace(at, k64BitView.size(), k32BitView);
      return text;
    };
    if (std::any_of(lines_.begin(), lines_.end(),
                    [&](const CheckLine& l) { return same(l, unchanged); }))
      return;
    auto pair = std::find_if(lines_.begin(), lines_.end(), [&](const CheckLine& l) {
      return line.detail.find(k64BitView) != std::string::npos && same(l, in_32);
    });
    if (pair == lines_.end()) {
      lines_.push_back(std::move(line));
      return;
    }
    for (std::string* text : {&pair->detail, &pair->fix}) {
      for (std::size_t at; (at = text->find(" " + std::string(k32BitView))) != std::string::npos;)
        text->erase(at, k32BitView.size() + 1);
    }
  }

  // The sources of policies in the order a browser of one registry view
  // ranks them: per machine, then per user.
  std::vector<Scope> sources(const Scope& machine) const {
    std::vector<Scope> result = {machine};
    if (!context_.machine_only) result.push_back(kUserScope);
    return result;
  }

  // Opens `path` in `scope` (to read values, and with `access` more); a key
  // that cannot be read is noted.
  bool open(const Scope& scope, const std::string& path, const std::string& subject,
            OwnedRegKey* out, std::uint32_t access = 0) {
    RegKey raw{};
    Win32Code code = api_.RegOpenKeyExW(scope.root, widen(path).c_str(),
                                        kKEY_QUERY_VALUE | access | scope.view, &raw);
    if (code == kERROR_SUCCESS) {
      *out = OwnedRegKey(api_, raw);
      return true;
    }
    if (code != kERROR_FILE_NOT_FOUND && code != kERROR_PATH_NOT_FOUND) {
      add(CheckStatus::kInfo, subject,
          "cannot read the policies at " + key_display(scope, path) + ": " + describe(api_, code));
    }
    return false;
  }

  // A list policy: the REG_SZ values of its key ("1", "2", ...), or nothing
  // when the key is missing or holds none.
  std::optional<Found<std::vector<std::string>>> read_list(const Scope& scope,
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
        add(CheckStatus::kInfo, subject,
            "cannot read the policy at " + key_display(scope, path) + ": " + describe(api_, code));
        break;
      }
      if (type == kREG_SZ) items.push_back(registry_text(data));
    }
    if (items.empty()) return std::nullopt;
    return Found<std::vector<std::string>>{std::move(items), key_display(scope, path)};
  }

  // The raw data of one value, or nothing when the key or value is missing.
  std::optional<std::vector<std::byte>> read_value(const Scope& scope, const std::string& path,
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
      add(CheckStatus::kInfo, subject,
          "cannot read " + name + " at " + key_display(scope, path) + ": " + describe(api_, code));
      return std::nullopt;
    }
    data.resize(size);
    return data;
  }

  // One host against the blocklist and allowlist of one registry view: "*"
  // and its own name catch it.
  void check_blocklist(const std::string& browser, const std::string& host,
                       const std::optional<Found<std::vector<std::string>>>& blocklist,
                       const std::optional<Found<std::vector<std::string>>>& allowlist) {
    std::vector<std::string> catching;
    if (blocklist) {
      std::copy_if(blocklist->value.begin(), blocklist->value.end(), std::back_inserter(catching),
                   [&](const std::string& item) { return item == "*" || item == host; });
    }
    bool blocks = !catching.empty();
    bool allowed = allowlist && contains(allowlist->value, host);
    std::string blocked_by = blocklist
                                 ? "NativeMessagingBlocklist " + json_list(blocklist->value) +
                                       " at " + blocklist->where
                                 : "";
    if (blocks && !allowed) {
      // Without an allowlist, name one beside the blocklist, in its scope and view.
      std::string allow_where = allowlist ? allowlist->where : blocklist->where;
      if (!allowlist) {
        std::size_t at = allow_where.find("\\NativeMessagingBlocklist");
        allow_where.replace(at, std::string_view("\\NativeMessagingBlocklist").size(),
                            "\\NativeMessagingAllowlist");
      }
      add(CheckStatus::kFail, browser,
          "policy " + blocked_by + " blocks " + host +
              (allowlist ? ", and NativeMessagingAllowlist " + json_list(allowlist->value) +
                               " at " + allowlist->where + " does not list it"
                         : ", and no NativeMessagingAllowlist lets it through") +
              ": the extension gets " + quoted(kDisabled),
          "add " + host + " to NativeMessagingAllowlist at " + allow_where + ", or take " +
              json_list(catching) + " out of NativeMessagingBlocklist at " + blocklist->where);
    } else if (blocks) {
      add(CheckStatus::kOk, browser,
          "policy " + blocked_by + " would block " + host + ", but NativeMessagingAllowlist " +
              json_list(allowlist->value) + " at " + allowlist->where + " lets it through");
    } else if (blocklist) {
      add(CheckStatus::kOk, browser, "policy " + blocked_by + " does not block " + host);
    }
  }

  void check_chromium(const Registration& r, const RegisteredScopes& registered) {
    std::string browser(r.browser);
    std::string base;
    for (const auto& [name, key] : kChromiumPolicyKeys) {
      if (name == r.browser) base = key;
    }
    if (base.empty()) return;
    const RegisteredScopes& session = context_.session_registered[&r - kRegistrations];
    std::vector<std::string> hosts = {std::string(kHostName)};
    if (session.per_user || session.per_machine) hosts.emplace_back(kSessionHost.name);
    std::string host(kHostName);
    for (const Scope& machine : kMachineScopes) {
      std::optional<Found<std::vector<std::string>>> blocklist;
      std::optional<Found<std::vector<std::string>>> allowlist;
      std::optional<Found<std::uint32_t>> user_level;
      for (const Scope& scope : sources(machine)) {
        if (!blocklist) blocklist = read_list(scope, base + "\\NativeMessagingBlocklist", browser);
        if (!allowlist) allowlist = read_list(scope, base + "\\NativeMessagingAllowlist", browser);
        if (user_level) continue;
        std::uint32_t type = 0;
        std::optional<std::vector<std::byte>> data =
            read_value(scope, base, "NativeMessagingUserLevelHosts", browser, &type);
        if (data && type == kREG_DWORD && data->size() == 4) {
          std::uint32_t number = 0;
          for (int i = 0; i < 4; ++i)
            number |= std::to_integer<std::uint32_t>((*data)[i]) << (8 * i);
          user_level = Found<std::uint32_t>{number, key_display(scope, base)};
        } else if (data) {
          add(CheckStatus::kInfo, browser,
              "NativeMessagingUserLevelHosts at " + key_display(scope, base) +
                  " is not a REG_DWORD, so " + browser + " ignores it");
        }
      }

      for (const std::string& host : hosts) check_blocklist(browser, host, blocklist, allowlist);
      if (user_level && user_level->value == 0) {
        std::string policy = "policy NativeMessagingUserLevelHosts 0 at " + user_level->where +
                             " turns off hosts registered per user";
        if (registered.per_machine) {
          add(CheckStatus::kOk, browser, policy + ", and " + host + " is registered per machine");
        } else {
          add(CheckStatus::kFail, browser,
              policy + ", and " + host + " is registered only per user: the extension gets " +
                  quoted(kNotFound),
              "run navbridge-setup install --machine ... as administrator, or set "
              "NativeMessagingUserLevelHosts to 1 there");
        }
      } else if (user_level) {
        add(CheckStatus::kOk, browser,
            "policy NativeMessagingUserLevelHosts " + std::to_string(user_level->value) + " at " +
                user_level->where + " allows hosts registered per user");
      }
      if (!blocklist && !user_level) {
        add(CheckStatus::kOk, browser,
            "no policy limits native messaging (NativeMessagingBlocklist and "
            "NativeMessagingUserLevelHosts are not set)");
      }
    }
    check_chromium_extensions(browser, base);
  }

  // The registry's Firefox policies in one scope.
  // ExtensionSettings below `base` in `scope`: a JSON object in a REG_SZ (or,
  // for Firefox, REG_MULTI_SZ) value; anything else the browser ignores.
  std::optional<Found<ExtensionModes>> read_extension_settings_value(const Scope& scope,
                                                                     const std::string& base,
                                                                     const std::string& browser,
                                                                     bool multi_sz) {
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
      add(CheckStatus::kInfo, browser,
          "ExtensionSettings at " + key_display(scope, base) + " is not a JSON object, so " +
              browser + " ignores it");
    } else {
      add(CheckStatus::kInfo, browser,
          "ExtensionSettings at " + key_display(scope, base) +
              (multi_sz ? " is neither REG_SZ nor REG_MULTI_SZ, so " : " is not a REG_SZ, so ") +
              browser + " ignores it");
    }
    return std::nullopt;
  }

  // The registry's Firefox policies in one scope.
  FirefoxPolicies firefox_registry(const Scope& scope) {
    FirefoxPolicies found;
    std::string base(kFirefoxPolicies);
    found.extension_settings = read_extension_settings_value(scope, base, "Firefox", true);
    // 3rdparty\Extensions\<id>: a key of values, or a value holding the JSON object.
    for (const std::string& id : context_.firefox_ids) {
      std::string extensions = base + "\\3rdparty\\Extensions";
      if (std::optional<Found<PolicyMembers>> members =
              read_policy_key(scope, extensions + "\\" + id, "Firefox")) {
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
        found.third_party[id] = Found<PolicyMembers>{
            std::move(members), key_display(scope, extensions) + " value " + id};
      } else {
        add(CheckStatus::kFail, "Firefox",
            "the add-on's policy " + id + " at " + key_display(scope, extensions) +
                " is not a JSON object in a REG_SZ: Firefox ignores it",
            "make " + id + " a key below " + key_display(scope, extensions) +
                " with one value per policy key, or a REG_SZ holding the policy as a JSON object");
      }
    }
    OwnedRegKey extensions(api_);
    if (open(scope, base + "\\Extensions", "Firefox", &extensions)) {
      extensions.reset();
      std::optional<Found<std::vector<std::string>>> uninstall =
          read_list(scope, base + "\\Extensions\\Uninstall", "Firefox");
      found.uninstall = uninstall ? std::move(*uninstall)
                                  : Found<std::vector<std::string>>{
                                        {}, key_display(scope, base + "\\Extensions")};
    }
    return found;
  }

  // The policies.json beside each firefox.exe that App Paths names.
  std::vector<FirefoxPolicies> firefox_files() {
    std::vector<std::u16string> folders;
    std::vector<Scope> scopes(std::begin(kMachineScopes), std::end(kMachineScopes));
    if (!context_.machine_only) scopes.push_back(kUserScope);
    for (const Scope& scope : scopes) {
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
        add(CheckStatus::kInfo, "Firefox",
            "cannot read " + for_display(path) + ": " + describe(api_, code));
        continue;
      }
      FirefoxPolicies found;
      if (read_policies_json(text, for_display(path), &found)) {
        result.push_back(std::move(found));
      } else {
        add(CheckStatus::kInfo, "Firefox",
            for_display(path) + " is not one well-formed JSON object, so Firefox ignores it");
      }
    }
    return result;
  }

  void check_firefox() {
    std::vector<FirefoxPolicies> files = firefox_files();
    if (files.empty()) files.emplace_back();
    std::optional<FirefoxPolicies> user;
    if (!context_.machine_only) user = firefox_registry(kUserScope);
    std::vector<FirefoxPolicies> machines;
    for (const Scope& machine : kMachineScopes) machines.push_back(firefox_registry(machine));
    for (const FirefoxPolicies& machine_policies : machines) {
      for (const FirefoxPolicies& file : files) {
        // The first source that sets a policy decides it.
        FirefoxPolicies effective = file;
        for (const FirefoxPolicies* source : std::initializer_list<const FirefoxPolicies*>{
                 user ? &*user : nullptr, &machine_policies}) {
          if (source == nullptr) continue;
          if (source->extension_settings) effective.extension_settings = source->extension_settings;
          if (source->uninstall) effective.uninstall = source->uninstall;
        }
        for (const std::string& id : context_.firefox_ids) check_firefox_id(effective, id);
      }
    }
    // Every source of the add-on's policy is checked, each value as Firefox
    // hands it on.
    std::vector<const FirefoxPolicies*> all_sources;
    for (const FirefoxPolicies& file : files) all_sources.push_back(&file);
    if (user) all_sources.push_back(&*user);
    for (const FirefoxPolicies& m : machines) all_sources.push_back(&m);
    for (const std::string& id : context_.firefox_ids) {
      bool any_policy = false;
      for (const FirefoxPolicies* source : all_sources) {
        auto found = source->third_party.find(id);
        if (found == source->third_party.end()) continue;
        any_policy = true;
        bool registry = !found->second.where.ends_with("policies.json");
        check_extension_policy("Firefox", false, registry, id, found->second);
      }
      if (!any_policy) {
        add(CheckStatus::kInfo, "Firefox",
            "no policy is set for the add-on " + id + " (3rdparty\\Extensions\\" + id +
                " is not set): it switches no site by itself");
      }
    }
  }

  void check_firefox_id(const FirefoxPolicies& policies, const std::string& id) {
    const std::string consequence =
        ": Firefox removes it, so it never reaches " + std::string(kHostName);
    if (policies.extension_settings) {
      const ExtensionModes& modes = policies.extension_settings->value;
      const std::string& where = policies.extension_settings->where;
      auto own = modes.find(id);
      auto all = modes.find("*");
      // An add-on's own entry replaces the "*" entry.
      bool by_own = own != modes.end();
      ExtensionEntry chosen = by_own               ? own->second
                              : all != modes.end() ? all->second
                                                   : ExtensionEntry{};
      const std::string& mode = chosen.mode;
      std::string entry = by_own ? quoted(id) : "\"*\"";
      if (mode == "blocked") {
        add(CheckStatus::kFail, "Firefox",
            "policy ExtensionSettings at " + where + " blocks the add-on " + id + " (" + entry +
                ": installation_mode \"blocked\"" +
                (by_own ? "" : ", and it has no entry of its own") + ")" + consequence,
            by_own ? "set installation_mode \"allowed\" in the entry " + quoted(id) +
                         " of ExtensionSettings there"
                   : "add an entry " + quoted(id) +
                         ": {\"installation_mode\": \"allowed\"} to ExtensionSettings there");
      } else {
        bool installs = by_own && (mode == "force_installed" || mode == "normal_installed");
        add(CheckStatus::kOk, "Firefox",
            "policy ExtensionSettings at " + where + (installs ? " installs" : " lets") +
                " the add-on " + id + (installs ? "" : " run") +
                (mode.empty() ? "" : " (" + entry + ": installation_mode " + quoted(mode) + ")") +
                (installs && !chosen.url.empty() ? " from " + chosen.url : ""));
      }
      if (!by_own || (mode != "force_installed" && mode != "normal_installed")) {
        add(CheckStatus::kInfo, "Firefox",
            "no policy installs the add-on " + id + " (ExtensionSettings at " + where +
                " gives it no installation_mode \"force_installed\" or \"normal_installed\"): " +
                std::string(kNotForcedInstall));
      }
    }
    if (policies.uninstall && !contains(policies.uninstall->value, id)) {
      add(CheckStatus::kOk, "Firefox",
          "policy Extensions\\Uninstall " + json_list(policies.uninstall->value) + " at " +
              policies.uninstall->where + " does not list the add-on " + id);
    } else if (policies.uninstall) {
      add(CheckStatus::kFail, "Firefox",
          "policy Extensions\\Uninstall " + json_list(policies.uninstall->value) + " at " +
              policies.uninstall->where + " lists the add-on " + id +
              ": Firefox removes it at every start, so it never reaches " + std::string(kHostName),
          "take " + id + " out of Extensions\\Uninstall there");
    }
    if (!policies.extension_settings && !policies.uninstall) {
      add(CheckStatus::kOk, "Firefox",
          "no policy blocks or removes the add-on " + id +
              " (ExtensionSettings and Extensions are not set)");
    }
    if (!policies.extension_settings) {
      add(CheckStatus::kInfo, "Firefox",
          "no policy installs the add-on " + id +
              " (ExtensionSettings is not set): " + std::string(kNotForcedInstall));
    }
  }

  // One registry value as the browser first reads it.
  static PolicyValue from_registry(std::uint32_t type, const std::vector<std::byte>& data) {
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

  // A subkey of an extension's policy: a list when its values are named 1,
  // 2, ... (in that order), else an object.
  PolicyValue read_subkey(const Scope& scope, const std::string& path, const std::string& name,
                          const std::string& subject) {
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
      numbered[std::stoull(number)] = from_registry(type, data);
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

  // An extension's policy key: its values, and its subkeys as lists or
  // objects; nothing when the key is missing.
  std::optional<Found<PolicyMembers>> read_policy_key(const Scope& scope, const std::string& path,
                                                      const std::string& subject) {
    OwnedRegKey key(api_);
    if (!open(scope, path, subject, &key, kKEY_ENUMERATE_SUB_KEYS)) return std::nullopt;
    PolicyMembers members;
    for (std::uint32_t index = 0;; ++index) {
      std::u16string name;
      std::uint32_t type = 0;
      std::vector<std::byte> data;
      if (api_.RegEnumValueW(key.get(), index, &name, &type, &data) != kERROR_SUCCESS) break;
      members.emplace_back(for_display(name), from_registry(type, data));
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

  // What the extension gets for `key` from `raw`: a decimal string becomes
  // the integer it spells (both browser families take "30" for 30), and, from
  // the registry of the Chromium family only, a string holding a JSON list
  // becomes that list; Firefox hands strings on as they are.
  static PolicyValue as_handed_on(const SchemaKey& key, PolicyValue raw, bool chromium_registry,
                                  bool* not_json_list) {
    using Kind = PolicyValue::Kind;
    if (key.type == SchemaType::kInteger && raw.kind == Kind::kString) {
      const std::string& text = raw.text;
      std::size_t digits = text.starts_with("-") ? 1 : 0;
      if (text.size() > digits && text.size() - digits <= 10 &&
          text.find_first_not_of("0123456789", digits) == std::string::npos) {
        raw.kind = Kind::kInteger;
        raw.number = std::stoll(text);
      }
    } else if (key.type == SchemaType::kBoolean && raw.kind == Kind::kInteger &&
               (raw.number == 0 || raw.number == 1)) {
      raw.kind = Kind::kBoolean;
    } else if (key.type == SchemaType::kList && raw.kind == Kind::kString && chromium_registry) {
      JsonReader reader(raw.text);
      PolicyValue list;
      if (reader.peek() == '[' && read_json_value(reader, 0, &list) &&
          reader.peek() == JsonReader::kEnd) {
        list.shown = raw.shown;
        return list;
      }
      *not_json_list = true;
    }
    return raw;
  }

  // How to set `key` right where the value was found.
  static std::string fix_for(const SchemaKey& key, bool registry, bool chromium) {
    std::string name(key.name);
    std::string bounds;
    if (key.minimum) bounds += " of at least " + std::to_string(*key.minimum);
    if (key.maximum)
      bounds += (bounds.empty() ? " of at most " : " and at most ") + std::to_string(*key.maximum);
    std::string choices;
    for (std::string_view v : key.enum_values) choices += (choices.empty() ? "" : ", ") + quoted(v);
    if (!choices.empty()) choices = " holding one of " + choices;
    std::string url = wants_web_url(key) ? " holding an http or https URL" : "";
    if (!registry) {
      return "give " + name + " " + describe_type(key) + bounds + choices + url + " there";
    }
    switch (key.type) {
      case SchemaType::kString:
        return "make " + name + " a REG_SZ" + choices + url;
      case SchemaType::kInteger:
        return "make " + name + " a REG_DWORD" + bounds;
      case SchemaType::kBoolean:
        return "make " + name + " a REG_DWORD, 0 or 1";
      case SchemaType::kList:
        return "make " + name + " a subkey with one REG_SZ value per entry, named 1, 2, ..." +
               (chromium ? ", or a REG_SZ holding a JSON list of strings such as [\"example.com\"]"
                         : "");
    }
    return "";
  }

  // Checks each value of one source of an extension's policy against the
  // extension's schema, as `browser` hands it on.
  void check_extension_policy(const std::string& browser, bool chromium, bool registry,
                              const std::string& id, const Found<PolicyMembers>& policy) {
    std::string at = " at " + policy.where;
    std::string known;
    for (const SchemaKey& key : managed_schema())
      known += (known.empty() ? "" : ", ") + std::string(key.name);
    // Chromium-family browsers drop what does not fit the schema; Firefox
    // hands everything on and the extension ignores what does not fit.
    std::string dropped = chromium ? ": " + browser + " ignores this value"
                                   : ": Firefox hands it to the extension, which ignores it";
    std::vector<std::string> fine;
    for (const auto& [name, raw] : policy.value) {
      const SchemaKey* key = find_schema_key(name);
      if (key == nullptr) {
        add(CheckStatus::kFail, browser,
            "the extension's policy" + at + " sets " + quoted(name) + " (" + raw.shown +
                "), a key its schema lacks" + dropped,
            "remove " + quoted(name) + " there; the keys are " + known);
        continue;
      }
      bool not_json_list = false;
      PolicyValue value = as_handed_on(*key, raw, chromium && registry, &not_json_list);
      std::optional<SchemaProblem> problem = schema_problem(*key, value);
      if (!problem) {
        fine.push_back(name);
        continue;
      }
      std::string why = not_json_list ? "text that is not a JSON list" : problem->text;
      std::string consequence =
          problem->beyond_schema ? ": the extension ignores this value" : dropped;
      add(CheckStatus::kFail, browser,
          "the extension's policy " + name + at + " is " + value.shown + ", " + why + consequence,
          fix_for(*key, registry, chromium));
    }
    if (!fine.empty()) {
      std::string listed;
      for (const std::string& name : fine) listed += (listed.empty() ? "" : ", ") + name;
      add(CheckStatus::kOk, browser,
          "the extension " + id + " gets its policy" + at + ": " + listed +
              " fit the extension's schema");
    }
  }

  // Whether a policy installs the Chromium-family extension `id`, for one
  // registry view: ExtensionSettings' own entry decides, then
  // ExtensionInstallForcelist, then ExtensionSettings' "*".
  void check_chromium_install(const std::string& browser, const std::string& base,
                              const Scope& machine, const std::string& id) {
    std::optional<Found<std::vector<std::string>>> forcelist;
    std::optional<Found<ExtensionModes>> settings;
    for (const Scope& scope : sources(machine)) {
      if (!forcelist) forcelist = read_list(scope, base + "\\ExtensionInstallForcelist", browser);
      if (!settings) settings = read_extension_settings_value(scope, base, browser, false);
    }
    std::optional<std::string> forced_from;
    if (forcelist) {
      for (const std::string& item : forcelist->value) {
        std::size_t semicolon = item.find(';');
        if (item.substr(0, semicolon) != id) continue;
        forced_from = semicolon == std::string::npos ? "" : item.substr(semicolon + 1);
        break;
      }
    }
    const ExtensionEntry* own = nullptr;
    const ExtensionEntry* all = nullptr;
    if (settings) {
      auto found = settings->value.find(id);
      if (found != settings->value.end()) own = &found->second;
      found = settings->value.find("*");
      if (found != settings->value.end()) all = &found->second;
    }
    std::string host(kHostName);
    auto from = [&](const std::string& url) {
      return url.empty() ? " from " + browser + "'s web store" : " from " + url;
    };
    const ExtensionEntry* deciding = own != nullptr ? own : forced_from ? nullptr : all;
    if (deciding != nullptr && (deciding->mode == "blocked" || deciding->mode == "removed")) {
      std::string entry = own != nullptr ? quoted(id) : "\"*\"";
      add(CheckStatus::kFail, browser,
          "policy ExtensionSettings at " + settings->where + " blocks the extension " + id + " (" +
              entry + ": installation_mode " + quoted(deciding->mode) + "): " + browser +
              " does not run it, so it never reaches " + host,
          "set installation_mode \"force_installed\" with its update_url in the entry " +
              quoted(id) + " of ExtensionSettings there");
    } else if (own != nullptr &&
               (own->mode == "force_installed" || own->mode == "normal_installed")) {
      add(CheckStatus::kOk, browser,
          "policy ExtensionSettings at " + settings->where + " installs the extension " + id +
              " (installation_mode " + quoted(own->mode) + ")" +
              from(own->url.empty() && forced_from ? *forced_from : own->url));
    } else if (forced_from) {
      add(CheckStatus::kOk, browser,
          "policy ExtensionInstallForcelist at " + forcelist->where +
              " force-installs the extension " + id + from(*forced_from));
    } else {
      std::string looked;
      for (const Scope& scope : sources(machine))
        looked += (looked.empty() ? "" : " or ") + key_display(scope, base);
      add(CheckStatus::kInfo, browser,
          "no policy installs the extension " + id +
              " (neither ExtensionInstallForcelist nor ExtensionSettings at " + looked +
              " names it): " + std::string(kNotForcedInstall));
    }
  }

  // The extension's deployment in one Chromium-family browser: its install
  // and its policy, per machine in each view and per user.
  void check_chromium_extensions(const std::string& browser, const std::string& base) {
    for (const std::string& id : context_.chromium_ids) {
      bool any_policy = false;
      for (const Scope& machine : kMachineScopes) {
        check_chromium_install(browser, base, machine, id);
        for (const Scope& scope : sources(machine)) {
          std::string path = base + "\\3rdparty\\extensions\\" + id + "\\policy";
          if (std::optional<Found<PolicyMembers>> policy = read_policy_key(scope, path, browser)) {
            any_policy = true;
            check_extension_policy(browser, true, true, id, *policy);
          }
        }
      }
      if (!any_policy) {
        add(CheckStatus::kInfo, browser,
            "no policy is set for the extension " + id + " (" + base + "\\3rdparty\\extensions\\" +
                id + "\\policy is missing): it switches no site by itself");
      }
    }
  }

  static std::string quoted(std::string_view text) { return encode_json_string(text); }

  SetupApi& api_;
  const PolicyContext& context_;
  std::vector<CheckLine> lines_;
};

}  // namespace

std::vector<CheckLine> check_policies(SetupApi& api, const PolicyContext& context) {
  return PolicyCheck(api, context).run();
}

}  // namespace navbridge::setup
