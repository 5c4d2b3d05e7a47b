#include "setup/setup.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "setup/doctor.h"
#include "setup/options.h"
#include "setup/setup_io.h"
#include "text/utf.h"

namespace navbridge::setup {

namespace {

bool same_file_name(std::u16string_view path, std::string_view name) {
  std::size_t slash = path.find_last_of(u"\\/");
  std::u16string_view last = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  auto lower = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  };
  return last.size() == name.size() &&
         std::equal(last.begin(), last.end(), name.begin(), [&](char16_t a, char b) {
           return lower(a) == lower(static_cast<char16_t>(b));
         });
}

class Setup {
 public:
  Setup(SetupApi& api, std::string& out, std::string& err) : api_(api), out_(out), err_(err) {}

  int install(const SetupOptions& options);
  int uninstall(bool machine);
  int status(bool machine_only);

  int usage_error(std::string_view text) {
    err_ += std::string(kProgram) + ": " + std::string(text) + "\n" + std::string(kUsage);
    return kExitUsage;
  }

 private:
  std::string describe(Win32Code code) { return setup::describe(api_, code); }

  int failed(std::string_view what, Win32Code code) {
    err_ += std::string(kProgram) + ": " + std::string(what) + ": " + describe(code) + "\n";
    return kExitFailed;
  }

  Win32Code set_string(RegKey key, std::string_view name, std::u16string_view value);
  Win32Code write_file(const std::u16string& path, std::string_view bytes);
  bool exists(const std::u16string& path) {
    std::uint32_t attributes = 0;
    return api_.GetFileAttributesW(path.c_str(), &attributes) == kERROR_SUCCESS;
  }

  int check_machine_access();
  int resolve_exe(const NativeHost& host, const std::optional<std::string>& given,
                  const std::u16string& fallback, bool chromium, std::u16string* out,
                  bool* skipped);
  int register_browser(const Scope& scope, const Registration& r, const NativeHost& host,
                       const std::u16string& manifest);
  int unregister_browser(const Scope& scope, const Registration& r,
                         std::vector<std::u16string>& manifests, bool& found);
  void remove_created_parents(const Scope& scope, const Registration& r, std::string_view topmost);
  std::string still_registered(const std::u16string& manifest);
  bool status_of(const Scope& scope, const Registration& r, const NativeHost& host,
                 std::string& text);

  SetupApi& api_;
  std::string& out_;
  std::string& err_;
};

std::span<const Scope> scopes_for(bool machine) {
  return machine ? std::span<const Scope>(kMachineScopes) : std::span<const Scope>(&kUserScope, 1);
}

Win32Code Setup::set_string(RegKey key, std::string_view name, std::u16string_view value) {
  std::vector<std::byte> data;
  data.reserve((value.size() + 1) * 2);
  for (char16_t unit : value) {
    data.push_back(static_cast<std::byte>(unit & 0xFF));
    data.push_back(static_cast<std::byte>(unit >> 8));
  }
  data.push_back(std::byte{0});
  data.push_back(std::byte{0});
  std::u16string wide_name = widen(name);
  return api_.RegSetValueExW(key, wide_name.c_str(), kREG_SZ, data.data(),
                             static_cast<std::uint32_t>(data.size()));
}

Win32Code Setup::write_file(const std::u16string& path, std::string_view bytes) {
  FileHandle handle{};
  if (Win32Code code = api_.CreateFileW(path.c_str(), FileAccess::kWrite, &handle)) return code;
  OwnedFile file(api_, handle);
  while (!bytes.empty()) {
    std::uint32_t written = 0;
    Win32Code code = api_.WriteFile(file.get(), reinterpret_cast<const std::byte*>(bytes.data()),
                                    static_cast<std::uint32_t>(bytes.size()), &written);
    if (code != kERROR_SUCCESS) return code;
    bytes.remove_prefix(std::min<std::size_t>(written, bytes.size()));
  }
  return kERROR_SUCCESS;
}

// Per-machine changes need write access to HKEY_LOCAL_MACHINE\Software in
// both views; asking first means a user without it gets nothing half-done.
int Setup::check_machine_access() {
  for (const Scope& scope : kMachineScopes) {
    RegKey raw{};
    Win32Code code = api_.RegOpenKeyExW(scope.root, u"Software",
                                        kKEY_CREATE_SUB_KEY | kKEY_SET_VALUE | scope.view, &raw);
    OwnedRegKey key(api_, code == kERROR_SUCCESS ? raw : RegKey{});
    if (code == kERROR_ACCESS_DENIED) {
      err_ += std::string(kProgram) +
              ": changing HKEY_LOCAL_MACHINE needs administrator rights: run as administrator; "
              "nothing was changed\n";
      return kExitFailed;
    }
    if (code != kERROR_SUCCESS) {
      return failed("RegOpenKeyExW " + key_display(scope, "Software"), code);
    }
  }
  return kExitOk;
}

// The full path of one host's exe: `given` made absolute, or `fallback`.
// A path given must name a file; where `skipped` is given, a fallback that is
// not a file sets it instead of failing. Returns kExitOk or the usage error's
// status.
int Setup::resolve_exe(const NativeHost& host, const std::optional<std::string>& given,
                       const std::u16string& fallback, bool chromium, std::u16string* out,
                       bool* skipped) {
  const std::string label(host.label);
  std::u16string path = fallback;
  if (given) {
    std::u16string wide = widen(*given);
    if (Win32Code code = api_.GetFullPathNameW(wide.c_str(), &path)) {
      return usage_error("cannot resolve the " + label + " path \"" + *given +
                         "\": " + describe(code));
    }
  }
  std::uint32_t attributes = 0;
  Win32Code found = api_.GetFileAttributesW(path.c_str(), &attributes);
  if (!given && skipped && (found != kERROR_SUCCESS || (attributes & kFILE_ATTRIBUTE_DIRECTORY))) {
    *skipped = true;
    *out = path;
    return kExitOk;
  }
  if (found != kERROR_SUCCESS) {
    return usage_error(label + " not found: " + for_display(path) + " (" + describe(found) + ")");
  }
  if (attributes & kFILE_ATTRIBUTE_DIRECTORY) {
    return usage_error("the " + label + " is a folder, not " + std::string(host.exe) + ": " +
                       for_display(path));
  }
  if (!utf16_to_utf8(path)) {
    return usage_error("the " + label + " path is not valid Unicode: " + for_display(path));
  }
  // Chromium-family browsers start the host through cmd.exe; Firefox starts
  // it directly.
  if (chromium) {
    CmdHazards hazards = cmd_hazards(path);
    std::string why = describe_cmd_hazards(hazards, for_display(path));
    if (hazards.refused()) {
      return usage_error("refused: " + why + "; move " + std::string(host.exe) +
                         " to a folder whose path has no \"%\" and install again (nothing was "
                         "changed)");
    }
    if (hazards.warned()) err_ += std::string(kProgram) + ": warning: " + why + "\n";
  }
  *out = path;
  return kExitOk;
}

int Setup::install(const SetupOptions& options) {
  bool chromium = !options.chromium_ids.empty();
  std::u16string default_host;
  if (!options.host) {
    std::u16string self;
    if (Win32Code code = api_.GetModuleFileNameW(&self)) {
      return failed("GetModuleFileNameW", code);
    }
    default_host = folder_of(self) + u"\\" + widen(kBridgeHost.exe);
  }
  std::u16string host;
  if (int status = resolve_exe(kBridgeHost, options.host, default_host, chromium, &host, nullptr)) {
    return status;
  }
  // The session host is optional: without --session-host it is registered
  // only when its exe stands beside navbridge.exe.
  std::u16string session;
  bool session_skipped = false;
  if (int status = resolve_exe(kSessionHost, options.session_host,
                               folder_of(host) + u"\\" + widen(kSessionHost.exe), chromium,
                               &session, &session_skipped)) {
    return status;
  }
  if (options.machine) {
    if (int status = check_machine_access()) return status;
  }

  struct Planned {
    const NativeHost* host;
    Family family;
    std::u16string path;
    std::string text;
  };
  std::vector<std::pair<const NativeHost*, std::u16string>> exes = {{&kBridgeHost, host}};
  if (!session_skipped) exes.emplace_back(&kSessionHost, session);
  std::vector<Planned> manifests;
  for (const auto& [native_host, exe] : exes) {
    for (Family family : {Family::kChromium, Family::kFirefox}) {
      const std::vector<std::string>& ids =
          family == Family::kChromium ? options.chromium_ids : options.firefox_ids;
      if (ids.empty()) continue;
      manifests.push_back({native_host, family,
                           folder_of(exe) + u"\\" + widen(manifest_file_name(*native_host, family)),
                           manifest_text(*native_host, family, *utf16_to_utf8(exe), ids)});
    }
  }

  for (const Planned& m : manifests) {
    if (Win32Code code = write_file(m.path, m.text)) {
      return failed("cannot write " + for_display(m.path), code);
    }
    out_ += "wrote " + for_display(m.path) + "\n";
  }
  for (const Planned& m : manifests) {
    for (const Registration& r : kRegistrations) {
      if (r.family != m.family) continue;
      for (const Scope& scope : scopes_for(options.machine)) {
        if (int status = register_browser(scope, r, *m.host, m.path)) return status;
      }
    }
  }
  for (const auto& [native_host, exe] : exes) {
    out_ += "installed " + std::string(native_host->name) +
            (options.machine ? " for all users" : "") + " for " + for_display(exe) + "\n";
  }
  if (session_skipped) {
    out_ += "skipped " + std::string(kSessionHost.name) + ": " + for_display(session) +
            " does not exist\n";
  }
  return kExitOk;
}

int Setup::register_browser(const Scope& scope, const Registration& r, const NativeHost& host,
                            const std::u16string& manifest) {
  std::u16string earlier_record;
  {
    OwnedRegKey key(api_);
    if (open_registration(api_, scope, r, &key, host) == kERROR_SUCCESS &&
        query_string(api_, key.get(), kCreatedParentsValue, &earlier_record) != kERROR_SUCCESS) {
      earlier_record.clear();
    }
  }
  // Keys created by this call, top first. A failure removes them again, since
  // without the record below no uninstall would know they are ours.
  std::vector<std::string> created;
  auto fail = [&](std::string_view call, const std::string& path, Win32Code code) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      api_.RegDeleteKeyExW(scope.root, widen(*it).c_str(), scope.view);
    }
    return failed(std::string(call) + " " + key_display(scope, path), code);
  };
  // One level at a time, so that the first key we create is known; the
  // "Software" root itself is never ours.
  std::string full_path = key_path(r, host);
  for (std::size_t slash = full_path.find('\\'); slash != std::string::npos;) {
    std::size_t next = full_path.find('\\', slash + 1);
    std::string level = full_path.substr(0, next);
    RegKey raw{};
    std::uint32_t disposition = 0;
    if (Win32Code code = api_.RegCreateKeyExW(scope.root, widen(level).c_str(), scope.view, &raw,
                                              &disposition)) {
      return fail("RegCreateKeyExW", level, code);
    }
    OwnedRegKey key(api_, raw);
    if (disposition == kREG_CREATED_NEW_KEY) created.push_back(level);
    if (next == std::string::npos) {
      if (Win32Code code = set_string(key.get(), "", manifest)) {
        return fail("RegSetValueExW", full_path, code);
      }
      std::u16string record = earlier_record;
      if (record.empty() && !created.empty() && created.front() != full_path) {
        record = widen(created.front());
      }
      if (!record.empty()) {
        if (Win32Code code = set_string(key.get(), kCreatedParentsValue, record)) {
          return fail("RegSetValueExW", full_path, code);
        }
      }
    }
    slash = next;
  }
  out_ += "registered for " + std::string(r.browser) + ": " + key_display(scope, full_path) + "\n";
  return kExitOk;
}

int Setup::uninstall(bool machine) {
  if (machine) {
    if (int status = check_machine_access()) return status;
  }
  std::vector<std::u16string> manifests;
  bool found = false;
  int status = kExitOk;
  for (const Registration& r : kRegistrations) {
    for (const Scope& scope : scopes_for(machine)) {
      if (int s = unregister_browser(scope, r, manifests, found)) status = s;
    }
  }
  // Manifests left beside the default hosts, whose keys may be gone already.
  std::u16string self;
  if (api_.GetModuleFileNameW(&self) == kERROR_SUCCESS) {
    for (const NativeHost* host : kHosts) {
      for (Family family : {Family::kChromium, Family::kFirefox}) {
        std::u16string path = folder_of(self) + u"\\" + widen(manifest_file_name(*host, family));
        if (std::find(manifests.begin(), manifests.end(), path) == manifests.end()) {
          manifests.push_back(path);
        }
      }
    }
  }
  for (const std::u16string& path : manifests) {
    // Both scopes use the same file names beside the host; the other scope's
    // registration keeps its manifest.
    if (std::string where = still_registered(path); !where.empty()) {
      found = true;
      out_ += "kept " + for_display(path) + ": still registered " + where + "\n";
      continue;
    }
    Win32Code code = api_.DeleteFileW(path.c_str());
    if (code == kERROR_SUCCESS) {
      found = true;
      out_ += "removed " + for_display(path) + "\n";
    } else if (code != kERROR_FILE_NOT_FOUND && code != kERROR_PATH_NOT_FOUND) {
      status = failed("cannot remove " + for_display(path), code);
    }
  }
  if (!found && status == kExitOk) {
    out_ +=
        std::string(kHostName) + " was not installed" + (machine ? " for all users" : "") + "\n";
  }
  return status;
}

// The scope of the first registration that still names `manifest` (ASCII
// case ignored, as Windows paths compare), or "".
std::string Setup::still_registered(const std::u16string& manifest) {
  auto lower = [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  };
  auto same = [&](std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
  };
  std::vector<Scope> all = {kUserScope};
  all.insert(all.end(), std::begin(kMachineScopes), std::end(kMachineScopes));
  for (const Scope& scope : all) {
    for (const Registration& r : kRegistrations) {
      for (const NativeHost* host : kHosts) {
        OwnedRegKey key(api_);
        std::u16string value;
        if (open_registration(api_, scope, r, &key, *host) == kERROR_SUCCESS &&
            query_string(api_, key.get(), "", &value) == kERROR_SUCCESS && same(value, manifest)) {
          return std::string(scope.name);
        }
      }
    }
  }
  return "";
}

// Removes both hosts' keys of one browser in one scope, then the parents
// that either install created, once neither key holds them up.
int Setup::unregister_browser(const Scope& scope, const Registration& r,
                              std::vector<std::u16string>& manifests, bool& found) {
  std::vector<std::string> records;
  for (const NativeHost* host : kHosts) {
    std::u16string manifest;
    std::u16string record;
    {
      OwnedRegKey key(api_);
      Win32Code code = open_registration(api_, scope, r, &key, *host);
      if (code == kERROR_FILE_NOT_FOUND) continue;
      if (code != kERROR_SUCCESS) {
        return failed("RegOpenKeyExW " + key_display(scope, key_path(r, *host)), code);
      }
      if (query_string(api_, key.get(), "", &manifest) != kERROR_SUCCESS) manifest.clear();
      if (query_string(api_, key.get(), kCreatedParentsValue, &record) != kERROR_SUCCESS) {
        record.clear();
      }
    }
    found = true;
    std::string path = key_path(r, *host);
    if (Win32Code code = api_.RegDeleteKeyExW(scope.root, widen(path).c_str(), scope.view)) {
      return failed("RegDeleteKeyExW " + key_display(scope, path), code);
    }
    out_ += "unregistered for " + std::string(r.browser) + ": " + key_display(scope, path) + "\n";
    // Only a file of our own name: the key may have been pointed elsewhere.
    if (same_file_name(manifest, manifest_file_name(*host, r.family)) &&
        std::find(manifests.begin(), manifests.end(), manifest) == manifests.end()) {
      manifests.push_back(manifest);
    }
    if (std::optional<std::string> topmost = utf16_to_utf8(record); topmost && !topmost->empty()) {
      records.push_back(std::move(*topmost));
    }
  }
  for (const std::string& topmost : records) remove_created_parents(scope, r, topmost);
  return kExitOk;
}

void Setup::remove_created_parents(const Scope& scope, const Registration& r,
                                   std::string_view topmost) {
  // The record must name one of this registration's own parents below
  // "Software"; anything else is left alone.
  if (topmost.find('\\') == std::string_view::npos || !r.parent.starts_with(topmost) ||
      (topmost.size() < r.parent.size() && r.parent[topmost.size()] != '\\')) {
    return;
  }
  std::string_view level = r.parent;
  while (level.size() >= topmost.size()) {
    std::u16string wide_level = widen(level);
    {
      RegKey raw{};
      if (api_.RegOpenKeyExW(scope.root, wide_level.c_str(), kKEY_QUERY_VALUE | scope.view, &raw) !=
          kERROR_SUCCESS) {
        return;
      }
      OwnedRegKey key(api_, raw);
      std::uint32_t sub_keys = 0;
      std::uint32_t values = 0;
      if (api_.RegQueryInfoKeyW(key.get(), &sub_keys, &values) != kERROR_SUCCESS) return;
      if (sub_keys != 0 || values != 0) return;
    }
    if (api_.RegDeleteKeyExW(scope.root, wide_level.c_str(), scope.view) != kERROR_SUCCESS) return;
    out_ += "removed the empty key " + key_display(scope, level) + "\n";
    level = level.substr(0, level.rfind('\\'));
  }
}

int Setup::status(bool machine_only) {
  std::vector<Scope> scopes;
  if (!machine_only) scopes.push_back(kUserScope);
  scopes.insert(scopes.end(), std::begin(kMachineScopes), std::end(kMachineScopes));
  for (const Scope& scope : scopes) {
    for (const Registration& r : kRegistrations) status_of(scope, r, kBridgeHost, out_);
  }
  // The session host is optional: a line per browser once it is registered
  // anywhere, else one line.
  std::string lines;
  bool registered = false;
  for (const Scope& scope : scopes) {
    for (const Registration& r : kRegistrations) {
      registered = status_of(scope, r, kSessionHost, lines) || registered;
    }
  }
  if (registered) {
    out_ += lines;
    return kExitOk;
  }
  out_ += std::string(kSessionHost.label) + " " + std::string(kSessionHost.name) + ": ";
  std::u16string self;
  if (api_.GetModuleFileNameW(&self) != kERROR_SUCCESS) {
    out_ += "not installed\n";
    return kExitOk;
  }
  std::u16string exe = folder_of(self) + u"\\" + widen(kSessionHost.exe);
  out_ += exists(exe) ? "not registered for any browser (" + for_display(exe) +
                            " exists; navbridge-setup install registers it)\n"
                      : "not installed (" + for_display(exe) + " does not exist)\n";
  return kExitOk;
}

// Appends `r`'s lines for `host` in `scope` to `text`; true when its key is
// there.
bool Setup::status_of(const Scope& scope, const Registration& r, const NativeHost& host,
                      std::string& text) {
  std::string line = std::string(r.browser) +
                     (&host == &kBridgeHost ? "" : ", " + std::string(host.label)) + " (" +
                     std::string(scope.name) + "): ";
  OwnedRegKey key(api_);
  Win32Code code = open_registration(api_, scope, r, &key, host);
  if (code == kERROR_FILE_NOT_FOUND) {
    text += line + "not registered\n";
    return false;
  }
  if (code != kERROR_SUCCESS) {
    text += line + "cannot read " + key_display(scope, key_path(r, host)) + ": " + describe(code) +
            "\n";
    return true;
  }
  std::u16string manifest;
  code = query_string(api_, key.get(), "", &manifest);
  key.reset();
  text += line + std::string(scope.root_name) + "\\" + key_path(r, host) + "\n";
  if (code != kERROR_SUCCESS) {
    text += "  manifest: none named (" + describe(code) + ")\n";
    return true;
  }
  std::string bytes;
  code = read_file(api_, manifest, &bytes);
  if (code != kERROR_SUCCESS) {
    text += "  manifest: " + for_display(manifest) +
            (exists(manifest) ? " (unreadable: " + describe(code) + ")\n" : " (missing)\n");
    return true;
  }
  text += "  manifest: " + for_display(manifest) + " (exists)\n";
  std::optional<std::string> exe = manifest_host_path(bytes);
  if (!exe) {
    text += "  host: the manifest names none\n";
    return true;
  }
  std::optional<std::u16string> wide_exe = utf8_to_utf16(*exe);
  bool exe_exists = wide_exe && exists(*wide_exe);
  text += "  host: " + *exe + (exe_exists ? " (exists)\n" : " (missing)\n");
  return true;
}

}  // namespace

int run_setup(SetupApi& api, std::span<const std::u16string> args, std::string& out,
              std::string& err) {
  Setup setup(api, out, err);
  std::vector<std::string> utf8_args;
  for (const std::u16string& arg : args) {
    std::optional<std::string> utf8 = utf16_to_utf8(arg);
    if (!utf8) return setup.usage_error("an argument is not valid Unicode: " + for_display(arg));
    utf8_args.push_back(std::move(*utf8));
  }
  std::variant<SetupOptions, UsageError> parsed = parse_setup_args(utf8_args);
  if (const UsageError* e = std::get_if<UsageError>(&parsed)) return setup.usage_error(e->text);
  const SetupOptions& options = std::get<SetupOptions>(parsed);
  switch (options.command) {
    case Command::kInstall:
      return setup.install(options);
    case Command::kUninstall:
      return setup.uninstall(options.machine);
    case Command::kStatus:
      return setup.status(options.machine);
    case Command::kDoctor:
      return run_doctor(api, options.machine, options.timeout_seconds, out, options.json);
    case Command::kHelp:
      break;
  }
  out += kUsage;
  return kExitOk;
}

}  // namespace navbridge::setup
