#include "channel/json_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "channel/json_escapes.h"
#include "text/utf.h"

namespace navbridge {
namespace {

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const unsigned char lower = c | 0x20;
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Where a string's text goes: nowhere, into a std::string, or into a small
// buffer for comparison with known names.
struct NullSink {
  void append(const unsigned char*, const unsigned char*) {}
  void put(char) {}
  void put_code_point(unsigned) {}
};

class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void append(const unsigned char* first, const unsigned char* last) {
    if (first != last) out_.append(reinterpret_cast<const char*>(first), last - first);
  }
  void put(char c) { out_.push_back(c); }
  void put_code_point(unsigned cp) {
    char bytes[4];
    out_.append(bytes, encode_utf8(cp, bytes));
  }

 private:
  std::string& out_;
};

class ShortSink {
 public:
  ShortSink(char* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  void append(const unsigned char* first, const unsigned char* last) {
    add(reinterpret_cast<const char*>(first), static_cast<std::size_t>(last - first));
  }
  void put(char c) { add(&c, 1); }
  void put_code_point(unsigned cp) {
    char bytes[4];
    add(bytes, encode_utf8(cp, bytes));
  }
  // capacity + 1 once the text has outgrown the buffer.
  std::size_t length() const { return length_; }

 private:
  void add(const char* bytes, std::size_t count) {
    if (length_ > capacity_) return;
    if (count > capacity_ - length_) {
      length_ = capacity_ + 1;
      return;
    }
    std::memcpy(buffer_ + length_, bytes, count);
    length_ += count;
  }

  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// 2^1024 - 2^970, halfway between the largest finite double and 2^1024. A
// decimal value at or above it rounds to infinity (the tie goes to the even
// neighbour, which is 2^1024); anything below rounds to a finite double.
constexpr std::string_view kOverflowBound =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179"
    "7758720709633028641669288791094655554785194040263065748867150582068190890200070838367627385"
    "4845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342"
    "711559699508093042880177904174497792";
static_assert(kOverflowBound.size() == 309);

// Exponents are clamped here while they are read; far beyond any exponent
// that digits in memory could offset.
constexpr std::int64_t kExponentClamp = 1'000'000'000'000'000;

// Whether the number with integer digits [int_first, int_last), fraction
// digits [frac_first, frac_last) and decimal exponent `exponent` has a
// magnitude that rounds beyond the largest finite double. Numbers too small
// for a double round to zero, which is no failure.
bool exceeds_double(const unsigned char* int_first, const unsigned char* int_last,
                    const unsigned char* frac_first, const unsigned char* frac_last,
                    std::int64_t exponent) {
  // The value is d.ddd * 10^magnitude, d being its first non-zero digit.
  const unsigned char* lead = int_first;
  while (lead != int_last && *lead == '0') ++lead;
  std::int64_t magnitude;
  const unsigned char* segments[2][2] = {{lead, int_last}, {frac_first, frac_last}};
  if (lead != int_last) {
    magnitude = (int_last - lead) - 1 + exponent;
  } else {
    lead = frac_first;
    while (lead != frac_last && *lead == '0') ++lead;
    if (lead == frac_last) return false;  // zero
    magnitude = -(lead - frac_first) - 1 + exponent;
    segments[0][0] = lead;
    segments[0][1] = frac_last;
    segments[1][0] = frac_last;
  }
  if (magnitude != 308) return magnitude > 308;
  // Same order of magnitude as the bound: compare digit by digit, the
  // significant digits running on from the integer part into the fraction.
  std::size_t i = 0;
  for (const auto& segment : segments) {
    for (const unsigned char* p = segment[0]; p != segment[1]; ++p, ++i) {
      if (i == kOverflowBound.size()) return true;  // the bound's digits matched: at or above it
      const char digit = static_cast<char>(*p);
      if (digit != kOverflowBound[i]) return digit > kOverflowBound[i];
    }
  }
  // Equal to the bound, or a prefix of it (whose further digits are not all
  // zero), and so below it.
  return i == kOverflowBound.size();
}

}  // namespace

// After a backslash (`p` stands on the byte after it): decodes one escape,
// surrogate pairs whole, and leaves `p` after it. A code point of 0x80 and
// above is to be written as UTF-8; below that it is the byte itself.
bool JsonReader::decode_escape(const unsigned char*& p, unsigned* code_point) {
  if (p == end_) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
  const unsigned char decoded = kJsonEscapes[*p];
  if (decoded > kUnicodeEscape) {
    *code_point = decoded;
    ++p;
    return true;
  }
  if (decoded != kUnicodeEscape) return fail_at(JsonErrorKind::kInvalidEscape, p);
  ++p;
  unsigned cp;
  if (!read_hex4(p, &cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return fail(JsonErrorKind::kLoneSurrogate, static_cast<std::size_t>(p - begin_));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p == end_) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    if (*p != '\\') return fail_at(JsonErrorKind::kUnexpectedEndOfHexEscape, p);
    ++p;
    if (p == end_) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    if (*p != 'u') return fail_at(JsonErrorKind::kUnexpectedEndOfHexEscape, p);
    ++p;
    unsigned low;
    if (!read_hex4(p, &low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail(JsonErrorKind::kLoneSurrogate, static_cast<std::size_t>(p - begin_));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  *code_point = cp;
  return true;
}

// Invalid UTF-8 is reported only at the closing quotation mark, so that a
// control byte, a bad escape or the end of the text found later wins. Each
// run between escapes is validated on its own; escapes add whole characters
// only, so this is the same as validating the decoded text.
template <typename Sink>
bool JsonReader::scan_string(Sink& sink) {
  const unsigned char* const end = end_;
  const unsigned char* p = p_ + 1;
  Utf8Carry utf8;
  for (;;) {
    const unsigned char* const run = p;
    p = kernel_->scan_text(p, end, utf8);
    if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    sink.append(run, p);
    const unsigned char c = *p;
    if (c == '"') {
      p_ = p + 1;
      if (utf8.invalid) return fail_at(JsonErrorKind::kInvalidCodePoint, p);
      return true;
    }
    if (c != '\\') {
      // A raw control byte: the error point is the byte before it.
      return fail(JsonErrorKind::kInvalidCodePoint, static_cast<std::size_t>(p - begin_));
    }
    ++p;
    unsigned cp;
    if (!decode_escape(p, &cp)) return false;
    sink.put_code_point(cp);
  }
}

bool JsonReader::read_string_in_place(std::string_view* text) {
  // The bytes about to be rewritten hold no line end: count up to them now.
  count_lines_to(p_);
  counted_to_ = end_;
  const unsigned char* const end = end_;
  unsigned char* const first = const_cast<unsigned char*>(p_ + 1);
  Utf8Carry utf8;
  // Up to the first escape the text already stands where it belongs. Text
  // that begins on a character boundary (after the quotation mark) within a
  // known span is plain up to the span's end, which is a boundary too.
  const unsigned char* p = kernel_->scan_text(skip_known_text(first), end, utf8);
  unsigned char* out = const_cast<unsigned char*>(p);
  for (;;) {
    if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    const unsigned char c = *p;
    if (c == '"') {
      p_ = p + 1;
      counted_to_ = p_;
      if (utf8.invalid) return fail_at(JsonErrorKind::kInvalidCodePoint, p);
      *text = std::string_view(reinterpret_cast<const char*>(first),
                               static_cast<std::size_t>(out - first));
      return true;
    }
    if (c != '\\') return fail(JsonErrorKind::kInvalidCodePoint, static_cast<std::size_t>(p - begin_));
    ++p;
    unsigned cp;
    if (!decode_escape(p, &cp)) return false;
    // An escape takes two bytes or more and decodes to fewer, so `out` stays
    // behind `p` and nothing unread is overwritten.
    if (cp < 0x80) {
      *out++ = static_cast<unsigned char>(cp);
    } else {
      out += encode_utf8(cp, reinterpret_cast<char*>(out));
    }
    p = kernel_->decode_text(p, end, &out, utf8);
  }
}

void JsonReader::count_lines_to(const unsigned char* stop) {
  const unsigned char* p = counted_to_;
  while (p < stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++line_;
    p = static_cast<const unsigned char*>(nl) + 1;
    line_start_ = p;
  }
  if (stop > counted_to_) counted_to_ = stop;
}

// Reads the four digits of a u escape, one at a time, leaving `p` after them.
bool JsonReader::read_hex4(const unsigned char*& p, unsigned* value) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p == end_) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    const int digit = hex_value(*p);
    if (digit < 0) return fail_at(JsonErrorKind::kInvalidEscape, p);
    v = (v << 4) | static_cast<unsigned>(digit);
    ++p;
  }
  *value = v;
  return true;
}

bool JsonReader::read_string(std::string& out) {
  StringSink sink(out);
  return scan_string(sink);
}

bool JsonReader::read_short_string(char* buffer, std::size_t capacity, std::size_t* length) {
  ShortSink sink(buffer, capacity);
  const bool ok = scan_string(sink);
  *length = sink.length();
  return ok;
}

bool JsonReader::skip_value(int depth) {
  // The containers opened here, innermost last: true for an object. An
  // explicit stack keeps one frame for the whole value.
  bool is_object[kMaxJsonDepth];
  int open = 0;
  for (;;) {
    // At the first byte of a value.
    const unsigned char c = *p_;
    if (c == '[' || c == '{') {
      if (depth + open >= kMaxJsonDepth) return fail_here(JsonErrorKind::kRecursionLimitExceeded);
      take();
      const bool object = c == '{';
      const Step step = object ? first_member() : first_element();
      if (step == Step::kFailed) return false;
      if (step == Step::kItem) {
        is_object[open++] = object;
        if (object && !skip_member_name()) return false;
        continue;
      }
    } else if (!skip_scalar()) {
      return false;
    }
    // After a whole value: close containers until one has a next item.
    for (;;) {
      if (open == 0) return true;
      const bool object = is_object[open - 1];
      const Step step = object ? next_member() : next_element();
      if (step == Step::kFailed) return false;
      if (step == Step::kItem) {
        if (object && !skip_member_name()) return false;
        break;
      }
      --open;
    }
  }
}

bool JsonReader::skip_member_name() {
  NullSink sink;
  return scan_string(sink) && member_colon();
}

bool JsonReader::skip_scalar() {
  switch (*p_) {
    case '"': {
      NullSink sink;
      return scan_string(sink);
    }
    case 't':
      return skip_literal("true");
    case 'f':
      return skip_literal("false");
    case 'n':
      return skip_literal("null");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return skip_number();
    default:
      return fail_here(JsonErrorKind::kExpectedValue);
  }
}

bool JsonReader::skip_literal(std::string_view word) {
  // The first letter has been seen by skip_value.
  for (std::size_t i = 1; i < word.size(); ++i) {
    const unsigned char* p = p_ + i;
    if (p == end_) return fail_at_end(JsonErrorKind::kMisspelledLiteral);
    if (*p != static_cast<unsigned char>(word[i])) {
      return fail_at(JsonErrorKind::kMisspelledLiteral, p);
    }
  }
  p_ += word.size();
  return true;
}

bool JsonReader::skip_number() {
  const unsigned char* const end = end_;
  const unsigned char* p = p_;
  if (*p == '-') {
    ++p;
    if (p == end) return fail_at_end(JsonErrorKind::kInvalidNumber);
  }
  const unsigned char* const int_first = p;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return fail_at(JsonErrorKind::kInvalidNumber, p);
  } else if (is_digit(*p)) {
    do ++p;
    while (p != end && is_digit(*p));
  } else {
    return fail_at(JsonErrorKind::kInvalidNumber, p);
  }
  const unsigned char* const int_last = p;
  const unsigned char* frac_first = p;
  const unsigned char* frac_last = p;
  if (p != end && *p == '.') {
    ++p;
    if (p == end) return fail_at_end(JsonErrorKind::kInvalidNumber);
    if (!is_digit(*p)) return fail_at(JsonErrorKind::kInvalidNumber, p);
    frac_first = p;
    do ++p;
    while (p != end && is_digit(*p));
    frac_last = p;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p | 0x20) == 'e') {
    ++p;
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      ++p;
    }
    if (p == end) return fail_at_end(JsonErrorKind::kInvalidNumber);
    if (!is_digit(*p)) return fail_at(JsonErrorKind::kInvalidNumber, p);
    do {
      if (exponent < kExponentClamp) exponent = exponent * 10 + (*p - '0');
      ++p;
    } while (p != end && is_digit(*p));
    if (negative) exponent = -exponent;
  }
  p_ = p;
  if (exceeds_double(int_first, int_last, frac_first, frac_last, exponent)) {
    // The error point is the number's last digit.
    return fail(JsonErrorKind::kNumberOutOfRange, offset());
  }
  return true;
}

JsonReader::Step JsonReader::first_member() {
  const int c = peek();
  if (c == '"') return Step::kItem;
  if (c == '}') {
    take();
    return Step::kClosed;
  }
  if (c == kEnd) {
    fail_at_end(JsonErrorKind::kEofWhileParsingObject);
  } else {
    fail_here(JsonErrorKind::kMemberNameNotString);
  }
  return Step::kFailed;
}

bool JsonReader::member_colon() {
  const int c = peek();
  if (c == kEnd) return fail_at_end(JsonErrorKind::kEofWhileParsingObject);
  if (c != ':') return fail_here(JsonErrorKind::kExpectedColon);
  take();
  if (peek() == kEnd) return fail_at_end(JsonErrorKind::kEofWhileParsingValue);
  return true;
}

JsonReader::Step JsonReader::next_member() {
  const int c = peek();
  if (c == ',') {
    take();
    const int name = peek();
    if (name == '"') return Step::kItem;
    if (name == kEnd) {
      fail_at_end(JsonErrorKind::kEofWhileParsingValue);
    } else {
      fail_here(JsonErrorKind::kMemberNameNotString);
    }
    return Step::kFailed;
  }
  if (c == '}') {
    take();
    return Step::kClosed;
  }
  if (c == kEnd) {
    fail_at_end(JsonErrorKind::kEofWhileParsingObject);
  } else {
    fail_here(JsonErrorKind::kExpectedObjectCommaOrEnd);
  }
  return Step::kFailed;
}

JsonReader::Step JsonReader::first_element() {
  const int c = peek();
  if (c == ']') {
    take();
    return Step::kClosed;
  }
  if (c == kEnd) {
    fail_at_end(JsonErrorKind::kEofWhileParsingArray);
    return Step::kFailed;
  }
  return Step::kItem;
}

JsonReader::Step JsonReader::next_element() {
  const int c = peek();
  if (c == ',') {
    take();
    if (peek() == kEnd) {
      fail_at_end(JsonErrorKind::kEofWhileParsingValue);
      return Step::kFailed;
    }
    return Step::kItem;
  }
  if (c == ']') {
    take();
    return Step::kClosed;
  }
  if (c == kEnd) {
    fail_at_end(JsonErrorKind::kEofWhileParsingArray);
  } else {
    fail_here(JsonErrorKind::kExpectedArrayCommaOrEnd);
  }
  return Step::kFailed;
}

DecodeError JsonReader::error() const {
  // The error point is the last consumed byte, or lies past the end. Only the
  // line ends before it count, so an error point that is itself a line end
  // still belongs to the line it closes.
  std::size_t before = consumed_;
  if (!at_end_ && before > 0) --before;
  const unsigned char* const stop = begin_ + before;
  std::size_t line = line_;
  const unsigned char* line_start = line_start_;
  for (const unsigned char* p = counted_to_; p < stop;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const unsigned char*>(nl) + 1;
    line_start = p;
  }
  return DecodeError{kind_, line, consumed_ - static_cast<std::size_t>(line_start - begin_)};
}

}  // namespace navbridge
