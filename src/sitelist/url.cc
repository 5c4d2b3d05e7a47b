#include "sitelist/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "text/ascii.h"

namespace navbridge {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

constexpr char32_t kInvalid = 0xFFFFFFFF;

// UTF-8 into code points; an invalid sequence reads as kInvalid.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out += kInvalid;
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = ok && (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kInvalid;
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The lower-case form of `cp` for the scripts lower_case covers: ASCII,
// Latin-1, Latin Extended-A, Greek, Cyrillic and the letter-like symbols that
// are letters in disguise. U+0130 (dotted capital I) lower-cases to two code
// points and is handled by the callers.
char32_t lower_code_point(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 0x20;  // U+00D7 is the multiplication sign
  if (cp >= 0x100 && cp <= 0x17F) {
    // Pairs of capital (even) and small (odd), shifted by one between
    // U+0139 and U+0148 and from U+0179; a few letters have no pair.
    if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
    if (cp == 0x178) return 0xFF;
    if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return cp % 2 == 1 ? cp + 1 : cp;
    return cp % 2 == 0 ? cp + 1 : cp;
  }
  if (cp == 0x386) return 0x3AC;
  if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  if (cp == 0x212A) return 'k';   // KELVIN SIGN
  if (cp == 0x212B) return 0xE5;  // ANGSTROM SIGN
  return cp;
}

// IDNA's mapping of one code point (UTS #46, non-transitional), for the
// subset parse_http_url documents: appends the mapped code points to `out`;
// false when the code point is disallowed.
bool map_for_idna(char32_t cp, std::u32string& out) {
  if (cp == kInvalid || (cp >= 0x80 && cp <= 0xA0)) return false;  // C1 controls; NBSP maps to a space
  if (cp == 0xAD || cp == 0x200B || cp == 0x2060 || cp == 0xFEFF) return true;  // ignored
  if (cp == 0x130) {
    out += U"i\u0307";
    return true;
  }
  if (cp == 0x17F) cp = 's';                                  // LATIN SMALL LETTER LONG S
  if (cp == 0x3002 || cp == 0xFF0E || cp == 0xFF61) cp = '.';  // ideographic and full-width full stops
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;             // full-width ASCII
  out += lower_code_point(cp);
  return true;
}

// RFC 3492's Punycode.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The Punycode encoding of one label's code points.
std::string punycode(const std::u32string& label) {
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  std::string out;
  for (const char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    char32_t m = 0x10FFFF;
    for (const char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// The code points of a Punycode label (without its "xn--"); nothing when
// it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string out;
  const std::size_t delimiter = input.rfind('-');
  std::size_t in = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t k = 0; k < delimiter; ++k) {
      if (static_cast<unsigned char>(input[k]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(input[k]);
    }
    in = delimiter + 1;
  }
  std::uint64_t i = 0, n = 0x80;
  std::uint32_t bias = 72;
  while (in < input.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const char c = input[in++];
      const int digit = c >= 'a' && c <= 'z' ? c - 'a' : c >= 'A' && c <= 'Z' ? c - 'A' : is_digit(c) ? c - '0' + 26 : -1;
      if (digit < 0) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (i > 0x10FFFF * 64ull) return std::nullopt;
      if (static_cast<std::uint32_t>(digit) < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * 64ull) return std::nullopt;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), points, old_i == 0);
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || n < 0x80 || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Whether IDNA takes `cp` in a label as it stands (neither maps nor disallows it).
bool is_valid_for_idna(char32_t cp) {
  if (cp < 0x80) return true;
  std::u32string mapped;
  return map_for_idna(cp, mapped) && mapped.size() == 1 && mapped[0] == cp;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// One IPv4 part ("0x1F", "017", "31"); nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) && c - '0' < radix ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; no overflow
  }
  return value;
}

// Whether the host is to be read as an IPv4 address: its last label (a
// trailing empty one aside) is a number.
bool ends_in_a_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (const char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (const char c : last.substr(2)) {
    if (!is_hex(c)) return false;
  }
  return true;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
    const std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const unsigned shift = 8 * (5 - static_cast<unsigned>(numbers.size()));
  if (shift < 64 && numbers.back() >= (1ull << shift)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i > 0) out += '.';
  }
  return out;
}

// The WHATWG IPv6 parser and serializer: `input` is the text between the brackets.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t at) { return at < input.size() ? input[at] : '\0'; };
  const std::size_t end = input.size();
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < end) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && p < end && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (p < end && c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < end) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= end || !is_digit(c(p))) return std::nullopt;
        while (p < end && is_digit(c(p))) {
          const int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < end && c(p) == ':') {
      ++p;
      if (p >= end) return std::nullopt;
    } else if (p < end) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written "::".
  std::size_t best_at = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string hex;
    for (unsigned v = address[i];; v >>= 4) {
      hex.insert(hex.begin(), kDigits[v & 0xF]);
      if (v < 16) break;
    }
    out += hex;
    if (i < 7) out += ':';
  }
  return out + "]";
}

// The host of a special URL as the URL Standard's host parser gives it.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input[0] == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  const std::u32string code_points = decode_utf8(percent_decode(input));
  std::u32string mapped;
  for (const char32_t cp : code_points) {
    if (!map_for_idna(cp, mapped)) return std::nullopt;
  }
  std::string ascii;
  for (std::size_t at = 0; at <= mapped.size();) {
    std::size_t dot = mapped.find(U'.', at);
    if (dot == std::u32string::npos) dot = mapped.size();
    const std::u32string label = mapped.substr(at, dot - at);
    bool non_ascii = false;
    for (const char32_t c : label) non_ascii = non_ascii || c >= 0x80;
    if (!non_ascii && label.size() >= 4 && label.compare(0, 4, U"xn--") == 0) {
      // An encoded label must decode to one that IDNA takes as it is.
      std::string encoded;
      for (const char32_t c : label) encoded += static_cast<char>(c);
      const std::optional<std::u32string> decoded = punycode_decode(std::string_view(encoded).substr(4));
      if (!decoded || decoded->empty()) return std::nullopt;
      for (const char32_t c : *decoded) {
        if (!is_valid_for_idna(c)) return std::nullopt;
      }
      ascii += encoded;
    } else if (non_ascii) {
      if (label.size() >= 4 && label.compare(0, 4, U"xn--") == 0) return std::nullopt;
      ascii += "xn--" + punycode(label);
    } else {
      for (const char32_t c : label) ascii += static_cast<char>(c);
    }
    if (dot < mapped.size()) ascii += '.';
    at = dot + 1;
  }
  if (ascii.empty()) return std::nullopt;
  for (const char c : ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Appends `part` (the path or the query) with the bytes of `encode` and
// those outside printable ASCII percent-encoded.
void append_encoded(std::string& out, std::string_view part, std::string_view encode) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || encode.find(c) != std::string_view::npos) {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    } else {
      out += c;
    }
  }
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The path of a special URL: segments split at "/" and "\", percent-encoded,
// "." and ".." resolved. `input` starts after the host and port.
std::string parse_path(std::string_view input) {
  if (!input.empty() && (input[0] == '/' || input[0] == '\\')) input.remove_prefix(1);
  std::vector<std::string> segments;
  for (std::size_t at = 0;;) {
    std::size_t end = input.find_first_of("/\\", at);
    const bool last = end == std::string_view::npos;
    if (last) end = input.size();
    std::string segment;
    append_encoded(segment, input.substr(at, end - at), "\"#<>?`{}");
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::move(segment));
    }
    if (last) break;
    at = end + 1;
  }
  std::string path;
  for (const std::string& segment : segments) path += '/' + segment;
  return path;
}

}  // namespace

namespace {

// The URL as `new URL` reads it, and with `canonical` as the server will.
std::optional<UrlParts> parse_url(std::string_view raw, bool canonical) {
  // Leading and trailing C0 controls and spaces go, and tabs and line ends anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string url;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }

  std::size_t colon = 0;
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  while (colon < url.size() && (is_alpha(url[colon]) || is_digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon == url.size() || url[colon] != ':') return std::nullopt;
  UrlParts parts;
  for (std::size_t i = 0; i <= colon; ++i) parts.scheme += ascii_lower(url[i]);
  if (parts.scheme != "http:" && parts.scheme != "https:") return std::nullopt;

  // A special URL's authority follows any number of slashes and backslashes.
  std::string_view rest = std::string_view(url).substr(colon + 1);
  while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  // The host ends at the first ":" outside brackets.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) return std::nullopt;
  if (host_end < authority.size()) {
    const std::string_view port_text = authority.substr(host_end + 1);
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + (c - '0');
      if (port > 65535) return std::nullopt;
    }
    const bool is_default = (parts.scheme == "http:" && port == 80) || (parts.scheme == "https:" && port == 443);
    if (!port_text.empty() && !is_default) parts.port = std::to_string(port);
  }
  std::optional<std::string> hostname = parse_host(host_text);
  if (!hostname) return std::nullopt;
  parts.hostname = canonical ? canonical_hostname(*hostname) : std::move(*hostname);
  parts.host = parts.port.empty() ? parts.hostname : parts.hostname + ':' + parts.port;

  std::string_view tail = rest.substr(authority_end);
  tail = tail.substr(0, tail.find('#'));
  const std::size_t question = tail.find('?');
  std::string path_and_query = parse_path(tail.substr(0, question));
  if (question != std::string_view::npos && question + 1 < tail.size()) {
    path_and_query += '?';
    append_encoded(path_and_query, tail.substr(question + 1), "\"#<>'");
  }
  parts.path_and_query = canonical ? canonical_path(path_and_query) : std::move(path_and_query);
  return parts;
}

}  // namespace

std::optional<UrlParts> parse_http_url(std::string_view url) { return parse_url(url, true); }

std::string canonical_hostname(std::string_view hostname) {
  if (hostname.size() > 1 && hostname.back() == '.') hostname.remove_suffix(1);
  return std::string(hostname);
}

std::string canonical_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      const char c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      if (is_unreserved(c)) {
        out += c;
      } else {
        out += '%';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 1])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 2])));
      }
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

std::optional<std::string> url_hostname(std::string_view host) {
  std::string url = "http://";
  url += host;
  url += '/';
  std::optional<UrlParts> parts = parse_url(url, false);
  if (!parts) return std::nullopt;
  return std::move(parts->hostname);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += ascii_lower(text[i++]);
      continue;
    }
    // Whole UTF-8 sequences; invalid bytes are copied as they are.
    std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    const std::u32string cps = decode_utf8(text.substr(i, len));
    if (cps.size() != 1 || cps[0] == kInvalid) {
      out += text[i++];
      continue;
    }
    if (cps[0] == 0x130) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, lower_code_point(cps[0]));
    }
    i += len;
  }
  return out;
}

}  // namespace navbridge
