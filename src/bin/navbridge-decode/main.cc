// navbridge-decode [--lengths] [FILE]: decodes one message body (the JSON
// text of a frame, without its length) from FILE or standard input and prints
// one line:
//   NAV <url> <request_body> <request_headers>   texts in lower-case hex, "-" when empty
//   TEXT <command>
// With --lengths, the texts' decimal byte lengths stand in place of their hex
// (NAV <len> <len> <len>, TEXT <len>). FILE is read in one go at its size
// into the buffer the body is decoded in, as the host reads a frame.
//   NOMATCH 0 0
//   ERR <kind> <line> <column>
// Exit status: 0 decoded, 1 not decoded, 2 usage or I/O error.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "channel/message.h"
#include "platform/streams.h"

namespace navbridge {
namespace {

constexpr int kDecoded = 0;
constexpr int kNotDecoded = 1;
constexpr int kUsageOrIo = 2;

// Kind names for ERR lines, in the order of JsonErrorKind.
constexpr std::string_view kKindNames[] = {
    "eof_value",
    "eof_array",
    "eof_object",
    "eof_string",
    "expected_colon",
    "expected_array_comma_or_end",
    "expected_object_comma_or_end",
    "misspelled_literal",
    "expected_value",
    "invalid_escape",
    "invalid_number",
    "number_out_of_range",
    "invalid_code_point",
    "member_name_not_string",
    "lone_surrogate",
    "unexpected_end_of_hex_escape",
    "trailing_characters",
    "recursion_limit_exceeded",
};
static_assert(std::size(kKindNames) == static_cast<std::size_t>(JsonErrorKind::kNoMatch));

void append_length(std::string& line, std::string_view text) { line += std::to_string(text.size()); }

void append_hex(std::string& line, std::string_view text) {
  if (text.empty()) {
    line += '-';
    return;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0x0F];
  }
}

// The output line and the exit status for one result.
int format_result(const DecodeResult& result, bool lengths, std::string& line) {
  const auto append = lengths ? append_length : append_hex;
  if (const auto* error = std::get_if<DecodeError>(&result)) {
    if (error->kind == JsonErrorKind::kNoMatch) {
      line = "NOMATCH 0 0\n";
    } else {
      line = "ERR ";
      line += kKindNames[static_cast<std::size_t>(error->kind)];
      line += ' ' + std::to_string(error->line) + ' ' + std::to_string(error->column) + '\n';
    }
    return kNotDecoded;
  }
  const WebExtMessage& message = std::get<Message>(result).texts();
  if (const auto* details = std::get_if<NavigationDetails>(&message)) {
    line = "NAV ";
    append(line, details->url);
    line += ' ';
    append(line, details->request_body);
    line += ' ';
    append(line, details->request_headers);
  } else {
    line = "TEXT ";
    append(line, std::get<TextCommand>(message).command);
  }
  line += '\n';
  return kDecoded;
}

void write_text(ByteSink& sink, std::string_view text) {
  // Nothing sensible remains to be done when the diagnostic cannot be written.
  (void)sink.write_all(std::as_bytes(std::span(text.data(), text.size())));
  (void)sink.flush();
}

// Reads the whole of `path` in binary, at its size, into `body`; returns
// false with `problem` set.
bool read_file(const char* path, MessageBody& body, std::string& problem) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    problem = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    problem = std::string("cannot size ") + path + ": " + std::strerror(errno);
    std::fclose(file);
    return false;
  }
  body = MessageBody(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < body.size()) {
    const std::size_t count = std::fread(body.data() + done, 1, body.size() - done, file);
    if (count == 0) break;
    done += count;
  }
  const bool failed = std::ferror(file) != 0 || done < body.size();
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    problem = std::string("cannot read ") + path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

// Reads standard input to its end through the platform's raw byte source, so
// that no newline or end-of-file translation touches the body.
bool read_source(ByteSource& in, std::string& body, std::string& problem) {
  std::byte chunk[1 << 16];
  for (;;) {
    const ReadResult result = in.read_some(chunk);
    if (result.error) {
      problem = "cannot read standard input: " + describe(*result.error);
      return false;
    }
    if (result.count == 0) return true;
    body.append(reinterpret_cast<const char*>(chunk), result.count);
  }
}

int run(int argc, char** argv) {
  StdStreams streams = open_std_streams();
  int arg = 1;
  const bool lengths = arg < argc && std::string_view(argv[arg]) == "--lengths";
  if (lengths) ++arg;
  if (argc - arg > 1) {
    write_text(*streams.err, "usage: navbridge-decode [--lengths] [FILE]\n");
    return kUsageOrIo;
  }
  MessageBody body;
  std::string problem;
  bool read;
  if (arg < argc) {
    read = read_file(argv[arg], body, problem);
  } else {
    std::string input;
    read = read_source(*streams.in, input, problem);
    body = MessageBody::copy_of(input);
  }
  if (!read) {
    write_text(*streams.err, "navbridge-decode: " + problem + "\n");
    return kUsageOrIo;
  }
  std::string line;
  const int status = format_result(decode_message(std::move(body)), lengths, line);
  if (streams.out->write_all(std::as_bytes(std::span(line.data(), line.size()))) ||
      streams.out->flush()) {
    write_text(*streams.err, "navbridge-decode: cannot write standard output\n");
    return kUsageOrIo;
  }
  return status;
}

}  // namespace
}  // namespace navbridge

int main(int argc, char** argv) { return navbridge::run(argc, argv); }
