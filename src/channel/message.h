#ifndef NAVBRIDGE_CHANNEL_MESSAGE_H_
#define NAVBRIDGE_CHANNEL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace navbridge {

// A request to open `url` in Internet Explorer. The texts are UTF-8 and may
// hold U+0000; an absent request_body or request_headers is the empty text.
struct NavigationDetails {
  std::string url;
  std::string request_body;
  std::string request_headers;
  friend bool operator==(const NavigationDetails&, const NavigationDetails&) = default;
};

// A bare JSON string sent by the extension, such as "ping".
struct TextCommand {
  std::string command;
  friend bool operator==(const TextCommand&, const TextCommand&) = default;
};

// One decoded inbound message; it owns its texts.
using WebExtMessage = std::variant<NavigationDetails, TextCommand>;

// Why a payload was refused: a JSON syntax kind, or kNoMatch for well-formed
// JSON that is neither alternative of WebExtMessage.
enum class JsonErrorKind : std::uint8_t {
  kEofWhileParsingValue,
  kEofWhileParsingArray,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kExpectedColon,
  kExpectedArrayCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kMisspelledLiteral,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidCodePoint,
  kMemberNameNotString,
  kLoneSurrogate,
  kUnexpectedEndOfHexEscape,
  kTrailingCharacters,
  kRecursionLimitExceeded,
  kNoMatch,
};

// The message of the no-match failure, exactly as it is shown.
inline constexpr std::string_view kNoMatchMessage =
    "data did not match any variant of untagged enum WebExtMessage";

// A refused payload. line and column are 1-based positions of the error point
// (column 0 where the error point lies just past a line end or at the end of
// an empty last line); both are 0 for kNoMatch.
struct DecodeError {
  JsonErrorKind kind = JsonErrorKind::kNoMatch;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

using DecodeResult = std::variant<WebExtMessage, DecodeError>;

// Decodes one frame body: bytes of any length, no terminator assumed. Writes
// nothing, keeps no state and never ends the process.
DecodeResult decode_message(std::string_view payload);

// The human text of a kind: the no-match message for kNoMatch.
std::string_view describe(JsonErrorKind kind);

// "<kind text> at line L column C", as shown in the fatal diagnostic.
std::string describe(const DecodeError& error);

std::ostream& operator<<(std::ostream& os, JsonErrorKind kind);
std::ostream& operator<<(std::ostream& os, const DecodeError& error);

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_MESSAGE_H_
