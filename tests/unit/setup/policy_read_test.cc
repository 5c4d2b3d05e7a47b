#include "setup/policy_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/setup/fake_setup_api.h"

namespace navbridge::setup {
namespace {

const std::string kIe = "Software\\Policies\\Microsoft\\Internet Explorer\\Main\\EnterpriseMode";
const std::string kEdge = "Software\\Policies\\Microsoft\\Edge";

// Internet Explorer ranks its SiteList per machine before per user, and
// Edge's InternetExplorerIntegrationSiteList counts only where IE's is unset.
TEST(SiteListPolicies, IeBeforeEdgeMachineBeforeUser) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ie;    // key, value
    std::vector<std::pair<std::string, std::string>> edge;  // key, value
    bool machine_only;
    std::string in_force;  // "where value", or "" for none
  };
  const std::string hklm64 = "HKEY_LOCAL_MACHINE\\" + kIe + " (64-bit view)";
  const Case cases[] = {
      {"nothing set", {}, {}, false, ""},
      {"IE per user",
       {{kIe, "\\\\srv\\share\\sites.xml"}},
       {},
       false,
       "HKEY_CURRENT_USER\\" + kIe + " \\\\srv\\share\\sites.xml"},
      {"IE per machine beats per user",
       {{kIe, "http://user.example/s.xml"}, {"HKLM\\" + kIe, "http://machine.example/s.xml"}},
       {},
       false,
       hklm64 + " http://machine.example/s.xml"},
      {"IE's beats Edge's",
       {{kIe, "C:\\ie.xml"}},
       {{"HKLM\\" + kEdge, "C:\\edge.xml"}},
       false,
       "HKEY_CURRENT_USER\\" + kIe + " C:\\ie.xml"},
      {"Edge's where IE's is empty",
       {{kIe, ""}},
       {{kEdge, "file:///C:/edge.xml"}},
       false,
       "HKEY_CURRENT_USER\\" + kEdge + " file:///C:/edge.xml"},
      {"--machine skips the user's", {{kIe, "C:\\ie.xml"}}, {}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetupApi api;
    for (const auto& [key, value] : c.ie) api.set_string_value(key, "SiteList", value);
    for (const auto& [key, value] : c.edge)
      api.set_string_value(key, "InternetExplorerIntegrationSiteList", value);
    std::vector<RegistryPolicy> ie = read_ie_site_list(api, c.machine_only);
    std::vector<RegistryPolicy> edge = read_edge_site_list(api, c.machine_only);
    const RegistryPolicy* found = site_list_in_force(ie, edge, kKEY_WOW64_64KEY);
    EXPECT_EQ(found ? found->where + " " + found->value.text : "", c.in_force);
    EXPECT_EQ(api.live_handles(), 0u);
  }
}

TEST(SiteListPolicies, AnUnreadableKeyIsKeptWithItsError) {
  FakeSetupApi api;
  api.set_string_value(kIe, "SiteList", "C:\\ie.xml");
  api.set_dword_value("HKLM\\" + kIe, "SiteList", 7);
  api.fail_call(api.fallible_calls() + 1, kERROR_ACCESS_DENIED);
  std::vector<RegistryPolicy> ie = read_ie_site_list(api, false);
  ASSERT_EQ(ie.size(), 3u);
  EXPECT_EQ(ie[0].error, kERROR_ACCESS_DENIED);  // the 32-bit view's open
  EXPECT_EQ(ie[1].value.shown, "the REG_DWORD 7");
  EXPECT_EQ(ie[2].value.shown, "the REG_SZ \"C:\\\\ie.xml\"");
  // A number is no site list: the user's string is the one in force.
  EXPECT_EQ(site_list_in_force(ie, {}, kKEY_WOW64_64KEY), &ie[2]);
  // The 32-bit view, unread, leaves the user's in force there too.
  EXPECT_EQ(site_list_in_force(ie, {}, kKEY_WOW64_32KEY), &ie[2]);
}

}  // namespace
}  // namespace navbridge::setup
