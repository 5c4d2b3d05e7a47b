#include "setup/policy.h"

#include "setup/policy_check.h"
#include "setup/policy_read.h"

namespace navbridge::setup {
namespace {

// Each Chromium-family browser's policy key, by its name in kRegistrations.
constexpr std::pair<std::string_view, std::string_view> kChromiumPolicyKeys[] = {
    {"Google Chrome", "Software\\Policies\\Google\\Chrome"},
    {"Microsoft Edge", "Software\\Policies\\Microsoft\\Edge"},
    {"Chromium", "Software\\Policies\\Chromium"},
};

// Reads each source in the order a browser meets it and judges it at once,
// so that a note on what could not be read stands before the lines it
// concerns.
class PolicyRun {
 public:
  PolicyRun(SetupApi& api, const PolicyContext& context)
      : reader_(api, context.machine_only), context_(context) {}

  std::vector<CheckLine> run() {
    for (const Registration& r : kRegistrations) {
      const RegisteredScopes& where = context_.registered[&r - kRegistrations];
      if (!where.per_user && !where.per_machine) continue;
      if (r.family == Family::kChromium) {
        chromium(r, where);
      } else if (!context_.firefox_ids.empty()) {
        firefox();
      }
    }
    return std::move(lines_);
  }

 private:
  void add(std::vector<CheckLine> lines) {
    for (CheckLine& line : reader_.take_notes()) add_line(lines_, std::move(line));
    for (CheckLine& line : lines) add_line(lines_, std::move(line));
  }

  void chromium(const Registration& r, const RegisteredScopes& registered) {
    std::string browser(r.browser);
    std::string base;
    for (const auto& [name, key] : kChromiumPolicyKeys) {
      if (name == r.browser) base = key;
    }
    if (base.empty()) return;
    const RegisteredScopes& session = context_.session_registered[&r - kRegistrations];
    std::vector<std::string> hosts = {std::string(kHostName)};
    if (session.per_user || session.per_machine) hosts.emplace_back(kSessionHost.name);
    for (const Scope& machine : kMachineScopes) {
      NativeMessagingPolicies policies = reader_.native_messaging(browser, base, machine);
      add(check_native_messaging(browser, hosts, policies, registered.per_machine));
    }
    for (const std::string& id : context_.chromium_ids) {
      bool any_policy = false;
      for (const Scope& machine : kMachineScopes) {
        InstallPolicies install = reader_.install(browser, base, machine);
        add({check_chromium_install(browser, id, install)});
        for (const Scope& scope : reader_.sources(machine)) {
          std::string path = base + "\\3rdparty\\extensions\\" + id + "\\policy";
          std::optional<Found<PolicyMembers>> policy = reader_.policy_key(scope, path, browser);
          add({});
          if (!policy) continue;
          any_policy = true;
          add(check_extension_policy(browser, true, true, id, *policy));
        }
      }
      if (!any_policy) {
        add({{CheckStatus::kInfo, browser,
              "no policy is set for the extension " + id + " (" + base +
                  "\\3rdparty\\extensions\\" + id +
                  "\\policy is missing): it switches no site by itself",
              ""}});
      }
    }
  }

  void firefox() {
    std::vector<FirefoxPolicies> files = reader_.firefox_files();
    if (files.empty()) files.emplace_back();
    std::optional<FirefoxPolicies> user;
    if (!context_.machine_only) user = reader_.firefox_registry(kUserScope, context_.firefox_ids);
    std::vector<FirefoxPolicies> machines;
    for (const Scope& machine : kMachineScopes)
      machines.push_back(reader_.firefox_registry(machine, context_.firefox_ids));
    add({});
    for (const FirefoxPolicies& machine : machines) {
      for (const FirefoxPolicies& file : files) {
        FirefoxPolicies effective =
            effective_firefox_policies(machine, user ? &*user : nullptr, file);
        for (const std::string& id : context_.firefox_ids) add(check_firefox_addon(effective, id));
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
        add(check_extension_policy("Firefox", false, registry, id, found->second));
      }
      if (!any_policy) {
        add({{CheckStatus::kInfo, "Firefox",
              "no policy is set for the add-on " + id + " (3rdparty\\Extensions\\" + id +
                  " is not set): it switches no site by itself",
              ""}});
      }
    }
  }

  PolicyReader reader_;
  const PolicyContext& context_;
  std::vector<CheckLine> lines_;
};

}  // namespace

std::vector<CheckLine> check_policies(SetupApi& api, const PolicyContext& context) {
  return PolicyRun(api, context).run();
}

}  // namespace navbridge::setup
