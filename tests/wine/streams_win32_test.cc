// The Windows byte streams against the real APIs: anonymous pipes, files and,
// where one can be made, a console.
#include "platform/streams_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace navbridge {
namespace {

// The span only views the caller's memory, so that must outlive the call that uses it. A character
// pointer is measured up to its first NUL; bytes with a NUL inside need a string_view built with
// an explicit length.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Owns one Windows handle and closes it on destruction. It can't be copied, because two owners
// would close the same handle twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return h_; }
  // For calls that store a new handle through a pointer. Whatever was held is overwritten without
  // being closed, so use it only on an empty Handle.
  HANDLE* out() { return &h_; }
  void close() {
    // A failed CreateFileW gives INVALID_HANDLE_VALUE and an unused Handle holds null; neither is
    // ours to close.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    // Forgetting the value lets a test close one end early and the destructor run later without a
    // second CloseHandle.
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

struct Pipe {
  // Both members are constructed before this body runs, so out() has somewhere to store the ends.
  // The buffer of 65536 bytes matters because a test writes first and reads later on the same
  // thread: data that did not fit would block the write for good.
  Pipe() { EXPECT_TRUE(CreatePipe(read_end.out(), write_end.out(), nullptr, 1 << 16)); }
  Handle read_end;
  Handle write_end;
};

// A handle value that was valid a moment ago: every call on it fails with
// ERROR_INVALID_HANDLE.
HANDLE closed_handle() {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  CreatePipe(&r, &w, nullptr, 0);
  CloseHandle(w);
  // Both ends are closed, so nothing leaks and r is now just a number. Windows may give that
  // number to a later handle, so callers should use it before they open anything else.
  CloseHandle(r);
  return r;
}

// Everything `source` yields until it reports the end, reading `step` bytes at a time.
std::string read_to_end(ByteSource& source, std::size_t step) {
  std::string all;
  std::vector<std::byte> buffer(step);
  // The bound turns a source that never reports its end into a test failure instead of a hang. A
  // file of about 3 MiB read in 65536-byte steps needs about 50 reads, far below it.
  for (int reads = 0; reads < 100000; ++reads) {
    ReadResult result = source.read_some(buffer);
    // The message is evaluated only when the expectation fails, that is when error holds a value,
    // so dereferencing it here is valid.
    EXPECT_FALSE(result.error.has_value()) << result.error->code << " " << result.error->text;
    if (result.error || result.count == 0) return all;
    all.append(reinterpret_cast<const char*>(buffer.data()), result.count);
  }
  ADD_FAILURE() << "the source never ended";
  return all;
}

// Bytes a text-mode stream would change: line ends, Ctrl+Z, NUL, non-UTF-8.
const std::string kAwkwardBytes = std::string("\x0a\x00\x00\x00\x1a\r\n\n\r\x00\xff\xfe", 12) + "x";

TEST(Win32FileSource, PassesBytesUnchangedAndEndsWhenTheWriterCloses) {
  Pipe pipe;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(pipe.write_end.get(), kAwkwardBytes.data(),
                        static_cast<DWORD>(kAwkwardBytes.size()), &written, nullptr));
  // ReadFile now fails with ERROR_BROKEN_PIPE once the bytes are taken.
  pipe.write_end.close();
  auto source = make_handle_source(pipe.read_end.get());
  // The 13 bytes come in steps of 3, so "\r\n" and the NULs meet read boundaries and the last read
  // is short. The broken pipe after them must count as a normal end, since read_to_end accepts no
  // error.
  EXPECT_EQ(kAwkwardBytes, read_to_end(*source, 3));
}

TEST(Win32FileSource, MissingHandlesReadAsEnded) {
  // The three ways a standard handle can be absent: null, the invalid marker, and a value that no
  // longer names anything. Each must behave like empty input, not like a failure.
  const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, closed_handle()};
  for (HANDLE handle : handles) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
    auto source = make_handle_source(handle);
    std::byte buffer[4];
    ReadResult result = source->read_some(buffer);
    EXPECT_EQ(0u, result.count);
    EXPECT_FALSE(result.error.has_value());
  }
}

TEST(Win32FileSource, ReportsOtherErrorsWithTheSystemMessage) {
  Pipe pipe;
  // The writing end of a pipe cannot be read: ERROR_ACCESS_DENIED.
  auto source = make_handle_source(pipe.write_end.get());
  std::byte buffer[4];
  ReadResult result = source->read_some(buffer);
  EXPECT_EQ(0u, result.count);
  ASSERT_TRUE(result.error.has_value());
  // The Windows constants are signed, so the cast keeps the comparison between unsigned types.
  EXPECT_EQ(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED), result.error->code);
  EXPECT_EQ(system_message(ERROR_ACCESS_DENIED), result.error->text);
}

// Gives each test its own temporary file: the test writes through the sink, and file_contents
// reads the result back through a handle source, so the comparison depends on both streams.
class Win32FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t dir[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, dir));
    // With 0 as the number, Windows picks an unused name and creates the empty file, which
    // reserves the name until TearDown deletes it.
    ASSERT_NE(0u, GetTempFileNameW(dir, L"nvb", 0, path_));
  }
  void TearDown() override { DeleteFileW(path_); }

  std::string file_contents() {
    Handle file(CreateFileW(path_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
    auto source = make_handle_source(file.get());
    return read_to_end(*source, 1 << 16);
  }

  wchar_t path_[MAX_PATH] = {};
};

TEST_F(Win32FileSinkTest, WritesBytesUnchanged) {
  // Larger than one WriteFile piece, so the loop over pieces shows too.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The i * 7 part alone would repeat every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0
  // but byte 256 is 1. A piece written twice or out of place is then likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  {
    // CREATE_ALWAYS empties the file that SetUp made. The enclosing block closes the handle before
    // the contents are read back and the file is deleted.
    Handle file(CreateFileW(path_, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                            nullptr));
    ASSERT_NE(INVALID_HANDLE_VALUE, file.get());
    auto sink = make_handle_sink(file.get());
    EXPECT_FALSE(sink->write_all(bytes_of(kAwkwardBytes)).has_value());
    EXPECT_FALSE(sink->write_all(bytes_of(big)).has_value());
    EXPECT_FALSE(sink->flush().has_value());
  }
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing megabytes of
  // binary data.
  EXPECT_TRUE(file_contents() == kAwkwardBytes + big);
}

TEST(Win32FileSink, ClosedReaderFailsWithTheSystemMessage) {
  Pipe pipe;
  pipe.read_end.close();
  auto sink = make_handle_sink(pipe.write_end.get());
  std::optional<OsError> error = sink->write_all(bytes_of("\x02\x00\x00\x00\"\""));
  ASSERT_TRUE(error.has_value());
  // Writing to a pipe without a reader gives ERROR_NO_DATA, while ERROR_BROKEN_PIPE is what the
  // reading side sees. Unlike a missing handle, this must reach the caller.
  EXPECT_EQ(static_cast<std::uint32_t>(ERROR_NO_DATA), error->code);
  EXPECT_EQ(system_message(ERROR_NO_DATA), error->text);
}

TEST(Win32FileSink, MissingHandlesDropWrites) {
  // The same three values as in the source test, here for output: writes and flushes must report
  // success although nothing receives the bytes.
  const HANDLE handles[] = {nullptr, INVALID_HANDLE_VALUE, closed_handle()};
  for (HANDLE handle : handles) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
    auto sink = make_handle_sink(handle);
    EXPECT_FALSE(sink->write_all(bytes_of("\x06\x00\x00\x00\"pong\"")).has_value());
    EXPECT_FALSE(sink->flush().has_value());
  }
}

TEST(Win32SystemMessage, IsOneLineOfText) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                     ERROR_BROKEN_PIPE, ERROR_NO_DATA, ERROR_NO_UNICODE_TRANSLATION}) {
    SCOPED_TRACE(code);
    const std::string text = system_message(code);
    EXPECT_FALSE(text.empty());
    EXPECT_NE("Unknown error", text);
    // System messages usually end in a line break, and some contain one; neither may remain, so
    // that the text fits in a one-line report.
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n")) << text;
    EXPECT_NE(' ', text.back()) << text;
  }
  EXPECT_EQ("Unknown error", system_message(0x2ABCDEF0));
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::u16string_view units;
};

// Mostly the edges of each sequence length. Example: E2 82 AC carries the bits 2, 02 and 2C, which
// join to 20AC, one unit; code points from U+10000 up become two units, a surrogate pair. The case
// with a NUL gives its length, or the view would stop there.
const DecodeCase kValidCases[] = {
    {"empty", "", u""},
    {"ASCII with NUL and DEL", std::string_view("a\0\x7f", 3), std::u16string_view(u"a\0\x7f", 3)},
    {"two bytes", "\xc3\xa9", u"\u00e9"},
    {"smallest two bytes", "\xc2\x80", u"\u0080"},
    {"three bytes", "\xe2\x82\xac", u"\u20ac"},
    {"smallest three bytes", "\xe0\xa0\x80", u"\u0800"},
    {"last before surrogates", "\xed\x9f\xbf", u"\ud7ff"},
    {"U+FFFF", "\xef\xbf\xbf", u"\uffff"},
    {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600"},
    {"U+10000", "\xf0\x90\x80\x80", u"\U00010000"},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", u"a\u00e9\u20ac\U0001F600z"},
};

TEST(ConsoleUtf8Decoder, DecodesValidUtf8) {
  for (const DecodeCase& c : kValidCases) {
    SCOPED_TRACE(c.name);
    ConsoleUtf8Decoder decoder;
    std::u16string out;
    EXPECT_TRUE(decoder.feed(bytes_of(c.bytes), out));
    EXPECT_EQ(c.units, out);
    EXPECT_FALSE(decoder.holds_partial());
  }
}

TEST(ConsoleUtf8Decoder, KeepsASequenceSplitBetweenWrites) {
  const std::string_view text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";
  // Split points that fall inside a sequence.
  const std::vector<std::size_t> inside = {2, 4, 5, 7, 8, 9};
  // The split counts the bytes in the first write. The sequences start at offsets 1, 3 and 6, so a
  // split at 2, for example, leaves C3 without its A9. Splits 0 and 11 also feed an empty span,
  // which must succeed and change nothing.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    ConsoleUtf8Decoder decoder;
    std::u16string out;
    EXPECT_TRUE(decoder.feed(bytes_of(text.substr(0, split)), out));
    const bool partial = std::find(inside.begin(), inside.end(), split) != inside.end();
    EXPECT_EQ(partial, decoder.holds_partial());
    EXPECT_TRUE(decoder.feed(bytes_of(text.substr(split)), out));
    EXPECT_EQ(u"a\u00e9\u20ac\U0001F600z", out);
    EXPECT_FALSE(decoder.holds_partial());
  }
  // One byte per write.
  ConsoleUtf8Decoder decoder;
  std::u16string out;
  // The view points at the loop variable, which changes on the next turn, so the decoder has to
  // keep its own copy of an unfinished sequence.
  for (char c : text) EXPECT_TRUE(decoder.feed(bytes_of(std::string_view(&c, 1)), out));
  EXPECT_EQ(u"a\u00e9\u20ac\U0001F600z", out);
}

// Each entry breaks one rule. Overlong forms would decode to a value that fits fewer bytes: E0 9F
// BF would be 7FF, which two bytes can hold. ED A0 80 would be the surrogate D800, and F4 90 80 80
// would be 110000, past the last code point.
const std::pair<const char*, std::string_view> kInvalidCases[] = {
    {"stray continuation", "\x80"},
    {"stray last continuation", "\xbf"},
    {"overlong two bytes C0", "\xc0\x80"},
    {"overlong two bytes C1", "\xc1\xbf"},
    {"lead then NUL", std::string_view("\xc8\x00", 2)},
    {"lead then ASCII", "\xc3\x41"},
    {"overlong three bytes", "\xe0\x80\x80"},
    {"overlong three bytes, top", "\xe0\x9f\xbf"},
    {"surrogate", "\xed\xa0\x80"},
    {"last surrogate", "\xed\xbf\xbf"},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf"},
    {"above U+10FFFF", "\xf4\x90\x80\x80"},
    {"F5 lead", "\xf5\x80\x80\x80"},
    {"FF", "\xff"},
    {"valid then invalid", "ok\xe2\x82\x41"},
};

TEST(ConsoleUtf8Decoder, RefusesInvalidUtf8AndAppendsNothing) {
  for (const auto& [name, bytes] : kInvalidCases) {
    SCOPED_TRACE(name);
    ConsoleUtf8Decoder decoder;
    // Text already present shows that a failed feed neither clears the output nor adds to it. In
    // the last case even the valid "ok" before the bad sequence must not appear.
    std::u16string out = u"before";
    EXPECT_FALSE(decoder.feed(bytes_of(bytes), out));
    EXPECT_EQ(u"before", out);
    EXPECT_FALSE(decoder.holds_partial());
  }
}

TEST(ConsoleUtf8Decoder, ForgetsKeptBytesAfterAFailure) {
  ConsoleUtf8Decoder decoder;
  std::u16string out;
  EXPECT_TRUE(decoder.feed(bytes_of("\xe2\x82"), out));
  // The two kept bytes need a continuation byte, and "A" is none, so the whole feed fails and the
  // "A" is lost with them. The same byte succeeds next, which proves the decoder no longer holds
  // E2 82.
  EXPECT_FALSE(decoder.feed(bytes_of("A"), out));
  EXPECT_TRUE(decoder.feed(bytes_of("A"), out));
  EXPECT_EQ(u"A", out);
}

// A frame's 4-byte length is written on its own. Lengths 128 to 255 are never
// valid UTF-8; shorter ones are four ASCII characters.
TEST(ConsoleUtf8Decoder, LengthFieldsFrom128To255AreRefused) {
  for (std::uint32_t length = 0; length < 256; ++length) {
    SCOPED_TRACE(length);
    const char field[4] = {static_cast<char>(length), 0, 0, 0};
    ConsoleUtf8Decoder decoder;
    std::u16string out;
    // Length 65 gives 41 00 00 00, four units with three NULs. Length 200 gives C8 00 00 00: C8
    // starts a two-byte sequence and NUL can't continue it. From 128 to 191 the first byte is a
    // stray continuation.
    EXPECT_EQ(length < 128, decoder.feed(bytes_of(std::string_view(field, 4)), out));
    EXPECT_EQ(length < 128 ? 4u : 0u, out.size());
  }
}

// Under Wine a console needs an X display (conhost draws a window); without
// one, or without a console, these tests are skipped.
class Win32ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      // Saved because allocating a console can replace the standard handles. The order input,
      // output, error is the one TearDown indexes.
      saved_.push_back(GetStdHandle(which));
    }
    // A process can be attached to only one console, so AllocConsole would fail while an inherited
    // one remains.
    FreeConsole();
    if (!AllocConsole()) GTEST_SKIP() << "AllocConsole failed: " << GetLastError();
    allocated_ = true;
    // CONOUT$ and CONIN$ name the console itself even when the standard handles are redirected.
    // Read access on the output is needed to read the screen back.
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a real console handle, so this also catches an open that
    // failed above.
    if (!GetConsoleMode(out_, &mode) || !GetConsoleMode(in_, &mode)) {
      GTEST_SKIP() << "no usable console (under Wine: no X display)";
    }
  }

  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, so each resource is released only if it was
    // obtained.
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
    if (allocated_) FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, saved_[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved_[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved_[2]);
  }

  COORD cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    EXPECT_TRUE(GetConsoleScreenBufferInfo(out_, &info));
    return info.dwCursorPosition;
  }

  std::u16string screen_text(COORD at, DWORD count) {
    // The cast below relies on wchar_t having 16 bits on Windows, the same size as char16_t.
    std::u16string text(count, u'\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadConsoleOutputCharacterW(out_, reinterpret_cast<wchar_t*>(text.data()), count,
                                            at, &got));
    text.resize(got);
    return text;
  }

  // Puts key presses for `units` into the console's input, as typing would.
  void type(std::u16string_view units) {
    std::vector<INPUT_RECORD> records;
    for (char16_t unit : units) {
      // A key press is a pair of events, down then up, so four units become eight records.
      for (BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD record = {};
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.bKeyDown = down;
        record.Event.KeyEvent.wRepeatCount = 1;
        // Return gets its key code because it completes the line; other units have no key code and
        // are carried by the character alone.
        record.Event.KeyEvent.wVirtualKeyCode = unit == u'\r' ? VK_RETURN : 0;
        record.Event.KeyEvent.uChar.UnicodeChar = static_cast<wchar_t>(unit);
        records.push_back(record);
      }
    }
    DWORD written = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(WriteConsoleInputW(in_, records.data(), static_cast<DWORD>(records.size()),
                                   &written));
    ASSERT_EQ(records.size(), written);
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE in_ = INVALID_HANDLE_VALUE;

 private:
  std::vector<HANDLE> saved_;
  bool allocated_ = false;
};

TEST_F(Win32ConsoleTest, SinkShowsUtf8AsCharacters) {
  auto sink = make_handle_sink(out_);
  const COORD start = cursor();
  // The euro sign is split between two writes.
  EXPECT_FALSE(sink->write_all(bytes_of("h\xc3\xa9llo \xe2\x82")).has_value());
  EXPECT_FALSE(sink->write_all(bytes_of("\xac \xf0\x9f\x98\x80!")).has_value());
  EXPECT_FALSE(sink->flush().has_value());
  EXPECT_EQ(u"h\u00e9llo \u20ac \U0001F600!", screen_text(start, 11));
}

TEST_F(Win32ConsoleTest, SinkFailsOnInvalidUtf8AndShowsNothing) {
  auto sink = make_handle_sink(out_);
  const COORD start = cursor();
  // The length field of a 200-byte frame.
  std::optional<OsError> error = sink->write_all(bytes_of(std::string_view("\xc8\0\0\0", 4)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION), error->code);
  EXPECT_EQ(system_message(ERROR_NO_UNICODE_TRANSLATION), error->text);
  const COORD now = cursor();
  // An unmoved cursor shows that nothing was printed, not even the NULs after the bad byte. COORD
  // has no comparison of its own, hence the pairs.
  EXPECT_EQ(std::pair(start.X, start.Y), std::pair(now.X, now.Y));
}

TEST_F(Win32ConsoleTest, FlushFailsInsideASequence) {
  auto sink = make_handle_sink(out_);
  EXPECT_FALSE(sink->write_all(bytes_of("ok\xe2\x82")).has_value());
  // The write succeeded because the rest of the sequence could still come; the flush marks the end
  // of the output, so the two held bytes become an error here.
  std::optional<OsError> error = sink->flush();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION), error->code);
  // The sequence is forgotten: the next frame starts clean.
  EXPECT_FALSE(sink->write_all(bytes_of("\x02\0\0\0")).has_value());
  EXPECT_FALSE(sink->flush().has_value());
}

TEST_F(Win32ConsoleTest, SourceDeliversTypedTextAsUtf8) {
  // The keys are queued before the read, which would otherwise wait for input. The console turns
  // the Return into "\r\n", so 4 units come back as 1 + 2 + 3 + 2 = 8 bytes.
  type(u"a\u00e9\u20ac\r");
  auto source = make_handle_source(in_);
  const std::string expected = "a\xc3\xa9\xe2\x82\xac\r\n";
  std::string got;
  std::byte one[1];
  // One byte at a time: the converted line is handed out over several reads.
  while (got.size() < expected.size()) {
    ReadResult result = source->read_some(one);
    ASSERT_FALSE(result.error.has_value());
    // Requiring exactly one byte stops the test at an early end, where the loop would otherwise
    // never finish.
    ASSERT_EQ(1u, result.count) << got;
    got.push_back(static_cast<char>(one[0]));
  }
  EXPECT_EQ(expected, got);
}

TEST_F(Win32ConsoleTest, SourceDropsCtrlZAtTheEndAndEndsOnItAlone) {
  // No Return follows, so Ctrl+Z itself has to complete the read.
  type(u"ab\x1a");
  auto source = make_handle_source(in_);
  std::byte buffer[64];
  ReadResult result = source->read_some(buffer);
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ("ab", std::string(reinterpret_cast<const char*>(buffer), result.count));
  // Typed only after the first read returned, so the second read meets Ctrl+Z with no text before
  // it and reports the end as a count of 0 without an error.
  type(u"\x1a");
  result = source->read_some(buffer);
  EXPECT_FALSE(result.error.has_value());
  EXPECT_EQ(0u, result.count);
}

}  // namespace
}  // namespace navbridge
