#ifndef NAVBRIDGE_SETUP_POLICY_RECORDS_H_
#define NAVBRIDGE_SETUP_POLICY_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "setup/managed_schema.h"
#include "setup/setup.h"
#include "setup/setup_api.h"

// What the browsers and Internet Explorer see of their policies, as plain
// records: the readers (policy_read.h) fill them from the registry and
// policies.json, the checks (policy_check.h) judge them.
namespace navbridge::setup {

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

// An extension's policy: each key's value, as the browser first reads it.
using PolicyMembers = std::vector<std::pair<std::string, PolicyValue>>;

// What a Chromium-family browser of one registry view takes for native
// messaging, each policy from the first source that sets it.
struct NativeMessagingPolicies {
  std::optional<Found<std::vector<std::string>>> blocklist;
  std::optional<Found<std::vector<std::string>>> allowlist;
  std::optional<Found<std::uint32_t>> user_level;  // NativeMessagingUserLevelHosts
};

// What decides whether a Chromium-family browser of one registry view
// installs an extension; `looked` names the keys read, for messages.
struct InstallPolicies {
  std::optional<Found<std::vector<std::string>>> forcelist;
  std::optional<Found<ExtensionModes>> settings;
  std::string looked;
};

// What Firefox takes from one source of policies; each member is set when
// that source sets the policy.
struct FirefoxPolicies {
  std::optional<Found<ExtensionModes>> extension_settings;
  std::optional<Found<std::vector<std::string>>> uninstall;
  std::map<std::string, Found<PolicyMembers>> third_party;  // "3rdparty" by add-on ID
};

// One registry value of a policy in one scope and view, as the browser (or
// Internet Explorer) first reads it: REG_SZ as text, REG_DWORD as a number.
// `error` is the code of a key or value that exists but could not be read;
// then `value` is empty.
struct RegistryPolicy {
  Scope scope;
  std::string key;   // "Software\\Policies\\..."
  std::string name;  // the value's name
  PolicyValue value;
  std::string where;  // key_display(scope, key)
  Win32Code error = kERROR_SUCCESS;
};

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_POLICY_RECORDS_H_
