#include "channel/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "text/utf.h"

// SSE2 scans strings 16 bytes at a time where the target has it (always on
// x86-64); elsewhere, i686 builds included, eight-byte SWAR does the same.
#if defined(__SSE2__) && !defined(NAVBRIDGE_JSON_SWAR_ONLY)
#include <emmintrin.h>
#define NAVBRIDGE_JSON_SSE2 1
#else
#define NAVBRIDGE_JSON_SSE2 0
#endif

namespace navbridge {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

// Eight bytes with the first one in the lowest bits, whatever the machine's
// byte order, so that the lowest flag found below is the first byte.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t word;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, p, sizeof word);
  } else {
    word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
  }
  return word;
}

// Sets the high bit of every byte that ends a run of string text: a
// quotation mark, a backslash or a byte below 0x20. Borrows can flag bytes
// above a true one but never below it (bytes of 0x80 and above borrow
// nothing), so the lowest flag is exact; only that one is used.
inline std::uint64_t terminators(std::uint64_t word) {
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  return ((quote - kOnes) | (backslash - kOnes) | (word - kOnes * 0x20)) & ~word & kHighBits;
}

inline bool is_terminator(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// UTF-8 validation (RFC 3629: no overlongs, no surrogates, nothing above
// U+10FFFF, no truncated sequence) as a shift-based DFA: each state is a bit
// offset, and kUtf8Rows[byte] holds at offset s the 6-bit next state for
// state s. One step is a table load that does not depend on the state and a
// shift that does, so there is no branch per byte. Shift counts are taken
// modulo 64, which is why states are kept unmasked between steps.
enum Utf8State : unsigned {
  kUtf8Error = 0,  // absorbing; zero so that rows default to it
  kUtf8Accept = 6,
  kUtf8Tail1 = 12,    // one continuation byte to go
  kUtf8Tail2 = 18,    // two
  kUtf8Tail3 = 24,    // three
  kUtf8AfterE0 = 30,  // A0..BF, then one more
  kUtf8AfterED = 36,  // 80..9F (no surrogates), then one more
  kUtf8AfterF0 = 42,  // 90..BF, then two more
  kUtf8AfterF4 = 48,  // 80..8F (nothing above U+10FFFF), then two more
};

constexpr std::array<std::uint64_t, 256> make_utf8_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (unsigned b = 0; b < 256; ++b) {
    auto set = [&](unsigned from, unsigned to) { rows[b] |= std::uint64_t{to} << from; };
    unsigned lead = kUtf8Error;
    if (b < 0x80) {
      lead = kUtf8Accept;
    } else if (b >= 0xC2 && b <= 0xDF) {
      lead = kUtf8Tail1;
    } else if (b == 0xE0) {
      lead = kUtf8AfterE0;
    } else if (b == 0xED) {
      lead = kUtf8AfterED;
    } else if (b >= 0xE1 && b <= 0xEF) {
      lead = kUtf8Tail2;
    } else if (b == 0xF0) {
      lead = kUtf8AfterF0;
    } else if (b >= 0xF1 && b <= 0xF3) {
      lead = kUtf8Tail3;
    } else if (b == 0xF4) {
      lead = kUtf8AfterF4;
    }
    const bool continuation = b >= 0x80 && b <= 0xBF;
    set(kUtf8Accept, lead);
    set(kUtf8Tail1, continuation ? kUtf8Accept : kUtf8Error);
    set(kUtf8Tail2, continuation ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8Tail3, continuation ? kUtf8Tail2 : kUtf8Error);
    set(kUtf8AfterE0, b >= 0xA0 && b <= 0xBF ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8AfterED, b >= 0x80 && b <= 0x9F ? kUtf8Tail1 : kUtf8Error);
    set(kUtf8AfterF0, b >= 0x90 && b <= 0xBF ? kUtf8Tail2 : kUtf8Error);
    set(kUtf8AfterF4, b >= 0x80 && b <= 0x8F ? kUtf8Tail2 : kUtf8Error);
  }
  return rows;
}

constexpr std::array<std::uint64_t, 256> kUtf8Rows = make_utf8_rows();

inline std::uint64_t utf8_step(std::uint64_t state, unsigned char byte) {
  return kUtf8Rows[byte] >> (state & 63);
}

inline std::uint64_t utf8_step8(std::uint64_t state, const unsigned char* p) {
  state = utf8_step(state, p[0]);
  state = utf8_step(state, p[1]);
  state = utf8_step(state, p[2]);
  state = utf8_step(state, p[3]);
  state = utf8_step(state, p[4]);
  state = utf8_step(state, p[5]);
  state = utf8_step(state, p[6]);
  return utf8_step(state, p[7]);
}

inline bool utf8_complete(std::uint64_t state) { return (state & 63) == kUtf8Accept; }

// Moves from `p` to the next terminator (or `end`), running the UTF-8 DFA
// over the bytes passed. Blocks of plain ASCII skip the DFA, which they
// cannot move from kUtf8Accept.
inline const unsigned char* scan_text(const unsigned char* p, const unsigned char* end,
                                      std::uint64_t& state) {
#if NAVBRIDGE_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    const unsigned stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    const unsigned high_mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stop_mask == 0) {
      if (high_mask != 0 || !utf8_complete(state)) {
        state = utf8_step8(state, p);
        state = utf8_step8(state, p + 8);
      }
      p += 16;
      continue;
    }
    const unsigned before = static_cast<unsigned>(std::countr_zero(stop_mask));
    if ((high_mask & ((1u << before) - 1)) != 0) {
      for (unsigned i = 0; i < before; ++i) state = utf8_step(state, p[i]);
    }
    return p + before;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t word = load_le64(p);
    const std::uint64_t stops = terminators(word);
    if (stops == 0) {
      if ((word & kHighBits) != 0 || !utf8_complete(state)) state = utf8_step8(state, p);
      p += 8;
      continue;
    }
    const unsigned before = static_cast<unsigned>(std::countr_zero(stops)) >> 3;
    if ((word & kHighBits & ((stops & (0 - stops)) - 1)) != 0) {
      for (unsigned i = 0; i < before; ++i) state = utf8_step(state, p[i]);
    }
    return p + before;
  }
  while (p != end && !is_terminator(*p)) state = utf8_step(state, *p++);
  return p;
}

// What the byte after a backslash stands for: the byte it decodes to, kU for
// a u escape, 0 for no valid escape.
constexpr unsigned char kU = 1;
constexpr std::array<unsigned char, 256> make_escapes() {
  std::array<unsigned char, 256> escapes{};
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['/'] = '/';
  escapes['b'] = '\b';
  escapes['f'] = '\f';
  escapes['n'] = '\n';
  escapes['r'] = '\r';
  escapes['t'] = '\t';
  escapes['u'] = kU;
  return escapes;
}
constexpr std::array<unsigned char, 256> kEscapes = make_escapes();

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

template <typename Sink>
bool JsonReader::scan_string(Sink& sink) {
  const unsigned char* const end = end_;
  const unsigned char* p = p_ + 1;
  const unsigned char* run = p;
  // Invalid UTF-8 is reported only at the closing quotation mark, so that a
  // control byte, a bad escape or the end of the text found later wins. Each
  // run between escapes is validated on its own; escapes add whole
  // characters only, so this is the same as validating the decoded text.
  bool invalid_utf8 = false;
  for (;;) {
    std::uint64_t state = kUtf8Accept;
    p = scan_text(p, end, state);
    if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    if (!utf8_complete(state)) invalid_utf8 = true;
    const unsigned char c = *p;
    if (c == '"') {
      sink.append(run, p);
      p_ = p + 1;
      if (invalid_utf8) return fail_at(JsonErrorKind::kInvalidCodePoint, p);
      return true;
    }
    if (c != '\\') {
      // A raw control byte: the error point is the byte before it.
      return fail(JsonErrorKind::kInvalidCodePoint, static_cast<std::size_t>(p - begin_));
    }
    sink.append(run, p);
    ++p;
    if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
    const unsigned char decoded = kEscapes[*p];
    if (decoded > kU) {
      sink.put(static_cast<char>(decoded));
      run = ++p;
      continue;
    }
    if (decoded != kU) return fail_at(JsonErrorKind::kInvalidEscape, p);
    ++p;
    unsigned cp;
    if (!read_hex4(p, &cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(JsonErrorKind::kLoneSurrogate, static_cast<std::size_t>(p - begin_));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
      if (*p != '\\') return fail_at(JsonErrorKind::kUnexpectedEndOfHexEscape, p);
      ++p;
      if (p == end) return fail_at_end(JsonErrorKind::kEofWhileParsingString);
      if (*p != 'u') return fail_at(JsonErrorKind::kUnexpectedEndOfHexEscape, p);
      ++p;
      unsigned low;
      if (!read_hex4(p, &low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail(JsonErrorKind::kLoneSurrogate, static_cast<std::size_t>(p - begin_));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    sink.put_code_point(cp);
    run = p;
  }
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
  std::size_t line = 1;
  const unsigned char* line_start = begin_;
  for (const unsigned char* p = begin_; p != stop;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const unsigned char*>(nl) + 1;
    line_start = p;
  }
  return DecodeError{kind_, line, consumed_ - static_cast<std::size_t>(line_start - begin_)};
}

}  // namespace navbridge
