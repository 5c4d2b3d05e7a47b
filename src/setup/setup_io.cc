#include "setup/setup_io.h"

#include <algorithm>
#include <vector>

#include "text/utf.h"

namespace navbridge::setup {
namespace {

constexpr std::uint32_t kMaxManifestBytes = 1 << 20;

}  // namespace

std::u16string widen(std::string_view utf8) { return utf8_to_utf16(utf8).value_or(u"\uFFFD"); }

std::string for_display(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

std::u16string folder_of(std::u16string_view path) {
  std::size_t slash = path.find_last_of(u"\\/");
  return std::u16string(slash == std::u16string_view::npos ? std::u16string_view()
                                                           : path.substr(0, slash));
}

std::string describe(SetupApi& api, Win32Code code) {
  std::string text = for_display(api.FormatMessageW(code));
  return text.empty() ? "error " + std::to_string(code)
                      : text + " (error " + std::to_string(code) + ")";
}

Win32Code query_string(SetupApi& api, RegKey key, std::string_view name, std::u16string* out) {
  std::u16string wide_name = widen(name);
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  Win32Code code = api.RegQueryValueExW(key, wide_name.c_str(), &type, nullptr, &size);
  // The value can grow between the two calls; ask again a few times.
  for (int attempt = 0; code == kERROR_SUCCESS && attempt < 4; ++attempt) {
    if (type != kREG_SZ) return kERROR_INVALID_DATA;
    std::vector<std::byte> data(size);
    code = api.RegQueryValueExW(key, wide_name.c_str(), &type, data.data(), &size);
    if (code == kERROR_MORE_DATA) {
      code = kERROR_SUCCESS;
      continue;
    }
    if (code != kERROR_SUCCESS) return code;
    if (type != kREG_SZ) return kERROR_INVALID_DATA;
    out->assign(size / 2, u'\0');
    for (std::size_t i = 0; i < out->size(); ++i) {
      (*out)[i] = static_cast<char16_t>(std::to_integer<unsigned>(data[2 * i]) |
                                        std::to_integer<unsigned>(data[2 * i + 1]) << 8);
    }
    // REG_SZ data may or may not end with its terminator.
    while (!out->empty() && out->back() == u'\0') out->pop_back();
    return kERROR_SUCCESS;
  }
  return code == kERROR_SUCCESS ? kERROR_MORE_DATA : code;
}

Win32Code read_file(SetupApi& api, const std::u16string& path, std::string* out) {
  FileHandle handle{};
  if (Win32Code code = api.CreateFileW(path.c_str(), FileAccess::kRead, &handle)) return code;
  OwnedFile file(api, handle);
  out->clear();
  std::byte buffer[4096];
  while (true) {
    std::uint32_t read = 0;
    Win32Code code = api.ReadFile(file.get(), buffer, sizeof buffer, &read);
    if (code != kERROR_SUCCESS) return code;
    if (read == 0) return kERROR_SUCCESS;
    out->append(reinterpret_cast<const char*>(buffer), std::min<std::size_t>(read, sizeof buffer));
    if (out->size() > kMaxManifestBytes) return kERROR_FILE_TOO_LARGE;
  }
}

std::string key_path(const Registration& r, const NativeHost& host) {
  return std::string(r.parent) + "\\" + std::string(host.name);
}

std::string key_display(const Scope& scope, std::string_view path) {
  std::string text = std::string(scope.root_name) + "\\" + std::string(path);
  if (scope.view == kKEY_WOW64_32KEY) text += " (32-bit view)";
  if (scope.view == kKEY_WOW64_64KEY) text += " (64-bit view)";
  return text;
}

Win32Code open_registration(SetupApi& api, const Scope& scope, const Registration& r,
                            OwnedRegKey* out, const NativeHost& host) {
  RegKey raw{};
  Win32Code code = api.RegOpenKeyExW(scope.root, widen(key_path(r, host)).c_str(),
                                     kKEY_QUERY_VALUE | scope.view, &raw);
  if (code == kERROR_SUCCESS) *out = OwnedRegKey(api, raw);
  return code;
}

}  // namespace navbridge::setup
