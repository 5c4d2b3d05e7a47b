#include "launcher/navigate.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "launcher/clsid_override.h"
#include "launcher/owned.h"
#include "launcher/wide.h"
#include "platform/fatal.h"

namespace navbridge {
namespace {

constexpr std::int32_t kMinHeight = 768;
constexpr std::int32_t kMinWidth = 1024;

// The UTF-16 buffer lives only until SysAllocString has copied it.
OwnedBstr make_bstr(ComApi& api, std::string_view utf8) {
  const std::u16string wide = to_wide(utf8);
  return OwnedBstr(api, api.SysAllocString(wide.c_str()));
}

// Copies `body` into a new VT_UI1 array and hands it to `post_data`. On
// failure the array is destroyed here, never having been stored.
HResult fill_post_data(ComApi& api, std::string_view body, OwnedVariant& post_data) {
  // SafeArrayCreateVector counts elements in 32 bits; a longer body would be
  // cut short by the count and overrun the array by the copy.
  if (static_cast<std::uint64_t>(body.size()) > std::numeric_limits<std::uint32_t>::max()) {
    return kE_OUTOFMEMORY;
  }
  OwnedSafeArray array(api, api.SafeArrayCreateVector(static_cast<std::uint32_t>(body.size())));
  if (array.empty()) return kE_OUTOFMEMORY;
  {
    SafeArrayLock lock(api, array.get());
    if (lock.result() < 0) return lock.result();
    std::memcpy(lock.data(), body.data(), body.size());
    const HResult unlocked = lock.unlock();
    if (unlocked < 0) return unlocked;
  }
  post_data.adopt(std::move(array));
  return kS_OK;
}

// Builds Navigate's arguments and calls it when `hr` still says success.
// Returns the first failure or Navigate's result. The VARIANTs exist on every
// path; on return the URL is freed first, then they are cleared, which
// releases the headers text and the byte array.
HResult navigate_with_arguments(ComApi& api, Browser browser, HResult hr, std::string_view url,
                                std::string_view request_body, std::string_view request_headers) {
  // Declared in reverse so that they are cleared as empty, post data, headers.
  OwnedVariant headers(api);
  OwnedVariant post_data(api);
  OwnedVariant empty(api);
  if (hr < 0) return hr;

  OwnedBstr url_text = make_bstr(api, url);
  if (url_text.empty()) return kE_OUTOFMEMORY;
  OwnedBstr headers_text = make_bstr(api, request_headers);
  if (headers_text.empty()) return kE_OUTOFMEMORY;
  headers.adopt(std::move(headers_text));

  if (!request_body.empty()) {
    hr = fill_post_data(api, request_body, post_data);
    if (hr < 0) return hr;
  }
  return api.Navigate(browser, url_text.get(), empty.get(), empty.get(), post_data.get(),
                      headers.get());
}

// Makes the window at least kMinWidth by kMinHeight and shows it. The sizing
// calls' results are of no consequence; put_Visible's is the outcome.
HResult size_and_show(ComApi& api, Browser browser) {
  std::int32_t height = 0;
  std::int32_t width = 0;
  api.get_Height(browser, &height);
  api.get_Width(browser, &width);
  api.put_Height(browser, std::max(height, kMinHeight));
  api.put_Width(browser, std::max(width, kMinWidth));
  return api.put_Visible(browser, kVARIANT_TRUE);
}

}  // namespace

HResult navigate_ie(ComApi& api, ByteSink& err, std::string_view url, std::string_view request_body,
                    std::string_view request_headers) {
  return navigate_ie(api, err, url, request_body, request_headers, BrowserCreated());
}

HResult navigate_ie(ComApi& api, ByteSink& err, std::string_view url, std::string_view request_body,
                    std::string_view request_headers, const BrowserCreated& created) {
  remove_clsid_override(api, err, kKEY_WOW64_32KEY);
  remove_clsid_override(api, err, kKEY_WOW64_64KEY);

  // First, so that it is the last to go: CoUninitialize comes after every
  // release.
  ComApartment apartment(api);
  HResult hr = apartment.result();
  if (hr < 0) write_diagnostic(err, "CoInitialize result: " + hresult_hex(hr) + "\n");

  OwnedBrowser browser(api);
  if (hr >= 0) {
    // Only a successful call hands over an object; whatever a failed one left
    // in `created_browser` is not ours to release.
    Browser created_browser{};
    hr = api.CoCreateInstance(kCLSCTX_SERVER, &created_browser);
    if (hr < 0) {
      write_diagnostic(err, "CoCreateInstance result: " + hresult_hex(hr) + "\n");
    } else {
      browser = OwnedBrowser(api, created_browser);
      if (created) created(browser.get());
    }
  }

  hr = navigate_with_arguments(api, browser.get(), hr, url, request_body, request_headers);
  // A window is shown only after a successful Navigate; otherwise the object
  // is released still hidden.
  if (hr >= 0) hr = size_and_show(api, browser.get());
  return hr;
}

std::string navigation_reply(HResult hr) {
  return (hr < 0 ? "Navigate IE failed: " : "Navigate IE succeeded: ") + std::to_string(hr);
}

std::string hresult_hex(HResult hr) {
  constexpr char kDigits[] = "0123456789abcdef";
  auto bits = static_cast<std::uint32_t>(hr);
  char reversed[8];
  int count = 0;
  do {
    reversed[count++] = kDigits[bits & 0xF];
    bits >>= 4;
  } while (bits != 0);
  std::string text = "0x";
  while (count > 0) text.push_back(reversed[--count]);
  return text;
}

}  // namespace navbridge
