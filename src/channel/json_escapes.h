#ifndef NAVBRIDGE_CHANNEL_JSON_ESCAPES_H_
#define NAVBRIDGE_CHANNEL_JSON_ESCAPES_H_

#include <array>

namespace navbridge {

// What the byte after a backslash stands for in a JSON string: the byte it
// decodes to, kUnicodeEscape for a u escape, 0 for no valid escape. Only
// data, so the kernels built with their own target flags may share it.
inline constexpr unsigned char kUnicodeEscape = 1;
inline constexpr std::array<unsigned char, 256> kJsonEscapes = [] {
  std::array<unsigned char, 256> escapes{};
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['/'] = '/';
  escapes['b'] = '\b';
  escapes['f'] = '\f';
  escapes['n'] = '\n';
  escapes['r'] = '\r';
  escapes['t'] = '\t';
  escapes['u'] = kUnicodeEscape;
  return escapes;
}();

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_JSON_ESCAPES_H_
