#ifndef NAVBRIDGE_CHANNEL_JSON_READER_H_
#define NAVBRIDGE_CHANNEL_JSON_READER_H_

#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "channel/message.h"
#include "channel/scan.h"

namespace navbridge {

// How many arrays and objects may be open at once, the outermost included.
inline constexpr int kMaxJsonDepth = 127;

// A forward-only cursor over one JSON text held in memory. It builds no value
// tree: the caller walks the grammar with the calls below, reads the strings
// it wants into its own std::string and skips everything else, which is still
// checked in full. It never reads outside `text`, which it borrows and which
// must outlive it. Given writable bytes, it can also decode strings where
// they stand (read_string_in_place), rewriting those bytes.
//
// Every call that can fail returns false (or Step::kFailed) after recording
// the first failure: its kind and its error point, kept as the number of
// bytes consumed up to and including that point. After a failure the cursor
// must not be used again except for error().
class JsonReader {
 public:
  // peek() at the end of the text.
  static constexpr int kEnd = -1;

  // What follows in an array or object: another element or member, the
  // closing bracket or brace (already taken), or a recorded failure.
  enum class Step { kItem, kClosed, kFailed };

  explicit JsonReader(std::string_view text, const ScanKernel& kernel = scan_kernel())
      : kernel_(&kernel),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        counted_to_(begin_),
        line_start_(begin_) {}

  // Over bytes it may rewrite: only the strings read in place change.
  JsonReader(char* text, std::size_t size, const ScanKernel& kernel = scan_kernel())
      : JsonReader(std::string_view(text, size), kernel) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Skips whitespace (0x20, 0x09, 0x0A, 0x0D) and returns the next byte
  // without taking it, or kEnd.
  int peek() {
    while (p_ != end_) {
      const unsigned char c = *p_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++p_;
    }
    return kEnd;
  }

  // Takes the byte that peek() returned.
  void take() { ++p_; }

  // Spans of the text (offsets from its start) that hold plain string text
  // only: a string read in place whose text begins within one steps over it.
  // Borrowed; must outlive the reader.
  void set_known_text(std::span<const KnownText> known) {
    known_ = known;
    known_next_ = 0;
  }

  // At a quotation mark: reads one string and appends its text, escapes
  // resolved, to `out`. On failure `out` holds a partial text.
  bool read_string(std::string& out);

  // At a quotation mark, on writable bytes: reads one string and decodes it
  // where it stands; `*text` then views its text within those bytes, which
  // the escapes only shorten. On failure the string's bytes are undefined.
  bool read_string_in_place(std::string_view* text);

  // At a quotation mark: takes the string if it is written exactly as
  // `text` between quotation marks, which must need no escape; else takes
  // nothing. A quick way past the names a caller knows.
  bool take_string_if(std::string_view text) {
    const std::size_t size = text.size();
    if (static_cast<std::size_t>(end_ - p_) < size + 2 || p_[size + 1] != '"' ||
        std::memcmp(p_ + 1, text.data(), size) != 0) {
      return false;
    }
    p_ += size + 2;
    return true;
  }

  // At a quotation mark: reads one string whose text is wanted only if it is
  // at most `capacity` bytes long, as for member names compared with a few
  // known ones. Sets `*length` to the text's length and fills `buffer` with
  // it, or sets `*length` to capacity + 1 (and leaves `buffer` undefined)
  // when the text is longer. The string is checked in full either way.
  bool read_short_string(char* buffer, std::size_t capacity, std::size_t* length);

  // At the first byte of a value (peek() did not return kEnd) that has
  // `depth` arrays and objects open around it: checks the value and moves
  // past it.
  bool skip_value(int depth);

  // As skip_value, on a text read without rewriting: sets `*text` to the
  // value's bytes as written, for callers that pass a value on unchanged.
  bool read_raw_value(int depth, std::string_view* text) {
    const unsigned char* const start = p_;
    if (!skip_value(depth)) return false;
    *text = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  }

  // After '{' has been taken: the first member's name (the cursor then stands
  // at its quotation mark), or the closing brace.
  Step first_member();

  // After a member name: takes the colon and stands at the value's first
  // byte.
  bool member_colon();

  // After a member's value: the next member's name or the closing brace.
  Step next_member();

  // After '[' has been taken: the first element (the cursor then stands at
  // its first byte) or the closing bracket.
  Step first_element();

  // After an element: the next element or the closing bracket.
  Step next_element();

  // Records `kind` with its error point at the byte that peek() returned.
  bool fail_here(JsonErrorKind kind) { return fail(kind, offset() + 1); }

  // Records `kind` with its error point just past the end of the text.
  bool fail_at_end(JsonErrorKind kind) {
    fail(kind, size());
    at_end_ = true;
    return false;
  }

  // The recorded failure with its line and column.
  DecodeError error() const;

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool fail(JsonErrorKind kind, std::size_t consumed) {
    kind_ = kind;
    consumed_ = consumed;
    return false;
  }
  // Error point at the byte `p`.
  bool fail_at(JsonErrorKind kind, const unsigned char* p) {
    return fail(kind, static_cast<std::size_t>(p - begin_) + 1);
  }

  template <typename Sink>
  bool scan_string(Sink& sink);
  bool decode_escape(const unsigned char*& p, unsigned* code_point);
  void count_lines_to(const unsigned char* stop);
  bool read_hex4(const unsigned char*& p, unsigned* value);
  bool skip_literal(std::string_view word);
  bool skip_number();
  bool skip_scalar();
  bool skip_member_name();

  // `p` itself, or the end of the known span that `p` lies in. The reader
  // only moves forward, so the spans behind it are dropped as it goes.
  const unsigned char* skip_known_text(const unsigned char* p) {
    const auto offset = static_cast<std::size_t>(p - begin_);
    while (known_next_ < known_.size() && known_[known_next_].end <= offset) ++known_next_;
    if (known_next_ < known_.size() && known_[known_next_].begin <= offset) {
      return begin_ + known_[known_next_].end;
    }
    return p;
  }

  const ScanKernel* kernel_;
  std::span<const KnownText> known_;
  std::size_t known_next_ = 0;
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  // Lines are counted on the original bytes, which strings read in place
  // overwrite: the line ends before counted_to_ are counted already, and
  // none is left to count within a string (a raw line end fails it).
  const unsigned char* counted_to_;
  std::size_t line_ = 1;
  const unsigned char* line_start_;
  JsonErrorKind kind_ = JsonErrorKind::kNoMatch;
  std::size_t consumed_ = 0;
  // The error point lies just past the end rather than on a byte.
  bool at_end_ = false;
};

}  // namespace navbridge

#endif  // NAVBRIDGE_CHANNEL_JSON_READER_H_
