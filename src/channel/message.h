#ifndef NAVBRIDGE_CHANNEL_MESSAGE_H_
#define NAVBRIDGE_CHANNEL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "channel/scan.h"

namespace navbridge {

// A request to open `url` in Internet Explorer. The texts are UTF-8 and may
// hold U+0000; an absent request_body or request_headers is the empty text.
// They view the bytes of the Message that holds them.
struct NavigationDetails {
  std::string_view url;
  std::string_view request_body;
  std::string_view request_headers;
  friend bool operator==(const NavigationDetails&, const NavigationDetails&) = default;
};

// A bare JSON string sent by the extension, such as "ping".
struct TextCommand {
  std::string_view command;
  friend bool operator==(const TextCommand&, const TextCommand&) = default;
};

// The texts of one decoded inbound message.
using WebExtMessage = std::variant<NavigationDetails, TextCommand>;

// A frame's body: one zero-filled allocation of its size. Decoding rewrites
// it in place and the message keeps it, so a body is never copied.
class MessageBody {
 public:
  MessageBody() = default;
  // Ends the process when the memory cannot be had.
  explicit MessageBody(std::size_t size);
  // A body holding a copy of `bytes`.
  static MessageBody copy_of(std::string_view bytes);

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char[], Free> bytes_;
  std::size_t size_ = 0;
};

// One decoded inbound message: its texts, and the body they lie in. Moving
// it moves no bytes, so the texts stay valid.
class Message {
 public:
  Message(MessageBody body, WebExtMessage texts) : body_(std::move(body)), texts_(texts) {}

  const WebExtMessage& texts() const { return texts_; }

  // Equal texts.
  friend bool operator==(const Message& a, const Message& b) { return a.texts_ == b.texts_; }

 private:
  MessageBody body_;
  WebExtMessage texts_;
};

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

using DecodeResult = std::variant<Message, DecodeError>;

// Bytes [begin, end) of a body already found to hold no quotation mark,
// backslash or byte below 0x20 and to be well-formed UTF-8 on their own,
// found while the body was read and still in cache. Inside a string, the
// decoder steps over them instead of reading them from memory again.
struct KnownText {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const KnownText&, const KnownText&) = default;
};

// Decodes one frame body (bytes of any length, no terminator assumed) in
// place: the message it returns keeps the body, whose bytes it has rewritten.
// Keeps no state and never ends the process.
DecodeResult decode_message(MessageBody body, const ScanKernel& kernel = scan_kernel());

// The same, stepping over `known_text` (sorted, not overlapping) where a
// string's text begins within it. The outcome is the one without it.
DecodeResult decode_message(MessageBody body, const ScanKernel& kernel,
                            std::span<const KnownText> known_text);

// The same on a copy of `payload`, for tests and tools.
DecodeResult decode_message(std::string_view payload, const ScanKernel& kernel = scan_kernel());

// The human text of a kind: the no-match message for kNoMatch.
std::string_view describe(JsonErrorKind kind);

// "<kind text> at line L column C", as shown in the fatal diagnostic.
std::string describe(const DecodeError& error);

std::ostream& operator<<(std::ostream& os, JsonErrorKind kind);
std::ostream& operator<<(std::ostream& os, const DecodeError& error);
std::ostream& operator<<(std::ostream& os, const Message& message);

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_MESSAGE_H_
