#ifndef NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_
#define NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "setup/setup_api.h"
#include "text/utf.h"

namespace navbridge::setup {

// A registry, a file system and one child process in memory, with a log of
// calls and a planned failure. Key names compare without regard to ASCII
// case, as Windows compares them; file paths compare exactly. Keys below
// HKEY_CURRENT_USER keep their own names ("Software\\..."); those below
// HKEY_LOCAL_MACHINE start with "HKLM\\" and, in the 32-bit view, live below
// "HKLM\\Software\\WOW6432Node" as on 64-bit Windows; HKEY_CLASSES_ROOT's
// start with "HKCR\\". Time passes only in Sleep and in waits that time out.
class FakeSetupApi final : public SetupApi {
 public:
  struct Value {
    std::uint32_t type;
    std::vector<std::byte> data;
    bool operator==(const Value&) const = default;
  };
  struct KeyData {
    std::string name;                                // as first created
    std::map<std::string, Value> values;             // by lower-case name
    std::map<std::string, std::string> value_names;  // lower-case name -> as last set
    bool operator==(const KeyData&) const = default;
  };
  using Registry = std::map<std::string, KeyData>;  // by lower-case path

  Registry registry;
  std::map<std::string, std::string> files;  // UTF-8 path -> bytes
  std::set<std::string> folders{"C:", "C:\\navbridge", "C:\\work"};
  std::string module_path = "C:\\navbridge\\navbridge-setup.exe";
  std::string current_folder = "C:\\work";
  std::vector<std::string> calls;

  // What the child process does, as navbridge.exe would by default.
  struct Child {
    bool answers = true;                           // reads a frame and writes `reply`
    std::string reply;                             // empty: the pong frame (of the exe's kind)
    std::string session_reply;                     // navbridge-session.exe's; empty: as above
    std::string error_text;                        // written to standard error on start
    std::optional<std::uint32_t> exit_at_start;    // ends at once with this status
    std::optional<std::uint32_t> exit_at_eof = 0;  // nullopt: runs on when input ends
  };
  Child child;
  Win32Code create_process_code = kERROR_SUCCESS;
  bool administrator = true;
  // The environment, which cmd.exe expands %NAME% from.
  std::map<std::string, std::string> environment{{"COMSPEC", "C:\\Windows\\system32\\cmd.exe"},
                                                 {"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}};
  // What CreateProcessW was given, and what befell the process. A command
  // line that starts with %COMSPEC% runs the fake cmd.exe, which does what
  // /d /s /c "<command>" < in > out does: it drops the outer quotes, expands
  // each %NAME% that is set, opens the two named pipes, and runs the quoted
  // exe that starts the command, or writes cmd.exe's "not recognized" text
  // and ends with 9009 when there is no such file.
  struct Started {
    std::string application;  // the exe that ran (for cmd.exe, the one it ran)
    std::string command_line;
    std::string current_directory;
    std::uint32_t flags = 0;
    bool handle_list = false;
    std::string input;                // all bytes written to its standard input
    std::vector<std::string> writes;  // the same, write by write
    bool via_cmd = false;
    std::uint32_t job_limits = 0;  // of the job it was put in before it ran
    bool in_job_before_running = false;
    bool terminated = false;
  };
  std::vector<Started> started;
  std::uint64_t clock_ms = 1000;

  FakeSetupApi() {
    add_key("Software");
    add_key("Software\\Microsoft");
    add_key("HKLM\\Software\\Microsoft");
    add_key("HKLM\\Software\\WOW6432Node\\Microsoft");
    add_key("HKCR");
  }

  ~FakeSetupApi() override {
    EXPECT_TRUE(open_keys_.empty()) << "registry keys left open";
    EXPECT_TRUE(open_files_.empty()) << "files left open";
    EXPECT_TRUE(pipe_ends_.empty()) << "pipe ends left open";
    EXPECT_TRUE(processes_.empty()) << "process handles left open";
    EXPECT_TRUE(threads_.empty()) << "thread handles left open";
    EXPECT_TRUE(jobs_.empty()) << "job handles left open";
  }

  // The fake's name of a key: "Software\\X" per user, "HKLM\\Software\\X" or
  // "HKLM\\Software\\WOW6432Node\\X" per machine, "HKCR\\X".
  static std::string full_key(RegRoot root, std::uint32_t view, const std::string& sub_key) {
    if (root == RegRoot::kCurrentUser) return sub_key;
    if (root == RegRoot::kClassesRoot) return "HKCR\\" + sub_key;
    EXPECT_TRUE(view == kKEY_WOW64_32KEY || view == kKEY_WOW64_64KEY)
        << "HKEY_LOCAL_MACHINE without a view: " << sub_key;
    std::string lower_key = lower(sub_key);
    if (view == kKEY_WOW64_32KEY &&
        (lower_key == "software" || lower_key.starts_with("software\\"))) {
      return "HKLM\\Software\\WOW6432Node" + sub_key.substr(8);
    }
    return "HKLM\\" + sub_key;
  }

  // The n-th call (counting from 1) of a method that can fail returns `code`.
  void fail_call(std::size_t n, Win32Code code) {
    fail_at_ = n;
    fail_code_ = code;
  }
  std::size_t fallible_calls() const { return fallible_; }
  std::size_t live_handles() const {
    return open_keys_.size() + open_files_.size() + pipe_ends_.size() + processes_.size() +
           threads_.size() + jobs_.size();
  }
  std::size_t double_closes() const { return double_closes_; }
  // Processes started and not ended, whether or not a handle is still open.
  std::size_t running_processes() const { return running_.size(); }

  void add_key(const std::string& path) {
    std::size_t slash = 0;
    while ((slash = path.find('\\', slash + 1)) != std::string::npos) {
      registry.try_emplace(lower(path.substr(0, slash)), KeyData{path.substr(0, slash), {}, {}});
    }
    registry.try_emplace(lower(path), KeyData{path, {}, {}});
  }
  void set_string_value(const std::string& path, const std::string& name, const std::string& text) {
    add_key(path);
    registry[lower(path)].values[lower(name)] = Value{kREG_SZ, to_reg_sz(text)};
    registry[lower(path)].value_names[lower(name)] = name;
  }
  void set_value(const std::string& path, const std::string& name, std::uint32_t type,
                 std::vector<std::byte> data) {
    add_key(path);
    registry[lower(path)].values[lower(name)] = Value{type, std::move(data)};
    registry[lower(path)].value_names[lower(name)] = name;
  }
  void set_dword_value(const std::string& path, const std::string& name, std::uint32_t number) {
    std::vector<std::byte> data(4);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::byte>((number >> (8 * i)) & 0xFF);
    set_value(path, name, kREG_DWORD, std::move(data));
  }
  std::optional<std::string> string_value(const std::string& path, const std::string& name) const {
    auto key = registry.find(lower(path));
    if (key == registry.end()) return std::nullopt;
    auto value = key->second.values.find(lower(name));
    if (value == key->second.values.end()) return std::nullopt;
    std::u16string text(value->second.data.size() / 2, u'\0');
    std::memcpy(text.data(), value->second.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return utf16_to_utf8(text);
  }
  bool has_key(const std::string& path) const { return registry.count(lower(path)) != 0; }

  Win32Code RegCreateKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view, RegKey* out,
                            std::uint32_t* disposition) override {
    std::string path = full_key(root, view, narrow(sub_key));
    if (Win32Code code = log("RegCreateKeyExW " + path)) return code;
    if (root != RegRoot::kCurrentUser && !administrator) return kERROR_ACCESS_DENIED;
    *disposition = has_key(path) ? 2 : kREG_CREATED_NEW_KEY;
    add_key(path);
    *out = open(path);
    return kERROR_SUCCESS;
  }
  Win32Code RegOpenKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t sam,
                          RegKey* out) override {
    std::string path = full_key(root, sam & (kKEY_WOW64_32KEY | kKEY_WOW64_64KEY), narrow(sub_key));
    bool write = (sam & (kKEY_SET_VALUE | kKEY_CREATE_SUB_KEY)) != 0;
    if (Win32Code code = log(std::string("RegOpenKeyExW ") + (write ? "write " : "") + path)) {
      return code;
    }
    if (write && root != RegRoot::kCurrentUser && !administrator) return kERROR_ACCESS_DENIED;
    if (!has_key(path)) return kERROR_FILE_NOT_FOUND;
    *out = open(path);
    if (sam & kKEY_ENUMERATE_SUB_KEYS) enumerable_keys_.insert(*out);
    return kERROR_SUCCESS;
  }
  Win32Code RegQueryValueExW(RegKey key, const char16_t* value_name, std::uint32_t* type,
                             std::byte* data, std::uint32_t* size) override {
    std::string name = narrow(value_name);
    if (Win32Code code = log("RegQueryValueExW " + name)) return code;
    KeyData& k = key_data(key);
    auto value = k.values.find(lower(name));
    if (value == k.values.end()) return kERROR_FILE_NOT_FOUND;
    *type = value->second.type;
    std::uint32_t needed = static_cast<std::uint32_t>(value->second.data.size());
    if (data == nullptr) {
      *size = needed;
      return kERROR_SUCCESS;
    }
    if (*size < needed) {
      *size = needed;
      return kERROR_MORE_DATA;
    }
    std::copy(value->second.data.begin(), value->second.data.end(), data);
    *size = needed;
    return kERROR_SUCCESS;
  }
  Win32Code RegSetValueExW(RegKey key, const char16_t* value_name, std::uint32_t type,
                           const std::byte* data, std::uint32_t size) override {
    std::string name = narrow(value_name);
    if (Win32Code code = log("RegSetValueExW " + name)) return code;
    key_data(key).values[lower(name)] = Value{type, std::vector<std::byte>(data, data + size)};
    key_data(key).value_names[lower(name)] = name;
    return kERROR_SUCCESS;
  }
  Win32Code RegQueryInfoKeyW(RegKey key, std::uint32_t* sub_keys, std::uint32_t* values) override {
    if (Win32Code code = log("RegQueryInfoKeyW")) return code;
    *sub_keys = static_cast<std::uint32_t>(count_sub_keys(open_keys_.at(key)));
    *values = static_cast<std::uint32_t>(key_data(key).values.size());
    return kERROR_SUCCESS;
  }
  Win32Code RegDeleteKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view) override {
    std::string path = full_key(root, view, narrow(sub_key));
    if (Win32Code code = log("RegDeleteKeyExW " + path)) return code;
    if (root != RegRoot::kCurrentUser && !administrator) return kERROR_ACCESS_DENIED;
    if (!has_key(path)) return kERROR_FILE_NOT_FOUND;
    if (count_sub_keys(lower(path)) != 0) return kERROR_ACCESS_DENIED;
    registry.erase(lower(path));
    return kERROR_SUCCESS;
  }
  Win32Code RegCloseKey(RegKey key) override {
    calls.push_back("RegCloseKey");
    enumerable_keys_.erase(key);
    if (open_keys_.erase(key) == 0) ++double_closes_;
    return kERROR_SUCCESS;
  }
  // Values come in the order of their lower-case names.
  Win32Code RegEnumValueW(RegKey key, std::uint32_t index, std::u16string* name,
                          std::uint32_t* type, std::vector<std::byte>* data) override {
    if (Win32Code code = log("RegEnumValueW " + std::to_string(index))) return code;
    const KeyData& k = key_data(key);
    if (index >= k.values.size()) return kERROR_NO_MORE_ITEMS;
    auto value = std::next(k.values.begin(), index);
    auto shown = k.value_names.find(value->first);
    *name = *utf8_to_utf16(shown == k.value_names.end() ? value->first : shown->second);
    *type = value->second.type;
    *data = value->second.data;
    return kERROR_SUCCESS;
  }

  // Subkeys come in the order of their lower-case names.
  Win32Code RegEnumKeyExW(RegKey key, std::uint32_t index, std::u16string* name) override {
    if (Win32Code code = log("RegEnumKeyExW " + std::to_string(index))) return code;
    if (enumerable_keys_.count(key) == 0) return kERROR_ACCESS_DENIED;  // as Windows answers
    const std::string& parent = open_keys_.at(key);
    std::uint32_t n = 0;
    for (const auto& [path, data] : registry) {
      if (path.size() > parent.size() + 1 && path.starts_with(parent + "\\") &&
          path.find('\\', parent.size() + 1) == std::string::npos && n++ == index) {
        *name = *utf8_to_utf16(data.name.substr(data.name.rfind('\\') + 1));
        return kERROR_SUCCESS;
      }
    }
    return kERROR_NO_MORE_ITEMS;
  }

  Win32Code CreateFileW(const char16_t* path, FileAccess access, FileHandle* out) override {
    std::string p = narrow(path);
    bool write = access == FileAccess::kWrite;
    if (Win32Code code = log(std::string("CreateFileW ") + (write ? "write " : "read ") + p)) {
      return code;
    }
    if (write) {
      if (folders.count(folder_of(p)) == 0) return kERROR_PATH_NOT_FOUND;
      files[p].clear();
    } else if (files.count(p) == 0) {
      return folders.count(folder_of(p)) ? kERROR_FILE_NOT_FOUND : kERROR_PATH_NOT_FOUND;
    }
    auto handle = static_cast<FileHandle>(next_handle_++);
    open_files_[handle] = OpenFile{p, 0};
    *out = handle;
    return kERROR_SUCCESS;
  }
  Win32Code ReadFile(FileHandle file, std::byte* data, std::uint32_t size,
                     std::uint32_t* read) override {
    if (Win32Code code = log("ReadFile")) return code;
    if (auto end = pipe_ends_.find(file); end != pipe_ends_.end()) {
      EXPECT_FALSE(end->second.write) << "ReadFile on a pipe's write end";
      Pipe& pipe = pipes_[end->second.pipe];
      if (pipe.data.empty()) {
        if (pipe.writers == 0) return kERROR_BROKEN_PIPE;
        ADD_FAILURE() << "ReadFile would block on an empty pipe";
        return kERROR_BROKEN_PIPE;
      }
      std::size_t n = std::min<std::size_t>(size, pipe.data.size());
      std::memcpy(data, pipe.data.data(), n);
      pipe.data.erase(0, n);
      *read = static_cast<std::uint32_t>(n);
      return kERROR_SUCCESS;
    }
    OpenFile& f = open_files_.at(file);
    const std::string& bytes = files.at(f.path);
    std::size_t n = std::min<std::size_t>(size, bytes.size() - f.offset);
    std::memcpy(data, bytes.data() + f.offset, n);
    f.offset += n;
    *read = static_cast<std::uint32_t>(n);
    return kERROR_SUCCESS;
  }
  // Takes at most 7 bytes a call, so that callers must loop.
  Win32Code WriteFile(FileHandle file, const std::byte* data, std::uint32_t size,
                      std::uint32_t* written) override {
    if (Win32Code code = log("WriteFile")) return code;
    if (auto end = pipe_ends_.find(file); end != pipe_ends_.end()) {
      EXPECT_TRUE(end->second.write) << "WriteFile on a pipe's read end";
      Pipe& pipe = pipes_[end->second.pipe];
      if (pipe.readers == 0) return kERROR_NO_DATA;
      pipe.data.append(reinterpret_cast<const char*>(data), size);
      for (auto& [handle, process] : processes_) {
        if (process.in != end->second.pipe) continue;
        started[process.index].input.append(reinterpret_cast<const char*>(data), size);
        started[process.index].writes.emplace_back(reinterpret_cast<const char*>(data), size);
      }
      run_children();
      *written = size;
      return kERROR_SUCCESS;
    }
    std::uint32_t n = std::min<std::uint32_t>(size, 7);
    files.at(open_files_.at(file).path).append(reinterpret_cast<const char*>(data), n);
    *written = n;
    return kERROR_SUCCESS;
  }
  Win32Code CloseHandle(FileHandle file) override {
    calls.push_back("CloseHandle");
    if (auto end = pipe_ends_.find(file); end != pipe_ends_.end()) {
      release(end->second.pipe, end->second.write);
      pipe_ends_.erase(end);
      run_children();
      return kERROR_SUCCESS;
    }
    if (open_files_.erase(file) == 0) ++double_closes_;
    return kERROR_SUCCESS;
  }
  Win32Code CreatePipe(FileHandle* read, FileHandle* write) override {
    if (Win32Code code = log("CreatePipe")) return code;
    pipes_.push_back(Pipe{"", 1, 1});
    *read = static_cast<FileHandle>(next_handle_++);
    *write = static_cast<FileHandle>(next_handle_++);
    pipe_ends_[*read] = PipeEnd{pipes_.size() - 1, false, true};
    pipe_ends_[*write] = PipeEnd{pipes_.size() - 1, true, true};
    return kERROR_SUCCESS;
  }
  Win32Code SetHandleInformation(FileHandle handle) override {
    if (Win32Code code = log("SetHandleInformation")) return code;
    pipe_ends_.at(handle).inheritable = false;
    return kERROR_SUCCESS;
  }
  Win32Code PeekNamedPipe(FileHandle pipe, std::uint32_t* available) override {
    if (Win32Code code = log("PeekNamedPipe")) return code;
    const Pipe& p = pipes_[pipe_ends_.at(pipe).pipe];
    if (p.data.empty() && p.writers == 0) return kERROR_BROKEN_PIPE;
    *available = static_cast<std::uint32_t>(p.data.size());
    return kERROR_SUCCESS;
  }
  // Named pipes: the server end is doctor's; a client (the fake cmd.exe)
  // opens the other end by name.
  Win32Code CreateNamedPipeW(const char16_t* name, std::uint32_t direction,
                             FileHandle* out) override {
    std::string n = narrow(name);
    if (Win32Code code = log("CreateNamedPipeW " + n)) return code;
    EXPECT_TRUE(n.starts_with("\\\\.\\pipe\\")) << n;
    if (named_pipes_.count(n)) return kERROR_ACCESS_DENIED;  // first instance only
    bool outbound = direction == kPIPE_ACCESS_OUTBOUND;
    EXPECT_TRUE(outbound || direction == kPIPE_ACCESS_INBOUND);
    pipes_.push_back(Pipe{"", outbound ? 0 : 1, outbound ? 1 : 0});
    named_pipes_[n] = pipes_.size() - 1;
    *out = static_cast<FileHandle>(next_handle_++);
    pipe_ends_[*out] = PipeEnd{pipes_.size() - 1, outbound, false};
    return kERROR_SUCCESS;
  }
  Win32Code ConnectNamedPipe(FileHandle pipe, std::uint32_t milliseconds) override {
    if (Win32Code code = log("ConnectNamedPipe")) return code;
    if (pipes_[pipe_ends_.at(pipe).pipe].connected) return kERROR_SUCCESS;
    clock_ms += milliseconds;
    return kWAIT_TIMEOUT;
  }
  // The child holds what it was given and, without a handle list, every
  // other inheritable pipe end, as a real child would: a stray inheritable
  // write end of its input means it never sees that input end.
  Win32Code CreateProcessW(const char16_t* application, std::u16string command_line,
                           std::uint32_t flags, const char16_t* current_directory,
                           FileHandle std_input, FileHandle std_output, FileHandle std_error,
                           bool handle_list, ProcessHandle* out, ThreadHandle* thread) override {
    if (Win32Code code = log("CreateProcessW")) return code;
    if (create_process_code != kERROR_SUCCESS) return create_process_code;
    Process process;
    process.index = started.size();
    std::string line = narrow(command_line.c_str());
    Started record;
    record.application = application ? narrow(application) : "";
    record.command_line = line;
    record.current_directory = narrow(current_directory);
    record.flags = flags;
    record.handle_list = handle_list;
    auto comspec = environment.find("COMSPEC");
    record.via_cmd = application == nullptr && comspec != environment.end() &&
                     (line.starts_with(comspec->second + " ") ||
                      line.starts_with("\"" + comspec->second + "\" "));
    started.push_back(record);
    auto pipe_of = [&](FileHandle h) -> std::optional<std::size_t> {
      if (h == FileHandle{}) return std::nullopt;
      return pipe_ends_.at(h).pipe;
    };
    process.in = pipe_of(std_input);
    process.out = pipe_of(std_output);
    process.err = pipe_of(std_error);
    for (const auto& [handle, end] : pipe_ends_) {
      bool listed = handle == std_input || handle == std_output || handle == std_error;
      if (handle_list ? !listed : !end.inheritable) continue;
      EXPECT_TRUE(end.inheritable) << "a handle list names a handle that is not inheritable";
      process.held.push_back(end);
      (end.write ? pipes_[end.pipe].writers : pipes_[end.pipe].readers) += 1;
    }
    auto handle = static_cast<ProcessHandle>(next_handle_++);
    processes_[handle] = process;
    running_.insert(process.index);
    *out = handle;
    *thread = static_cast<ThreadHandle>(next_handle_++);
    threads_[*thread] = handle;
    if (!(flags & kCREATE_SUSPENDED)) start(processes_[handle]);
    return kERROR_SUCCESS;
  }
  Win32Code ResumeThread(ThreadHandle thread) override {
    if (Win32Code code = log("ResumeThread")) return code;
    Process& p = processes_.at(threads_.at(thread));
    EXPECT_FALSE(p.running) << "ResumeThread on a running process";
    if (p.alive && !p.running) start(p);
    return kERROR_SUCCESS;
  }
  Win32Code CloseHandle(ThreadHandle thread) override {
    calls.push_back("CloseHandle thread");
    if (threads_.erase(thread) == 0) ++double_closes_;
    return kERROR_SUCCESS;
  }
  Win32Code CreateJobObjectW(JobHandle* out) override {
    if (Win32Code code = log("CreateJobObjectW")) return code;
    *out = static_cast<JobHandle>(next_handle_++);
    jobs_[*out] = Job{};
    return kERROR_SUCCESS;
  }
  Win32Code SetInformationJobObject(JobHandle job, std::uint32_t limit_flags) override {
    if (Win32Code code = log("SetInformationJobObject " + std::to_string(limit_flags))) {
      return code;
    }
    jobs_.at(job).limits = limit_flags;
    return kERROR_SUCCESS;
  }
  Win32Code AssignProcessToJobObject(JobHandle job, ProcessHandle process) override {
    if (Win32Code code = log("AssignProcessToJobObject")) return code;
    Process& p = processes_.at(process);
    jobs_.at(job).members.push_back(p.index);
    started[p.index].job_limits = jobs_.at(job).limits;
    started[p.index].in_job_before_running = !p.running;
    return kERROR_SUCCESS;
  }
  Win32Code TerminateJobObject(JobHandle job, std::uint32_t exit_code) override {
    if (Win32Code code = log("TerminateJobObject")) return code;
    end_members(jobs_.at(job), exit_code);
    return kERROR_SUCCESS;
  }
  Win32Code CloseHandle(JobHandle job) override {
    calls.push_back("CloseHandle job");
    auto found = jobs_.find(job);
    if (found == jobs_.end()) {
      ++double_closes_;
      return kERROR_SUCCESS;
    }
    if (found->second.limits & kJOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) end_members(found->second, 0);
    jobs_.erase(found);
    return kERROR_SUCCESS;
  }
  Win32Code GetEnvironmentVariableW(const char16_t* name, std::u16string* out) override {
    std::string n = narrow(name);
    if (Win32Code code = log("GetEnvironmentVariableW " + n)) return code;
    for (const auto& [key, value] : environment) {
      if (lower(key) == lower(n)) {
        *out = *utf8_to_utf16(value);
        return kERROR_SUCCESS;
      }
    }
    return kERROR_ENVVAR_NOT_FOUND;
  }
  std::uint32_t GetCurrentProcessId() override { return 0x1234; }
  Win32Code WaitForSingleObject(ProcessHandle process, std::uint32_t milliseconds) override {
    if (Win32Code code = log("WaitForSingleObject")) return code;
    if (processes_.at(process).alive) {
      clock_ms += milliseconds;
      return kWAIT_TIMEOUT;
    }
    return kERROR_SUCCESS;
  }
  Win32Code TerminateProcess(ProcessHandle process, std::uint32_t exit_code) override {
    if (Win32Code code = log("TerminateProcess")) return code;
    Process& p = processes_.at(process);
    if (p.alive) {
      started[p.index].terminated = true;
      end_process(p, exit_code);
    }
    run_children();
    return kERROR_SUCCESS;
  }
  Win32Code GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) override {
    if (Win32Code code = log("GetExitCodeProcess")) return code;
    const Process& p = processes_.at(process);
    *exit_code = p.alive ? 259 : p.exit_code;  // STILL_ACTIVE
    return kERROR_SUCCESS;
  }
  Win32Code CloseHandle(ProcessHandle process) override {
    calls.push_back("CloseHandle process");
    if (processes_.erase(process) == 0) ++double_closes_;
    return kERROR_SUCCESS;
  }
  void Sleep(std::uint32_t milliseconds) override { clock_ms += milliseconds; }
  std::uint64_t GetTickCount64() override { return clock_ms; }

  Win32Code DeleteFileW(const char16_t* path) override {
    std::string p = narrow(path);
    if (Win32Code code = log("DeleteFileW " + p)) return code;
    if (files.erase(p) == 0) {
      return folders.count(folder_of(p)) ? kERROR_FILE_NOT_FOUND : kERROR_PATH_NOT_FOUND;
    }
    return kERROR_SUCCESS;
  }
  Win32Code GetFileAttributesW(const char16_t* path, std::uint32_t* attributes) override {
    std::string p = narrow(path);
    if (Win32Code code = log("GetFileAttributesW " + p)) return code;
    if (files.count(p)) {
      *attributes = 0x20;
    } else if (folders.count(p)) {
      *attributes = kFILE_ATTRIBUTE_DIRECTORY;
    } else {
      return folders.count(folder_of(p)) ? kERROR_FILE_NOT_FOUND : kERROR_PATH_NOT_FOUND;
    }
    return kERROR_SUCCESS;
  }
  Win32Code GetFullPathNameW(const char16_t* path, std::u16string* out) override {
    std::string p = narrow(path);
    if (Win32Code code = log("GetFullPathNameW " + p)) return code;
    std::replace(p.begin(), p.end(), '/', '\\');
    if (p.size() < 2 || p[1] != ':') p = current_folder + "\\" + p;
    *out = *utf8_to_utf16(p);
    return kERROR_SUCCESS;
  }
  Win32Code GetModuleFileNameW(std::u16string* out) override {
    if (Win32Code code = log("GetModuleFileNameW")) return code;
    *out = *utf8_to_utf16(module_path);
    return kERROR_SUCCESS;
  }
  std::u16string FormatMessageW(Win32Code code) override {
    return code == kERROR_ACCESS_DENIED ? u"Access is denied." : u"";
  }
  std::vector<std::u16string> CommandLineToArgvW() override { return {}; }

  static std::string lower(std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return text;
  }
  static std::vector<std::byte> to_reg_sz(const std::string& utf8) {
    std::u16string text = *utf8_to_utf16(utf8) + u'\0';
    std::vector<std::byte> data(text.size() * 2);
    std::memcpy(data.data(), text.data(), data.size());
    return data;
  }

 private:
  struct OpenFile {
    std::string path;
    std::size_t offset;
  };

  static std::string narrow(const char16_t* text) { return *utf16_to_utf8(text); }
  static std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }

  struct Pipe {
    std::string data;
    int readers;
    int writers;
    bool connected = false;  // a named pipe that a client has opened
  };
  struct PipeEnd {
    std::size_t pipe;
    bool write;
    bool inheritable;
  };
  struct Process {
    std::size_t index = 0;
    std::optional<std::size_t> in, out, err;
    std::vector<PipeEnd> held;
    bool alive = true;
    bool running = false;  // false while suspended
    std::uint32_t exit_code = 0;
  };
  struct Job {
    std::uint32_t limits = 0;
    std::vector<std::size_t> members;  // indexes into `started`
  };

  void end_members(Job& job, std::uint32_t exit_code) {
    for (std::size_t index : job.members) {
      if (running_.count(index) == 0) continue;
      started[index].terminated = true;
      running_.erase(index);
      for (auto& [handle, p] : processes_) {
        if (p.index == index) end_process(p, exit_code);
      }
    }
    run_children();
  }

  // What the process does first once it runs: cmd.exe opens its pipes and
  // looks for the program; a host writes its error text or ends at once.
  void start(Process& p) {
    p.running = true;
    Started& record = started[p.index];
    if (record.via_cmd && !run_cmd(p, record)) return;
    if (p.err) pipes_[*p.err].data += child.error_text;
    if (child.exit_at_start) end_process(p, *child.exit_at_start);
    run_children();
  }

  // cmd.exe /d /s /c "<command>" < in > out: false when cmd.exe ended.
  bool run_cmd(Process& p, Started& record) {
    std::string line = record.command_line;
    std::string rest = line.substr(line.find(" /d /s /c ") + 10);
    // /s: the first quote and the last one go.
    if (!rest.empty() && rest[0] == '"') rest.erase(0, 1);
    if (std::size_t last = rest.rfind('"'); last != std::string::npos) rest.erase(last, 1);
    // %NAME% becomes the variable's value when it is set; cmd.exe leaves it
    // as it stands otherwise.
    std::string expanded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      std::size_t close = rest[i] == '%' ? rest.find('%', i + 1) : std::string::npos;
      auto value = close == std::string::npos ? environment.end()
                                              : environment.find(rest.substr(i + 1, close - i - 1));
      if (value != environment.end()) {
        expanded += value->second;
        i = close;
      } else {
        expanded += rest[i];
      }
    }
    std::size_t in_at = expanded.rfind(" < ");
    std::size_t out_at = expanded.rfind(" > ");
    EXPECT_TRUE(in_at != std::string::npos && out_at != std::string::npos && in_at < out_at)
        << line;
    std::string command = expanded.substr(0, in_at);
    std::string in_name = expanded.substr(in_at + 3, out_at - in_at - 3);
    std::string out_name = expanded.substr(out_at + 3);
    for (auto [name, reads] : {std::pair{in_name, true}, std::pair{out_name, false}}) {
      auto pipe = named_pipes_.find(name);
      if (pipe == named_pipes_.end() || pipes_[pipe->second].connected) {
        if (p.err) pipes_[*p.err].data += "The system cannot find the file specified.\r\n";
        end_process(p, 1);
        return false;
      }
      Pipe& named = pipes_[pipe->second];
      named.connected = true;
      (reads ? named.readers : named.writers) += 1;
      p.held.push_back(PipeEnd{pipe->second, !reads, false});
      (reads ? p.in : p.out) = pipe->second;
    }
    std::string program = command;
    if (!command.empty() && command[0] == '"')
      program = command.substr(1, command.find('"', 1) - 1);
    record.application = program;
    if (files.count(program) == 0) {
      if (p.err) {
        pipes_[*p.err].data += "'" + program +
                               "' is not recognized as an internal or external command,\r\n"
                               "operable program or batch file.\r\n";
      }
      end_process(p, 9009);
      return false;
    }
    return true;
  }

  void release(std::size_t pipe, bool write) {
    (write ? pipes_[pipe].writers : pipes_[pipe].readers) -= 1;
    // As on Windows, a pipe's name is free again once its last handle is closed.
    if (pipes_[pipe].readers <= 0 && pipes_[pipe].writers <= 0)
      std::erase_if(named_pipes_, [pipe](const auto& named) { return named.second == pipe; });
  }
  void end_process(Process& p, std::uint32_t code) {
    running_.erase(p.index);
    p.alive = false;
    p.exit_code = code;
    for (const PipeEnd& end : p.held) release(end.pipe, end.write);
    p.held.clear();
  }
  // Lets each live child take a whole frame and answer it, or end when its
  // input has ended.
  void run_children() {
    for (auto& [handle, p] : processes_) {
      if (!p.alive || !p.running || !p.in || !p.out) continue;
      Pipe& in = pipes_[*p.in];
      while (child.answers && in.data.size() >= 4) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i)
          n |= std::uint32_t{static_cast<unsigned char>(in.data[i])} << (8 * i);
        if (in.data.size() < 4 + n) break;
        in.data.erase(0, 4 + n);
        bool session = started[p.index].application.ends_with("navbridge-session.exe");
        std::string reply = session && !child.session_reply.empty() ? child.session_reply
                            : !child.reply.empty()                  ? child.reply
                            : session                               ? session_pong_frame()
                                                                    : pong_frame();
        pipes_[*p.out].data += reply;
      }
      if (in.writers == 0 && child.exit_at_eof) end_process(p, *child.exit_at_eof);
    }
  }

 public:
  // The frame navbridge.exe answers "ping" with.
  static std::string pong_frame() {
    return frame("\"pong (navbridge: native messaging host for Internet Explorer)\"");
  }
  // The frame the session host answers {"type":"ping","id":1} with.
  static std::string session_pong_frame() {
    return frame(R"json({"type":"reply","id":1,"reply":"pong (navbridge session host)"})json");
  }
  static std::string frame(const std::string& text) {
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(text.size());
    return bytes + text;
  }

 private:
  Win32Code log(std::string call) {
    calls.push_back(std::move(call));
    ++fallible_;
    return fallible_ == fail_at_ ? fail_code_ : kERROR_SUCCESS;
  }
  RegKey open(const std::string& path) {
    auto key = static_cast<RegKey>(next_handle_++);
    open_keys_[key] = lower(path);
    return key;
  }
  KeyData& key_data(RegKey key) { return registry.at(open_keys_.at(key)); }
  std::size_t count_sub_keys(const std::string& lower_path) const {
    std::size_t n = 0;
    for (const auto& [path, data] : registry) {
      if (path.size() > lower_path.size() + 1 && path.starts_with(lower_path + "\\") &&
          path.find('\\', lower_path.size() + 1) == std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  std::map<RegKey, std::string> open_keys_;
  std::set<RegKey> enumerable_keys_;  // opened with kKEY_ENUMERATE_SUB_KEYS
  std::map<FileHandle, OpenFile> open_files_;
  std::vector<Pipe> pipes_;
  std::map<FileHandle, PipeEnd> pipe_ends_;
  std::map<ProcessHandle, Process> processes_;
  std::map<ThreadHandle, ProcessHandle> threads_;
  std::map<JobHandle, Job> jobs_;
  std::map<std::string, std::size_t> named_pipes_;
  std::set<std::size_t> running_;
  std::uintptr_t next_handle_ = 0x100;
  std::size_t fallible_ = 0;
  std::size_t fail_at_ = 0;
  Win32Code fail_code_ = 0;
  std::size_t double_closes_ = 0;
};

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_
