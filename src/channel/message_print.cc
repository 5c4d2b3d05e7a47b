// What the tests and checkers print for messages and decoding errors. A file
// of its own, so that the host, which prints none of them, links no streams.

#include <ostream>

#include "channel/message.h"

namespace navbridge {

// Prints decoding results as text on a stream: kinds by enumerator name, message texts as hex, and
// errors as a kind with its position. The error printer calls this kind printer, so a kind reads
// the same alone or within an error. Each printer returns the stream it was given, so calls chain.
std::ostream& operator<<(std::ostream& os, JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::kEofWhileParsingValue:
      return os << "kEofWhileParsingValue";
    case JsonErrorKind::kEofWhileParsingArray:
      return os << "kEofWhileParsingArray";
    case JsonErrorKind::kEofWhileParsingObject:
      return os << "kEofWhileParsingObject";
    case JsonErrorKind::kEofWhileParsingString:
      return os << "kEofWhileParsingString";
    case JsonErrorKind::kExpectedColon:
      return os << "kExpectedColon";
    case JsonErrorKind::kExpectedArrayCommaOrEnd:
      return os << "kExpectedArrayCommaOrEnd";
    case JsonErrorKind::kExpectedObjectCommaOrEnd:
      return os << "kExpectedObjectCommaOrEnd";
    case JsonErrorKind::kMisspelledLiteral:
      return os << "kMisspelledLiteral";
    case JsonErrorKind::kExpectedValue:
      return os << "kExpectedValue";
    case JsonErrorKind::kInvalidEscape:
      return os << "kInvalidEscape";
    case JsonErrorKind::kInvalidNumber:
      return os << "kInvalidNumber";
    case JsonErrorKind::kNumberOutOfRange:
      return os << "kNumberOutOfRange";
    case JsonErrorKind::kInvalidCodePoint:
      return os << "kInvalidCodePoint";
    case JsonErrorKind::kMemberNameNotString:
      return os << "kMemberNameNotString";
    case JsonErrorKind::kLoneSurrogate:
      return os << "kLoneSurrogate";
    case JsonErrorKind::kUnexpectedEndOfHexEscape:
      return os << "kUnexpectedEndOfHexEscape";
    case JsonErrorKind::kTrailingCharacters:
      return os << "kTrailingCharacters";
    case JsonErrorKind::kRecursionLimitExceeded:
      return os << "kRecursionLimitExceeded";
    case JsonErrorKind::kNoMatch:
      return os << "kNoMatch";
  }
  // Reached only by a value that is no enumerator, such as 200, which prints as
  // JsonErrorKind(200). Without the cast to int, a scoped enum would not convert to a number here.
  return os << "JsonErrorKind(" << static_cast<int>(kind) << ")";
}

std::ostream& operator<<(std::ostream& os, const Message& message) {
  // Texts in hex: they may hold any byte.
  const auto hex = [&os](std::string_view text) {
    constexpr char kDigits[] = "0123456789abcdef";
    os << '"';
    for (const char c : text) {
      // Plain char may be signed: 0xC3 could then be negative, and its shifted value would index
      // before kDigits.
      const auto byte = static_cast<unsigned char>(c);
      // High half first, two digits for each byte, zeros kept: "ping" prints as "70696e67" and a
      // newline as "0a".
      os << kDigits[byte >> 4] << kDigits[byte & 0x0F];
    }
    os << '"';
  };
  // get_if gives null when the variant holds the other alternative, a TextCommand, so the std::get
  // further down matches.
  if (const auto* details = std::get_if<NavigationDetails>(&message.texts())) {
    os << "NavigationDetails{";
    hex(details->url);
    os << ", ";
    // An absent member and an empty one both print as "".
    hex(details->request_body);
    os << ", ";
    hex(details->request_headers);
    return os << "}";
  }
  os << "TextCommand{";
  hex(std::get<TextCommand>(message.texts()).command);
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const DecodeError& error) {
  return os << "DecodeError{" << error.kind << ", line " << error.line << ", column "
            << error.column << "}";
}

}  // namespace navbridge
