#include "platform/streams_win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "text/utf.h"

namespace navbridge {
namespace {

// Neutral code holds UTF-16 as char16_t; Windows takes wchar_t, which is the
// same 16-bit unit here.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(HANDLE) == sizeof(void*));

// Very large ReadFile and WriteFile calls on pipes can fail with
// ERROR_NOT_ENOUGH_MEMORY on some Windows versions; pieces of this size stay
// well clear of that.
constexpr DWORD kMaxFileChunk = 1 << 20;
// Consoles refuse very long reads and writes, in units of UTF-16.
constexpr DWORD kConsoleChunk = 4096;
constexpr wchar_t kCtrlZ = 0x1A;

bool is_missing(HANDLE handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

OsError os_error(DWORD code) { return OsError{code, system_message(code)}; }

// WideCharToMultiByte replaces unpaired surrogates with U+FFFD.
std::string to_utf8(const wchar_t* text, int count) {
  if (count <= 0) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), size, nullptr, nullptr);
  return out;
}

class LocalMemory {
 public:
  LocalMemory() = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (text_ != nullptr) LocalFree(text_);
  }
  wchar_t** out() { return &text_; }
  const wchar_t* get() const { return text_; }

 private:
  wchar_t* text_ = nullptr;
};

class MissingSource final : public ByteSource {
 public:
  ReadResult read_some(std::span<std::byte>) override { return {}; }
};

class MissingSink final : public ByteSink {
 public:
  std::optional<OsError> write_all(std::span<const std::byte>) override { return std::nullopt; }
  std::optional<OsError> flush() override { return std::nullopt; }
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(HANDLE handle) : handle_(handle) {}

  ReadResult read_some(std::span<std::byte> buffer) override {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kMaxFileChunk));
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), want, &got, nullptr)) {
      const DWORD code = GetLastError();
      // The writer has gone, or there never was a handle: both are the end.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_INVALID_HANDLE) {
        return {};
      }
      return {0, os_error(code)};
    }
    return {got, std::nullopt};
  }

 private:
  HANDLE handle_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(HANDLE handle) : handle_(handle) {}

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override {
    while (!bytes.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxFileChunk));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), want, &written, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_HANDLE) return std::nullopt;  // no handle: dropped
        return os_error(code);
      }
      if (written == 0) return OsError{0, "failed to write whole buffer"};
      bytes = bytes.subspan(written);
    }
    return std::nullopt;
  }

  // WriteFile has handed everything to the system already; FlushFileBuffers
  // would block on a pipe until the browser has read it.
  std::optional<OsError> flush() override { return std::nullopt; }

 private:
  HANDLE handle_;
};

// A console hands us UTF-16; convert here so the channel sees bytes.
class ConsoleSource final : public ByteSource {
 public:
  explicit ConsoleSource(HANDLE handle) : handle_(handle) {}

  ReadResult read_some(std::span<std::byte> buffer) override {
    if (next_ == ready_.size()) {
      ready_.clear();
      next_ = 0;
      if (auto error = fill()) return {0, std::move(error)};
      if (ready_.empty()) return {};
    }
    const std::size_t count = std::min(buffer.size(), ready_.size() - next_);
    std::copy_n(reinterpret_cast<const std::byte*>(ready_.data() + next_), count, buffer.data());
    next_ += count;
    return {count, std::nullopt};
  }

 private:
  // Reads once from the console into ready_; leaves it empty at the end of
  // the input.
  std::optional<OsError> fill() {
    while (true) {
      wchar_t units[kConsoleChunk];
      DWORD count = 0;
      if (held_ != 0) units[count++] = std::exchange(held_, 0);
      // Ctrl+Z ends a read at once, like Enter, so that it can end the input.
      CONSOLE_READCONSOLE_CONTROL control = {};
      control.nLength = sizeof(control);
      control.dwCtrlWakeupMask = 1u << kCtrlZ;
      DWORD got = 0;
      if (!ReadConsoleW(handle_, units + count, kConsoleChunk - count, &got, &control)) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_INVALID_HANDLE) {
          return std::nullopt;
        }
        return os_error(code);
      }
      if (got == 0) return std::nullopt;
      count += got;
      if (units[count - 1] == kCtrlZ) {
        --count;
        if (count == 0) return std::nullopt;
      } else if (is_high_surrogate(units[count - 1])) {
        // Its low half comes with the next read.
        held_ = units[--count];
        if (count == 0) continue;
      }
      ready_ = to_utf8(units, static_cast<int>(count));
      return std::nullopt;
    }
  }

  HANDLE handle_;
  std::string ready_;
  std::size_t next_ = 0;
  wchar_t held_ = 0;
};

class ConsoleSink final : public ByteSink {
 public:
  explicit ConsoleSink(HANDLE handle) : handle_(handle) {}

  std::optional<OsError> write_all(std::span<const std::byte> bytes) override {
    std::u16string text;
    if (!decoder_.feed(bytes, text)) return os_error(ERROR_NO_UNICODE_TRANSLATION);
    std::u16string_view rest = text;
    while (!rest.empty()) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), kConsoleChunk));
      // Keep a surrogate pair within one call.
      if (want < rest.size() && is_high_surrogate(static_cast<wchar_t>(rest[want - 1]))) --want;
      DWORD written = 0;
      if (!WriteConsoleW(handle_, reinterpret_cast<const wchar_t*>(rest.data()), want, &written,
                         nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INVALID_HANDLE) return std::nullopt;
        return os_error(code);
      }
      if (written == 0) return OsError{0, "failed to write whole buffer"};
      rest.remove_prefix(written);
    }
    return std::nullopt;
  }

  // A frame that ends inside a UTF-8 sequence is not valid UTF-8 either.
  std::optional<OsError> flush() override {
    if (!decoder_.holds_partial()) return std::nullopt;
    decoder_.reset();
    return os_error(ERROR_NO_UNICODE_TRANSLATION);
  }

 private:
  HANDLE handle_;
  ConsoleUtf8Decoder decoder_;
};

}  // namespace

bool ConsoleUtf8Decoder::feed(std::span<const std::byte> bytes, std::u16string& out) {
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto* const begin = reinterpret_cast<const unsigned char*>(pending_.data());
  const auto* const end = begin + pending_.size();
  const std::size_t start = out.size();
  const unsigned char* p = begin;
  while (p != end) {
    const Utf8Sequence sequence = decode_utf8(p, end);
    if (sequence.kind == Utf8Sequence::Kind::kTruncated) break;  // the rest comes later
    if (sequence.kind == Utf8Sequence::Kind::kInvalid) {
      out.resize(start);
      pending_.clear();
      return false;
    }
    append_utf16(out, sequence.code_point);
    p += sequence.length;
  }
  pending_.erase(0, static_cast<std::size_t>(p - begin));
  return true;
}

std::string system_message(std::uint32_t code) {
  LocalMemory text;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<LPWSTR>(text.out()), 0,
                                      nullptr);
  if (length == 0 || text.get() == nullptr) return "Unknown error";
  std::string message = to_utf8(text.get(), static_cast<int>(length));
  // The message goes into a one-line diagnostic.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  for (char& c : message) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return message.empty() ? std::string("Unknown error") : message;
}

std::unique_ptr<ByteSource> make_handle_source(void* handle) {
  if (is_missing(handle)) return std::make_unique<MissingSource>();
  if (is_console(handle)) return std::make_unique<ConsoleSource>(handle);
  return std::make_unique<FileSource>(handle);
}

std::unique_ptr<ByteSink> make_handle_sink(void* handle) {
  if (is_missing(handle)) return std::make_unique<MissingSink>();
  if (is_console(handle)) return std::make_unique<ConsoleSink>(handle);
  return std::make_unique<FileSink>(handle);
}

StdStreams open_std_streams() {
  StdStreams streams;
  streams.in = make_handle_source(GetStdHandle(STD_INPUT_HANDLE));
  streams.out = make_buffered_sink(make_handle_sink(GetStdHandle(STD_OUTPUT_HANDLE)));
  streams.err = make_handle_sink(GetStdHandle(STD_ERROR_HANDLE));
  return streams;
}

// Allocates nothing: it also writes the out-of-memory line.
void write_stderr_ignoring_errors(std::string_view bytes) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (is_missing(handle)) return;
  if (!is_console(handle)) {
    while (!bytes.empty()) {
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMaxFileChunk));
      DWORD written = 0;
      if (!WriteFile(handle, bytes.data(), want, &written, nullptr) || written == 0) return;
      bytes.remove_prefix(written);
    }
    return;
  }
  // Convert in pieces that end on a UTF-8 sequence boundary; invalid bytes
  // become U+FFFD.
  constexpr std::size_t kPiece = 256;
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kPiece);
    while (take < bytes.size() && take > kPiece - 4 &&
           (static_cast<unsigned char>(bytes[take]) & 0xC0) == 0x80) {
      --take;
    }
    wchar_t units[kPiece];
    const int count =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(take), units, kPiece);
    if (count <= 0) return;
    const wchar_t* rest = units;
    DWORD left = static_cast<DWORD>(count);
    while (left != 0) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, rest, left, &written, nullptr) || written == 0) return;
      rest += written;
      left -= written;
    }
    bytes.remove_prefix(take);
  }
}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace navbridge
