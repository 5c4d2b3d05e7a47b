// Fuzzes decode_message on arbitrary payloads and checks what can be checked
// about its answer: every string kernel of this processor gives what the
// portable one gives (the same texts, or the same error at the same line and
// column); the result does not change on a second call; decoded texts are
// valid UTF-8 and survive a round trip through the reply writer; an error's
// line and column point into the payload, at a byte that fits its kind.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "channel/json_writer.h"
#include "channel/message.h"
#include "channel/scan.h"
#include "fuzz_checks.h"

namespace navbridge::fuzz {
namespace {

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The number of bytes up to and including the error point that `line` and
// `column` name, checking on the way that both lie within the payload.
std::size_t consumed_at(std::string_view payload, const DecodeError& e) {
  FUZZ_CHECK(e.line >= 1);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    const std::size_t newline = payload.find('\n', line_start);
    FUZZ_CHECK(newline != std::string_view::npos);  // line <= 1 + count of '\n'
    line_start = newline + 1;
  }
  // That line's length, its line end included: a line end can be the error
  // point itself (a backslash or a number cut short by one).
  const std::size_t newline = payload.find('\n', line_start);
  const std::size_t line_end = newline == std::string_view::npos ? payload.size() : newline + 1;
  FUZZ_CHECK(e.column <= line_end - line_start);
  return line_start + e.column;
}

void check_error(std::string_view payload, const DecodeError& e) {
  if (e.kind == JsonErrorKind::kNoMatch) {
    FUZZ_CHECK(e.line == 0 && e.column == 0);
    return;
  }
  const std::size_t consumed = consumed_at(payload, e);
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(payload[i]); };
  switch (e.kind) {
    case JsonErrorKind::kEofWhileParsingValue:
    case JsonErrorKind::kEofWhileParsingArray:
    case JsonErrorKind::kEofWhileParsingObject:
    case JsonErrorKind::kEofWhileParsingString:
      FUZZ_CHECK(consumed == payload.size());
      break;
    case JsonErrorKind::kExpectedColon:
    case JsonErrorKind::kExpectedArrayCommaOrEnd:
    case JsonErrorKind::kExpectedObjectCommaOrEnd:
    case JsonErrorKind::kExpectedValue:
    case JsonErrorKind::kMemberNameNotString:
    case JsonErrorKind::kTrailingCharacters:
      FUZZ_CHECK(e.column >= 1 && !is_whitespace(byte_at(consumed - 1)));
      break;
    case JsonErrorKind::kRecursionLimitExceeded:
      FUZZ_CHECK(e.column >= 1 && (byte_at(consumed - 1) == '[' || byte_at(consumed - 1) == '{'));
      break;
    case JsonErrorKind::kLoneSurrogate:
      FUZZ_CHECK(e.column >= 1 && is_hex_digit(byte_at(consumed - 1)));
      break;
    case JsonErrorKind::kNumberOutOfRange:
      FUZZ_CHECK(e.column >= 1 && byte_at(consumed - 1) >= '0' && byte_at(consumed - 1) <= '9');
      break;
    case JsonErrorKind::kInvalidCodePoint:
      // At the closing quotation mark of a string that is not UTF-8, or
      // just before a raw control byte.
      FUZZ_CHECK((e.column >= 1 && byte_at(consumed - 1) == '"') ||
                 (consumed < payload.size() && byte_at(consumed) < 0x20));
      break;
    case JsonErrorKind::kInvalidEscape:
    case JsonErrorKind::kUnexpectedEndOfHexEscape:
      FUZZ_CHECK(e.column >= 1);
      break;
    case JsonErrorKind::kMisspelledLiteral:
    case JsonErrorKind::kInvalidNumber:
    case JsonErrorKind::kNoMatch:
      break;
  }
}

void check_message(std::string_view payload, const WebExtMessage& message) {
  if (const auto* command = std::get_if<TextCommand>(&message)) {
    FUZZ_CHECK(is_valid_utf8(command->command));
    // What the writer makes of a text reads back as the same text.
    const std::string encoded = encode_json_string(command->command);
    FUZZ_CHECK(encoded == reference_json_string(command->command));
    const DecodeResult again = decode_message(encoded);
    FUZZ_CHECK(std::holds_alternative<Message>(again));
    FUZZ_CHECK(std::get<Message>(again).texts() == WebExtMessage(*command));
  } else {
    const auto& details = std::get<NavigationDetails>(message);
    FUZZ_CHECK(is_valid_utf8(details.url));
    FUZZ_CHECK(is_valid_utf8(details.request_body));
    FUZZ_CHECK(is_valid_utf8(details.request_headers));
    const std::string canonical = "{\"request_headers\":" + encode_json_string(details.request_headers) +
                                  ",\"url\":" + encode_json_string(details.url) +
                                  ",\"request_body\":" + encode_json_string(details.request_body) + "}";
    const DecodeResult again = decode_message(canonical);
    FUZZ_CHECK(std::holds_alternative<Message>(again));
    FUZZ_CHECK(std::get<Message>(again).texts() == WebExtMessage(details));
  }
  // After an accepted message, only whitespace may follow: a stray byte is
  // refused where it stands.
  const std::string extended = std::string(payload) + " \r\n\tx";
  const DecodeResult refused = decode_message(extended);
  const auto* error = std::get_if<DecodeError>(&refused);
  FUZZ_CHECK(error != nullptr && error->kind == JsonErrorKind::kTrailingCharacters);
  FUZZ_CHECK(consumed_at(extended, *error) == extended.size());
}

}  // namespace
}  // namespace navbridge::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace navbridge;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const DecodeResult first = decode_message(payload, scan_kernel_named("portable"));
  for (const ScanKernel* kernel : scan_kernels()) {
    FUZZ_CHECK(decode_message(payload, *kernel) == first);
  }
  if (const auto* error = std::get_if<DecodeError>(&first)) {
    fuzz::check_error(payload, *error);
    (void)describe(*error);
  } else {
    fuzz::check_message(payload, std::get<Message>(first).texts());
  }
  return 0;
}
