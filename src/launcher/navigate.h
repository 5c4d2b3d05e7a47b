#ifndef NAVBRIDGE_LAUNCHER_NAVIGATE_H_
#define NAVBRIDGE_LAUNCHER_NAVIGATE_H_

#include <functional>
#include <string>
#include <string_view>

#include "launcher/com_api.h"
#include "platform/streams.h"

namespace navbridge {

// Removes the class override in both registry views, starts Internet
// Explorer through COM, navigates it with the body as POST data and the
// headers as extra request headers, makes its window at least 1024x768 and
// visible. Returns the one HRESULT of the outcome: negative is failure.
// Writes "CoInitialize result: 0x..." or "CoCreateInstance result: 0x..."
// to `err` when those fail. Everything it makes is released on every path.
HResult navigate_ie(ComApi& api, ByteSink& err, std::string_view url,
                    std::string_view request_body, std::string_view request_headers);

// Called with the browser object once it is created and before Navigate,
// for a caller that watches the window: the object stays navigate_ie's to
// release, so a caller that keeps it takes a reference of its own.
using BrowserCreated = std::function<void(Browser)>;

// navigate_ie, calling `created` (when set) between creation and Navigate.
HResult navigate_ie(ComApi& api, ByteSink& err, std::string_view url,
                    std::string_view request_body, std::string_view request_headers,
                    const BrowserCreated& created);

// "Navigate IE succeeded: <hr>" or "Navigate IE failed: <hr>", signed decimal.
std::string navigation_reply(HResult hr);

// "0x" and the HRESULT's 32 bits in lower-case hex, no leading zeros.
std::string hresult_hex(HResult hr);

}  // namespace navbridge

#endif  // NAVBRIDGE_LAUNCHER_NAVIGATE_H_
