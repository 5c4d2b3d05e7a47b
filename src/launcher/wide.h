#ifndef NAVBRIDGE_LAUNCHER_WIDE_H_
#define NAVBRIDGE_LAUNCHER_WIDE_H_

#include <string>
#include <string_view>

namespace navbridge {

// Converts UTF-8 to UTF-16 code units. The result's c_str() is the
// NUL-terminated buffer handed to Windows; a U+0000 in the text becomes a 0
// unit inside it. Bytes that are not well-formed UTF-8 become U+FFFD, one per
// maximal ill-formed subpart. Ends the process with "capacity overflow" when the buffer
// would need more than 2^31 - 1 bytes, and with the out-of-memory line when it
// cannot be allocated.
std::u16string to_wide(std::string_view utf8);

}  // namespace navbridge

#endif  // NAVBRIDGE_LAUNCHER_WIDE_H_
