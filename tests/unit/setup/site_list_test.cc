#include "setup/site_list.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace navbridge::setup {
namespace {

using namespace std::string_literals;

TEST(SummarizeSiteList, CountsEntriesAndNamesTheFirstErrorWithItsLine) {
  struct Case {
    const char* name;
    std::string xml;
    SiteListSchema schema;
    std::string version;
    std::size_t entries;
    std::size_t error_line;  // 0: well-formed
    std::string error;
  };
  const Case cases[] = {
      {"v.2 list",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<site-list version=\"12\">\n"
       "  <created-by><tool>EMIESiteListManager</tool></created-by>\n"
       "  <site url=\"a.example\"><compat-mode>IE11</compat-mode><open-in>IE11</open-in></site>\n"
       "  <site url='b.example/x?a=1&amp;b=2'><open-in>IE11</open-in></site>\n"
       "  <site url=\"c.example\"/>\n</site-list>\n",
       SiteListSchema::kV2, "12", 3, 0, ""},
      {"v.1 list with a BOM, a comment and paths",
       "\xEF\xBB\xBF<rules version=\"3\"><!-- a <comment> "
       "-->\n<emie><domain>a.example<path>/x</path>"
       "<path>/y</path></domain><domain exclude=\"true\">b.example</domain></emie>\n"
       "<docMode><domain docMode=\"7\">c.example</domain></docMode></rules>",
       SiteListSchema::kV1, "3", 5, 0, ""},
      {"UTF-16 with its byte order mark",
       "\xFF\xFE<\0r\0u\0l\0e\0s\0>\0<\0d\0o\0m\0a\0i\0n\0>\0a\0<\0/\0d\0o\0m\0a\0i\0n\0>\0<\0/\0r\0u\0l\0e\0s\0>\0"s,
       SiteListSchema::kV1, "", 1, 0, ""},
      {"another root", "<html><body/></html>", SiteListSchema::kOther, "", 0, 0, ""},
      {"mismatched end tag",
       "<site-list version=\"1\">\n<site "
       "url=\"a\">\n<open-in>IE11</open-in>\n</sites>\n</site-list>",
       SiteListSchema::kV2, "1", 1, 4, "</sites> closes <site>, opened on line 2"},
      {"an & in a URL", "<site-list>\n<site url=\"a\"/>\n<site url=\"b?x=1&y=2\"/>\n</site-list>",
       SiteListSchema::kV2, "", 1, 3,
       "an \"&\" that starts no entity (write &amp; for a literal \"&\")"},
      {"root never closed", "<rules version=\"1\">\n<emie>\n<domain>a</domain>\n</emie>\n",
       SiteListSchema::kV1, "1", 1, 1, "<rules> is never closed"},
      {"unquoted attribute", "<site-list>\n\n<site url=a.example/>\n</site-list>",
       SiteListSchema::kV2, "", 0, 3, "the value of url in <site> is not in quotation marks"},
      {"text after the root", "<rules></rules>\nx", SiteListSchema::kV1, "", 0, 1,
       "text after the root element </rules>"},
      {"comment never ends", "<rules>\n<!-- x\n</rules>", SiteListSchema::kV1, "", 0, 2,
       "a comment that never ends (no \"-->\")"},
      {"empty file", "", SiteListSchema::kNone, "", 0, 1, "the text holds no XML element"},
      {"an HTML error page", "Service Unavailable", SiteListSchema::kNone, "", 0, 1,
       "text before the root element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteListSummary s = summarize_site_list(c.xml);
    EXPECT_EQ(std::tuple(s.schema, s.version, s.entries),
              std::tuple(c.schema, c.version, c.entries));
    EXPECT_EQ(s.error.value_or(XmlProblem{}), (XmlProblem{c.error_line, c.error}));
  }
}

// Every cut of a well-formed list short of its root's end tag is an error
// (never a crash or a read past the end), with a line inside the text.
TEST(SummarizeSiteList, EveryTruncationIsAnError) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- list -->\n<site-list version=\"2\">\n"
      "<site url=\"a.example/x?p=1&amp;q=2\"><open-in>IE11</open-in></site>\n"
      "<site url='b'/><![CDATA[ x ]]>\n</site-list>";
  ASSERT_FALSE(summarize_site_list(xml).error);
  for (std::size_t n = 0; n < xml.size(); ++n) {
    SCOPED_TRACE(n);
    SiteListSummary s = summarize_site_list(std::string_view(xml).substr(0, n));
    ASSERT_TRUE(s.error);
    EXPECT_GE(s.error->line, 1u);
    EXPECT_LE(s.error->line, 6u);
  }
}

TEST(LocateSiteList, WebAddressesAndFilesInEachSpelling) {
  using Kind = SiteListLocation::Kind;
  const std::tuple<std::string, Kind, std::string> cases[] = {
      {"https://lists.example/sites.xml", Kind::kWeb, "https://lists.example/sites.xml"},
      {"HTTP://lists.example/s.xml", Kind::kWeb, "HTTP://lists.example/s.xml"},
      {"\\\\server\\share\\sites.xml", Kind::kFile, "\\\\server\\share\\sites.xml"},
      {"C:/lists/sites.xml", Kind::kFile, "C:\\lists\\sites.xml"},
      {"file:///C:/My%20Lists/sites.xml", Kind::kFile, "C:\\My Lists\\sites.xml"},
      {"file://server/share/sites.xml", Kind::kFile, "\\\\server\\share\\sites.xml"},
      {"file://localhost/C:/s.xml", Kind::kFile, "C:\\s.xml"},
      {"ftp://lists.example/s.xml", Kind::kUnsupported, "ftp://lists.example/s.xml"},
      {"sites.xml", Kind::kUnsupported, "sites.xml"},
      {"\\\\.\\pipe\\lists", Kind::kUnsupported, "\\\\.\\pipe\\lists"},
      {"file://./pipe/lists", Kind::kUnsupported, "\\\\.\\pipe\\lists"},
      {"//?/C:/s.xml", Kind::kUnsupported, "\\\\?\\C:\\s.xml"},
      {"file:relative.xml", Kind::kUnsupported, "relative.xml"},
  };
  for (const auto& [value, kind, target] : cases) {
    SCOPED_TRACE(value);
    SiteListLocation location = locate_site_list(value);
    EXPECT_EQ(std::tuple(location.kind, location.target), std::tuple(kind, target));
  }
}

TEST(CheckSiteList, OneLinePerOutcome) {
  const SiteListSource ie{"Internet Explorer", "SiteList",
                          "HKEY_CURRENT_USER\\Software\\Policies\\IE", "http://127.0.0.1:9/s.xml"};
  const SiteListSource share{"Microsoft Edge", "InternetExplorerIntegrationSiteList",
                             "HKEY_LOCAL_MACHINE\\E", "\\\\srv\\share\\s.xml", false};
  const std::string good =
      "<site-list version=\"4\"><site url=\"a\"/><site url=\"b\"/></site-list>";
  struct Case {
    const char* name;
    const SiteListSource& source;
    SiteListFetch fetch;
    std::string line;
  };
  const std::string ie_named =
      "Internet Explorer: site list \"http://127.0.0.1:9/s.xml\" (policy SiteList at "
      "HKEY_CURRENT_USER\\Software\\Policies\\IE)";
  const Case cases[] = {
      {"healthy",
       ie,
       {kERROR_SUCCESS, "", 200, good},
       "ok   " + ie_named +
           " downloaded (65 bytes): schema v.2 (<site-list>), version 4, 2 entries"},
      {"server down",
       ie,
       {kERROR_WINHTTP_CANNOT_CONNECT, "", 0, ""},
       "FAIL " + ie_named +
           " cannot be downloaded from this machine: the server does not answer (cannot connect, "
           "WinHTTP error 12029); fix: check that the server is up and reachable from here, or "
           "correct SiteList at HKEY_CURRENT_USER\\Software\\Policies\\IE"},
      {"not found",
       ie,
       {kERROR_SUCCESS, "", 404, "<html/>"},
       "FAIL " + ie_named +
           ": the server answers HTTP 404, not 200 with the list; fix: publish the list at that "
           "URL, or correct SiteList at HKEY_CURRENT_USER\\Software\\Policies\\IE"},
      {"XML error",
       ie,
       {kERROR_SUCCESS, "", 200, "<site-list>\n<site url=\"a\">\n</site-list>"},
       "FAIL " + ie_named +
           " downloaded (39 bytes), is not well-formed XML: line 3: </site-list> closes <site>, "
           "opened on line 2; fix: correct line 3 of http://127.0.0.1:9/s.xml"},
      {"share not readable",
       share,
       {kERROR_ACCESS_DENIED, "Access denied. (error 5)", 0, ""},
       "FAIL Microsoft Edge: site list \"\\\\srv\\share\\s.xml\" (policy "
       "InternetExplorerIntegrationSiteList at HKEY_LOCAL_MACHINE\\E, overridden by a higher one) "
       "cannot be read by this user on this machine: Access denied. (error 5); fix: check that "
       "\\\\srv\\share\\s.xml exists and this user may read it, or correct "
       "InternetExplorerIntegrationSiteList at HKEY_LOCAL_MACHINE\\E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_line(check_site_list(c.source, locate_site_list(c.source.value), c.fetch)),
              c.line);
  }
}

}  // namespace
}  // namespace navbridge::setup
