#ifndef NAVBRIDGE_LAUNCHER_CLSID_OVERRIDE_H_
#define NAVBRIDGE_LAUNCHER_CLSID_OVERRIDE_H_

#include <cstdint>

#include "launcher/com_api.h"
#include "platform/streams.h"

namespace navbridge {

// Deletes HKCU\SOFTWARE\Classes\CLSID\{0002DF01-0000-0000-C000-000000000046}
// with its subtree in one registry view (kKEY_WOW64_32KEY or
// kKEY_WOW64_64KEY). Reports failures, and a deletion, as lines on `err`;
// never fails towards the caller.
void remove_clsid_override(ComApi& api, ByteSink& err, std::uint32_t view_flag);

}  // namespace navbridge

#endif  // NAVBRIDGE_LAUNCHER_CLSID_OVERRIDE_H_
