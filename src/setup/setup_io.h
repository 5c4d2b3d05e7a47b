#ifndef NAVBRIDGE_SETUP_SETUP_IO_H_
#define NAVBRIDGE_SETUP_SETUP_IO_H_

#include <string>
#include <string_view>

#include "platform/owned.h"
#include "setup/setup.h"
#include "setup/setup_api.h"

// Helpers shared by navbridge-setup's commands: owned handles, text
// conversions for messages, and reading registry strings and small files.
namespace navbridge::setup {

using OwnedRegKey = Owned<RegKey, &SetupApi::RegCloseKey>;
using OwnedFile =
    Owned<FileHandle, static_cast<Win32Code (SetupApi::*)(FileHandle)>(&SetupApi::CloseHandle)>;
using OwnedProcess =
    Owned<ProcessHandle,
          static_cast<Win32Code (SetupApi::*)(ProcessHandle)>(&SetupApi::CloseHandle)>;

inline constexpr std::string_view kProgram = "navbridge-setup";

// UTF-16 of our own texts (constants, and UTF-8 made from UTF-16), which are
// always well-formed.
std::u16string widen(std::string_view utf8);

// For messages only: a path with a lone surrogate still gets printed.
std::string for_display(std::u16string_view text);

// The part of `path` before its last (back)slash; empty when it has none.
std::u16string folder_of(std::u16string_view path);

// "<Windows' text> (error N)", or "error N" when Windows has no text.
std::string describe(SetupApi& api, Win32Code code);

// The REG_SZ value `name` of `key` (the default value for ""), without its
// terminator; kERROR_INVALID_DATA for another type.
Win32Code query_string(SetupApi& api, RegKey key, std::string_view name, std::u16string* out);

// The whole of a file of at most 1 MiB.
Win32Code read_file(SetupApi& api, const std::u16string& path, std::string* out);

// "Software\...\NativeMessagingHosts\<host name>" of a registration.
std::string key_path(const Registration& r, const NativeHost& host = kBridgeHost);

// The key's full name for messages, with its view for HKEY_LOCAL_MACHINE.
std::string key_display(const Scope& scope, std::string_view path);

// Opens `r`'s key of `host` in `scope` for reading.
Win32Code open_registration(SetupApi& api, const Scope& scope, const Registration& r,
                            OwnedRegKey* out, const NativeHost& host = kBridgeHost);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_SETUP_IO_H_
