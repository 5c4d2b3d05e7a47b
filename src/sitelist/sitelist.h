// The site list matcher: which top-level URLs open in Internet Explorer.
// The same rules and decisions as extension/sitelist.js (one table of cases,
// tests/sitelist_cases.json, drives both). Neutral code: no OS headers.
#ifndef NAVBRIDGE_SITELIST_SITELIST_H_
#define NAVBRIDGE_SITELIST_SITELIST_H_
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navbridge {

enum class ParsingMode { kDefault, kIESiteList };
// The policy's value as sitelist.js's normalizeParsingMode reads it ("IESiteListMode", "1", else Default).
ParsingMode parse_parsing_mode(std::string_view value);

// The rules in force, as the extension sends them.
struct SiteListRules {
  ParsingMode mode = ParsingMode::kDefault;
  std::vector<std::string> switch_rules;  // as written, "!" rules included, list order
  std::vector<std::string> grey_rules;
};

// Compiled, indexed rules; opaque. Immutable once built, so one list may be
// shared between threads. Empty and unparsable rules are skipped; "!" rules
// in the grey list are ignored, as a grey list cannot invert.
class SiteList;
std::shared_ptr<const SiteList> build_site_list(const SiteListRules& rules);

enum class Action { kSwitch, kStay };
enum class Reason { kProtocol, kGreylist, kSitelist, kDefault };
struct Decision {
  Action action = Action::kStay;
  Reason reason = Reason::kDefault;
  std::optional<std::string> rule;  // the deciding rule as written
};
// Exactly sitelist.js's decide(siteList, url).action/.reason/.rule. A URL
// that does not parse, or is not http(s), stays for kProtocol.
Decision decide(const SiteList& list, std::string_view url);

// What Internet Explorer's side does with a top-level navigation (docs/session-host.md):
// kStay for switch, greylist, a neutral rule; kReturn otherwise for http(s); kIgnore for other schemes.
// `neutral_rules` are switch rules as written (the "!" rules made from
// `None` entries); a sitelist decision by one of them is neutral.
enum class IeSide { kStay, kReturn, kIgnore };
struct IeSideDecision { IeSide side; Decision decision; };
IeSideDecision decide_ie_side(const SiteList& list, const std::vector<std::string>& neutral_rules,
                              std::string_view url);

const char* to_string(Action a);   // "switch", "stay"
const char* to_string(Reason r);   // "protocol", "greylist", "sitelist", "default"
const char* to_string(IeSide s);   // "stay", "return", "ignore"

}  // namespace navbridge
#endif
