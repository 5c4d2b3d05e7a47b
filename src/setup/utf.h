#ifndef NAVBRIDGE_SETUP_UTF_H_
#define NAVBRIDGE_SETUP_UTF_H_

#include <optional>
#include <string>
#include <string_view>

namespace navbridge::setup {

// Converts UTF-16 to UTF-8. Returns nullopt when the text holds a surrogate
// without its partner, which no UTF-8 text can carry.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Converts UTF-8 to UTF-16. Returns nullopt for bytes that are not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace navbridge::setup

#endif  // NAVBRIDGE_SETUP_UTF_H_
