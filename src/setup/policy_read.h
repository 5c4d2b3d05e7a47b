#ifndef NAVBRIDGE_SETUP_POLICY_READ_H_
#define NAVBRIDGE_SETUP_POLICY_READ_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/json_reader.h"
#include "setup/doctor.h"
#include "setup/policy_records.h"
#include "setup/setup.h"
#include "setup/setup_api.h"
#include "setup/setup_io.h"

namespace navbridge::setup {

inline constexpr std::string_view kFirefoxPolicyKey = "Software\\Policies\\Mozilla\\Firefox";
inline constexpr std::string_view kIePolicyKey =
    "Software\\Policies\\Microsoft\\Internet Explorer\\Main";
inline constexpr std::string_view kIeSiteListKey =
    "Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode";
inline constexpr std::string_view kEdgePolicyKey = "Software\\Policies\\Microsoft\\Edge";

// One registry value as a browser first reads it: a REG_SZ or REG_EXPAND_SZ
// as text, a REG_DWORD as a number, anything else as kOther; `shown` says
// which ("the REG_SZ \"x\"").
PolicyValue policy_value_from_registry(std::uint32_t type, const std::vector<std::byte>& data);

// A JSON value at the reader's position, inside `depth` open arrays and
// objects, as a browser hands it to an extension; false when the text is not
// JSON.
bool read_json_policy_value(JsonReader& reader, int depth, PolicyValue* out);

// The value `name` of `key` in each scope, in the order Windows programs
// rank policies: per machine (32-bit view, then 64-bit), then per user unless
// `machine_only`. Scopes where it is not set are left out; one that cannot be
// read is kept with its error.
std::vector<RegistryPolicy> read_registry_policy(SetupApi& api, std::string_view key,
                                                 std::string_view name, bool machine_only);

// Internet Explorer's Enterprise Mode site list (SiteList below
// kIeSiteListKey) and Edge's InternetExplorerIntegrationSiteList (below
// kEdgePolicyKey), each as read_registry_policy gives them.
std::vector<RegistryPolicy> read_ie_site_list(SetupApi& api, bool machine_only);
std::vector<RegistryPolicy> read_edge_site_list(SetupApi& api, bool machine_only);

// Whether `policy` is one that a program reading the registry view `view`
// (kKEY_WOW64_32KEY or kKEY_WOW64_64KEY) sees: per user, or per machine in
// that view.
bool seen_in_view(const RegistryPolicy& policy, std::uint32_t view);

// The site list in force for Internet Explorer's Enterprise Mode in the
// registry view `view`: the first non-empty string of IE's SiteList (per
// machine before per user, as IE ranks them), else the first of Edge's
// InternetExplorerIntegrationSiteList; null when neither is set.
const RegistryPolicy* site_list_in_force(const std::vector<RegistryPolicy>& ie,
                                         const std::vector<RegistryPolicy>& edge,
                                         std::uint32_t view);

// Reads the browsers' policies into records. What cannot be read, and what
// a browser ignores outright (a value of the wrong registry type, text that is
// not JSON), is noted as a line, since the browser then sees nothing there.
class PolicyReader {
 public:
  PolicyReader(SetupApi& api, bool machine_only) : api_(api), machine_only_(machine_only) {}

  // The sources of policies in the order a browser of one registry view
  // ranks them: per machine, then per user.
  std::vector<Scope> sources(const Scope& machine) const;

  // Chromium family, below `base` (Software\Policies\Google\Chrome, ...).
  NativeMessagingPolicies native_messaging(const std::string& browser, const std::string& base,
                                           const Scope& machine);
  InstallPolicies install(const std::string& browser, const std::string& base,
                          const Scope& machine);
  // An extension's policy key: its values, and its subkeys as lists (values
  // named 1, 2, ...) or objects; nothing when the key is missing.
  std::optional<Found<PolicyMembers>> policy_key(const Scope& scope, const std::string& path,
                                                 const std::string& subject);

  // Firefox: the registry's policies in one scope, for the add-ons `ids`,
  // and the policies.json beside each firefox.exe that App Paths names.
  FirefoxPolicies firefox_registry(const Scope& scope, const std::vector<std::string>& ids);
  std::vector<FirefoxPolicies> firefox_files();

  // The notes since the last call.
  std::vector<CheckLine> take_notes() { return std::move(notes_); }

 private:
  bool open(const Scope& scope, const std::string& path, const std::string& subject,
            OwnedRegKey* out, std::uint32_t access = 0);
  std::optional<Found<std::vector<std::string>>> read_list(const Scope& scope,
                                                           const std::string& path,
                                                           const std::string& subject);
  std::optional<std::vector<std::byte>> read_value(const Scope& scope, const std::string& path,
                                                   const std::string& name,
                                                   const std::string& subject, std::uint32_t* type);
  std::optional<Found<ExtensionModes>> read_extension_settings_value(const Scope& scope,
                                                                     const std::string& base,
                                                                     const std::string& browser,
                                                                     bool multi_sz);
  PolicyValue read_subkey(const Scope& scope, const std::string& path, const std::string& name,
                          const std::string& subject);
  void note(std::string subject, std::string detail) {
    notes_.push_back({CheckStatus::kInfo, std::move(subject), std::move(detail), ""});
  }

  SetupApi& api_;
  bool machine_only_;
  std::vector<CheckLine> notes_;
};

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_POLICY_READ_H_
