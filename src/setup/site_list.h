#ifndef NAVBRIDGE_SETUP_SITE_LIST_H_
#define NAVBRIDGE_SETUP_SITE_LIST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "setup/doctor.h"
#include "setup/setup_api.h"

// doctor's look at a site list in force: where it is, what came back when
// it was fetched, and what the XML holds. Pure functions; the fetching is
// doctor's (policy.h).
namespace navbridge::setup {

// The first place where a text stops being well-formed XML: its line
// (from 1) and what is wrong there.
struct XmlProblem {
  std::size_t line = 0;
  std::string text;
  bool operator==(const XmlProblem&) const = default;
};

// An Enterprise Mode site list as doctor reads it. v.1 lists have a
// <rules> root and count each <domain> and <path>; v.2 lists have a
// <site-list> root and count each <site>. `version` is the root's version
// attribute, empty when it has none.
enum class SiteListSchema { kNone, kV1, kV2, kOther };
struct SiteListSummary {
  SiteListSchema schema = SiteListSchema::kNone;
  std::string root;  // the root element's name
  std::string version;
  std::size_t entries = 0;
  std::optional<XmlProblem> error;
};

// Reads `xml` (UTF-8, with or without a byte order mark, or UTF-16 with
// one) far enough to count its entries, and names its first XML error:
// tags that do not match, one left open, an attribute without a quoted
// value, an "&" that starts no entity, text or a second element after the
// root, an unended comment or CDATA section.
SiteListSummary summarize_site_list(std::string_view xml);

// Where a policy's site-list value points: an http or https URL, a file (a
// drive path, a UNC path "\\server\share\...", or a file: URL, which
// becomes the path it names), or something else.
struct SiteListLocation {
  enum class Kind { kWeb, kFile, kUnsupported };
  Kind kind = Kind::kUnsupported;
  std::string target;  // the URL, or the file's path
};
SiteListLocation locate_site_list(std::string_view value);

// A site-list value set by a policy, and where.
struct SiteListSource {
  std::string subject;  // who reads it: "Google Chrome", "Internet Explorer", ...
  std::string policy;   // the policy's name: "siteListUrl", "SiteList", ...
  std::string where;    // the key or file that sets it
  std::string value;
  bool in_force = true;  // false for one that a higher-ranked source overrides
};

// What doctor got from a list's location: `error` is the Win32 or WinHTTP
// code of the first failing call (kERROR_FILE_TOO_LARGE beyond the limit);
// `http_status` the server's answer to a download.
struct SiteListFetch {
  Win32Code error = kERROR_SUCCESS;
  std::string error_text;  // Windows' text for `error`
  std::uint32_t http_status = 0;
  std::string body;
};

// The largest list doctor downloads or reads.
inline constexpr std::uint32_t kMaxSiteListBytes = 8u << 20;

// WinHTTP's codes doctor names (winhttp.h).
inline constexpr Win32Code kERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr Win32Code kERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr Win32Code kERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr Win32Code kERROR_WINHTTP_SECURE_FAILURE = 12175;

// doctor's line for one source: the list read and counted, or why not.
CheckLine check_site_list(const SiteListSource& source, const SiteListLocation& location,
                          const SiteListFetch& fetch);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_SITE_LIST_H_
