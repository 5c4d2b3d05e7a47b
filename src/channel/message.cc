#include "channel/message.h"

#include <cstring>
#include <utility>

#include "channel/json_reader.h"
#include "platform/fatal.h"
#include "platform/memory.h"

namespace navbridge {
namespace {

// The member names of NavigationDetails, in the order of its fields.
constexpr std::string_view kFieldNames[] = {"url", "request_body", "request_headers"};
constexpr std::size_t kLongestFieldName = 15;  // "request_headers"
constexpr int kNoField = -1;
constexpr int kFailed = -2;

// From this size on a body is worth large pages: it spans whole ones.
constexpr std::size_t kLargeBody = std::size_t{4} << 20;

int field_index(const char* name, std::size_t length) {
  for (int i = 0; i < 3; ++i) {
    const std::string_view field = kFieldNames[i];
    if (length == field.size() && std::memcmp(name, field.data(), length) == 0) return i;
  }
  return kNoField;
}

// Reads a member name: the index of the field it names, kNoField for
// another name, kFailed where it is no valid string. The names as senders
// write them are taken whole without decoding.
int read_member_name(JsonReader& reader) {
  for (int i = 0; i < 3; ++i) {
    if (reader.take_string_if(kFieldNames[i])) return i;
  }
  char name[kLongestFieldName];
  std::size_t length = 0;
  if (!reader.read_short_string(name, sizeof name, &length)) return kFailed;
  return field_index(name, length);
}

// Reads the object that starts at the reader's '{' to its closing brace.
// Returns false on a syntax error; otherwise sets *matched to whether the
// object is a NavigationDetails, whose texts are then in `out`. Once the
// object cannot match, the rest of it is only checked.
bool read_navigation(JsonReader& reader, NavigationDetails& out, bool* matched) {
  std::string_view* const fields[] = {&out.url, &out.request_body, &out.request_headers};
  bool set[3] = {false, false, false};
  bool can_match = true;
  reader.take();
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    int field = read_member_name(reader);
    if (field == kFailed || !reader.member_colon()) return false;
    if (!can_match) field = kNoField;
    if (field != kNoField && !set[field] && reader.peek() == '"') {
      set[field] = true;
      if (!reader.read_string_in_place(fields[field])) return false;
    } else {
      // A repeated known member, or one whose value is not a string, rules
      // the object out; its value is checked all the same.
      if (field != kNoField) can_match = false;
      if (!reader.skip_value(1)) return false;
    }
    step = reader.next_member();
  }
  if (step == JsonReader::Step::kFailed) return false;
  *matched = can_match && set[0];
  return true;
}

}  // namespace

MessageBody::MessageBody(std::size_t size) : size_(size) {
  if (size == 0) return;
  // calloc hands out fresh pages already zeroed, so a large body is not
  // written twice.
  bytes_.reset(static_cast<char*>(std::calloc(size, 1)));
  if (bytes_ == nullptr) out_of_memory();
  if (size >= kLargeBody) advise_large_buffer(bytes_.get(), size);
}

MessageBody MessageBody::copy_of(std::string_view bytes) {
  MessageBody body(bytes.size());
  if (!bytes.empty()) std::memcpy(body.data(), bytes.data(), bytes.size());
  return body;
}

DecodeResult decode_message(std::string_view payload, const ScanKernel& kernel) {
  return decode_message(MessageBody::copy_of(payload), kernel);
}

DecodeResult decode_message(MessageBody body, const ScanKernel& kernel) {
  return decode_message(std::move(body), kernel, {});
}

DecodeResult decode_message(MessageBody body, const ScanKernel& kernel,
                            std::span<const KnownText> known_text) {
  JsonReader reader(body.data(), body.size(), kernel);
  reader.set_known_text(known_text);
  const int first = reader.peek();
  if (first == JsonReader::kEnd) {
    reader.fail_at_end(JsonErrorKind::kEofWhileParsingValue);
    return reader.error();
  }
  WebExtMessage message;
  if (first == '{') {
    NavigationDetails details;
    bool matched = false;
    if (!read_navigation(reader, details, &matched)) return reader.error();
    if (!matched) return DecodeError{};
    message = details;
  } else if (first == '"') {
    TextCommand command;
    if (!reader.read_string_in_place(&command.command)) return reader.error();
    message = command;
  } else {
    // Neither shape; the value still has to be well-formed JSON. What follows
    // it is not looked at.
    if (!reader.skip_value(0)) return reader.error();
    return DecodeError{};
  }
  if (reader.peek() != JsonReader::kEnd) {
    reader.fail_here(JsonErrorKind::kTrailingCharacters);
    return reader.error();
  }
  return Message(std::move(body), message);
}

std::string_view describe(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::kEofWhileParsingValue:
      return "input ended where a value was expected";
    case JsonErrorKind::kEofWhileParsingArray:
      return "input ended inside an array";
    case JsonErrorKind::kEofWhileParsingObject:
      return "input ended inside an object";
    case JsonErrorKind::kEofWhileParsingString:
      return "input ended inside a string";
    case JsonErrorKind::kExpectedColon:
      return "expected a colon";
    case JsonErrorKind::kExpectedArrayCommaOrEnd:
      return "expected a comma or the end of the array";
    case JsonErrorKind::kExpectedObjectCommaOrEnd:
      return "expected a comma or the end of the object";
    case JsonErrorKind::kMisspelledLiteral:
      return "misspelled literal";
    case JsonErrorKind::kExpectedValue:
      return "expected a value";
    case JsonErrorKind::kInvalidEscape:
      return "invalid escape";
    case JsonErrorKind::kInvalidNumber:
      return "invalid number";
    case JsonErrorKind::kNumberOutOfRange:
      return "number out of range";
    case JsonErrorKind::kInvalidCodePoint:
      return "invalid code point";
    case JsonErrorKind::kMemberNameNotString:
      return "member name must be a string";
    case JsonErrorKind::kLoneSurrogate:
      return "lone surrogate";
    case JsonErrorKind::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case JsonErrorKind::kTrailingCharacters:
      return "trailing characters";
    case JsonErrorKind::kRecursionLimitExceeded:
      return "recursion limit exceeded";
    case JsonErrorKind::kNoMatch:
      return kNoMatchMessage;
  }
  return "unknown decode error";
}

std::string describe(const DecodeError& error) {
  std::string text(describe(error.kind));
  text += " at line ";
  text += std::to_string(error.line);
  text += " column ";
  text += std::to_string(error.column);
  return text;
}

}  // namespace navbridge
