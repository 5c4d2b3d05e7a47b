#ifndef NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_
#define NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "setup/setup_api.h"
#include "text/utf.h"

namespace navbridge::setup {

// A registry below HKEY_CURRENT_USER and a file system in memory, with a log
// of calls and a planned failure. Key names compare without regard to ASCII
// case, as Windows compares them; file paths compare exactly.
class FakeSetupApi final : public SetupApi {
 public:
  struct Value {
    std::uint32_t type;
    std::vector<std::byte> data;
    bool operator==(const Value&) const = default;
  };
  struct KeyData {
    std::string name;                     // as first created
    std::map<std::string, Value> values;  // by lower-case name
    bool operator==(const KeyData&) const = default;
  };
  using Registry = std::map<std::string, KeyData>;  // by lower-case path

  Registry registry;
  std::map<std::string, std::string> files;  // UTF-8 path -> bytes
  std::set<std::string> folders{"C:", "C:\\navbridge", "C:\\work"};
  std::string module_path = "C:\\navbridge\\navbridge-setup.exe";
  std::string current_folder = "C:\\work";
  std::vector<std::string> calls;

  FakeSetupApi() {
    add_key("Software");
    add_key("Software\\Microsoft");
  }

  ~FakeSetupApi() override {
    EXPECT_TRUE(open_keys_.empty()) << "registry keys left open";
    EXPECT_TRUE(open_files_.empty()) << "files left open";
  }

  // The n-th call (counting from 1) of a method that can fail returns `code`.
  void fail_call(std::size_t n, Win32Code code) {
    fail_at_ = n;
    fail_code_ = code;
  }
  std::size_t fallible_calls() const { return fallible_; }
  std::size_t live_handles() const { return open_keys_.size() + open_files_.size(); }
  std::size_t double_closes() const { return double_closes_; }

  void add_key(const std::string& path) {
    std::size_t slash = 0;
    while ((slash = path.find('\\', slash + 1)) != std::string::npos) {
      registry.try_emplace(lower(path.substr(0, slash)), KeyData{path.substr(0, slash), {}});
    }
    registry.try_emplace(lower(path), KeyData{path, {}});
  }
  void set_string_value(const std::string& path, const std::string& name, const std::string& text) {
    add_key(path);
    registry[lower(path)].values[lower(name)] = Value{kREG_SZ, to_reg_sz(text)};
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

  Win32Code RegCreateKeyExW(const char16_t* sub_key, RegKey* out,
                            std::uint32_t* disposition) override {
    std::string path = narrow(sub_key);
    if (Win32Code code = log("RegCreateKeyExW " + path)) return code;
    *disposition = has_key(path) ? 2 : kREG_CREATED_NEW_KEY;
    add_key(path);
    *out = open(path);
    return kERROR_SUCCESS;
  }
  Win32Code RegOpenKeyExW(const char16_t* sub_key, RegKey* out) override {
    std::string path = narrow(sub_key);
    if (Win32Code code = log("RegOpenKeyExW " + path)) return code;
    if (!has_key(path)) return kERROR_FILE_NOT_FOUND;
    *out = open(path);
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
    return kERROR_SUCCESS;
  }
  Win32Code RegQueryInfoKeyW(RegKey key, std::uint32_t* sub_keys, std::uint32_t* values) override {
    if (Win32Code code = log("RegQueryInfoKeyW")) return code;
    *sub_keys = static_cast<std::uint32_t>(count_sub_keys(open_keys_.at(key)));
    *values = static_cast<std::uint32_t>(key_data(key).values.size());
    return kERROR_SUCCESS;
  }
  Win32Code RegDeleteKeyExW(const char16_t* sub_key) override {
    std::string path = narrow(sub_key);
    if (Win32Code code = log("RegDeleteKeyExW " + path)) return code;
    if (!has_key(path)) return kERROR_FILE_NOT_FOUND;
    if (count_sub_keys(lower(path)) != 0) return kERROR_ACCESS_DENIED;
    registry.erase(lower(path));
    return kERROR_SUCCESS;
  }
  Win32Code RegCloseKey(RegKey key) override {
    calls.push_back("RegCloseKey");
    if (open_keys_.erase(key) == 0) ++double_closes_;
    return kERROR_SUCCESS;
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
    std::uint32_t n = std::min<std::uint32_t>(size, 7);
    files.at(open_files_.at(file).path).append(reinterpret_cast<const char*>(data), n);
    *written = n;
    return kERROR_SUCCESS;
  }
  Win32Code CloseHandle(FileHandle file) override {
    calls.push_back("CloseHandle");
    if (open_files_.erase(file) == 0) ++double_closes_;
    return kERROR_SUCCESS;
  }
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
  std::map<FileHandle, OpenFile> open_files_;
  std::uintptr_t next_handle_ = 0x100;
  std::size_t fallible_ = 0;
  std::size_t fail_at_ = 0;
  Win32Code fail_code_ = 0;
  std::size_t double_closes_ = 0;
};

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_TESTS_UNIT_SETUP_FAKE_SETUP_API_H_
