#include "setup/policy.h"

#include <algorithm>
#include <map>

#include "setup/policy_check.h"
#include "setup/policy_read.h"
#include "setup/setup_io.h"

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
  PolicyRun(SetupApi& api, const PolicyContext& context, std::vector<SiteListSource>* site_lists)
      : reader_(api, context.machine_only), context_(context), site_lists_(site_lists) {}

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
  // The reader's notes so far, then `lines`.
  void add(std::vector<CheckLine> lines = {}) {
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
        bool machine_sets_list = false;  // per machine wins over per user
        InstallPolicies install = reader_.install(browser, base, machine);
        add({check_chromium_install(browser, id, install)});
        for (const Scope& scope : reader_.sources(machine)) {
          std::string path = base + "\\3rdparty\\extensions\\" + id + "\\policy";
          std::optional<Found<PolicyMembers>> policy = reader_.policy_key(scope, path, browser);
          add();
          if (!policy) continue;
          any_policy = true;
          bool machine = scope.root == RegRoot::kLocalMachine;
          note_site_list(browser, *policy, machine || !machine_sets_list);
          if (machine) machine_sets_list = has_site_list(*policy);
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
    add();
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
        note_site_list("Firefox", found->second, true);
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

  static const PolicyValue* site_list_member(const Found<PolicyMembers>& policy) {
    for (const auto& [name, value] : policy.value) {
      if (name == "siteListUrl" && value.kind == PolicyValue::Kind::kString && !value.text.empty())
        return &value;
    }
    return nullptr;
  }
  static bool has_site_list(const Found<PolicyMembers>& policy) {
    return site_list_member(policy) != nullptr;
  }
  // The extension's siteListUrl, for the site-list checks.
  void note_site_list(const std::string& browser, const Found<PolicyMembers>& policy,
                      bool in_force) {
    const PolicyValue* value = site_list_member(policy);
    if (site_lists_ == nullptr || value == nullptr) return;
    site_lists_->push_back({browser, "siteListUrl", policy.where, value->text, in_force});
  }

  PolicyReader reader_;
  const PolicyContext& context_;
  std::vector<SiteListSource>* site_lists_;
  std::vector<CheckLine> lines_;
};

// Downloads or reads the list `location` names, bounded in time and size.
SiteListFetch fetch_site_list(SetupApi& api, const SiteListLocation& location,
                              std::uint32_t timeout_ms) {
  SiteListFetch fetch;
  if (location.kind == SiteListLocation::Kind::kWeb) {
    fetch.error = api.WinHttpGet(widen(location.target).c_str(), timeout_ms, kMaxSiteListBytes,
                                 &fetch.http_status, &fetch.body);
  } else if (location.kind == SiteListLocation::Kind::kFile) {
    fetch.error = read_file(api, widen(location.target), &fetch.body, kMaxSiteListBytes);
  }
  if (fetch.error != kERROR_SUCCESS) fetch.error_text = describe(api, fetch.error);
  return fetch;
}

// IE's SiteList or Edge's InternetExplorerIntegrationSiteList as sources;
// a value that is not text is noted instead.
void add_registry_sources(const std::vector<RegistryPolicy>& policies, const std::string& subject,
                          const std::vector<const RegistryPolicy*>& in_force,
                          std::vector<SiteListSource>* sources, std::vector<CheckLine>* lines) {
  for (const RegistryPolicy& p : policies) {
    if (p.error != kERROR_SUCCESS) {
      add_line(
          *lines,
          {CheckStatus::kInfo, subject,
           "cannot read " + p.name + " at " + p.where + ": error " + std::to_string(p.error), ""});
    } else if (p.value.kind != PolicyValue::Kind::kString) {
      add_line(*lines, {CheckStatus::kInfo, subject,
                        p.name + " at " + p.where + " is " + p.value.shown + ", not a REG_SZ, so " +
                            subject + " ignores it",
                        ""});
    } else if (!p.value.text.empty()) {
      bool first = std::find(in_force.begin(), in_force.end(), &p) != in_force.end();
      sources->push_back({subject, p.name, p.where, p.value.text, first});
    }
  }
}

}  // namespace

std::vector<CheckLine> check_policies(SetupApi& api, const PolicyContext& context,
                                      std::vector<SiteListSource>* site_lists) {
  return PolicyRun(api, context, site_lists).run();
}

std::vector<CheckLine> check_site_lists(SetupApi& api, bool machine_only,
                                        std::vector<SiteListSource> sources,
                                        std::uint32_t timeout_ms) {
  std::vector<CheckLine> lines;
  std::vector<RegistryPolicy> ie = read_ie_site_list(api, machine_only);
  std::vector<RegistryPolicy> edge = read_edge_site_list(api, machine_only);
  // Each registry view has its own list in force; one the views share is
  // in force in both, and its two lines become one.
  std::vector<const RegistryPolicy*> in_force;
  for (const Scope& machine : kMachineScopes)
    in_force.push_back(site_list_in_force(ie, edge, machine.view));
  add_registry_sources(ie, "Internet Explorer", in_force, &sources, &lines);
  add_registry_sources(edge, "Microsoft Edge", in_force, &sources, &lines);
  if (sources.empty()) {
    add_line(lines, {CheckStatus::kInfo, "site lists",
                     "no policy sets a site list (the extension's siteListUrl, Internet "
                     "Explorer's SiteList, Microsoft Edge's InternetExplorerIntegrationSiteList)",
                     ""});
  }
  // Each list is fetched once, however many policies name it.
  std::map<std::string, SiteListFetch> fetched;
  for (const SiteListSource& source : sources) {
    SiteListLocation location = locate_site_list(source.value);
    auto found = fetched.find(source.value);
    if (found == fetched.end()) {
      found = fetched.emplace(source.value, fetch_site_list(api, location, timeout_ms)).first;
    }
    add_line(lines, check_site_list(source, location, found->second));
  }
  return lines;
}

}  // namespace navbridge::setup
