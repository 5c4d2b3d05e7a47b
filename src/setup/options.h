#ifndef NAVBRIDGE_SETUP_OPTIONS_H_
#define NAVBRIDGE_SETUP_OPTIONS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace navbridge::setup {

enum class Command { kInstall, kUninstall, kStatus, kDoctor, kHelp };

// What the command line asks for. IDs keep their order, each once.
struct SetupOptions {
  Command command = Command::kHelp;
  std::vector<std::string> chromium_ids;
  std::vector<std::string> firefox_ids;
  std::optional<std::string> host;  // --host as given, not yet resolved
  // --session-host as given; without it, navbridge-session.exe beside the
  // host, registered only when it is there.
  std::optional<std::string> session_host;
  // --machine: install and uninstall work per machine instead of per user;
  // status and doctor look only there instead of in both scopes.
  bool machine = false;
  int timeout_seconds = 5;  // doctor's limit for each wait on the host
  bool json = false;        // doctor --json: one JSON document instead of lines
};

inline constexpr int kMaxTimeoutSeconds = 600;

// Why the command line was refused; `text` is one sentence for the user.
struct UsageError {
  std::string text;
};

// The usage text printed for "help" and after a usage error.
extern const std::string_view kUsage;

// True for a Chromium extension ID: exactly 32 letters a to p.
bool is_chromium_extension_id(std::string_view id);

// True for a Firefox add-on ID: "{" GUID "}" in hexadecimal digits 8-4-4-4-12,
// or an e-mail-like "name@domain" whose two parts are not empty and hold only
// ASCII letters, digits, ".", "-", "_" and (before the "@") "+".
bool is_firefox_extension_id(std::string_view id);

// What cmd.exe would do to a host path inside Chromium's command line on
// Windows (%COMSPEC% /d /s /c ""<exe>" <origin> ..."), where the path stands
// between quotes.
struct CmdHazards {
  // Each %NAME% pair, as written: cmd.exe replaces it with the variable's
  // value even between quotes, and leaves it only while the variable is unset.
  std::vector<std::u16string> variables;
  // '!' occurs: replaced like %NAME% where delayed expansion is turned on.
  bool exclamation = false;
  // Which of & ^ ( ) occur, in this order: safe between quotes, but older
  // Chromium releases did not put the path between quotes.
  std::u16string specials;

  bool refused() const { return !variables.empty(); }
  bool warned() const { return exclamation || !specials.empty(); }
};
CmdHazards cmd_hazards(std::u16string_view path);

// One line about a path's hazards for the user, without a line end:
// "holds %X%, which cmd.exe ..." for the refused kind, or the reasons for a
// warning; empty when there is neither. `path` is as it should be shown.
std::string describe_cmd_hazards(const CmdHazards& hazards, std::string_view path);

// Parses the arguments after the program name: a command, then for install
// its options. Every ID is checked here, and install needs at least one.
// --timeout takes whole seconds from 1 to kMaxTimeoutSeconds.
// An empty command line and "help", "-h", "--help" ask for help.
std::variant<SetupOptions, UsageError> parse_setup_args(std::span<const std::string> args);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_OPTIONS_H_
