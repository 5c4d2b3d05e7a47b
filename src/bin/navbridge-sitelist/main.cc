// navbridge-sitelist: the site list matcher from outside. Reads one JSON
// object on standard input,
//   {"mode": "IESiteListMode", "switchRules": [...], "greyRules": [...],
//    "urls": [...], "neutralRules": [...]}
// where mode is the policy's value ("Default", "IESiteListMode", 0, 1;
// missing: Default), the rules are strings as written (missing: none) and
// neutralRules is optional. Writes one JSON line per URL, in order:
//   {"url":"...","action":"switch","reason":"sitelist","rule":"..."}
// with "rule" null when no rule decided, and, when neutralRules is given,
// "ieSide": what Internet Explorer's side does ("stay", "return", "ignore").
// Exit status: 0 decided, 2 bad input (a line on standard error says why)
// or an I/O error.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/json_reader.h"
#include "channel/json_writer.h"
#include "platform/streams.h"
#include "sitelist/sitelist.h"

namespace navbridge {
namespace {

constexpr int kDecided = 0;
constexpr int kBadInputOrIo = 2;

struct Request {
  SiteListRules rules;
  std::vector<std::string> urls;
  bool has_neutral_rules = false;
  std::vector<std::string> neutral_rules;
};

// The parsing mode from a number as sitelist.js's normalizeParsingMode reads
// one: 1 (however written) is IESiteListMode, any other Default.
ParsingMode mode_of_number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0' && value == 1.0 ? ParsingMode::kIESiteList : ParsingMode::kDefault;
}

// Reads a JSON number's text at the reader's position, checked by a reader of its own.
bool read_number(JsonReader& reader, std::string& text) {
  for (int c = reader.peek(); c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9');
       c = reader.peek()) {
    text += static_cast<char>(c);
    reader.take();
  }
  JsonReader check(text);
  return !text.empty() && check.skip_value(0) && check.peek() == JsonReader::kEnd;
}

// At a value of the wrong type, which has `depth` arrays and objects open
// around it: sets `problem` to `expected` when the value is JSON at all, and
// returns false either way.
bool wrong_type(JsonReader& reader, int depth, std::string expected, std::string& problem) {
  if (reader.peek() != JsonReader::kEnd && reader.skip_value(depth)) problem = std::move(expected);
  return false;
}

// An array of strings; `problem` names the member when it is something else.
bool read_strings(JsonReader& reader, std::string_view name, std::vector<std::string>& out, std::string& problem) {
  const std::string expected = std::string(name) + " must be a list of strings";
  if (reader.peek() != '[') return wrong_type(reader, 1, expected, problem);
  reader.take();
  JsonReader::Step step = reader.first_element();
  while (step == JsonReader::Step::kItem) {
    if (reader.peek() != '"') return wrong_type(reader, 2, expected, problem);
    if (!reader.read_string(out.emplace_back())) return false;
    step = reader.next_element();
  }
  return step == JsonReader::Step::kClosed;
}

std::string describe_json_error(const DecodeError& error) {
  return "the input is not JSON (line " + std::to_string(error.line) + ", column " + std::to_string(error.column) +
         ")";
}

// The request in `text`; false with `problem` set when it is not one.
bool read_request(std::string_view text, Request& request, std::string& problem) {
  JsonReader reader(text);
  auto not_json = [&] {
    if (problem.empty()) problem = describe_json_error(reader.error());
    return false;
  };
  if (reader.peek() != '{') {
    if (reader.peek() == JsonReader::kEnd) {
      problem = "the input is empty: expected one JSON object";
      return false;
    }
    problem = "the input must be one JSON object";
    return false;
  }
  reader.take();
  bool has_urls = false;
  JsonReader::Step step = reader.first_member();
  while (step == JsonReader::Step::kItem) {
    std::string name;
    if (!reader.read_string(name) || !reader.member_colon()) return not_json();
    if (name == "mode") {
      std::string value;
      if (reader.peek() == '"') {
        if (!reader.read_string(value)) return not_json();
        request.rules.mode = parse_parsing_mode(value);
      } else if (const int c = reader.peek(); c == '-' || (c >= '0' && c <= '9')) {
        if (!read_number(reader, value)) {
          problem = "mode: " + value + " is not a JSON number";
          return false;
        }
        request.rules.mode = mode_of_number(value);
      } else {
        wrong_type(reader, 1, "mode must be a string or a number (\"Default\", \"IESiteListMode\", 0, 1)", problem);
        return not_json();
      }
    } else if (name == "switchRules" || name == "greyRules" || name == "urls" || name == "neutralRules") {
      std::vector<std::string>& list = name == "switchRules"  ? request.rules.switch_rules
                                       : name == "greyRules"  ? request.rules.grey_rules
                                       : name == "urls"       ? request.urls
                                                              : request.neutral_rules;
      list.clear();
      if (!read_strings(reader, name, list, problem)) return not_json();
      has_urls = has_urls || name == "urls";
      request.has_neutral_rules = request.has_neutral_rules || name == "neutralRules";
    } else {
      problem = "unknown member " + encode_json_string(name) +
                " (expected mode, switchRules, greyRules, urls, neutralRules)";
      return false;
    }
    step = reader.next_member();
  }
  if (step == JsonReader::Step::kFailed) return not_json();
  if (reader.peek() != JsonReader::kEnd) {
    problem = "the input must be one JSON object, with nothing after it";
    return false;
  }
  if (!has_urls) {
    problem = "urls is missing: the list of URLs to decide";
    return false;
  }
  return true;
}

void append_member(std::string& line, std::string_view name, std::string_view value) {
  line += line.size() > 1 ? "," : "";
  append_json_string(line, name);
  line += ':';
  append_json_string(line, value);
}

std::string decision_line(const Request& request, const SiteList& list, const std::string& url) {
  const IeSideDecision ie = decide_ie_side(list, request.neutral_rules, url);
  const Decision& decision = ie.decision;
  std::string line = "{";
  append_member(line, "url", url);
  append_member(line, "action", to_string(decision.action));
  append_member(line, "reason", to_string(decision.reason));
  if (decision.rule) {
    append_member(line, "rule", *decision.rule);
  } else {
    line += ",\"rule\":null";
  }
  if (request.has_neutral_rules) append_member(line, "ieSide", to_string(ie.side));
  return line + "}\n";
}

void write_text(ByteSink& sink, std::string_view text) {
  // Nothing sensible remains to be done when the diagnostic cannot be written.
  (void)sink.write_all(std::as_bytes(std::span(text.data(), text.size())));
  (void)sink.flush();
}

int run(int argc, char**) {
  StdStreams streams = open_std_streams();
  if (argc > 1) {
    write_text(*streams.err, "usage: navbridge-sitelist < REQUEST.json\n");
    return kBadInputOrIo;
  }
  std::string input;
  std::byte chunk[1 << 16];
  for (;;) {
    const ReadResult result = streams.in->read_some(chunk);
    if (result.error) {
      write_text(*streams.err, "navbridge-sitelist: cannot read standard input: " + describe(*result.error) + "\n");
      return kBadInputOrIo;
    }
    if (result.count == 0) break;
    input.append(reinterpret_cast<const char*>(chunk), result.count);
  }
  Request request;
  std::string problem;
  if (!read_request(input, request, problem)) {
    write_text(*streams.err, "navbridge-sitelist: " + problem + "\n");
    return kBadInputOrIo;
  }
  const std::shared_ptr<const SiteList> list = build_site_list(request.rules);
  for (const std::string& url : request.urls) {
    const std::string line = decision_line(request, *list, url);
    if (streams.out->write_all(std::as_bytes(std::span(line.data(), line.size())))) {
      write_text(*streams.err, "navbridge-sitelist: cannot write standard output\n");
      return kBadInputOrIo;
    }
  }
  if (streams.out->flush()) {
    write_text(*streams.err, "navbridge-sitelist: cannot write standard output\n");
    return kBadInputOrIo;
  }
  return kDecided;
}

}  // namespace
}  // namespace navbridge

int main(int argc, char** argv) { return navbridge::run(argc, argv); }
