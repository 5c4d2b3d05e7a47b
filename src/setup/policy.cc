#include "setup/policy.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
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
// its entry has none.
using ExtensionModes = std::map<std::string, std::string>;

// What Firefox takes from one source of policies; each member is set when
// that source sets the policy.
struct FirefoxPolicies {
  std::optional<Found<ExtensionModes>> extension_settings;
  std::optional<Found<std::vector<std::string>>> uninstall;
};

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
    std::string mode;
    if (reader.peek() == '{') {
      reader.take();
      JsonReader::Step field = reader.first_member();
      while (field == JsonReader::Step::kItem) {
        std::string name;
        if (!reader.read_string(name) || !reader.member_colon()) return false;
        if (name == "installation_mode" && reader.peek() == '"') {
          mode.clear();
          if (!reader.read_string(mode)) return false;
        } else if (!reader.skip_value(depth + 2)) {
          return false;
        }
        field = reader.next_member();
      }
      if (field == JsonReader::Step::kFailed) return false;
    } else if (!reader.skip_value(depth + 1)) {
      return false;
    }
    (*out)[id] = mode;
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

  // Opens `path` in `scope`; a key that cannot be read is noted.
  bool open(const Scope& scope, const std::string& path, const std::string& subject,
            OwnedRegKey* out) {
    RegKey raw{};
    Win32Code code =
        api_.RegOpenKeyExW(scope.root, widen(path).c_str(), kKEY_QUERY_VALUE | scope.view, &raw);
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

  void check_chromium(const Registration& r, const RegisteredScopes& registered) {
    std::string browser(r.browser);
    std::string base;
    for (const auto& [name, key] : kChromiumPolicyKeys) {
      if (name == r.browser) base = key;
    }
    if (base.empty()) return;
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

      // The blocklist's entries that catch navbridge: "*" and its own name.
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
  }

  // The registry's Firefox policies in one scope.
  FirefoxPolicies firefox_registry(const Scope& scope) {
    FirefoxPolicies found;
    std::string base(kFirefoxPolicies);
    std::uint32_t type = 0;
    std::optional<std::vector<std::byte>> data =
        read_value(scope, base, "ExtensionSettings", "Firefox", &type);
    if (data && (type == kREG_SZ || type == kREG_MULTI_SZ)) {
      std::string text = registry_text(*data);
      JsonReader reader(text);
      ExtensionModes modes;
      if (read_extension_settings(reader, 0, &modes) && reader.peek() == JsonReader::kEnd) {
        found.extension_settings =
            Found<ExtensionModes>{std::move(modes), key_display(scope, base)};
      } else {
        add(CheckStatus::kInfo, "Firefox",
            "ExtensionSettings at " + key_display(scope, base) +
                " is not a JSON object, so Firefox ignores it");
      }
    } else if (data) {
      add(CheckStatus::kInfo, "Firefox",
          "ExtensionSettings at " + key_display(scope, base) +
              " is neither REG_SZ nor REG_MULTI_SZ, so Firefox ignores it");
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
    for (const Scope& machine : kMachineScopes) {
      FirefoxPolicies machine_policies = firefox_registry(machine);
      for (const FirefoxPolicies& file : files) {
        // The first source that sets a policy decides it.
        FirefoxPolicies effective = file;
        for (const FirefoxPolicies* source : {user ? &*user : nullptr, &machine_policies}) {
          if (source == nullptr) continue;
          if (source->extension_settings) effective.extension_settings = source->extension_settings;
          if (source->uninstall) effective.uninstall = source->uninstall;
        }
        for (const std::string& id : context_.firefox_ids) check_firefox_id(effective, id);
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
      std::string mode = by_own ? own->second : all != modes.end() ? all->second : "";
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
        add(CheckStatus::kOk, "Firefox",
            "policy ExtensionSettings at " + where + " lets the add-on " + id + " run" +
                (mode.empty() ? "" : " (" + entry + ": installation_mode " + quoted(mode) + ")"));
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
