// ASCII-only case handling, for the parts of URLs, paths and protocol
// names that are compared without case whatever the locale.
#ifndef NAVBRIDGE_TEXT_ASCII_H_
#define NAVBRIDGE_TEXT_ASCII_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace navbridge {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace navbridge

#endif  // NAVBRIDGE_TEXT_ASCII_H_
