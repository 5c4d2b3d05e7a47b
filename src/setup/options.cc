#include "setup/options.h"

#include <algorithm>
#include <string>

#include "text/utf.h"

namespace navbridge::setup {

const std::string_view kUsage =
    "usage:\n"
    "  navbridge-setup install --chromium-extension <id> [--chromium-extension <id> ...]\n"
    "                          [--firefox-extension <id> ...] [--host <path to navbridge.exe>]\n"
    "                          [--session-host <path to navbridge-session.exe>] [--machine]\n"
    "  navbridge-setup uninstall [--machine]\n"
    "  navbridge-setup status [--machine]\n"
    "  navbridge-setup doctor [--machine] [--timeout <seconds>] [--json]\n"
    "install needs at least one extension ID. A Chromium ID (Chrome, Edge, Chromium) is 32\n"
    "letters a-p; a Firefox ID is an e-mail-like name@domain or a {GUID}. The host defaults to\n"
    "navbridge.exe beside navbridge-setup.exe; its manifests are written beside it. The session\n"
    "host (org.navbridge.session) defaults to navbridge-session.exe beside the host and is\n"
    "registered the same way when it is there.\n"
    "--machine registers for all users (HKEY_LOCAL_MACHINE, both registry views) and needs\n"
    "administrator rights; status and doctor look in both scopes unless --machine is given.\n"
    "doctor checks every link from the registry to a running host (default timeout 5 s) and\n"
    "the browsers' policies; --json prints the same checks as one JSON document.\n";

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_guid(std::string_view id) {
  constexpr std::string_view kShape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (kShape[i] == 'X' ? !is_hex(id[i]) : id[i] != kShape[i]) return false;
  }
  return true;
}

bool is_email_like(std::string_view id) {
  std::size_t at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  std::string_view name = id.substr(0, at);
  std::string_view domain = id.substr(at + 1);
  auto name_char = [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == '+';
  };
  auto domain_char = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; };
  return std::all_of(name.begin(), name.end(), name_char) &&
         std::all_of(domain.begin(), domain.end(), domain_char);
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// Quotes a user's argument for an error message, so that an empty one shows.
std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

bool is_chromium_extension_id(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_firefox_extension_id(std::string_view id) { return is_guid(id) || is_email_like(id); }

CmdHazards cmd_hazards(std::u16string_view path) {
  CmdHazards hazards;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != u'%') continue;
    std::size_t close = path.find(u'%', i + 1);
    if (close == std::u16string_view::npos) break;
    // "%%" names no variable; its second sign may open the next pair.
    if (close == i + 1) continue;
    hazards.variables.emplace_back(path.substr(i, close - i + 1));
    i = close;
  }
  hazards.exclamation = path.find(u'!') != std::u16string_view::npos;
  for (char16_t c : std::u16string_view(u"&^()")) {
    if (path.find(c) != std::u16string_view::npos) hazards.specials += c;
  }
  return hazards;
}

std::string describe_cmd_hazards(const CmdHazards& hazards, std::string_view path) {
  auto listed = [](const std::vector<std::string>& items) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
  };
  std::string start = "the host path " + std::string(path) + " holds ";
  if (hazards.refused()) {
    std::vector<std::string> names;
    for (const std::u16string& v : hazards.variables) {
      names.push_back(utf16_to_utf8(v).value_or("%?%"));
    }
    return start + listed(names) +
           ": Chrome, Edge and Chromium start a host through cmd.exe, which replaces %NAME% with "
           "the variable's value even between quotes (and leaves it only while no such variable "
           "is set), so they cannot rely on starting it";
  }
  std::vector<std::string> reasons;
  if (hazards.exclamation) {
    reasons.push_back(
        "\"!\", which cmd.exe replaces like %NAME% where its delayed expansion is turned on, so "
        "Chrome, Edge and Chromium cannot start it on such a machine");
  }
  if (!hazards.specials.empty()) {
    std::vector<std::string> quoted_chars;
    for (char16_t c : hazards.specials) {
      quoted_chars.push_back(quoted(std::string(1, static_cast<char>(c))));
    }
    reasons.push_back(listed(quoted_chars) +
                      ", which cmd.exe treats as special outside quotes, where older Chrome and "
                      "Edge releases put the path, so those releases cannot start it");
  }
  return reasons.empty() ? "" : start + listed(reasons);
}

std::variant<SetupOptions, UsageError> parse_setup_args(std::span<const std::string> args) {
  SetupOptions options;
  if (args.empty()) return options;
  const std::string& command = args[0];
  if (command == "help" || command == "-h" || command == "--help") {
    if (args.size() > 1) return UsageError{"help takes no arguments"};
    return options;
  }
  if (command == "uninstall" || command == "status") {
    options.command = command == "uninstall" ? Command::kUninstall : Command::kStatus;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--machine" || options.machine) {
        return UsageError{command + " takes only --machine, got " + quoted(args[i])};
      }
      options.machine = true;
    }
    return options;
  }
  if (command == "doctor") {
    options.command = Command::kDoctor;
    bool timeout_given = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--machine" && !options.machine) {
        options.machine = true;
        continue;
      }
      if (args[i] == "--json" && !options.json) {
        options.json = true;
        continue;
      }
      if (args[i] != "--timeout" || timeout_given) {
        return UsageError{"doctor takes only --machine, --timeout and --json, got " +
                          quoted(args[i])};
      }
      if (i + 1 == args.size()) return UsageError{"--timeout needs a value"};
      const std::string& value = args[++i];
      int seconds = 0;
      bool digits =
          !value.empty() && value.size() <= 4 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) seconds = std::stoi(value);
      if (!digits || seconds < 1 || seconds > kMaxTimeoutSeconds) {
        return UsageError{"--timeout needs whole seconds from 1 to " +
                          std::to_string(kMaxTimeoutSeconds) + ", got " + quoted(value)};
      }
      options.timeout_seconds = seconds;
      timeout_given = true;
    }
    return options;
  }
  if (command != "install") return UsageError{"unknown command " + quoted(command)};

  options.command = Command::kInstall;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--machine") {
      if (options.machine) return UsageError{"--machine given twice"};
      options.machine = true;
      continue;
    }
    if (option != "--chromium-extension" && option != "--firefox-extension" && option != "--host" &&
        option != "--session-host") {
      return UsageError{"unknown option " + quoted(option)};
    }
    if (i + 1 == args.size()) return UsageError{option + " needs a value"};
    const std::string& value = args[++i];
    if (option == "--chromium-extension") {
      if (!is_chromium_extension_id(value)) {
        return UsageError{"not a Chromium extension ID (32 letters a-p): " + quoted(value)};
      }
      add_once(options.chromium_ids, value);
    } else if (option == "--firefox-extension") {
      if (!is_firefox_extension_id(value)) {
        return UsageError{"not a Firefox extension ID (name@domain or {GUID}): " + quoted(value)};
      }
      add_once(options.firefox_ids, value);
    } else {
      std::optional<std::string>& path = option == "--host" ? options.host : options.session_host;
      if (path) return UsageError{option + " given twice"};
      if (value.empty()) return UsageError{option + " needs a path, got an empty one"};
      path = value;
    }
  }
  if (options.chromium_ids.empty() && options.firefox_ids.empty()) {
    return UsageError{"install needs at least one --chromium-extension or --firefox-extension"};
  }
  return options;
}

}  // namespace navbridge::setup
