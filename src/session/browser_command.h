#ifndef NAVBRIDGE_SESSION_BROWSER_COMMAND_H_
#define NAVBRIDGE_SESSION_BROWSER_COMMAND_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navbridge {

// Whether `url` starts with "http://" or "https://" (scheme in any case):
// the only URLs the session host ever hands to another program.
bool is_http_url(std::string_view url);

// `argument` written so that CommandLineToArgvW (and the C runtime) reads it
// back as exactly one argument: unchanged when it is not empty and holds no
// space, tab, line feed, vertical tab or quotation mark; else between
// quotation marks, with each quotation mark escaped and the backslashes
// before one (or before the closing mark) doubled.
std::string quote_argument(std::string_view argument);

// The command line that starts the browser an administrator named for
// `url`: the path between quotation marks (the program name is read up to
// the next quotation mark, with no escapes), then each parameter with every
// "${url}" replaced by the URL, then the URL itself when no parameter names
// it. Nothing when the URL is not http(s), or the path is empty or holds a
// quotation mark.
std::optional<std::string> browser_command_line(std::string_view path,
                                                const std::vector<std::string>& parameters,
                                                std::string_view url);

}  // namespace navbridge

#endif  // NAVBRIDGE_SESSION_BROWSER_COMMAND_H_
