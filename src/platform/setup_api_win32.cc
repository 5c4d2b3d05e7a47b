#include <windows.h>

// After <windows.h>, which they need.
#include <shellapi.h>
#include <winhttp.h>

#include <algorithm>
#include <set>

#include "setup/setup_api.h"

namespace navbridge::setup {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

HKEY hkey(RegKey key) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key)); }
template <typename Handle>
HANDLE handle(Handle h) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h));
}
template <typename Handle = FileHandle>
Handle to(HANDLE h) {
  return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h));
}

// Runs one ReadFile or WriteFile on a handle opened for overlapped I/O and
// waits for it to complete.
template <typename Call>
Win32Code overlapped_io(HANDLE file, std::uint32_t* count, Call call) {
  OVERLAPPED overlapped = {};
  // Each operation gets its own manual-reset event, so the wait below ends with this operation and
  // not with another on the same pipe.
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return GetLastError();
  DWORD done = 0;
  Win32Code code = ERROR_SUCCESS;
  // ERROR_IO_PENDING means the operation has started and will finish later, so it counts as
  // success so far; any other code is final. A call that finished at once leaves `code` at
  // ERROR_SUCCESS and goes the same way.
  if (!call(&overlapped) && (code = GetLastError()) == ERROR_IO_PENDING) code = ERROR_SUCCESS;
  // TRUE makes this wait for the end, with no time limit. Returning earlier would leave Windows
  // using `overlapped` and the caller's buffer after they are gone.
  if (code == ERROR_SUCCESS && !::GetOverlappedResult(file, &overlapped, &done, TRUE)) {
    code = GetLastError();
  }
  ::CloseHandle(overlapped.hEvent);
  if (code == ERROR_SUCCESS) *count = done;
  return code;
}

// One WinHTTP handle, closed once.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_ != nullptr) ::WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_;
};

HKEY root_key(RegRoot root) {
  switch (root) {
    case RegRoot::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegRoot::kClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegRoot::kCurrentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

// Grows `out` until GetFullPathNameW or GetModuleFileNameW fits; `call`
// returns what the Windows function returns for a buffer of the given size.
template <typename Call>
Win32Code fill_growing(std::u16string* out, Call call, bool size_includes_nul) {
  std::u16string buffer(MAX_PATH, u'\0');
  // Eight tries, doubling from MAX_PATH (260), reach 260 * 128 = 33280 units, more than the 32767
  // of the longest Windows path.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD length = call(reinterpret_cast<wchar_t*>(buffer.data()), size);
    if (length == 0) return GetLastError();
    // A length below the size is a full answer, terminator not counted. GetModuleFileNameW returns
    // exactly the size when it cuts the path short, so equality has to count as too small.
    if (length < size) {
      buffer.resize(length);
      *out = std::move(buffer);
      return ERROR_SUCCESS;
    }
    // A path that needs 300 units makes GetFullPathNameW answer 300, and the next try has just
    // that. GetModuleFileNameW does not tell its need, so 260 becomes 520.
    buffer.assign(size_includes_nul ? length : size * 2, u'\0');
  }
  return ERROR_INSUFFICIENT_BUFFER;
}

class Win32SetupApi final : public SetupApi {
 public:
  Win32Code RegCreateKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view, RegKey* out,
                            std::uint32_t* disposition) override {
    HKEY key = nullptr;
    DWORD result_disposition = 0;
    LONG code = ::RegCreateKeyExW(root_key(root), w(sub_key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE | view, nullptr, &key,
                                  &result_disposition);
    if (code == ERROR_SUCCESS) {
      *out = static_cast<RegKey>(reinterpret_cast<std::uintptr_t>(key));
      *disposition = result_disposition;
    }
    return static_cast<Win32Code>(code);
  }

  Win32Code RegOpenKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t sam,
                          RegKey* out) override {
    HKEY key = nullptr;
    LONG code = ::RegOpenKeyExW(root_key(root), w(sub_key), 0, sam, &key);
    if (code == ERROR_SUCCESS) *out = static_cast<RegKey>(reinterpret_cast<std::uintptr_t>(key));
    return static_cast<Win32Code>(code);
  }

  // `*size` must hold the buffer's size on entry. It is written back even on failure: with
  // ERROR_MORE_DATA it is what the value needs, and a null `data` just asks for it.
  Win32Code RegQueryValueExW(RegKey key, const char16_t* value_name, std::uint32_t* type,
                             std::byte* data, std::uint32_t* size) override {
    DWORD t = 0;
    DWORD s = *size;
    LONG code = ::RegQueryValueExW(hkey(key), w(value_name), nullptr, &t,
                                   reinterpret_cast<BYTE*>(data), &s);
    *type = t;
    *size = s;
    return static_cast<Win32Code>(code);
  }

  Win32Code RegSetValueExW(RegKey key, const char16_t* value_name, std::uint32_t type,
                           const std::byte* data, std::uint32_t size) override {
    return static_cast<Win32Code>(::RegSetValueExW(hkey(key), w(value_name), 0, type,
                                                   reinterpret_cast<const BYTE*>(data), size));
  }

  Win32Code RegQueryInfoKeyW(RegKey key, std::uint32_t* sub_keys, std::uint32_t* values) override {
    DWORD k = 0;
    DWORD v = 0;
    LONG code = ::RegQueryInfoKeyW(hkey(key), nullptr, nullptr, nullptr, &k, nullptr, nullptr, &v,
                                   nullptr, nullptr, nullptr, nullptr);
    *sub_keys = k;
    *values = v;
    return static_cast<Win32Code>(code);
  }

  // Fails on a key that still has subkeys, so a tree has to be removed from the leaves up.
  Win32Code RegDeleteKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view) override {
    return static_cast<Win32Code>(::RegDeleteKeyExW(root_key(root), w(sub_key), view, 0));
  }

  Win32Code RegCloseKey(RegKey key) override {
    return static_cast<Win32Code>(::RegCloseKey(hkey(key)));
  }

  Win32Code RegEnumValueW(RegKey key, std::uint32_t index, std::u16string* name,
                          std::uint32_t* type, std::vector<std::byte>* data) override {
    // The longest name and data of the key's values size the first try; a
    // value that grows in between asks for another.
    DWORD max_name = 0;
    DWORD max_data = 0;
    LONG code = ::RegQueryInfoKeyW(hkey(key), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &max_name, &max_data, nullptr, nullptr);
    if (code != ERROR_SUCCESS) return static_cast<Win32Code>(code);
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The reported longest name leaves out the terminator, hence the 1; the data size is in
      // bytes and needs nothing added.
      std::u16string name_buffer(max_name + 1, u'\0');
      std::vector<std::byte> data_buffer(max_data);
      DWORD name_size = static_cast<DWORD>(name_buffer.size());
      DWORD data_size = max_data;
      DWORD t = 0;
      code = ::RegEnumValueW(hkey(key), index, reinterpret_cast<wchar_t*>(name_buffer.data()),
                             &name_size, nullptr, &t, reinterpret_cast<BYTE*>(data_buffer.data()),
                             &data_size);
      if (code == ERROR_MORE_DATA) {
        // The code does not say which buffer was short, so both grow: a name limit of 10 becomes
        // 36. The 16 gets a limit of 0 moving, and data_size does the same for the data.
        max_name = max_name * 2 + 16;
        max_data = std::max<DWORD>(max_data * 2, data_size);
        continue;
      }
      // ERROR_NO_MORE_ITEMS leaves this way and tells the caller that `index` is past the last
      // value.
      if (code != ERROR_SUCCESS) return static_cast<Win32Code>(code);
      name_buffer.resize(name_size);
      data_buffer.resize(data_size);
      *name = std::move(name_buffer);
      *data = std::move(data_buffer);
      *type = t;
      return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
  }

  // Sizes and retries as RegEnumValueW does, for names alone. Deleting a key between calls shifts
  // the indexes, so a caller that counts up while deleting would skip some.
  Win32Code RegEnumKeyExW(RegKey key, std::uint32_t index, std::u16string* name) override {
    DWORD max_name = 0;
    LONG code = ::RegQueryInfoKeyW(hkey(key), nullptr, nullptr, nullptr, nullptr, &max_name,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (code != ERROR_SUCCESS) return static_cast<Win32Code>(code);
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::u16string buffer(max_name + 1, u'\0');
      DWORD size = static_cast<DWORD>(buffer.size());
      code = ::RegEnumKeyExW(hkey(key), index, reinterpret_cast<wchar_t*>(buffer.data()), &size,
                             nullptr, nullptr, nullptr, nullptr);
      if (code == ERROR_MORE_DATA) {
        max_name = max_name * 2 + 16;
        continue;
      }
      if (code != ERROR_SUCCESS) return static_cast<Win32Code>(code);
      buffer.resize(size);
      *name = std::move(buffer);
      return ERROR_SUCCESS;
    }
    return ERROR_MORE_DATA;
  }

  Win32Code CreateFileW(const char16_t* path, FileAccess access, FileHandle* out) override {
    bool write = access == FileAccess::kWrite;
    // Writing replaces an existing file's contents, while reading needs the file to exist. Until
    // the handle is closed, others may open the file to read but not to write or delete it.
    HANDLE file =
        ::CreateFileW(w(path), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, nullptr,
                      write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    *out = to(file);
    return ERROR_SUCCESS;
  }

  Win32Code ReadFile(FileHandle file, std::byte* data, std::uint32_t size,
                     std::uint32_t* read) override {
    // A handle opened for overlapped I/O needs an OVERLAPPED on each read, and an ordinary one
    // reports its count directly, so the set decides the path.
    if (overlapped_.count(handle(file))) {
      return overlapped_io(handle(file), read, [&](OVERLAPPED* o) {
        return ::ReadFile(handle(file), data, size, nullptr, o);
      });
    }
    // A read at the end of a file succeeds with a count of 0; a pipe whose writer has gone fails
    // with ERROR_BROKEN_PIPE instead.
    DWORD count = 0;
    if (!::ReadFile(handle(file), data, size, &count, nullptr)) return GetLastError();
    *read = count;
    return ERROR_SUCCESS;
  }

  Win32Code WriteFile(FileHandle file, const std::byte* data, std::uint32_t size,
                      std::uint32_t* written) override {
    if (overlapped_.count(handle(file))) {
      return overlapped_io(handle(file), written, [&](OVERLAPPED* o) {
        return ::WriteFile(handle(file), data, size, nullptr, o);
      });
    }
    DWORD count = 0;
    if (!::WriteFile(handle(file), data, size, &count, nullptr)) return GetLastError();
    *written = count;
    return ERROR_SUCCESS;
  }

  Win32Code CloseHandle(FileHandle file) override {
    // Windows may give the same value to a handle it opens later, and a leftover entry would send
    // that file's reads down the overlapped path.
    overlapped_.erase(handle(file));
    return ::CloseHandle(handle(file)) ? ERROR_SUCCESS : GetLastError();
  }

  Win32Code CreatePipe(FileHandle* read, FileHandle* write) override {
    // TRUE makes both ends inheritable. The end the parent keeps needs SetHandleInformation before
    // a child starts: a write end copied into the child would keep the reader from seeing the end
    // of the data.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &attributes, 0)) return GetLastError();
    *read = to(r);
    *write = to(w);
    return ERROR_SUCCESS;
  }

  // Does one thing in spite of its general name: the mask picks the inherit flag and 0 turns it
  // off.
  Win32Code SetHandleInformation(FileHandle file) override {
    return ::SetHandleInformation(handle(file), HANDLE_FLAG_INHERIT, 0) ? ERROR_SUCCESS
                                                                        : GetLastError();
  }

  Win32Code PeekNamedPipe(FileHandle pipe, std::uint32_t* available) override {
    DWORD count = 0;
    if (!::PeekNamedPipe(handle(pipe), nullptr, 0, nullptr, &count, nullptr)) {
      return GetLastError();
    }
    *available = count;
    return ERROR_SUCCESS;
  }

  Win32Code CreateNamedPipeW(const char16_t* name, std::uint32_t direction,
                             FileHandle* out) override {
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail when a pipe of this name exists, and the
    // limit of 1 keeps a second instance from being added. With null security attributes the
    // handle is not inheritable.
    HANDLE pipe = ::CreateNamedPipeW(
        w(name), direction | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
    overlapped_.insert(pipe);
    *out = to(pipe);
    return ERROR_SUCCESS;
  }

  Win32Code ConnectNamedPipe(FileHandle pipe, std::uint32_t milliseconds) override {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return GetLastError();
    Win32Code code = ERROR_SUCCESS;
    if (!::ConnectNamedPipe(handle(pipe), &overlapped)) code = GetLastError();
    // A client may connect between CreateNamedPipeW and this call; Windows reports that as an
    // error, though the pipe is ready.
    if (code == ERROR_PIPE_CONNECTED) code = ERROR_SUCCESS;
    if (code == ERROR_IO_PENDING) {
      DWORD unused = 0;
      if (::WaitForSingleObject(overlapped.hEvent, milliseconds) != WAIT_OBJECT_0) {
        ::CancelIoEx(handle(pipe), &overlapped);
      }
      // After a cancel this waits for the cancel to land, so `overlapped`
      // is no longer in use.
      code = ::GetOverlappedResult(handle(pipe), &overlapped, &unused, TRUE) ? ERROR_SUCCESS
                                                                             : GetLastError();
      // A client that arrives just before the cancel lets the connect succeed after all, and it is
      // reported so; an aborted one becomes WAIT_TIMEOUT.
      if (code == ERROR_OPERATION_ABORTED) code = WAIT_TIMEOUT;
    }
    ::CloseHandle(overlapped.hEvent);
    return code;
  }

  // Starts a process on the three given standard handles. `command_line` comes by value because
  // CreateProcessW may write into the buffer it is given. On success the caller owns the process
  // and thread handles and must close both.
  Win32Code CreateProcessW(const char16_t* application, std::u16string command_line,
                           std::uint32_t flags, const char16_t* current_directory,
                           FileHandle std_input, FileHandle std_output, FileHandle std_error,
                           bool handle_list, ProcessHandle* process,
                           ThreadHandle* thread) override {
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handle(std_input);
    startup.StartupInfo.hStdOutput = handle(std_output);
    startup.StartupInfo.hStdError = handle(std_error);
    HANDLE inherited[3];
    DWORD count = 0;
    for (HANDLE h : {handle(std_input), handle(std_output), handle(std_error)}) {
      // Null handles must stay out of the list: with no standard input and two others, count is 2.
      if (h != nullptr) inherited[count++] = h;
    }
    std::vector<char> attribute_storage;
    // CreateProcessW is told to inherit handles, which on its own passes on all the inheritable
    // ones of this process. The list narrows that to those gathered above.
    if (handle_list) {
      // The first call is meant to fail: it just stores the size needed, so its result is ignored.
      SIZE_T size = 0;
      ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attribute_storage.resize(size);
      auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
      if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
      // The list keeps the address of `inherited`, not a copy, so the array has to live until the
      // list is deleted.
      if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
        Win32Code code = GetLastError();
        ::DeleteProcThreadAttributeList(list);
        return code;
      }
      // cb must cover the larger structure and the flag must be set, or Windows would not look at
      // the list.
      startup.StartupInfo.cb = sizeof startup;
      startup.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info = {};
    BOOL created = ::CreateProcessW(w(application), reinterpret_cast<wchar_t*>(command_line.data()),
                                    nullptr, nullptr, TRUE, flags, nullptr, w(current_directory),
                                    &startup.StartupInfo, &info);
    Win32Code code = created ? ERROR_SUCCESS : GetLastError();
    if (handle_list) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!created) return code;
    *process = to<ProcessHandle>(info.hProcess);
    *thread = to<ThreadHandle>(info.hThread);
    return ERROR_SUCCESS;
  }

  Win32Code ResumeThread(ThreadHandle thread) override {
    // The result is the previous suspend count, so 1 is a success for a thread created suspended;
    // the largest DWORD marks failure.
    return ::ResumeThread(handle(thread)) == static_cast<DWORD>(-1) ? GetLastError()
                                                                    : ERROR_SUCCESS;
  }

  Win32Code CloseHandle(ThreadHandle thread) override {
    return ::CloseHandle(handle(thread)) ? ERROR_SUCCESS : GetLastError();
  }

  Win32Code CreateJobObjectW(JobHandle* out) override {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return GetLastError();
    *out = to<JobHandle>(job);
    return ERROR_SUCCESS;
  }

  // Sets flags alone and leaves the limit values at 0, so it suits flags that need no value, such
  // as JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
  Win32Code SetInformationJobObject(JobHandle job, std::uint32_t limit_flags) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = limit_flags;
    return ::SetInformationJobObject(handle(job), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)
               ? ERROR_SUCCESS
               : GetLastError();
  }

  // Processes the child started before this do not join the job. To catch them all, create the
  // child suspended, assign it, then call ResumeThread.
  Win32Code AssignProcessToJobObject(JobHandle job, ProcessHandle process) override {
    return ::AssignProcessToJobObject(handle(job), handle(process)) ? ERROR_SUCCESS
                                                                    : GetLastError();
  }

  Win32Code TerminateJobObject(JobHandle job, std::uint32_t exit_code) override {
    return ::TerminateJobObject(handle(job), exit_code) ? ERROR_SUCCESS : GetLastError();
  }

  Win32Code CloseHandle(JobHandle job) override {
    return ::CloseHandle(handle(job)) ? ERROR_SUCCESS : GetLastError();
  }

  Win32Code GetEnvironmentVariableW(const char16_t* name, std::u16string* out) override {
    std::u16string buffer(256, u'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
      // An empty variable and a failure both return 0. Clearing the last error first lets the test
      // below tell them apart, since a successful call need not reset it.
      SetLastError(ERROR_SUCCESS);
      DWORD length = ::GetEnvironmentVariableW(w(name), reinterpret_cast<wchar_t*>(buffer.data()),
                                               static_cast<DWORD>(buffer.size()));
      if (length == 0 && GetLastError() != ERROR_SUCCESS) return GetLastError();
      // A value of 300 units answers 301 to the buffer of 256, terminator included; the next try
      // has 301 and gets 300, which passes.
      if (length < buffer.size()) {
        buffer.resize(length);
        *out = std::move(buffer);
        return ERROR_SUCCESS;
      }
      buffer.assign(length, u'\0');
    }
    return ERROR_INSUFFICIENT_BUFFER;
  }

  std::uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }

  Win32Code WaitForSingleObject(ProcessHandle process, std::uint32_t milliseconds) override {
    switch (::WaitForSingleObject(handle(process), milliseconds)) {
      case WAIT_OBJECT_0:
        return ERROR_SUCCESS;
      // Returned as the code itself, so a process that is still running is not mistaken for a
      // failed wait.
      case WAIT_TIMEOUT:
        return WAIT_TIMEOUT;
      default:
        return GetLastError();
    }
  }

  Win32Code TerminateProcess(ProcessHandle process, std::uint32_t exit_code) override {
    return ::TerminateProcess(handle(process), exit_code) ? ERROR_SUCCESS : GetLastError();
  }

  // A process that is still running yields STILL_ACTIVE (259) with ERROR_SUCCESS, so wait for its
  // end before using the value.
  Win32Code GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(handle(process), &code)) return GetLastError();
    *exit_code = code;
    return ERROR_SUCCESS;
  }

  Win32Code CloseHandle(ProcessHandle process) override {
    return ::CloseHandle(handle(process)) ? ERROR_SUCCESS : GetLastError();
  }

  void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }

  std::uint64_t GetTickCount64() override { return ::GetTickCount64(); }

  Win32Code DeleteFileW(const char16_t* path) override {
    return ::DeleteFileW(w(path)) ? ERROR_SUCCESS : GetLastError();
  }

  Win32Code GetFileAttributesW(const char16_t* path, std::uint32_t* attributes) override {
    DWORD result = ::GetFileAttributesW(w(path));
    if (result == INVALID_FILE_ATTRIBUTES) return GetLastError();
    *attributes = result;
    return ERROR_SUCCESS;
  }

  Win32Code GetFullPathNameW(const char16_t* path, std::u16string* out) override {
    // GetFullPathNameW answers a short buffer with the size it needs,
    // terminator included.
    return fill_growing(
        out,
        [&](wchar_t* buffer, DWORD size) {
          return ::GetFullPathNameW(w(path), size, buffer, nullptr);
        },
        true);
  }

  Win32Code GetModuleFileNameW(std::u16string* out) override {
    // GetModuleFileNameW answers a short buffer with its whole size.
    return fill_growing(
        out,
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); },
        false);
  }

  std::u16string FormatMessageW(Win32Code code) override {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer, which
    // Windows sets to memory that LocalFree must release. Marks such as %1 stay as they are, as
    // there are no arguments to fill them.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::u16string result;
    if (length != 0 && text != nullptr) result.assign(reinterpret_cast<char16_t*>(text), length);
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a full stop and a line break; "Access is denied." with its
    // line break becomes "Access is denied". An unknown code gives an empty string.
    while (!result.empty() && (result.back() == u'\n' || result.back() == u'\r' ||
                               result.back() == u' ' || result.back() == u'.')) {
      result.pop_back();
    }
    return result;
  }

  std::vector<std::u16string> CommandLineToArgvW() override {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::u16string> result;
    if (argv == nullptr) return result;
    for (int i = 0; i < count; ++i) result.emplace_back(reinterpret_cast<char16_t*>(argv[i]));
    // argv is one block that holds the strings too, so this one call frees everything, after the
    // copies are made.
    LocalFree(argv);
    return result;
  }

  Win32Code WinHttpGet(const char16_t* url, std::uint32_t milliseconds, std::uint32_t max_bytes,
                       std::uint32_t* status, std::string* body) override {
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(w(url), 0, 0, &parts)) return GetLastError();
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    InternetHandle session(::WinHttpOpen(L"navbridge-setup", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.get() == nullptr) return GetLastError();
    int timeout = static_cast<int>(milliseconds);
    if (!::WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout))
      return GetLastError();
    InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (connection.get() == nullptr) return GetLastError();
    InternetHandle request(
        ::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES,
                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (request.get() == nullptr) return GetLastError();
    // Offer the user's own credentials to servers that ask, as a browser does
    // for an intranet list.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
    if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
      return GetLastError();
    }
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      return GetLastError();
    *status = code;
    body->clear();
    while (true) {
      DWORD available = 0;
      if (!::WinHttpQueryDataAvailable(request.get(), &available)) return GetLastError();
      if (available == 0) return ERROR_SUCCESS;
      if (body->size() + available > max_bytes) return ERROR_FILE_TOO_LARGE;
      std::size_t at = body->size();
      body->resize(at + available);
      DWORD read = 0;
      if (!::WinHttpReadData(request.get(), body->data() + at, available, &read))
        return GetLastError();
      body->resize(at + read);
    }
  }

 private:
  // The named pipe ends made here, whose reads and writes are overlapped.
  std::set<HANDLE> overlapped_;
};

}  // namespace

// Every caller gets the same object, which matters because overlapped_ has to know the pipes made
// through it.
SetupApi& platform_setup_api() {
  static Win32SetupApi api;
  return api;
}

}  // namespace navbridge::setup
