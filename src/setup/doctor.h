#ifndef NAVBRIDGE_SETUP_DOCTOR_H_
#define NAVBRIDGE_SETUP_DOCTOR_H_

#include <string>

#include "setup/setup_api.h"

namespace navbridge::setup {

// The class of Internet Explorer's automation object (InternetExplorer.Application).
inline constexpr std::string_view kInternetExplorerClsid = "{0002DF01-0000-0000-C000-000000000046}";

// One link doctor checked: its status, what it is about (a browser, a
// manifest, the host, Internet Explorer), what was found, and for a failure
// what to do about it.
enum class CheckStatus { kOk, kInfo, kFail };
struct CheckLine {
  CheckStatus status;
  std::string subject;
  std::string detail;
  std::string fix;  // empty unless kFail
};

// The line as doctor prints it: "ok   <subject>: <detail>", "info ...", or
// "FAIL ...; fix: <fix>" (without the subject's ": " when it is empty).
std::string text_line(const CheckLine& line);

// navbridge-setup doctor: walks what a browser follows, from the registry
// keys (both scopes, or only the machine's) through the manifests to a
// running host, then the browsers' policies and Internet Explorer's
// automation class. Appends one line per link to `out`, then a summary line;
// with `json`, one JSON document instead:
// {"problems": N, "checks": [{"status": "ok"|"info"|"fail", "subject": ...,
// "detail": ..., "fix": ...|null}, ...]}.
// Each wait on the host lasts at most `timeout_seconds`; a host that outlasts
// it is killed. Returns 0 when no link failed, else 1.
int run_doctor(SetupApi& api, bool machine_only, int timeout_seconds, std::string& out,
               bool json = false);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_DOCTOR_H_
