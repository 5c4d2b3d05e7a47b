#ifndef NAVBRIDGE_CHANNEL_JSON_WRITER_H_
#define NAVBRIDGE_CHANNEL_JSON_WRITER_H_

#include <string>
#include <string_view>

namespace navbridge {

// Appends `text` to `out` as one JSON string: a quotation mark, the bytes with
// \" \\ \b \t \n \f \r and \u00XX (lower-case hex) for the other bytes below
// 0x20, every other byte unchanged, and a closing quotation mark.
void append_json_string(std::string& out, std::string_view text);

// The same into a new string.
std::string encode_json_string(std::string_view text);

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_JSON_WRITER_H_
