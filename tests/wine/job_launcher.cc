// Starts a program in a job object as Firefox starts a native messaging host
// on Windows: the job kills its processes when closed and lets a child break
// away (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK).
// The program gets this process's standard handles. Once the file named by
// the first argument exists (looked for four times a second), the job is
// terminated, as Firefox ends a host whose port has closed; this process
// then ends with 0. It ends with 3 when the job or the program could not be
// made.
//
//   job_launcher.exe KILL_FILE PROGRAM [ARGUMENT...]
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

// The command line from the second argument on, as this one wrote it.
std::wstring rest_of_command_line() {
  const wchar_t* line = GetCommandLineW();
  int skipped = 0;
  bool quoted = false;
  // Skips the program name and the kill file, each quoted or not.
  while (*line && skipped < 2) {
    while (*line == L' ' || *line == L'\t') ++line;
    while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
      if (*line == L'"') quoted = !quoted;
      ++line;
    }
    ++skipped;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 3;
  const std::wstring kill_file = argv[1];
  LocalFree(argv);

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return 3;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return 3;
  }
  std::wstring command = rest_of_command_line();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process)) {
    return 3;
  }
  if (!AssignProcessToJobObject(job, process.hProcess)) {
    TerminateProcess(process.hProcess, 3);
    return 3;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  while (GetFileAttributesW(kill_file.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(250);
  TerminateJobObject(job, 1);
  WaitForSingleObject(process.hProcess, 10000);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return 0;
}
