#ifndef NAVBRIDGE_TESTS_UNIT_SETUP_RUN_SETUP_H_
#define NAVBRIDGE_TESTS_UNIT_SETUP_RUN_SETUP_H_

#include <string>
#include <vector>

#include "setup/setup.h"
#include "text/utf.h"
#include "unit/setup/fake_setup_api.h"

namespace navbridge::setup {

// The install the setup and doctor tests share: one folder holding the host
// and both manifests, and the keys of one browser of each family.
inline const std::string kChromeA(32, 'a');
inline const std::string kHostExe = "C:\\navbridge\\navbridge.exe";
inline const std::string kChromiumManifest = "C:\\navbridge\\org.navbridge.host.chromium.json";
inline const std::string kFirefoxManifest = "C:\\navbridge\\org.navbridge.host.firefox.json";
inline const std::string kChromeKey =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\org.navbridge.host";
inline const std::string kFirefoxKey = "Software\\Mozilla\\NativeMessagingHosts\\org.navbridge.host";
// The session host beside it, where a test puts one.
inline const std::string kSessionExe = "C:\\navbridge\\navbridge-session.exe";
inline const std::string kSessionChromiumManifest =
    "C:\\navbridge\\org.navbridge.session.chromium.json";
inline const std::string kSessionFirefoxManifest =
    "C:\\navbridge\\org.navbridge.session.firefox.json";

// What one navbridge-setup command line printed and returned.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs navbridge-setup with UTF-8 arguments against the fake.
inline Outcome run(FakeSetupApi& api, const std::vector<std::string>& args) {
  std::vector<std::u16string> wide;
  for (const std::string& a : args) wide.push_back(*utf8_to_utf16(a));
  Outcome r{};
  r.status = run_setup(api, wide, r.out, r.err);
  return r;
}

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_TESTS_UNIT_SETUP_RUN_SETUP_H_
