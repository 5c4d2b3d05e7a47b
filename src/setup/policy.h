#ifndef NAVBRIDGE_SETUP_POLICY_H_
#define NAVBRIDGE_SETUP_POLICY_H_

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "setup/doctor.h"
#include "setup/setup.h"
#include "setup/setup_api.h"

namespace navbridge::setup {

// Where doctor found a browser's registration of kHostName.
struct RegisteredScopes {
  bool per_user = false;
  bool per_machine = false;  // in either registry view
};

// What the policy check needs from the rest of doctor.
struct PolicyContext {
  bool machine_only;  // --machine: the per-user policies are not looked at
  std::array<RegisteredScopes, std::size(kRegistrations)> registered;  // as kRegistrations
  // The same for the session host (kSessionHost), where it is registered.
  std::array<RegisteredScopes, std::size(kRegistrations)> session_registered;
  std::vector<std::string> firefox_ids;   // the add-ons the Firefox manifests allow
  std::vector<std::string> chromium_ids;  // the extensions the Chromium manifests allow
};

// The browsers' enterprise policies that can keep an extension from reaching
// kHostName, for each browser with navbridge registered.
//
// Chrome, Edge and Chromium (Software\Policies\Google\Chrome,
// ...\Microsoft\Edge, ...\Chromium): NativeMessagingBlocklist with "*" or
// kHostName and no NativeMessagingAllowlist entry for it ("Access to the
// native messaging host was disabled by the system administrator."), and
// NativeMessagingUserLevelHosts 0 while navbridge is registered only per user
// (the blocklist is checked for the session host too where it is registered)
// ("Specified native messaging host not found."). A policy set per machine
// wins over the same policy set per user; HKEY_LOCAL_MACHINE is read in both
// registry views.
//
// Firefox (Software\Policies\Mozilla\Firefox, then the policies.json in the
// "distribution" folder beside each firefox.exe that App Paths names):
// ExtensionSettings that blocks one of `firefox_ids` (its own entry, or "*"
// when it has none) and Extensions\Uninstall that lists it; Firefox removes
// such an add-on. Per machine wins over per user, the registry over
// policies.json.
//
// Then, for each of those extension IDs, its deployment: whether a policy
// installs it (Chrome, Edge, Chromium: ExtensionInstallForcelist entries
// "<id>;<update URL>" and ExtensionSettings' installation_mode and
// update_url; Firefox: ExtensionSettings' installation_mode and install_url),
// and its own policy, which each browser hands to it as managed storage
// (Chromium family: <policy key>\3rdparty\extensions\<id>\policy; Firefox:
// Software\Policies\Mozilla\Firefox\3rdparty\Extensions\<id> and the
// "3rdparty" section of policies.json). Each value is converted as the browser
// converts registry values and checked against the extension's schema
// (managed_schema()): a value the browser or the extension ignores is a
// kFail that names the value, what becomes of it and the fix.
//
// Returns one line per finding: kFail with the value, where it is set and the
// fix; kOk where a policy is set but lets navbridge through, or none is set;
// kInfo for a policy the browser ignores or a key that cannot be read.
std::vector<CheckLine> check_policies(SetupApi& api, const PolicyContext& context);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_POLICY_H_
