#ifndef NAVBRIDGE_SETUP_DOCTOR_H_
#define NAVBRIDGE_SETUP_DOCTOR_H_

#include <string>

#include "setup/setup_api.h"

namespace navbridge::setup {

// The class of Internet Explorer's automation object (InternetExplorer.Application).
inline constexpr std::string_view kInternetExplorerClsid = "{0002DF01-0000-0000-C000-000000000046}";

// navbridge-setup doctor: walks what a browser follows, from the registry
// keys (both scopes, or only the machine's) through the manifests to a
// running host, then Internet Explorer's automation class. Appends one line
// per link to `out`: "ok   ...", "FAIL ...; fix: ..." or "info ...".
// Each wait on the host lasts at most `timeout_seconds`; a host that outlasts
// it is killed. Returns 0 when no link failed, else 1.
int run_doctor(SetupApi& api, bool machine_only, int timeout_seconds, std::string& out);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_DOCTOR_H_
