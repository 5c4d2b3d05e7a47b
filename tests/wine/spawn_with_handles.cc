// Starts a program with standard handles of a chosen kind and ends with its
// exit status, so that tests can give navbridge.exe what only Windows has: a
// null or INVALID_HANDLE_VALUE standard handle, or a Windows pipe whose other
// end is closed (reads then fail with ERROR_BROKEN_PIPE, writes with
// ERROR_NO_DATA).
//
//   spawn_with_handles.exe STDIN STDOUT STDERR PROGRAM [ARGUMENTS...]
//
// Each of STDIN, STDOUT and STDERR is one of
//   inherit  this process's own handle;
//   null     a null handle;
//   invalid  INVALID_HANDLE_VALUE;
//   pipe     an anonymous pipe that this process relays: for STDIN it copies
//            its own standard input into the pipe and closes the pipe when
//            that input ends; for STDOUT and STDERR it copies what comes out
//            of the pipe to its own standard output or error;
//   closed   (STDOUT and STDERR only) an anonymous pipe whose reading end is
//            closed before the program starts.
// Prints one line to its standard error and ends with status 125 when it
// cannot start the program.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSpawnFailed = 125;

struct Relay {
  HANDLE from = nullptr;
  HANDLE to = nullptr;
  HANDLE thread = nullptr;
};

DWORD WINAPI copy_bytes(void* argument) {
  Relay* relay = static_cast<Relay*>(argument);
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(relay->from, buffer, sizeof(buffer), &got, nullptr) && got != 0) {
    const char* rest = buffer;
    while (got != 0) {
      DWORD written = 0;
      if (!WriteFile(relay->to, rest, got, &written, nullptr) || written == 0) goto done;
      rest += written;
      got -= written;
    }
  }
done:
  // Closing the pipe end that this process writes ends the child's input.
  CloseHandle(relay->to);
  relay->to = nullptr;
  return 0;
}

// Makes `mode` into the child's handle for the standard stream `which`.
// Starts a relay for "pipe"; the handle given to the child is inheritable.
bool pick(const wchar_t* mode, DWORD which, HANDLE* child, Relay* relay) {
  const bool is_input = which == STD_INPUT_HANDLE;
  if (std::wcscmp(mode, L"inherit") == 0) {
    *child = GetStdHandle(which);
    if (*child != nullptr && *child != INVALID_HANDLE_VALUE) {
      SetHandleInformation(*child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return true;
  }
  if (std::wcscmp(mode, L"null") == 0) {
    *child = nullptr;
    return true;
  }
  if (std::wcscmp(mode, L"invalid") == 0) {
    *child = INVALID_HANDLE_VALUE;
    return true;
  }
  const bool relayed = std::wcscmp(mode, L"pipe") == 0;
  const bool closed = std::wcscmp(mode, L"closed") == 0;
  if (!relayed && !(closed && !is_input)) return false;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return false;
  HANDLE ours = is_input ? write_end : read_end;
  *child = is_input ? read_end : write_end;
  SetHandleInformation(*child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  if (closed) {
    CloseHandle(ours);
    return true;
  }
  relay->from = is_input ? GetStdHandle(STD_INPUT_HANDLE) : ours;
  relay->to = is_input ? ours : GetStdHandle(which);
  return true;
}

void start_relay(Relay* relay) {
  if (relay->from == nullptr) return;
  relay->thread = CreateThread(nullptr, 0, copy_bytes, relay, 0, nullptr);
}

// Quotes one argument the way CommandLineToArgvW splits it again.
void append_quoted(std::wstring& line, const wchar_t* arg) {
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t* p = arg; *p; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(*p == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += *p;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  Relay relays[3];
  if (argc < 5 || !pick(argv[1], STD_INPUT_HANDLE, &startup.hStdInput, &relays[0]) ||
      !pick(argv[2], STD_OUTPUT_HANDLE, &startup.hStdOutput, &relays[1]) ||
      !pick(argv[3], STD_ERROR_HANDLE, &startup.hStdError, &relays[2])) {
    std::fprintf(stderr,
                 "usage: spawn_with_handles STDIN STDOUT STDERR PROGRAM [ARGS...]\n"
                 "  each of STDIN STDOUT STDERR: inherit, null, invalid, pipe, closed\n");
    return kSpawnFailed;
  }
  std::wstring line;
  for (int i = 4; i < argc; ++i) {
    if (i > 4) line += L' ';
    append_quoted(line, argv[i]);
  }
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(argv[4], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "spawn_with_handles: CreateProcessW failed: %lu\n", GetLastError());
    return kSpawnFailed;
  }
  CloseHandle(process.hThread);
  // Only the child may hold the pipe ends it was given: a relay sees the end
  // of a pipe only once every writer has closed it.
  const HANDLE given[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    if (relays[i].from != nullptr || (i > 0 && std::wcscmp(argv[i + 1], L"closed") == 0)) {
      CloseHandle(given[i]);
    }
  }
  for (Relay& relay : relays) start_relay(&relay);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = kSpawnFailed;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  // The output relays end once the child's ends are closed; the input relay
  // may still wait for input nobody reads, and ends with this process.
  for (int i = 1; i < 3; ++i) {
    if (relays[i].thread != nullptr) WaitForSingleObject(relays[i].thread, 10000);
  }
  return static_cast<int>(status);
}
