#ifndef NAVBRIDGE_SETUP_SETUP_H_
#define NAVBRIDGE_SETUP_SETUP_H_

#include <span>
#include <string>
#include <string_view>

#include "setup/manifest.h"
#include "setup/setup_api.h"

namespace navbridge::setup {

// Exit statuses: done; a Windows call failed (what had been done stays, and a
// later uninstall removes it); the command line was refused before anything
// changed.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One browser's registration: the key below HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE whose subkey named after each host (kBridgeHost,
// kSessionHost) has that host's manifest's full path as its default value.
struct Registration {
  std::string_view browser;
  std::string_view parent;
  Family family;
};

inline constexpr Registration kRegistrations[] = {
    {"Google Chrome", "Software\\Google\\Chrome\\NativeMessagingHosts", Family::kChromium},
    {"Microsoft Edge", "Software\\Microsoft\\Edge\\NativeMessagingHosts", Family::kChromium},
    {"Chromium", "Software\\Chromium\\NativeMessagingHosts", Family::kChromium},
    {"Firefox", "Software\\Mozilla\\NativeMessagingHosts", Family::kFirefox},
};

// Where registrations live: per user, or per machine in each registry view,
// since 32-bit and 64-bit browsers on 64-bit Windows read different views of
// HKEY_LOCAL_MACHINE\Software.
struct Scope {
  RegRoot root;
  std::uint32_t view;     // 0, kKEY_WOW64_32KEY or kKEY_WOW64_64KEY
  std::string_view name;  // for messages
  std::string_view root_name;
};

inline constexpr Scope kUserScope = {RegRoot::kCurrentUser, 0, "per user", "HKEY_CURRENT_USER"};
inline constexpr Scope kMachineScopes[] = {
    {RegRoot::kLocalMachine, kKEY_WOW64_32KEY, "per machine, 32-bit view", "HKEY_LOCAL_MACHINE"},
    {RegRoot::kLocalMachine, kKEY_WOW64_64KEY, "per machine, 64-bit view", "HKEY_LOCAL_MACHINE"},
};

// A string value in each host's key that install writes when it had to
// create parent keys: the topmost key it created (e.g. "Software\\Chromium").
// Uninstall removes that key and those below it on the way to the host's
// key, each only while it is empty, once both hosts' keys are gone. Browsers
// read only the default value.
inline constexpr std::string_view kCreatedParentsValue = "navbridge-setup created";

// Runs one command line (`args` without the program name) against `api`.
// What to print goes to `out` (UTF-8, for standard output) and `err` (for
// standard error); returns kExitOk, kExitFailed or kExitUsage. Install checks
// every argument, the host exes' existence and the paths' encoding before
// writing anything, and skips the session host with one line when its exe is
// not there and --session-host was not given; with --machine it first checks
// that it may write below HKEY_LOCAL_MACHINE. Uninstall removes both hosts'
// keys and manifests; status shows both.
int run_setup(SetupApi& api, std::span<const std::u16string> args, std::string& out,
              std::string& err);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_SETUP_H_
