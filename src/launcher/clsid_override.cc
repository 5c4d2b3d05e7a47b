#include "launcher/clsid_override.h"

#include <string>
#include <string_view>

#include "launcher/owned.h"
#include "launcher/wide.h"
#include "platform/fatal.h"

namespace navbridge {
namespace {

constexpr std::string_view kParentPath = "SOFTWARE\\Classes\\CLSID";
constexpr std::string_view kOverrideKey = "{0002DF01-0000-0000-C000-000000000046}";

void report(ByteSink& err, std::string_view call, Win32Code code) {
  write_diagnostic(err, std::string(call) + " returns: " + std::to_string(code) + "\n");
}

}  // namespace

void remove_clsid_override(ComApi& api, ByteSink& err, std::uint32_t view_flag) {
  const std::u16string parent_path = to_wide(kParentPath);
  Key opened{};
  const Win32Code open_code =
      api.RegOpenKeyExW(parent_path.c_str(), 0, kKEY_QUERY_SET_ENUMERATE | view_flag, &opened);
  if (open_code != kERROR_SUCCESS) report(err, "RegOpenKeyExW", open_code);
  // The handle, not the code, decides: whatever handle the call gave back is
  // closed, and none is closed when it gave back none.
  OwnedKey parent(api, opened);
  if (parent.empty()) return;

  const std::u16string override_key = to_wide(kOverrideKey);
  const Win32Code delete_code = api.RegDeleteTreeW(parent.get(), override_key.c_str());
  if (delete_code == kERROR_SUCCESS) {
    write_diagnostic(err, "RegDeleteTreeW succeeded\n");
  } else if (delete_code != kERROR_FILE_NOT_FOUND) {
    // Not finding the key is the usual case: there is no override to remove.
    report(err, "RegDeleteTreeW", delete_code);
  }

  const Win32Code close_code = parent.close();
  if (close_code != kERROR_SUCCESS) report(err, "RegCloseKey", close_code);
}

}  // namespace navbridge
