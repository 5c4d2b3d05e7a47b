// A stand-in for the browser the session host starts once the port has
// closed: appends its arguments (without the program name), as
// CommandLineToArgvW reads them, to the file %NAVBRIDGE_ARGV_LOG% as one
// JSON array of strings per start, and ends.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  wchar_t log[4096];
  const DWORD length = GetEnvironmentVariableW(L"NAVBRIDGE_ARGV_LOG", log, 4096);
  if (length == 0 || length >= 4096) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 2;
  std::string line = "[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? ", " : "") + json_string(utf8(argv[i]));
  line += "]\n";
  LocalFree(argv);
  FILE* file = _wfopen(log, L"ab");
  if (!file) return 2;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
  return 0;
}
