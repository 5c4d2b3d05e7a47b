#ifndef NAVBRIDGE_SETUP_MANIFEST_H_
#define NAVBRIDGE_SETUP_MANIFEST_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace navbridge::setup {

// The native messaging host name that browsers look up and extensions pass
// to connectNative.
inline constexpr std::string_view kHostName = "org.navbridge.host";

// The two manifest formats: Chromium-family browsers list origins, Firefox
// lists add-on IDs.
enum class Family { kChromium, kFirefox };

// The manifest's file name, written beside the host exe.
std::string_view manifest_file_name(Family family);

// The manifest text for `family`: UTF-8 JSON without a byte order mark,
// naming kHostName, the absolute `host_path` (UTF-8), "type": "stdio" and the
// allowed origins ("chrome-extension://<id>/") or add-on IDs, in the order
// given. Every string goes through the project's JSON string encoder.
std::string manifest_text(Family family, std::string_view host_path,
                          std::span<const std::string> ids);

// The "path" member of a manifest's top-level object, decoded (the last one
// when it is repeated). Returns nullopt when the text is not one well-formed
// JSON object or has no "path" string.
std::optional<std::string> manifest_host_path(std::string_view manifest);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_MANIFEST_H_
