#include "setup/doctor.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "bin/navbridge/host.h"
#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "setup/manifest.h"
#include "setup/options.h"
#include "setup/policy.h"
#include "setup/setup.h"
#include "setup/setup_io.h"
#include "text/utf.h"

namespace navbridge::setup {
namespace {

// How often the host's pipes are looked at while waiting for its answer.
constexpr std::uint32_t kPollMilliseconds = 10;
// Bytes of the host's standard error kept for a message.
constexpr std::size_t kMaxErrorText = 400;
// Longest reply frame taken from a host before it counts as wrong.
constexpr std::uint32_t kMaxReplyBytes = 4096;
// Firefox kills a host that has not ended this long after its input closed.
constexpr std::uint32_t kFirefoxGraceMilliseconds = 3000;
// Each wait for cmd.exe to open a pipe, between looks at whether it ended.
constexpr std::uint32_t kConnectSliceMilliseconds = 50;

constexpr std::string_view kChromiumOriginPrefix = "chrome-extension://";

// The members of a manifest that a browser looks at. A member that is
// missing or not of the right JSON type stays empty.
struct ManifestFields {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> type;
  std::optional<std::vector<std::string>> allowed;  // allowed_origins or allowed_extensions
  bool allowed_has_non_string = false;
};

// Reads one JSON object the way manifest_host_path does: the last of a
// repeated member wins, unknown members are skipped, and nothing may follow.
std::optional<ManifestFields> parse_manifest(std::string_view text, Family family) {
  std::string_view allowed_name =
      family == Family::kChromium ? "allowed_origins" : "allowed_extensions";
  JsonReader reader(text);
  if (reader.peek() != '{') return std::nullopt;
  reader.take();
  ManifestFields fields;
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return std::nullopt;
    std::optional<std::string>* scalar = name == "name"   ? &fields.name
                                         : name == "path" ? &fields.path
                                         : name == "type" ? &fields.type
                                                          : nullptr;
    if (scalar != nullptr && reader.peek() == '"') {
      std::string value;
      if (!reader.read_string(value)) return std::nullopt;
      *scalar = std::move(value);
    } else if (scalar != nullptr) {
      scalar->reset();
      if (!reader.skip_value(1)) return std::nullopt;
    } else if (name == allowed_name && reader.peek() == '[') {
      reader.take();
      std::vector<std::string> items;
      fields.allowed_has_non_string = false;
      JsonReader::Step element = reader.first_element();
      while (element == JsonReader::Step::kItem) {
        if (reader.peek() == '"') {
          std::string item;
          if (!reader.read_string(item)) return std::nullopt;
          items.push_back(std::move(item));
        } else {
          fields.allowed_has_non_string = true;
          if (!reader.skip_value(2)) return std::nullopt;
        }
        element = reader.next_element();
      }
      if (element == JsonReader::Step::kFailed) return std::nullopt;
      fields.allowed = std::move(items);
    } else {
      if (name == allowed_name) fields.allowed.reset();
      if (!reader.skip_value(1)) return std::nullopt;
    }
    step = reader.next_member();
  }
  if (step == JsonReader::Step::kFailed || reader.peek() != JsonReader::kEnd) return std::nullopt;
  return fields;
}

bool is_chromium_origin(std::string_view origin) {
  return origin.size() == kChromiumOriginPrefix.size() + 33 &&
         origin.starts_with(kChromiumOriginPrefix) && origin.ends_with("/") &&
         is_chromium_extension_id(origin.substr(kChromiumOriginPrefix.size(), 32));
}

bool is_absolute(std::u16string_view path) {
  bool drive = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
  bool unc = path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
             (path[1] == u'\\' || path[1] == u'/');
  return drive || unc;
}

// One argument of a command line as CommandLineToArgvW splits it back.
std::u16string quote_argument(std::u16string_view arg) {
  std::u16string out = u"\"";
  std::size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  return out + u"\"";
}

// Bytes from a host as printable ASCII for one line of output.
std::string printable(std::string_view bytes, std::size_t limit = 120) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return bytes.size() > limit ? out + "..." : out;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The command line Chromium gives cmd.exe to start a host on Windows: /s
// makes cmd.exe drop the outer quotes, so the exe's path stays between its
// own; the redirections stand outside them.
std::u16string chromium_command_line(std::u16string_view comspec, std::u16string_view exe,
                                     std::u16string_view origin, std::u16string_view in_pipe,
                                     std::u16string_view out_pipe) {
  std::u16string program(comspec);
  if (program.find_first_of(u" \t") != std::u16string::npos) program = u"\"" + program + u"\"";
  return program + u" /d /s /c \"\"" + std::u16string(exe) + u"\" " + std::u16string(origin) +
         u" --parent-window=0\" < " + std::u16string(in_pipe) + u" > " + std::u16string(out_pipe);
}

using OwnedThread =
    Owned<ThreadHandle, static_cast<Win32Code (SetupApi::*)(ThreadHandle)>(&SetupApi::CloseHandle)>;
using OwnedJob =
    Owned<JobHandle, static_cast<Win32Code (SetupApi::*)(JobHandle)>(&SetupApi::CloseHandle)>;

// A started host: its job, its process (cmd.exe's, where cmd.exe starts it)
// and doctor's ends of its standard input, output and error. The job is
// released last.
struct Launch {
  explicit Launch(SetupApi& api)
      : job(api), process(api), to_child(api), from_child(api), errors_from_child(api) {}
  OwnedJob job;
  OwnedProcess process;
  OwnedFile to_child;
  OwnedFile from_child;
  OwnedFile errors_from_child;
};

// A manifest named by at least one key, checked once.
struct NamedManifest {
  std::u16string path;
  Family family;
  bool machine;  // first found per machine: the fix is an install --machine
  const NativeHost* host;
};

// "Google Chrome" for navbridge.exe's keys, "Google Chrome, session host"
// for the session host's.
std::string browser_subject(const Registration& r, const NativeHost& host) {
  return std::string(r.browser) + (&host == &kBridgeHost ? "" : ", " + std::string(host.label));
}

// The install option that names a host's exe.
std::string exe_option(const NativeHost& host) {
  return (&host == &kBridgeHost ? "--host <path to " : "--session-host <path to ") +
         std::string(host.exe) + ">";
}

// The ping doctor sends the session host, and whether a reply body answers
// it: an object whose "type" is "reply", whose "id" is 1 and whose "reply"
// text starts with "pong".
constexpr std::string_view kSessionPing = R"({"type":"ping","id":1})";
bool is_session_pong(std::string_view body) {
  JsonReader reader(body);
  if (reader.peek() != '{') return false;
  reader.take();
  std::optional<std::string> type;
  std::optional<std::string> reply;
  bool id_one = false;
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return false;
    std::optional<std::string>* text = name == "type" ? &type : name == "reply" ? &reply : nullptr;
    if (text != nullptr && reader.peek() == '"') {
      std::string value;
      if (!reader.read_string(value)) return false;
      *text = std::move(value);
    } else if (name == "id" && reader.peek() == '1') {
      // Exactly the number 1: a digit, then the end of the member.
      reader.take();
      id_one = reader.peek() == ',' || reader.peek() == '}';
      if (!id_one && !reader.skip_value(1)) return false;
    } else {
      if (text != nullptr) text->reset();
      if (name == "id") id_one = false;
      if (!reader.skip_value(1)) return false;
    }
    step = reader.next_member();
  }
  return step != JsonReader::Step::kFailed && reader.peek() == JsonReader::kEnd &&
         type == "reply" && id_one && reply && reply->starts_with("pong");
}

class Doctor {
 public:
  Doctor(SetupApi& api, int timeout_seconds, std::string& out)
      : api_(api), timeout_ms_(static_cast<std::uint32_t>(timeout_seconds) * 1000), out_(out) {}

  int run(bool machine_only, bool json);

 private:
  void ok(std::string_view text) { record(CheckStatus::kOk, text, ""); }
  void info(std::string_view text) { record(CheckStatus::kInfo, text, ""); }
  void problem(std::string_view text, std::string_view fix) {
    record(CheckStatus::kFail, text, fix);
  }
  // The subject is what comes before the first ": " of `text`.
  void record(CheckStatus status, std::string_view text, std::string_view fix) {
    std::size_t colon = text.find(": ");
    std::string_view subject = colon == std::string_view::npos ? "" : text.substr(0, colon);
    std::string_view detail = colon == std::string_view::npos ? text : text.substr(colon + 2);
    add({status, std::string(subject), std::string(detail), std::string(fix)});
  }
  void add(CheckLine line) {
    if (line.status == CheckStatus::kFail) ++problems_;
    lines_.push_back(std::move(line));
  }
  void render(bool json);

  int check_registrations(const std::vector<Scope>& scopes, const NativeHost& host,
                          bool machine_only,
                          std::array<RegisteredScopes, std::size(kRegistrations)>& found_in);
  bool check_key(const Scope& scope, const Registration& r, const NativeHost& host);
  void check_manifest(const NamedManifest& m);
  void check_host(const std::u16string& exe, const NamedManifest& m, const std::string& id);
  std::string cmd_cause(const std::u16string& exe);
  bool start_through_cmd(const std::u16string& exe, const std::string& id, Launch& launch,
                         const std::string& label, const std::string& fix);
  bool start_directly(const std::u16string& exe, const NamedManifest& m, const std::string& id,
                      Launch& launch, const std::string& label, const std::string& fix);
  bool make_job(Launch& launch, std::uint32_t limit_flags, const std::string& label);
  bool run_suspended(Launch& launch, const char16_t* application,
                     const std::u16string& command_line, const std::u16string& folder,
                     FileHandle std_input, FileHandle std_output, FileHandle std_error,
                     bool handle_list, const std::string& label, const std::string& cannot_start,
                     const std::string& fix);
  void check_internet_explorer();

  std::string install_again(bool machine) const {
    return machine ? "run navbridge-setup install --machine ... again as administrator"
                   : "run navbridge-setup install ... again";
  }

  SetupApi& api_;
  std::uint32_t timeout_ms_;
  std::string& out_;
  std::vector<NamedManifest> manifests_;
  std::vector<CheckLine> lines_;
  std::vector<std::string> firefox_ids_;   // from the Firefox manifests, each once
  std::vector<std::string> chromium_ids_;  // from the Chromium manifests, each once
  int problems_ = 0;
  std::uint64_t launches_ = 0;  // makes each launch's pipe names unique
};

int Doctor::run(bool machine_only, bool json) {
  std::vector<Scope> scopes;
  if (!machine_only) scopes.push_back(kUserScope);
  scopes.insert(scopes.end(), std::begin(kMachineScopes), std::end(kMachineScopes));

  PolicyContext policy_context{machine_only, {}, {}, {}, {}};
  int registered =
      check_registrations(scopes, kBridgeHost, machine_only, policy_context.registered);
  if (registered == 0) {
    problem("no browser has " + std::string(kHostName) + " registered",
            machine_only ? "run navbridge-setup install --machine --chromium-extension <id> "
                           "(or --firefox-extension <id>) as administrator"
                         : "run navbridge-setup install --chromium-extension <id> "
                           "(or --firefox-extension <id>)");
  }
  // The session host is optional: without it the extension uses
  // navbridge.exe. Lines per browser once it is registered anywhere.
  std::size_t session_start = lines_.size();
  if (check_registrations(scopes, kSessionHost, machine_only,
                          policy_context.session_registered) == 0) {
    lines_.resize(session_start);
    std::string subject = std::string(kSessionHost.label) + " " + std::string(kSessionHost.name);
    std::u16string self;
    if (api_.GetModuleFileNameW(&self) != kERROR_SUCCESS) {
      info(subject + ": not installed (registered for no browser" +
           (machine_only ? " for all users)" : ")"));
    } else {
      std::u16string exe = folder_of(self) + u"\\" + widen(kSessionHost.exe);
      std::uint32_t attributes = 0;
      info(subject + ": " +
           (api_.GetFileAttributesW(exe.c_str(), &attributes) == kERROR_SUCCESS
                ? "not registered for any browser" +
                      std::string(machine_only ? " for all users" : "") + " although " +
                      for_display(exe) + " exists (navbridge-setup install registers it)"
                : "not installed (" + for_display(exe) + " does not exist)") +
           ": the extension uses " + std::string(kBridgeHost.name) + " instead");
    }
  }
  for (const NamedManifest& m : manifests_) check_manifest(m);
  policy_context.firefox_ids = firefox_ids_;
  policy_context.chromium_ids = chromium_ids_;
  for (CheckLine& line : check_policies(api_, policy_context)) add(std::move(line));
  check_internet_explorer();
  render(json);
  return problems_ == 0 ? kExitOk : kExitFailed;
}

void Doctor::render(bool json) {
  if (!json) {
    for (const CheckLine& line : lines_) out_ += text_line(line) + "\n";
    out_ += problems_ == 0 ? "doctor: no problems found\n"
                           : "doctor: " + std::to_string(problems_) + " problem(s) found\n";
    return;
  }
  out_ += "{\"problems\": " + std::to_string(problems_) + ", \"checks\": [";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const CheckLine& line = lines_[i];
    out_ += i == 0 ? "\n  {\"status\": " : ",\n  {\"status\": ";
    append_json_string(out_, line.status == CheckStatus::kOk     ? "ok"
                             : line.status == CheckStatus::kInfo ? "info"
                                                                 : "fail");
    out_ += ", \"subject\": ";
    append_json_string(out_, line.subject);
    out_ += ", \"detail\": ";
    append_json_string(out_, line.detail);
    out_ += ", \"fix\": ";
    if (line.status == CheckStatus::kFail) {
      append_json_string(out_, line.fix);
    } else {
      out_ += "null";
    }
    out_ += "}";
  }
  out_ += lines_.empty() ? "]}\n" : "\n]}\n";
}

// Every browser's keys of `host` in `scopes`; returns how many browsers
// have it registered, and notes where in `found_in` (as kRegistrations).
int Doctor::check_registrations(const std::vector<Scope>& scopes, const NativeHost& host,
                                bool machine_only,
                                std::array<RegisteredScopes, std::size(kRegistrations)>& found_in) {
  int registered = 0;
  for (const Registration& r : kRegistrations) {
    bool in_view[2] = {false, false};
    bool any = false;
    for (const Scope& scope : scopes) {
      bool found = check_key(scope, r, host);
      any = any || found;
      if (scope.root == RegRoot::kLocalMachine) in_view[scope.view == kKEY_WOW64_64KEY] = found;
      RegisteredScopes& where = found_in[&r - kRegistrations];
      (scope.root == RegRoot::kLocalMachine ? where.per_machine : where.per_user) |= found;
    }
    // Chromium-family browsers read both views; Firefox only its own.
    if (r.family == Family::kFirefox && in_view[0] != in_view[1]) {
      problem(browser_subject(r, host) + ": registered per machine in the " +
                  (in_view[0] ? "32-bit" : "64-bit") + " registry view only, so a " +
                  (in_view[0] ? "64-bit" : "32-bit") + " Firefox will not find it",
              install_again(true));
    }
    if (any) {
      ++registered;
    } else {
      info(browser_subject(r, host) + ": not registered" +
           (machine_only ? " for all users" : ", neither per user nor per machine"));
    }
  }
  return registered;
}

// One key a browser reads: true when it is there.
bool Doctor::check_key(const Scope& scope, const Registration& r, const NativeHost& host) {
  std::string key_name = key_display(scope, key_path(r, host));
  std::string subject = browser_subject(r, host);
  bool machine = scope.root == RegRoot::kLocalMachine;
  OwnedRegKey key(api_);
  Win32Code code = open_registration(api_, scope, r, &key, host);
  if (code == kERROR_FILE_NOT_FOUND) return false;
  if (code != kERROR_SUCCESS) {
    problem(subject + ": cannot read " + key_name + ": " + describe(api_, code),
            "give this user read access to the key");
    return true;
  }
  std::u16string manifest;
  code = query_string(api_, key.get(), "", &manifest);
  if (code != kERROR_SUCCESS || manifest.empty()) {
    problem(subject + ": " + key_name + " has no default value naming the manifest" +
                (code == kERROR_SUCCESS ? "" : " (" + describe(api_, code) + ")"),
            install_again(machine));
    return true;
  }
  ok(subject + ": " + key_name + " names " + for_display(manifest));
  bool seen = std::any_of(manifests_.begin(), manifests_.end(), [&](const NamedManifest& m) {
    return m.path == manifest && m.family == r.family && m.host == &host;
  });
  if (!seen) manifests_.push_back({manifest, r.family, machine, &host});
  return true;
}

void Doctor::check_manifest(const NamedManifest& m) {
  std::string shown = for_display(m.path);
  std::string fix = install_again(m.machine);
  std::string text;
  Win32Code code = read_file(api_, m.path, &text);
  if (code == kERROR_FILE_NOT_FOUND || code == kERROR_PATH_NOT_FOUND) {
    problem(shown + ": the manifest does not exist", fix);
    return;
  }
  if (code != kERROR_SUCCESS) {
    problem(shown + ": cannot read the manifest: " + describe(api_, code),
            "give this user read access to it, or " + fix);
    return;
  }
  ok(shown + ": exists");
  std::optional<ManifestFields> fields = parse_manifest(text, m.family);
  if (!fields) {
    problem(shown + ": not one well-formed JSON object", fix + " to rewrite it");
    return;
  }
  ok(shown + ": parses");
  const NativeHost& host = *m.host;
  if (fields->name == host.name) {
    ok(shown + ": name is " + quoted(host.name));
  } else {
    problem(shown + ": name is " + (fields->name ? quoted(printable(*fields->name)) : "missing") +
                ", not " + quoted(host.name),
            fix);
  }

  std::optional<std::u16string> exe;
  if (!fields->path || fields->path->empty()) {
    problem(shown + ": names no host path", fix);
  } else if (std::optional<std::u16string> given = utf8_to_utf16(*fields->path)) {
    // Both browser families take a relative path from the manifest's folder.
    std::u16string joined = is_absolute(*given) ? *given : folder_of(m.path) + u"\\" + *given;
    std::u16string full;
    std::uint32_t attributes = 0;
    if (api_.GetFullPathNameW(joined.c_str(), &full) != kERROR_SUCCESS) full = joined;
    Win32Code found = api_.GetFileAttributesW(full.c_str(), &attributes);
    if (found == kERROR_SUCCESS && !(attributes & kFILE_ATTRIBUTE_DIRECTORY)) {
      ok(shown + ": path " + for_display(full) + " exists");
      exe = full;
      // Chromium-family browsers start the host through cmd.exe.
      CmdHazards hazards = cmd_hazards(full);
      std::string why = describe_cmd_hazards(hazards, for_display(full));
      if (m.family == Family::kChromium && hazards.refused()) {
        problem(shown + ": " + why,
                "move " + std::string(host.exe) +
                    " to a folder whose path has no \"%\" and run navbridge-setup install" +
                    std::string(m.machine ? " --machine" : "") + " ... " +
                    (&host == &kBridgeHost ? "--host" : "--session-host") + " <new path>");
      } else if (m.family == Family::kChromium && hazards.warned()) {
        info(shown + ": " + why);
      }
    } else {
      problem(shown + ": path " + for_display(full) +
                  (found == kERROR_SUCCESS ? " is a folder" : " does not exist"),
              "put " + std::string(host.exe) + " there, or run navbridge-setup install" +
                  std::string(m.machine ? " --machine" : "") + " ... " + exe_option(host));
    }
  } else {
    problem(shown + ": path is not valid Unicode", fix);
  }

  if (fields->type == "stdio") {
    ok(shown + ": type is \"stdio\"");
  } else {
    problem(shown + ": type is " + (fields->type ? quoted(printable(*fields->type)) : "missing") +
                ", not \"stdio\"",
            fix);
  }

  bool chromium = m.family == Family::kChromium;
  std::string list_name = chromium ? "allowed_origins" : "allowed_extensions";
  std::string id_fix =
      std::string("run navbridge-setup install") + (m.machine ? " --machine" : "") +
      (chromium ? " ... --chromium-extension <id>" : " ... --firefox-extension <id>");
  std::optional<std::string> first_id;
  if (!fields->allowed || fields->allowed->empty()) {
    problem(shown + ": " + list_name + (fields->allowed ? " is empty" : " is missing"), id_fix);
  } else {
    auto bad = std::find_if(
        fields->allowed->begin(), fields->allowed->end(), [&](const std::string& item) {
          return chromium ? !is_chromium_origin(item) : !is_firefox_extension_id(item);
        });
    if (fields->allowed_has_non_string) {
      problem(shown + ": " + list_name + " holds something other than strings", id_fix);
    } else if (bad != fields->allowed->end()) {
      problem(
          shown + ": " + list_name + " holds a malformed " + (chromium ? "origin " : "add-on ID ") +
              quoted(printable(*bad)) +
              (chromium ? " (chrome-extension://<32 letters a-p>/)" : " (name@domain or {GUID})"),
          id_fix);
    } else {
      std::string listed;
      for (const std::string& item : *fields->allowed) {
        listed += (listed.empty() ? "" : ", ") + item;
      }
      ok(shown + ": " + list_name + ": " + listed);
      std::vector<std::string>& ids = chromium ? chromium_ids_ : firefox_ids_;
      for (const std::string& item : *fields->allowed) {
        std::string id = chromium ? item.substr(kChromiumOriginPrefix.size(), 32) : item;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
      const std::string& first = fields->allowed->front();
      first_id = chromium ? first.substr(kChromiumOriginPrefix.size(), 32) : first;
    }
  }
  if (exe && first_id) check_host(*exe, m, *first_id);
}

// Starts the host as the browser family would and talks to it once.
void Doctor::check_host(const std::u16string& exe, const NamedManifest& m, const std::string& id) {
  bool chromium = m.family == Family::kChromium;
  const NativeHost& host = *m.host;
  bool bridge = &host == &kBridgeHost;
  std::string label = std::string(host.label) + " " + for_display(exe) + " (started as " +
                      (chromium ? "Chrome starts it, through cmd.exe" : "Firefox starts it") + ")";
  std::string seconds = std::to_string(timeout_ms_ / 1000) + " s";
  std::string host_fix = "make the manifest's path name navbridge's " + std::string(host.exe) +
                         " (navbridge-setup install" + (m.machine ? " --machine" : "") + " ... " +
                         exe_option(host) + ")";

  Launch launch(api_);
  // Through cmd.exe, each failure line names what in the path cmd.exe may
  // have rewritten.
  std::string cause = chromium ? cmd_cause(exe) : "";
  if (chromium ? !start_through_cmd(exe, id, launch, label, host_fix)
               : !start_directly(exe, m, id, launch, label, host_fix)) {
    return;
  }
  OwnedProcess& process = launch.process;
  OwnedFile& to_child = launch.to_child;
  OwnedFile& from_child = launch.from_child;
  OwnedFile& errors_from_child = launch.errors_from_child;

  std::string error_text;
  auto drain_errors = [&] {
    std::uint32_t available = 0;
    while (!errors_from_child.empty() &&
           api_.PeekNamedPipe(errors_from_child.get(), &available) == kERROR_SUCCESS &&
           available != 0) {
      std::byte buffer[256];
      std::uint32_t read = 0;
      if (api_.ReadFile(errors_from_child.get(), buffer,
                        std::min<std::uint32_t>(available, sizeof buffer),
                        &read) != kERROR_SUCCESS ||
          read == 0) {
        return;
      }
      if (error_text.size() < kMaxErrorText) {
        error_text.append(reinterpret_cast<const char*>(buffer), read);
      }
    }
  };
  auto said = [&]() -> std::string {
    drain_errors();
    std::string text = error_text.substr(0, kMaxErrorText);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // cmd.exe's messages span two lines.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
    return text.empty() ? "" : " (it wrote: " + quoted(printable(text, kMaxErrorText)) + ")";
  };
  // Through cmd.exe the host is cmd.exe's child: end the whole job.
  auto kill = [&] {
    if (chromium) {
      api_.TerminateJobObject(launch.job.get(), 1);
    } else {
      api_.TerminateProcess(process.get(), 1);
    }
    api_.WaitForSingleObject(process.get(), timeout_ms_);
  };
  auto exit_code = [&](std::uint32_t* code) {
    return api_.WaitForSingleObject(process.get(), timeout_ms_) == kERROR_SUCCESS &&
           api_.GetExitCodeProcess(process.get(), code) == kERROR_SUCCESS;
  };

  // navbridge.exe takes the text command "ping"; the session host a ping
  // message, whose reply names its id.
  std::string ping;
  if (bridge) {
    append_json_string(ping, "ping");
  } else {
    ping = kSessionPing;
  }
  std::string asked = bridge ? "\"ping\"" : ping;
  std::string expected;
  append_json_string(expected, kPongReply);
  auto frame = [](std::string_view message) {
    std::string bytes(4, '\0');
    auto n = static_cast<std::uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes + std::string(message);
  };
  std::string request = frame(ping);
  // Firefox writes the length and the body with two writes.
  std::vector<std::string_view> writes = {request};
  if (!chromium) writes = {std::string_view(request).substr(0, 4), ping};
  for (std::string_view bytes : writes) {
    std::uint32_t written = 0;
    // A host that is gone already shows below as one that ended unasked.
    static_cast<void>(api_.WriteFile(to_child.get(),
                                     reinterpret_cast<const std::byte*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size()), &written));
  }

  std::uint64_t deadline = api_.GetTickCount64() + timeout_ms_;
  std::string reply;
  bool ended = false;
  auto wanted = [&]() -> std::size_t {
    if (reply.size() < 4) return 4;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
    return 4 + std::min(n, kMaxReplyBytes);
  };
  while (reply.size() < wanted()) {
    std::uint32_t available = 0;
    if (api_.PeekNamedPipe(from_child.get(), &available) != kERROR_SUCCESS) {
      ended = true;
      break;
    }
    if (available != 0) {
      std::byte buffer[512];
      std::uint32_t read = 0;
      std::uint32_t asked =
          std::min<std::uint32_t>({available, static_cast<std::uint32_t>(sizeof buffer),
                                   static_cast<std::uint32_t>(wanted() - reply.size())});
      if (api_.ReadFile(from_child.get(), buffer, asked, &read) != kERROR_SUCCESS) {
        ended = true;
        break;
      }
      reply.append(reinterpret_cast<const char*>(buffer), read);
      continue;
    }
    drain_errors();
    if (api_.GetTickCount64() >= deadline) break;
    api_.Sleep(kPollMilliseconds);
  }

  if (reply.size() < wanted()) {
    if (ended) {
      std::uint32_t code = 0;
      std::string how =
          exit_code(&code) ? "ended with exit status " + std::to_string(code) : "closed its output";
      problem(label + ": " + how + " without answering " + asked + said() + cause, host_fix);
    } else {
      std::string got = reply.empty() ? "" : " (only " + std::to_string(reply.size()) + " bytes)";
      std::string text = said();
      kill();
      problem(label + ": no answer to " + asked + " within " + seconds + got + "; killed it" +
                  text + cause,
              host_fix);
    }
    return;
  }
  bool answered =
      bridge ? reply == frame(expected)
             : reply.size() == wanted() && is_session_pong(std::string_view(reply).substr(4));
  if (!answered) {
    std::string text = said();
    // Let it end as it would in a browser; kill it only if it will not.
    to_child.reset();
    bool hung = api_.WaitForSingleObject(process.get(), timeout_ms_) == kWAIT_TIMEOUT;
    if (hung) kill();
    std::string pong = bridge ? "the pong " + quoted(printable(frame(expected)))
                              : "a message of type \"reply\" for id 1 whose reply starts with "
                                "\"pong\"";
    problem(label + ": answered " + asked + " with " + quoted(printable(reply)) + ", not " + pong +
                (hung ? "; killed it" : "") + text + cause,
            host_fix);
    return;
  }

  // A browser closes the host's input when the extension lets go; the host
  // must then end by itself, with status 0. Firefox kills it after 3 s.
  to_child.reset();
  std::uint32_t grace = chromium ? timeout_ms_ : kFirefoxGraceMilliseconds;
  Win32Code waited = api_.WaitForSingleObject(process.get(), grace);
  if (waited == kWAIT_TIMEOUT) {
    std::string text = said();
    kill();
    problem(label + ": answered " + asked + " but did not end within " +
                std::to_string(grace / 1000) + " s after its input closed" +
                (chromium ? "" : " (Firefox kills it then)") + "; killed it" + text + cause,
            host_fix);
    return;
  }
  std::uint32_t code = 0;
  if (waited != kERROR_SUCCESS ||
      (waited = api_.GetExitCodeProcess(process.get(), &code)) != kERROR_SUCCESS) {
    problem(label + ": cannot learn how it ended: " + describe(api_, waited), "try again");
    return;
  }
  if (code != 0) {
    problem(label + ": answered " + asked + " but ended with exit status " + std::to_string(code) +
                " after its input closed" + said() + cause,
            host_fix);
    return;
  }
  ok(label + ": answered " + asked +
     " with the pong and ended with status 0 when its input closed");
}

// What in the host's path could make cmd.exe fail, for a FAIL line: each
// %NAME% that is set, with the value cmd.exe puts in its place, and the
// characters cmd.exe treats specially.
std::string Doctor::cmd_cause(const std::u16string& exe) {
  CmdHazards hazards = cmd_hazards(exe);
  std::vector<std::string> causes;
  for (const std::u16string& variable : hazards.variables) {
    std::u16string name = variable.substr(1, variable.size() - 2);
    std::u16string value;
    if (api_.GetEnvironmentVariableW(name.c_str(), &value) == kERROR_SUCCESS) {
      causes.push_back("cmd.exe reads " + for_display(variable) + " in the path as " +
                       quoted(for_display(value)));
    }
  }
  if (hazards.exclamation) {
    causes.push_back(
        "the path holds \"!\", which cmd.exe replaces where its delayed expansion "
        "is turned on");
  }
  if (!hazards.specials.empty()) {
    causes.push_back("the path holds " + quoted(for_display(hazards.specials)) +
                     ", characters cmd.exe treats specially");
  }
  std::string text;
  for (const std::string& c : causes) text += "; cause: " + c;
  return text;
}

// Chromium on Windows: cmd.exe runs the host with its standard input and
// output redirected to two named pipes that the browser made and waits on.
// cmd.exe's standard error comes to doctor, for its messages; the job lets
// doctor end the host together with cmd.exe.
bool Doctor::start_through_cmd(const std::u16string& exe, const std::string& id, Launch& launch,
                               const std::string& label, const std::string& fix) {
  std::u16string comspec;
  if (api_.GetEnvironmentVariableW(u"COMSPEC", &comspec) != kERROR_SUCCESS || comspec.empty()) {
    problem(label + ": COMSPEC is not set, so Chrome cannot start any host",
            "set COMSPEC to cmd.exe's path (normally C:\\Windows\\System32\\cmd.exe)");
    return false;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t unique = (std::uint64_t{api_.GetCurrentProcessId()} << 32) ^ api_.GetTickCount64() ^
                         (std::uint64_t{++launches_} << 48);
  std::string hex;
  for (int shift = 60; shift >= 0; shift -= 4) hex += kHex[(unique >> shift) & 15];
  std::u16string in_name = widen("\\\\.\\pipe\\chrome.nativeMessaging.in." + hex);
  std::u16string out_name = widen("\\\\.\\pipe\\chrome.nativeMessaging.out." + hex);
  FileHandle raw{};
  if (Win32Code code = api_.CreateNamedPipeW(in_name.c_str(), kPIPE_ACCESS_OUTBOUND, &raw)) {
    problem(label + ": CreateNamedPipeW failed: " + describe(api_, code), "try again");
    return false;
  }
  launch.to_child = OwnedFile(api_, raw);
  if (Win32Code code = api_.CreateNamedPipeW(out_name.c_str(), kPIPE_ACCESS_INBOUND, &raw)) {
    problem(label + ": CreateNamedPipeW failed: " + describe(api_, code), "try again");
    return false;
  }
  launch.from_child = OwnedFile(api_, raw);
  FileHandle error_ends[2] = {};
  if (Win32Code code = api_.CreatePipe(&error_ends[0], &error_ends[1])) {
    problem(label + ": CreatePipe failed: " + describe(api_, code), "try again");
    return false;
  }
  launch.errors_from_child = OwnedFile(api_, error_ends[0]);
  OwnedFile child_err(api_, error_ends[1]);
  if (Win32Code code = api_.SetHandleInformation(launch.errors_from_child.get())) {
    problem(label + ": SetHandleInformation failed: " + describe(api_, code), "try again");
    return false;
  }
  if (!make_job(launch, kJOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, label)) return false;

  std::u16string command_line = chromium_command_line(
      comspec, exe, widen(std::string(kChromiumOriginPrefix) + id + "/"), in_name, out_name);
  std::u16string folder = folder_of(exe);
  if (!run_suspended(launch, nullptr, command_line, folder, FileHandle{}, FileHandle{},
                     child_err.get(), false, label,
                     "cannot start cmd.exe (COMSPEC is " + for_display(comspec) + ")",
                     "set COMSPEC to cmd.exe's path (normally C:\\Windows\\System32\\cmd.exe)")) {
    return false;
  }
  child_err.reset();

  // cmd.exe opens both pipes before it looks for the program.
  std::uint64_t deadline = api_.GetTickCount64() + timeout_ms_;
  for (OwnedFile* pipe : {&launch.to_child, &launch.from_child}) {
    for (;;) {
      Win32Code code = api_.ConnectNamedPipe(pipe->get(), kConnectSliceMilliseconds);
      if (code == kERROR_SUCCESS) break;
      if (code != kWAIT_TIMEOUT) {
        problem(label + ": ConnectNamedPipe failed: " + describe(api_, code), "try again");
        return false;
      }
      std::uint32_t status = 0;
      if (api_.WaitForSingleObject(launch.process.get(), 0) == kERROR_SUCCESS &&
          api_.GetExitCodeProcess(launch.process.get(), &status) == kERROR_SUCCESS) {
        problem(label + ": cmd.exe ended with exit status " + std::to_string(status) +
                    " before it opened the host's pipes" + cmd_cause(exe),
                fix);
        return false;
      }
      if (api_.GetTickCount64() >= deadline) {
        api_.TerminateJobObject(launch.job.get(), 1);
        problem(label + ": cmd.exe did not open the host's pipes within " +
                    std::to_string(timeout_ms_ / 1000) + " s; killed it" + cmd_cause(exe),
                fix);
        return false;
      }
    }
  }
  return true;
}

// Firefox on Windows: CreateProcessW with anonymous pipes that the host alone
// inherits, suspended until it is in a job that lets it break away.
bool Doctor::start_directly(const std::u16string& exe, const NamedManifest& m,
                            const std::string& id, Launch& launch, const std::string& label,
                            const std::string& fix) {
  // Pipes for the host's standard input, output and error; our ends stay out
  // of the child, or it would never see its input end.
  FileHandle raw[3][2] = {};
  std::vector<OwnedFile> ends;
  for (auto& pipe : raw) {
    if (Win32Code code = api_.CreatePipe(&pipe[0], &pipe[1])) {
      problem(label + ": CreatePipe failed: " + describe(api_, code), "try again");
      return false;
    }
    ends.emplace_back(api_, pipe[0]);
    ends.emplace_back(api_, pipe[1]);
  }
  OwnedFile& child_in = ends[0];
  OwnedFile& child_out = ends[3];
  OwnedFile& child_err = ends[5];
  launch.to_child = std::move(ends[1]);
  launch.from_child = std::move(ends[2]);
  launch.errors_from_child = std::move(ends[4]);
  for (OwnedFile* ours : {&launch.to_child, &launch.from_child, &launch.errors_from_child}) {
    if (Win32Code code = api_.SetHandleInformation(ours->get())) {
      problem(label + ": SetHandleInformation failed: " + describe(api_, code), "try again");
      return false;
    }
  }
  if (!make_job(launch, kJOB_OBJECT_LIMIT_BREAKAWAY_OK, label)) return false;
  std::u16string command_line =
      quote_argument(exe) + u" " + quote_argument(m.path) + u" " + quote_argument(widen(id));
  std::u16string folder = folder_of(exe);
  return run_suspended(launch, exe.c_str(), command_line, folder, child_in.get(), child_out.get(),
                       child_err.get(), true, label, "cannot start it", fix);
}

bool Doctor::make_job(Launch& launch, std::uint32_t limit_flags, const std::string& label) {
  JobHandle job{};
  if (Win32Code code = api_.CreateJobObjectW(&job)) {
    problem(label + ": CreateJobObjectW failed: " + describe(api_, code), "try again");
    return false;
  }
  launch.job = OwnedJob(api_, job);
  if (Win32Code code = api_.SetInformationJobObject(job, limit_flags)) {
    problem(label + ": SetInformationJobObject failed: " + describe(api_, code), "try again");
    return false;
  }
  return true;
}

// Creates the process suspended, puts it in the launch's job, and lets it
// run; on failure the process is ended and the line written.
bool Doctor::run_suspended(Launch& launch, const char16_t* application,
                           const std::u16string& command_line, const std::u16string& folder,
                           FileHandle std_input, FileHandle std_output, FileHandle std_error,
                           bool handle_list, const std::string& label,
                           const std::string& cannot_start, const std::string& fix) {
  ProcessHandle process{};
  ThreadHandle thread{};
  if (Win32Code code = api_.CreateProcessW(
          application, command_line, kCREATE_NO_WINDOW | kCREATE_SUSPENDED, folder.c_str(),
          std_input, std_output, std_error, handle_list, &process, &thread)) {
    problem(label + ": " + cannot_start + ": " + describe(api_, code), fix);
    return false;
  }
  launch.process = OwnedProcess(api_, process);
  OwnedThread owned_thread(api_, thread);
  Win32Code code = api_.AssignProcessToJobObject(launch.job.get(), process);
  std::string_view call = "AssignProcessToJobObject";
  if (code == kERROR_SUCCESS) {
    code = api_.ResumeThread(thread);
    call = "ResumeThread";
  }
  if (code != kERROR_SUCCESS) {
    api_.TerminateProcess(process, 1);
    api_.WaitForSingleObject(process, timeout_ms_);
    problem(label + ": " + std::string(call) + " failed: " + describe(api_, code), "try again");
    return false;
  }
  return true;
}

void Doctor::check_internet_explorer() {
  std::string clsid = "CLSID\\" + std::string(kInternetExplorerClsid);
  std::string class_key = "HKEY_CLASSES_ROOT\\" + clsid;
  std::string ie_fix = "turn Internet Explorer on (Windows features) or repair its installation";
  RegKey raw{};
  Win32Code code =
      api_.RegOpenKeyExW(RegRoot::kClassesRoot, widen(clsid).c_str(), kKEY_QUERY_VALUE, &raw);
  OwnedRegKey key(api_, code == kERROR_SUCCESS ? raw : RegKey{});
  if (code != kERROR_SUCCESS) {
    problem("Internet Explorer: its automation class " + class_key +
                (code == kERROR_FILE_NOT_FOUND ? " is not registered"
                                               : " cannot be read: " + describe(api_, code)),
            ie_fix);
  } else {
    ok("Internet Explorer: its automation class " + class_key + " is registered");
    key.reset();
    std::string server = clsid + "\\LocalServer32";
    code = api_.RegOpenKeyExW(RegRoot::kClassesRoot, widen(server).c_str(), kKEY_QUERY_VALUE, &raw);
    OwnedRegKey server_key(api_, code == kERROR_SUCCESS ? raw : RegKey{});
    std::u16string command;
    if (code == kERROR_SUCCESS) code = query_string(api_, server_key.get(), "", &command);
    if (code == kERROR_SUCCESS && !command.empty()) {
      ok("Internet Explorer: its local server is " + for_display(command));
    } else {
      problem("Internet Explorer: HKEY_CLASSES_ROOT\\" + server +
                  (code == kERROR_SUCCESS ? " has no command"
                                          : " is missing (" + describe(api_, code) + ")"),
              ie_fix);
    }
  }
  // navbridge removes the override in both views before it starts Internet
  // Explorer, so look in both.
  std::string override_key = "Software\\Classes\\" + clsid;
  std::string present;
  for (std::uint32_t view : {kKEY_WOW64_32KEY, kKEY_WOW64_64KEY}) {
    code = api_.RegOpenKeyExW(RegRoot::kCurrentUser, widen(override_key).c_str(),
                              kKEY_QUERY_VALUE | view, &raw);
    OwnedRegKey override_found(api_, code == kERROR_SUCCESS ? raw : RegKey{});
    if (code == kERROR_SUCCESS) {
      present += std::string(present.empty() ? " in the " : " and the ") +
                 (view == kKEY_WOW64_32KEY ? "32-bit" : "64-bit");
    }
  }
  info("Internet Explorer: the per-user override HKEY_CURRENT_USER\\" + override_key +
       (present.empty() ? " is absent"
                        : " is present now" + present +
                              " registry view (navbridge removes it before it starts Internet "
                              "Explorer)"));
}

}  // namespace

std::string text_line(const CheckLine& line) {
  std::string text = line.status == CheckStatus::kOk     ? "ok   "
                     : line.status == CheckStatus::kInfo ? "info "
                                                         : "FAIL ";
  if (!line.subject.empty()) text += line.subject + ": ";
  text += line.detail;
  if (line.status == CheckStatus::kFail) text += "; fix: " + line.fix;
  return text;
}

int run_doctor(SetupApi& api, bool machine_only, int timeout_seconds, std::string& out, bool json) {
  return Doctor(api, timeout_seconds, out).run(machine_only, json);
}

}  // namespace navbridge::setup
