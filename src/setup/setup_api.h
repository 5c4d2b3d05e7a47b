#ifndef NAVBRIDGE_SETUP_SETUP_API_H_
#define NAVBRIDGE_SETUP_SETUP_API_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace navbridge::setup {

using Win32Code = std::uint32_t;

inline constexpr Win32Code kERROR_SUCCESS = 0;
inline constexpr Win32Code kERROR_FILE_NOT_FOUND = 2;
inline constexpr Win32Code kERROR_PATH_NOT_FOUND = 3;
inline constexpr Win32Code kERROR_ACCESS_DENIED = 5;
inline constexpr Win32Code kERROR_INVALID_DATA = 13;
inline constexpr Win32Code kERROR_BROKEN_PIPE = 109;
inline constexpr Win32Code kERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr Win32Code kERROR_FILE_TOO_LARGE = 223;
inline constexpr Win32Code kERROR_NO_DATA = 232;
inline constexpr Win32Code kERROR_MORE_DATA = 234;
// WaitForSingleObject's WAIT_TIMEOUT, which is also this error code.
inline constexpr Win32Code kWAIT_TIMEOUT = 258;
inline constexpr Win32Code kERROR_NO_MORE_ITEMS = 259;

inline constexpr std::uint32_t kREG_SZ = 1;
inline constexpr std::uint32_t kREG_EXPAND_SZ = 2;
inline constexpr std::uint32_t kREG_DWORD = 4;
inline constexpr std::uint32_t kREG_MULTI_SZ = 7;
inline constexpr std::uint32_t kREG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t kFILE_ATTRIBUTE_DIRECTORY = 0x10;

// Process creation flags, named pipe directions and job limits.
inline constexpr std::uint32_t kCREATE_SUSPENDED = 0x4;
inline constexpr std::uint32_t kCREATE_NO_WINDOW = 0x08000000;
inline constexpr std::uint32_t kPIPE_ACCESS_INBOUND = 0x1;
inline constexpr std::uint32_t kPIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr std::uint32_t kJOB_OBJECT_LIMIT_BREAKAWAY_OK = 0x800;
inline constexpr std::uint32_t kJOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;

// Registry access rights and the registry view flags of 64-bit Windows.
inline constexpr std::uint32_t kKEY_QUERY_VALUE = 0x1;
inline constexpr std::uint32_t kKEY_SET_VALUE = 0x2;
inline constexpr std::uint32_t kKEY_CREATE_SUB_KEY = 0x4;
inline constexpr std::uint32_t kKEY_ENUMERATE_SUB_KEYS = 0x8;
inline constexpr std::uint32_t kKEY_WOW64_64KEY = 0x100;
inline constexpr std::uint32_t kKEY_WOW64_32KEY = 0x200;

// The predefined keys navbridge-setup works below.
enum class RegRoot { kCurrentUser, kLocalMachine, kClassesRoot };

// Opaque handles: an open HKEY, a file or pipe HANDLE, a process, thread or
// job object HANDLE. The zero value is no handle; a failed open never hands
// one out.
enum class RegKey : std::uintptr_t {};
enum class FileHandle : std::uintptr_t {};
enum class ProcessHandle : std::uintptr_t {};
enum class ThreadHandle : std::uintptr_t {};
enum class JobHandle : std::uintptr_t {};

enum class FileAccess { kRead, kWrite };

// One method per Windows call navbridge-setup makes, named as Windows names
// it and forwarding its arguments. Paths and key names are NUL-terminated
// UTF-16. Where Windows reports failure through GetLastError, the method
// returns that code instead. Every decision is the caller's.
struct SetupApi {
  virtual ~SetupApi() = default;

  // RegCreateKeyExW(root, sub_key, 0, NULL, REG_OPTION_NON_VOLATILE,
  // KEY_QUERY_VALUE | KEY_SET_VALUE | view, NULL, out, disposition); `view`
  // is 0, kKEY_WOW64_32KEY or kKEY_WOW64_64KEY.
  virtual Win32Code RegCreateKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view,
                                    RegKey* out, std::uint32_t* disposition) = 0;
  // RegOpenKeyExW(root, sub_key, 0, sam, out); `sam` holds the access rights
  // and the view.
  virtual Win32Code RegOpenKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t sam,
                                  RegKey* out) = 0;
  // RegQueryValueExW(key, value_name, NULL, type, data, size); `data` may be
  // null to ask for the size.
  virtual Win32Code RegQueryValueExW(RegKey key, const char16_t* value_name, std::uint32_t* type,
                                     std::byte* data, std::uint32_t* size) = 0;
  // RegSetValueExW(key, value_name, 0, type, data, size).
  virtual Win32Code RegSetValueExW(RegKey key, const char16_t* value_name, std::uint32_t type,
                                   const std::byte* data, std::uint32_t size) = 0;
  // RegQueryInfoKeyW(key, ...) for the number of subkeys and of values.
  virtual Win32Code RegQueryInfoKeyW(RegKey key, std::uint32_t* sub_keys,
                                     std::uint32_t* values) = 0;
  // RegDeleteKeyExW(root, sub_key, view, 0): fails on a key that has
  // subkeys.
  virtual Win32Code RegDeleteKeyExW(RegRoot root, const char16_t* sub_key, std::uint32_t view) = 0;
  // RegCloseKey(key).
  virtual Win32Code RegCloseKey(RegKey key) = 0;
  // RegEnumValueW(key, index, name, ...): the name, type and data of the
  // value at `index`, both buffers grown as Windows asks;
  // kERROR_NO_MORE_ITEMS past the last value.
  virtual Win32Code RegEnumValueW(RegKey key, std::uint32_t index, std::u16string* name,
                                  std::uint32_t* type, std::vector<std::byte>* data) = 0;
  // RegEnumKeyExW(key, index, name, ...): the name of the subkey at `index`,
  // the buffer grown as Windows asks; kERROR_NO_MORE_ITEMS past the last one.
  // The key must have been opened with kKEY_ENUMERATE_SUB_KEYS.
  virtual Win32Code RegEnumKeyExW(RegKey key, std::uint32_t index, std::u16string* name) = 0;

  // CreateFileW(path, GENERIC_READ with OPEN_EXISTING, or GENERIC_WRITE with
  // CREATE_ALWAYS, share read, ...).
  virtual Win32Code CreateFileW(const char16_t* path, FileAccess access, FileHandle* out) = 0;
  // ReadFile(file, data, size, read, NULL); *read == 0 at the end of a file;
  // a pipe whose writers are all gone answers kERROR_BROKEN_PIPE.
  virtual Win32Code ReadFile(FileHandle file, std::byte* data, std::uint32_t size,
                             std::uint32_t* read) = 0;
  // WriteFile(file, data, size, written, NULL).
  virtual Win32Code WriteFile(FileHandle file, const std::byte* data, std::uint32_t size,
                              std::uint32_t* written) = 0;
  // CloseHandle(file), for files and pipe ends.
  virtual Win32Code CloseHandle(FileHandle file) = 0;
  // DeleteFileW(path).
  virtual Win32Code DeleteFileW(const char16_t* path) = 0;
  // GetFileAttributesW(path); the code of INVALID_FILE_ATTRIBUTES.
  virtual Win32Code GetFileAttributesW(const char16_t* path, std::uint32_t* attributes) = 0;

  // CreatePipe(read, write, {bInheritHandle = TRUE}, 0): both ends
  // inheritable.
  virtual Win32Code CreatePipe(FileHandle* read, FileHandle* write) = 0;
  // SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0): keeps this end out
  // of children started later.
  virtual Win32Code SetHandleInformation(FileHandle handle) = 0;
  // PeekNamedPipe(pipe, NULL, 0, NULL, available, NULL).
  virtual Win32Code PeekNamedPipe(FileHandle pipe, std::uint32_t* available) = 0;
  // CreateNamedPipeW(name, direction | FILE_FLAG_FIRST_PIPE_INSTANCE |
  // FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
  // 4096, 4096, 0, NULL): the one instance of a new pipe, not inheritable;
  // `direction` is kPIPE_ACCESS_INBOUND or kPIPE_ACCESS_OUTBOUND. ReadFile,
  // WriteFile and PeekNamedPipe work on it as on any pipe end (each overlapped
  // operation is waited for until it completes).
  virtual Win32Code CreateNamedPipeW(const char16_t* name, std::uint32_t direction,
                                     FileHandle* out) = 0;
  // ConnectNamedPipe(pipe, &overlapped), waiting at most `milliseconds` for
  // a client; kERROR_SUCCESS once one has opened the pipe (ERROR_PIPE_CONNECTED
  // included), kWAIT_TIMEOUT when none came (the wait is cancelled with
  // CancelIoEx).
  virtual Win32Code ConnectNamedPipe(FileHandle pipe, std::uint32_t milliseconds) = 0;
  // CreateProcessW(application, command_line, NULL, NULL, TRUE, flags, NULL,
  // current_directory, {STARTF_USESTDHANDLES with the three handles}, ...).
  // `application` may be null (the command line's first word then names the
  // program); a zero std handle is passed as NULL. With `handle_list` the
  // child inherits only the given std handles
  // (PROC_THREAD_ATTRIBUTE_HANDLE_LIST, EXTENDED_STARTUPINFO_PRESENT). The
  // caller owns both handles it gets.
  virtual Win32Code CreateProcessW(const char16_t* application, std::u16string command_line,
                                   std::uint32_t flags, const char16_t* current_directory,
                                   FileHandle std_input, FileHandle std_output,
                                   FileHandle std_error, bool handle_list, ProcessHandle* process,
                                   ThreadHandle* thread) = 0;
  // ResumeThread(thread), for a process made with kCREATE_SUSPENDED.
  virtual Win32Code ResumeThread(ThreadHandle thread) = 0;
  // CloseHandle(thread).
  virtual Win32Code CloseHandle(ThreadHandle thread) = 0;
  // CreateJobObjectW(NULL, NULL).
  virtual Win32Code CreateJobObjectW(JobHandle* out) = 0;
  // SetInformationJobObject(job, JobObjectExtendedLimitInformation, {LimitFlags
  // = limit_flags}).
  virtual Win32Code SetInformationJobObject(JobHandle job, std::uint32_t limit_flags) = 0;
  // AssignProcessToJobObject(job, process).
  virtual Win32Code AssignProcessToJobObject(JobHandle job, ProcessHandle process) = 0;
  // TerminateJobObject(job, exit_code): ends every process in the job.
  virtual Win32Code TerminateJobObject(JobHandle job, std::uint32_t exit_code) = 0;
  // CloseHandle(job).
  virtual Win32Code CloseHandle(JobHandle job) = 0;
  // GetEnvironmentVariableW(name, ...) into `out`; kERROR_ENVVAR_NOT_FOUND
  // when it is not set.
  virtual Win32Code GetEnvironmentVariableW(const char16_t* name, std::u16string* out) = 0;
  // GetCurrentProcessId().
  virtual std::uint32_t GetCurrentProcessId() = 0;
  // WaitForSingleObject(process, milliseconds): kERROR_SUCCESS once it has
  // ended, kWAIT_TIMEOUT, or the code of WAIT_FAILED.
  virtual Win32Code WaitForSingleObject(ProcessHandle process, std::uint32_t milliseconds) = 0;
  // TerminateProcess(process, exit_code).
  virtual Win32Code TerminateProcess(ProcessHandle process, std::uint32_t exit_code) = 0;
  // GetExitCodeProcess(process, exit_code).
  virtual Win32Code GetExitCodeProcess(ProcessHandle process, std::uint32_t* exit_code) = 0;
  // CloseHandle(process).
  virtual Win32Code CloseHandle(ProcessHandle process) = 0;
  // Sleep(milliseconds).
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // GetTickCount64().
  virtual std::uint64_t GetTickCount64() = 0;

  // GetFullPathNameW(path, ...) into `out`, the buffer grown as Windows asks.
  virtual Win32Code GetFullPathNameW(const char16_t* path, std::u16string* out) = 0;
  // GetModuleFileNameW(NULL, ...): this exe's full path, the buffer grown
  // until it fits.
  virtual Win32Code GetModuleFileNameW(std::u16string* out) = 0;
  // FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, ...) for `code`, without the
  // trailing line end; empty when Windows has no text for it.
  virtual std::u16string FormatMessageW(Win32Code code) = 0;
  // CommandLineToArgvW(GetCommandLineW(), ...): the program name first.
  virtual std::vector<std::u16string> CommandLineToArgvW() = 0;

  // A GET of an http or https `url` through WinHTTP (WinHttpOpen with the
  // default proxy, WinHttpCrackUrl, WinHttpConnect, WinHttpOpenRequest,
  // WinHttpSetTimeouts with `milliseconds` for each step, WinHttpSendRequest,
  // WinHttpReceiveResponse, WinHttpQueryHeaders for the status code,
  // WinHttpQueryDataAvailable and WinHttpReadData), redirects followed, the
  // user's credentials offered where the server asks. The body goes to `body`
  // up to `max_bytes` (kERROR_FILE_TOO_LARGE beyond); returns the first
  // failing call's code (an ERROR_WINHTTP_* code).
  virtual Win32Code WinHttpGet(const char16_t* url, std::uint32_t milliseconds,
                               std::uint32_t max_bytes, std::uint32_t* status,
                               std::string* body) = 0;
};

// The SetupApi of this platform (only Windows has one).
SetupApi& platform_setup_api();

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_SETUP_API_H_
