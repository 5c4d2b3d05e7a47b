#ifndef NAVBRIDGE_SETUP_MANIFEST_H_
#define NAVBRIDGE_SETUP_MANIFEST_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace navbridge::setup {

// A native messaging host that navbridge-setup registers: the name browsers
// look up and extensions pass to connectNative, its exe (which the MSI puts
// beside navbridge-setup.exe), the manifest's description, and how messages
// name it where the two hosts' lines would read alike.
struct NativeHost {
  std::string_view name;
  std::string_view exe;
  std::string_view description;
  std::string_view label;
};

// navbridge.exe opens one page in Internet Explorer and ends; the session
// host keeps the Internet Explorer windows it opens and returns the sites
// they should not show to the browser (docs/session-host.md).
inline constexpr NativeHost kBridgeHost = {"org.navbridge.host", "navbridge.exe",
                                           "navbridge: opens pages in Internet Explorer", "host"};
inline constexpr NativeHost kSessionHost = {
    "org.navbridge.session", "navbridge-session.exe",
    "navbridge: keeps the Internet Explorer windows it opens and returns other sites",
    "session host"};
inline constexpr const NativeHost* kHosts[] = {&kBridgeHost, &kSessionHost};

inline constexpr std::string_view kHostName = kBridgeHost.name;

// The two manifest formats: Chromium-family browsers list origins, Firefox
// lists add-on IDs.
enum class Family { kChromium, kFirefox };

// The manifest's file name, written beside the host's exe:
// "<name>.chromium.json" or "<name>.firefox.json".
std::string manifest_file_name(const NativeHost& host, Family family);
inline std::string manifest_file_name(Family family) {
  return manifest_file_name(kBridgeHost, family);
}

// The manifest text for `family`: UTF-8 JSON without a byte order mark,
// naming the host, the absolute `host_path` (UTF-8), "type": "stdio" and the
// allowed origins ("chrome-extension://<id>/") or add-on IDs, in the order
// given. Every string goes through the project's JSON string encoder.
std::string manifest_text(const NativeHost& host, Family family, std::string_view host_path,
                          std::span<const std::string> ids);
inline std::string manifest_text(Family family, std::string_view host_path,
                                 std::span<const std::string> ids) {
  return manifest_text(kBridgeHost, family, host_path, ids);
}

// The "path" member of a manifest's top-level object, decoded (the last one
// when it is repeated). Returns nullopt when the text is not one well-formed
// JSON object or has no "path" string.
std::optional<std::string> manifest_host_path(std::string_view manifest);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_MANIFEST_H_
