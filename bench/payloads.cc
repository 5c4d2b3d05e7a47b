#include "payloads.h"

#include <array>
#include <cstdint>

namespace navbridge::bench {
namespace {

// splitmix64: fixed seed, so every run and every peer sees the same bytes.
class Random {
 public:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0x6e61766272696467u;
};

// One piece of body: how it is written in JSON and what it decodes to.
struct Unit {
  std::string_view json;
  std::string_view text;
};

void append_ascii_form(Random& random, std::string& json, std::string& text) {
  static constexpr std::array<std::string_view, 8> kKeys = {
      "name", "email", "comment", "address", "city", "zip", "phone", "subject"};
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+%-._";
  std::string unit(kKeys[random.below(kKeys.size())]);
  unit += '=';
  const std::size_t length = 4 + random.below(24);
  for (std::size_t i = 0; i < length; ++i) unit += kAlphabet[random.below(kAlphabet.size())];
  unit += '&';
  json += unit;
  text += unit;
}

void append_utf8_text(Random& random, std::string& json, std::string& text) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "Grüße",     "привет",       "мир",      "日本語の",  "テキスト",
      "Ελληνικά",  "العربية",      "😀🎉",      "한국어",     "Ünïcødé"};
  std::string unit(kWords[random.below(kWords.size())]);
  unit += ' ';
  json += unit;
  text += unit;
}

void append_escape_heavy(Random& random, std::string& json, std::string& text) {
  static constexpr std::array<Unit, 5> kEscapes = {{
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\t", "\t"}, {"\\u00e9", "\xc3\xa9"}}};
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  const std::size_t length = 1 + random.below(5);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = kLetters[random.below(kLetters.size())];
    json += c;
    text += c;
  }
  const Unit& escape = kEscapes[random.below(kEscapes.size())];
  json += escape.json;
  text += escape.text;
}

// The JSON string body of kHeaders; its only special bytes are CR and LF.
std::string escaped_headers() {
  std::string out;
  for (char c : kHeaders) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One record of the unknown member; at most kMaxRecord bytes.
constexpr std::size_t kMaxRecord = 256;

void append_record(Random& random, std::string& json) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "attachment.pdf", "photo-0042.jpg", "notes.txt", "Grüße.docx", "日本語.xlsx", "résumé.odt"};
  static constexpr std::array<std::string_view, 5> kNotes = {
      "null", "\"line one\\nline two\"", "\"say \\\"hi\\\"\"", "\"\\u00e9t\\u00e9 \\ud83d\\ude00\"",
      "\"Ελληνικά κείμενο\""};
  json += "{\"name\":\"";
  json += kNames[random.below(kNames.size())];
  json += "\",\"size\":";
  json += std::to_string(random.below(10'000'000));
  json += ",\"ratio\":-";
  json += std::to_string(random.below(1000));
  json += '.';
  json += std::to_string(random.below(1000));
  json += "e-";
  json += std::to_string(random.below(20));
  json += ",\"ok\":";
  json += random.below(2) != 0 ? "true" : "false";
  json += ",\"tags\":[\"a\",\"b";
  json += std::to_string(random.below(100));
  json += "\",[1,2.5,{}]],\"note\":";
  json += kNotes[random.below(kNotes.size())];
  json += '}';
}

}  // namespace

std::string_view kind_name(BodyKind kind) {
  switch (kind) {
    case BodyKind::kAsciiForm: return "ascii";
    case BodyKind::kUtf8Text: return "utf8";
    case BodyKind::kEscapeHeavy: return "escapes";
  }
  return "?";
}

Payload make_navigation_payload(BodyKind kind, std::size_t size) {
  std::string head = "{\"url\":\"";
  head += kUrl;
  head += "\",\"request_headers\":\"";
  head += escaped_headers();
  head += "\",\"request_body\":\"";
  static constexpr std::string_view kTail = "\"}";
  // The longest unit any generator appends, so the body never overshoots.
  static constexpr std::size_t kMaxUnit = 64;

  Payload payload;
  payload.json.reserve(size);
  payload.request_body.reserve(size);
  payload.json = head;
  Random random;
  while (payload.json.size() + kMaxUnit + kTail.size() < size) {
    switch (kind) {
      case BodyKind::kAsciiForm: append_ascii_form(random, payload.json, payload.request_body); break;
      case BodyKind::kUtf8Text: append_utf8_text(random, payload.json, payload.request_body); break;
      case BodyKind::kEscapeHeavy: append_escape_heavy(random, payload.json, payload.request_body); break;
    }
  }
  while (payload.json.size() + kTail.size() < size) {
    payload.json += '.';
    payload.request_body += '.';
  }
  payload.json += kTail;
  return payload;
}

Payload make_unknown_member_payload(std::size_t size) {
  static constexpr std::string_view kBody = "name=navbridge&skip=form_state";
  std::string tail = "],\"request_headers\":\"";
  tail += escaped_headers();
  tail += "\",\"request_body\":\"";
  tail += kBody;
  tail += "\"}";

  Payload payload;
  payload.json.reserve(size);
  payload.json = "{\"url\":\"";
  payload.json += kUrl;
  payload.json += "\",\"form_state\":[";
  payload.request_body = kBody;
  Random random;
  bool first = true;
  while (payload.json.size() + 1 + kMaxRecord + tail.size() < size) {
    if (!first) payload.json += ',';
    first = false;
    append_record(random, payload.json);
  }
  // Whitespace between tokens is validated like any other byte.
  const std::size_t used = payload.json.size() + tail.size();
  if (used < size) payload.json.append(size - used, ' ');
  payload.json += tail;
  return payload;
}

}  // namespace navbridge::bench
