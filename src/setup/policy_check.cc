#include "setup/policy_check.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "setup/managed_schema.h"
#include "setup/policy_read.h"
#include "setup/setup.h"

namespace navbridge::setup {
namespace {

constexpr std::string_view kDisabled =
    "Access to the native messaging host was disabled by the system administrator.";
constexpr std::string_view kNotFound = "Specified native messaging host not found.";
constexpr std::string_view k32BitView = "(32-bit view)";
constexpr std::string_view k64BitView = "(64-bit view)";
constexpr std::string_view kNotForcedInstall =
    "the build that switches sites by itself works only where a policy installs it";

std::string quoted(std::string_view text) { return encode_json_string(text); }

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

// The lines one check gives, each added once.
struct Lines {
  std::vector<CheckLine> lines;
  void add(CheckStatus status, std::string subject, std::string detail, std::string fix = "") {
    add_line(lines, {status, std::move(subject), std::move(detail), std::move(fix)});
  }
};

// What the extension gets for `key` from `raw`: a decimal string becomes
// the integer it spells (both browser families take "30" for 30), and, from
// the registry of the Chromium family only, a string holding a JSON list
// becomes that list; Firefox hands strings on as they are.
PolicyValue as_handed_on(const SchemaKey& key, PolicyValue raw, bool chromium_registry,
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
    if (reader.peek() == '[' && read_json_policy_value(reader, 0, &list) &&
        reader.peek() == JsonReader::kEnd) {
      list.shown = raw.shown;
      return list;
    }
    *not_json_list = true;
  }
  return raw;
}

// How to set `key` right where the value was found.
std::string fix_for(const SchemaKey& key, bool registry, bool chromium) {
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

// One host against the blocklist and allowlist of one registry view: "*"
// and its own name catch it.
void check_blocklist(Lines& out, const std::string& browser, const std::string& host,
                     const std::optional<Found<std::vector<std::string>>>& blocklist,
                     const std::optional<Found<std::vector<std::string>>>& allowlist) {
  std::vector<std::string> catching;
  if (blocklist) {
    std::copy_if(blocklist->value.begin(), blocklist->value.end(), std::back_inserter(catching),
                 [&](const std::string& item) { return item == "*" || item == host; });
  }
  bool blocks = !catching.empty();
  bool allowed = allowlist && contains(allowlist->value, host);
  std::string blocked_by = blocklist ? "NativeMessagingBlocklist " + json_list(blocklist->value) +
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
    out.add(CheckStatus::kFail, browser,
            "policy " + blocked_by + " blocks " + host +
                (allowlist ? ", and NativeMessagingAllowlist " + json_list(allowlist->value) +
                                 " at " + allowlist->where + " does not list it"
                           : ", and no NativeMessagingAllowlist lets it through") +
                ": the extension gets " + quoted(kDisabled),
            "add " + host + " to NativeMessagingAllowlist at " + allow_where + ", or take " +
                json_list(catching) + " out of NativeMessagingBlocklist at " + blocklist->where);
  } else if (blocks) {
    out.add(CheckStatus::kOk, browser,
            "policy " + blocked_by + " would block " + host + ", but NativeMessagingAllowlist " +
                json_list(allowlist->value) + " at " + allowlist->where + " lets it through");
  } else if (blocklist) {
    out.add(CheckStatus::kOk, browser, "policy " + blocked_by + " does not block " + host);
  }
}

}  // namespace

void add_line(std::vector<CheckLine>& lines, CheckLine line) {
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
  if (std::any_of(lines.begin(), lines.end(),
                  [&](const CheckLine& l) { return same(l, unchanged); }))
    return;
  auto pair = std::find_if(lines.begin(), lines.end(), [&](const CheckLine& l) {
    return line.detail.find(k64BitView) != std::string::npos && same(l, in_32);
  });
  if (pair == lines.end()) {
    lines.push_back(std::move(line));
    return;
  }
  for (std::string* text : {&pair->detail, &pair->fix}) {
    for (std::size_t at; (at = text->find(" " + std::string(k32BitView))) != std::string::npos;)
      text->erase(at, k32BitView.size() + 1);
  }
}

std::vector<CheckLine> check_native_messaging(const std::string& browser,
                                              const std::vector<std::string>& hosts,
                                              const NativeMessagingPolicies& policies,
                                              bool registered_per_machine) {
  Lines out;
  const auto& [blocklist, allowlist, user_level] = policies;
  std::string host(kHostName);
  for (const std::string& host : hosts) check_blocklist(out, browser, host, blocklist, allowlist);
  if (user_level && user_level->value == 0) {
    std::string policy = "policy NativeMessagingUserLevelHosts 0 at " + user_level->where +
                         " turns off hosts registered per user";
    if (registered_per_machine) {
      out.add(CheckStatus::kOk, browser, policy + ", and " + host + " is registered per machine");
    } else {
      out.add(CheckStatus::kFail, browser,
              policy + ", and " + host + " is registered only per user: the extension gets " +
                  quoted(kNotFound),
              "run navbridge-setup install --machine ... as administrator, or set "
              "NativeMessagingUserLevelHosts to 1 there");
    }
  } else if (user_level) {
    out.add(CheckStatus::kOk, browser,
            "policy NativeMessagingUserLevelHosts " + std::to_string(user_level->value) + " at " +
                user_level->where + " allows hosts registered per user");
  }
  if (!blocklist && !user_level) {
    out.add(CheckStatus::kOk, browser,
            "no policy limits native messaging (NativeMessagingBlocklist and "
            "NativeMessagingUserLevelHosts are not set)");
  }
  return std::move(out.lines);
}

CheckLine check_chromium_install(const std::string& browser, const std::string& id,
                                 const InstallPolicies& policies) {
  std::optional<std::string> forced_from;
  if (policies.forcelist) {
    for (const std::string& item : policies.forcelist->value) {
      std::size_t semicolon = item.find(';');
      if (item.substr(0, semicolon) != id) continue;
      forced_from = semicolon == std::string::npos ? "" : item.substr(semicolon + 1);
      break;
    }
  }
  const ExtensionEntry* own = nullptr;
  const ExtensionEntry* all = nullptr;
  if (policies.settings) {
    auto found = policies.settings->value.find(id);
    if (found != policies.settings->value.end()) own = &found->second;
    found = policies.settings->value.find("*");
    if (found != policies.settings->value.end()) all = &found->second;
  }
  std::string host(kHostName);
  auto from = [&](const std::string& url) {
    return url.empty() ? " from " + browser + "'s web store" : " from " + url;
  };
  const ExtensionEntry* deciding = own != nullptr ? own : forced_from ? nullptr : all;
  if (deciding != nullptr && (deciding->mode == "blocked" || deciding->mode == "removed")) {
    std::string entry = own != nullptr ? quoted(id) : "\"*\"";
    return {CheckStatus::kFail, browser,
            "policy ExtensionSettings at " + policies.settings->where + " blocks the extension " +
                id + " (" + entry + ": installation_mode " + quoted(deciding->mode) +
                "): " + browser + " does not run it, so it never reaches " + host,
            "set installation_mode \"force_installed\" with its update_url in the entry " +
                quoted(id) + " of ExtensionSettings there"};
  } else if (own != nullptr &&
             (own->mode == "force_installed" || own->mode == "normal_installed")) {
    return {CheckStatus::kOk, browser,
            "policy ExtensionSettings at " + policies.settings->where + " installs the extension " +
                id + " (installation_mode " + quoted(own->mode) + ")" +
                from(own->url.empty() && forced_from ? *forced_from : own->url),
            ""};
  } else if (forced_from) {
    return {CheckStatus::kOk, browser,
            "policy ExtensionInstallForcelist at " + policies.forcelist->where +
                " force-installs the extension " + id + from(*forced_from),
            ""};
  } else {
    const std::string& looked = policies.looked;
    return {CheckStatus::kInfo, browser,
            "no policy installs the extension " + id +
                " (neither ExtensionInstallForcelist nor ExtensionSettings at " + looked +
                " names it): " + std::string(kNotForcedInstall),
            ""};
  }
}

FirefoxPolicies effective_firefox_policies(const FirefoxPolicies& machine,
                                           const FirefoxPolicies* user,
                                           const FirefoxPolicies& file) {
  FirefoxPolicies effective = file;
  for (const FirefoxPolicies* source : {user, &machine}) {
    if (source == nullptr) continue;
    if (source->extension_settings) effective.extension_settings = source->extension_settings;
    if (source->uninstall) effective.uninstall = source->uninstall;
  }
  return effective;
}

// Checks each value of one source of an extension's policy against the
// extension's schema, as `browser` hands it on.
std::vector<CheckLine> check_extension_policy(const std::string& browser, bool chromium,
                                              bool registry, const std::string& id,
                                              const Found<PolicyMembers>& policy) {
  Lines out;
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
      out.add(CheckStatus::kFail, browser,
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
    out.add(CheckStatus::kFail, browser,
            "the extension's policy " + name + at + " is " + value.shown + ", " + why + consequence,
            fix_for(*key, registry, chromium));
  }
  if (!fine.empty()) {
    std::string listed;
    for (const std::string& name : fine) listed += (listed.empty() ? "" : ", ") + name;
    out.add(CheckStatus::kOk, browser,
            "the extension " + id + " gets its policy" + at + ": " + listed +
                " fit the extension's schema");
  }
  return std::move(out.lines);
}

std::vector<CheckLine> check_firefox_addon(const FirefoxPolicies& policies, const std::string& id) {
  Lines out;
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
      out.add(CheckStatus::kFail, "Firefox",
              "policy ExtensionSettings at " + where + " blocks the add-on " + id + " (" + entry +
                  ": installation_mode \"blocked\"" +
                  (by_own ? "" : ", and it has no entry of its own") + ")" + consequence,
              by_own ? "set installation_mode \"allowed\" in the entry " + quoted(id) +
                           " of ExtensionSettings there"
                     : "add an entry " + quoted(id) +
                           ": {\"installation_mode\": \"allowed\"} to ExtensionSettings there");
    } else {
      bool installs = by_own && (mode == "force_installed" || mode == "normal_installed");
      out.add(CheckStatus::kOk, "Firefox",
              "policy ExtensionSettings at " + where + (installs ? " installs" : " lets") +
                  " the add-on " + id + (installs ? "" : " run") +
                  (mode.empty() ? "" : " (" + entry + ": installation_mode " + quoted(mode) + ")") +
                  (installs && !chosen.url.empty() ? " from " + chosen.url : ""));
    }
    if (!by_own || (mode != "force_installed" && mode != "normal_installed")) {
      out.add(CheckStatus::kInfo, "Firefox",
              "no policy installs the add-on " + id + " (ExtensionSettings at " + where +
                  " gives it no installation_mode \"force_installed\" or \"normal_installed\"): " +
                  std::string(kNotForcedInstall));
    }
  }
  if (policies.uninstall && !contains(policies.uninstall->value, id)) {
    out.add(CheckStatus::kOk, "Firefox",
            "policy Extensions\\Uninstall " + json_list(policies.uninstall->value) + " at " +
                policies.uninstall->where + " does not list the add-on " + id);
  } else if (policies.uninstall) {
    out.add(CheckStatus::kFail, "Firefox",
            "policy Extensions\\Uninstall " + json_list(policies.uninstall->value) + " at " +
                policies.uninstall->where + " lists the add-on " + id +
                ": Firefox removes it at every start, so it never reaches " +
                std::string(kHostName),
            "take " + id + " out of Extensions\\Uninstall there");
  }
  if (!policies.extension_settings && !policies.uninstall) {
    out.add(CheckStatus::kOk, "Firefox",
            "no policy blocks or removes the add-on " + id +
                " (ExtensionSettings and Extensions are not set)");
  }
  if (!policies.extension_settings) {
    out.add(CheckStatus::kInfo, "Firefox",
            "no policy installs the add-on " + id +
                " (ExtensionSettings is not set): " + std::string(kNotForcedInstall));
  }
  return std::move(out.lines);
}

std::vector<CheckLine> check_ie_policies(const std::vector<RegistryPolicy>& notify_disable,
                                         const std::vector<RegistryPolicy>& integration_level) {
  Lines out;
  const std::string ie = "Internet Explorer";
  for (const std::vector<RegistryPolicy>* policies : {&notify_disable, &integration_level}) {
    for (const RegistryPolicy& p : *policies) {
      if (p.error != kERROR_SUCCESS) {
        out.add(CheckStatus::kInfo, ie,
                "cannot read " + p.name + " at " + p.where + ": error " + std::to_string(p.error));
      }
    }
  }
  // A 32-bit and a 64-bit program each see their own view; the lines of a
  // policy both views share merge into one.
  bool disabled = false;
  for (std::uint32_t view : {kKEY_WOW64_32KEY, kKEY_WOW64_64KEY}) {
    auto first = [&](const std::vector<RegistryPolicy>& policies) -> const RegistryPolicy* {
      for (const RegistryPolicy& p : policies) {
        if (seen_in_view(p, view) && p.error == kERROR_SUCCESS) return &p;
      }
      return nullptr;
    };
    if (const RegistryPolicy* p = first(notify_disable);
        p != nullptr && p->value.kind != PolicyValue::Kind::kInteger) {
      out.add(CheckStatus::kInfo, ie,
              "NotifyDisableIEOptions at " + p->where + " is " + p->value.shown +
                  ", not a REG_DWORD, so Windows ignores it");
    } else if (p != nullptr) {
      disabled = true;
      out.add(CheckStatus::kFail, ie,
              "policy NotifyDisableIEOptions " + std::to_string(p->value.number) + " at " +
                  p->where +
                  " disables Internet Explorer 11 as a standalone browser (\"Disable Internet "
                  "Explorer 11 as a standalone browser\" is enabled): Windows opens Microsoft "
                  "Edge where Internet Explorer is started, so navbridge cannot open pages in it",
              "set \"Disable Internet Explorer 11 as a standalone browser\" to Not Configured "
              "(remove NotifyDisableIEOptions at " +
                  p->where + ")");
    }
    if (const RegistryPolicy* p = first(integration_level)) {
      std::int64_t level = p->value.kind == PolicyValue::Kind::kInteger ? p->value.number : -1;
      std::string meaning =
          level == 0   ? " (None): Microsoft Edge has no Internet Explorer mode"
          : level == 1 ? " (IEMode): Microsoft Edge opens the sites of its site list in its own "
                         "Internet Explorer mode"
          : level == 2 ? " (NeedIE): Microsoft Edge opens the sites of its site list in Internet "
                         "Explorer 11"
                       : ", which Microsoft Edge ignores (it takes a REG_DWORD 0, 1 or 2)";
      out.add(CheckStatus::kInfo, ie,
              "Microsoft Edge's policy InternetExplorerIntegrationLevel at " + p->where + " is " +
                  p->value.shown + meaning);
    }
  }
  if (!disabled) {
    out.add(CheckStatus::kOk, ie,
            "no policy disables Internet Explorer 11 as a standalone browser "
            "(NotifyDisableIEOptions is not set)");
  }
  return std::move(out.lines);
}

}  // namespace navbridge::setup
