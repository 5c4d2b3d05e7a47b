#ifndef NAVBRIDGE_SETUP_POLICY_CHECK_H_
#define NAVBRIDGE_SETUP_POLICY_CHECK_H_

#include <string>
#include <vector>

#include "setup/doctor.h"
#include "setup/policy_records.h"

// doctor's judgement of the browsers' policies: pure functions from the
// records the readers fill (policy_read.h) to lines.
namespace navbridge::setup {

// Appends `line` unless `lines` holds it already. Both registry views often
// give the same finding: the same per-user policy, or a machine policy set
// alike in both views (a key the views share, as Wine shares
// Software\Policies); a line that differs from one already there only by
// naming the 64-bit view where that names the 32-bit view merges into it,
// and the merged line names no view.
void add_line(std::vector<CheckLine>& lines, CheckLine line);

// A Chromium-family browser's native messaging policies of one registry
// view against each of `hosts`: NativeMessagingBlocklist with "*" or the
// host's name and no NativeMessagingAllowlist entry for it, and
// NativeMessagingUserLevelHosts 0 while navbridge is registered only per
// user.
std::vector<CheckLine> check_native_messaging(const std::string& browser,
                                              const std::vector<std::string>& hosts,
                                              const NativeMessagingPolicies& policies,
                                              bool registered_per_machine);

// Whether a policy installs the Chromium-family extension `id`, in one
// registry view: ExtensionSettings' own entry decides, then
// ExtensionInstallForcelist, then ExtensionSettings' "*".
CheckLine check_chromium_install(const std::string& browser, const std::string& id,
                                 const InstallPolicies& policies);

// Each value of one source of an extension's policy against the extension's
// schema, as `browser` hands it on: the Chromium family (`chromium`) drops
// what does not fit, Firefox hands it on and the extension ignores it;
// `registry` for a registry source, not policies.json.
std::vector<CheckLine> check_extension_policy(const std::string& browser, bool chromium,
                                              bool registry, const std::string& id,
                                              const Found<PolicyMembers>& policy);

// The policies Firefox takes for ExtensionSettings and Extensions\Uninstall
// from the registry per machine, per user (when looked at) and one
// policies.json: the first that sets a policy decides it.
FirefoxPolicies effective_firefox_policies(const FirefoxPolicies& machine,
                                           const FirefoxPolicies* user,
                                           const FirefoxPolicies& file);

// Whether Firefox blocks, removes or installs the add-on `id` under
// `policies`.
std::vector<CheckLine> check_firefox_addon(const FirefoxPolicies& policies, const std::string& id);

// Whether a policy keeps Internet Explorer from running here:
// NotifyDisableIEOptions (the policy "Disable Internet Explorer 11 as a
// standalone browser", below kIePolicyKey) and what Edge's
// InternetExplorerIntegrationLevel (below kEdgePolicyKey) makes of IE, each
// as read_registry_policy gives them.
std::vector<CheckLine> check_ie_policies(const std::vector<RegistryPolicy>& notify_disable,
                                         const std::vector<RegistryPolicy>& integration_level);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_POLICY_CHECK_H_
