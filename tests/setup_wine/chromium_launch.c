/* Starts a native messaging host the way Chromium does on Windows, without
 * navbridge-setup, so the Wine setup tier can compare doctor's verdict with
 * what cmd.exe really does:
 *
 *   %COMSPEC% /d /s /c ""<exe>" <origin> --parent-window=0"
 *       < \\.\pipe\chrome.nativeMessaging.in.<hex>
 *       > \\.\pipe\chrome.nativeMessaging.out.<hex>
 *
 * with both pipes made by CreateNamedPipeW (byte mode, overlapped, first
 * instance) and the exe's folder as working directory. It sends the frame
 * "ping", reads one reply frame, closes the host's input and waits for the
 * end. cmd.exe's standard error is this program's.
 *
 * Usage: chromium_launch.exe <host exe> <origin>
 * Prints one line: "exit <status> reply <JSON text>" or "exit <status> no
 * reply"; "timeout" when the host had to be killed. Exits 0 when it could
 * make the launch at all, 3 when it could not. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#define WAIT_MS 15000

static HANDLE process; /* cmd.exe: a wait ends early when it has ended */

static HANDLE make_pipe(const wchar_t *name, DWORD direction) {
  return CreateNamedPipeW(name, direction | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
}

/* One overlapped operation that may pend: waits for it at most WAIT_MS. */
static BOOL finish(HANDLE file, OVERLAPPED *o, BOOL started, DWORD *count) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
  HANDLE both[2] = {o->hEvent, process};
  if (WaitForMultipleObjects(process ? 2 : 1, both, FALSE, WAIT_MS) != WAIT_OBJECT_0 &&
      WaitForSingleObject(o->hEvent, 0) != WAIT_OBJECT_0) {
    CancelIoEx(file, o);
    GetOverlappedResult(file, o, count, TRUE);
    return FALSE;
  }
  return GetOverlappedResult(file, o, count, FALSE);
}

static BOOL connect_pipe(HANDLE pipe) {
  OVERLAPPED o;
  DWORD count = 0;
  BOOL ok;
  ZeroMemory(&o, sizeof o);
  o.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (ConnectNamedPipe(pipe, &o) || GetLastError() == ERROR_PIPE_CONNECTED) {
    ok = TRUE;
  } else {
    ok = finish(pipe, &o, FALSE, &count);
  }
  CloseHandle(o.hEvent);
  return ok;
}

static BOOL transfer(HANDLE pipe, BOOL write, char *data, DWORD size) {
  while (size > 0) {
    OVERLAPPED o;
    DWORD count = 0;
    BOOL started, ok;
    ZeroMemory(&o, sizeof o);
  o.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    started = write ? WriteFile(pipe, data, size, &count, &o) : ReadFile(pipe, data, size, &count, &o);
    ok = started ? GetOverlappedResult(pipe, &o, &count, TRUE) : finish(pipe, &o, FALSE, &count);
    CloseHandle(o.hEvent);
    if (!ok || count == 0) return FALSE;
    data += count;
    size -= count;
  }
  return TRUE;
}

int wmain(int argc, wchar_t **argv) {
  static wchar_t in_name[128], out_name[128], comspec[MAX_PATH], folder[4096], line[16384];
  static char reply[4096];
  unsigned long long unique;
  HANDLE in, out, err, job;
  STARTUPINFOW si;
  PROCESS_INFORMATION pi;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  DWORD code = 0, n = 0;
  wchar_t *slash;
  unsigned char frame[10] = {6, 0, 0, 0, '"', 'p', 'i', 'n', 'g', '"'};
  BOOL answered = FALSE, ended;

  ZeroMemory(&si, sizeof si);
  ZeroMemory(&limits, sizeof limits);
  si.cb = sizeof si;
  if (argc != 3) {
    fwprintf(stderr, L"usage: chromium_launch <host exe> <origin>\n");
    return 3;
  }
  unique = ((unsigned long long)GetCurrentProcessId() << 32) ^ GetTickCount64();
  swprintf(in_name, 128, L"\\\\.\\pipe\\chrome.nativeMessaging.in.%016llx", unique);
  swprintf(out_name, 128, L"\\\\.\\pipe\\chrome.nativeMessaging.out.%016llx", unique);
  in = make_pipe(in_name, PIPE_ACCESS_OUTBOUND);
  out = make_pipe(out_name, PIPE_ACCESS_INBOUND);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
    fwprintf(stderr, L"CreateNamedPipeW failed: %lu\n", GetLastError());
    return 3;
  }
  if (!GetEnvironmentVariableW(L"COMSPEC", comspec, MAX_PATH)) {
    fwprintf(stderr, L"COMSPEC is not set\n");
    return 3;
  }
  swprintf(line, 16384, L"%ls /d /s /c \"\"%ls\" %ls --parent-window=0\" < %ls > %ls", comspec,
           argv[1], argv[2], in_name, out_name);
  wcsncpy(folder, argv[1], 4095);
  slash = wcsrchr(folder, L'\\');
  if (slash) *slash = 0;

  /* The job only lets this launcher end the host with cmd.exe if it hangs. */
  job = CreateJobObjectW(NULL, NULL);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err, 0,
                  TRUE, DUPLICATE_SAME_ACCESS);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = err;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED, NULL,
                      folder, &si, &pi)) {
    fwprintf(stderr, L"CreateProcessW failed: %lu\n", GetLastError());
    return 3;
  }
  process = pi.hProcess;
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  CloseHandle(err);

  if (connect_pipe(in) && connect_pipe(out) && transfer(in, TRUE, (char *)frame, sizeof frame) &&
      transfer(out, FALSE, reply, 4)) {
    n = (unsigned char)reply[0] | (unsigned char)reply[1] << 8 | (unsigned char)reply[2] << 16;
    answered = n < sizeof reply && transfer(out, FALSE, reply, n);
  }
  CloseHandle(in);
  ended = WaitForSingleObject(pi.hProcess, WAIT_MS) == WAIT_OBJECT_0;
  if (!ended) TerminateJobObject(job, 1);
  GetExitCodeProcess(pi.hProcess, &code);
  if (!ended) {
    printf("timeout\n");
  } else if (answered) {
    printf("exit %lu reply %.*s\n", code, (int)n, reply);
  } else {
    printf("exit %lu no reply\n", code);
  }
  fflush(stdout);
  CloseHandle(out);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
  return 0;
}
