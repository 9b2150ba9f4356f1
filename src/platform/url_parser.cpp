/*
 * Parses an absolute http or https URL in the manner of the URL Standard and leaves the parts
 * normalised and percent-encoded, so that href only has to join them. parse_http_url decodes the
 * text to code points and walks them through one state machine, collecting each part in a buffer
 * and stepping the index back when the next state must see the same character again. Hosts go to
 * parse_host, which answers an IPv6 literal, a dotted IPv4 address or an ASCII domain. The work is
 * done on local data except for the ICU handle, which is opened on first need and shared
 * afterwards.
 */
#include "platform/url_parser.h"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <vector>

namespace kv::platform {

namespace {

// Lies above the highest code point, 0x10FFFF, so no decoded character can be mistaken for the end
// of input.
constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

// --- UTF-8 ---

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // len stays 0 for a byte that cannot begin a sequence, such as 0x80 or 0xFF.
    int len = 0;
    // min is the smallest code point that needs this many bytes. It catches overlong forms: E0 80
    // 80 would give 0, which is below 0x800.
    char32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    int got = 1;
    bool ok = len > 0;
    while (ok && got < len) {
      if (i + got >= s.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[i + got]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      ++got;
    }
    // Surrogates fit into three bytes but are not characters, so they are refused along with
    // overlong and too large values.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // One replacement per maximal ill-formed prefix, as the Encoding Standard does.
      out.push_back(kReplacement);
      // The byte that broke the sequence is left unread and decoded afresh: C3 41 gives U+FFFD and
      // then "A".
      i += got > 1 ? got : 1;
    }
  }
  return out;
}

// Six bits go into each trailing byte and the rest into the first: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// --- percent-encoding ---

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Covers DEL and everything past ASCII too, so whatever in_set lets through is between 0x20 and
// 0x7E.
bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }

// '%' is in none of the sets, so an escape already in the input stays as it is: "%41" does not
// become "%2541".
bool in_set(char32_t c, EncodeSet set) {
  if (in_c0_control_set(c)) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode_byte(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// UTF-8 percent-encode one code point with `set`.
void encode_into(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    // in_set has let through a printable ASCII character, so the cast loses nothing.
    out.push_back(static_cast<char>(c));
    return;
  }
  // Each byte of the UTF-8 form gets its own escape: U+00E9 becomes C3 A9 and so "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (char b : bytes) percent_encode_byte(out, static_cast<unsigned char>(b));
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Decodes once, without looking at its own output: "%2541" gives "%41". A '%' without two hex
// digits after it is copied as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(static_cast<unsigned char>(in[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// --- hosts ---

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// parse_host applies this after decoding, so "a%2Fb" is refused for its slash, and so is a '%'
// that is still there.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. compress remembers the piece index at which "::" stood; the
// pieces read after it are moved to the end once the input is used up. The address starts as
// zeros, so the gap needs no filling.
std::optional<Ipv6> parse_ipv6(const std::u32string& in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each of the two stands for.
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != kEof && at(p) < 0x80 && hex_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            // A digit after a leading zero is refused, so "0" passes and "01" does not.
            return std::nullopt;
          } else {
            *v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 1 and then 2 give 1 * 0x100 + 2 = 0x0102. The index
        // moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // Refuses a lone colon at the end, as in "1:". In "1::" the second colon is still ahead and
      // is taken as the gap in the next round.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Swaps the pieces after the gap to the end, last one first. For "::1", compress is 1 and
    // piece is 2, so one swap moves the 1 from index 1 to index 7.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins. Since best_len starts at 1, a lone
    // zero piece is written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // The piece before has already written one colon, so the gap adds only the second; at the
      // start it writes both. The pieces 1, six zeros and 1 come out as "1::1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = a[i];
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The IPv4 number parser: none on failure. Values past 2^32 saturate (any of
// them fails the address later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // Only "0x" gets here, and it counts as zero. A plain "0" is too short for either prefix and is
  // read as decimal.
  if (in.empty()) return 0;
  std::uint64_t v = 0;
  for (char ch : in) {
    int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    // Capping in each round keeps v * radix within 64 bits however many digits follow.
    if (v > (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address; one trailing dot is passed over. A last label
// of digits counts even when it is no valid number: "a.09" answers true, and parse_ipv4 then
// refuses it instead of letting it through as a domain.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char ch : last) digits = digits && ch >= '0' && ch <= '9';
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills all bytes the earlier ones leave. "127.1" has two numbers, so the last
  // has to stay below 2^24, and the result is 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Opened once and kept for the life of the process. If opening fails, the null is kept as well,
// and domain_to_ascii then refuses each host that needs ICU.
const UIDNA* uts46() {
  // Nontransitional, CheckBidi, CheckJoiners; not STD3. Hyphen and length
  // errors are ignored below (CheckHyphens and VerifyDnsLength are false).
  static const UIDNA* idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &ec);
    return U_SUCCESS(ec) ? p : nullptr;
  }();
  return idna;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // An ASCII domain without a label starting "xn--" only folds case.
  bool ascii = true;
  for (char ch : domain) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) {
    std::string lower = domain;
    for (char& ch : lower) ch = static_cast<char>(ascii_lower(static_cast<unsigned char>(ch)));
    bool punycode = false;
    for (auto label : split_dots(lower)) punycode = punycode || label.substr(0, 4) == "xn--";
    // A label with the "xn--" prefix goes through ICU although it is ASCII, because its encoded
    // part has to be validated.
    if (!punycode) {
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &ec);
    if (ec == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU answers the length it needs, so the second attempt has room for the whole
      // name.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(ec)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports a name that breaks its rules in info.errors while ec still says success, so both
    // have to be tested.
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    // The mapping can remove every character, for instance from a host made of soft hyphens alone.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The host parser for a special URL (not opaque). `input` is UTF-8.
std::optional<std::string> parse_host(const std::u32string& input) {
  // Handled before percent-decoding, so an escape inside the brackets is refused. A lone "[" fails
  // the test for the closing bracket, which keeps size() - 2 from wrapping around.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return serialize_ipv6(*v6);
  }
  std::string utf8;
  for (char32_t c : input) append_utf8(utf8, c);
  // Percent-decode, then UTF-8 decode without BOM (ill-formed bytes become U+FFFD).
  std::string domain;
  for (char32_t c : decode_utf8(percent_decode(utf8))) append_utf8(domain, c);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char ch : *ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  // Asked of the ASCII form, because the mapping can turn other digits, such as full-width ones,
  // into ASCII digits.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- the state machine ---

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

// The escaped forms have to be matched here because path segments are never percent-decoded.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s == ".%2e" || s == ".%2E")) return true;
  if (s.size() == 4 && (s == "%2e." || s == "%2E.")) return true;
  if (s.size() == 6 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E') && s[3] == '%' &&
      s[4] == '2' && (s[5] == 'e' || s[5] == 'E'))
    return true;
  return false;
}

}  // namespace

// The parts are already encoded, and an IPv6 host carries its own brackets, so joining them is
// enough.
std::string ParsedUrl::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  // GCC 12 at -O3 reports a bogus overlap inside "x" + std::string (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (port) out += ":" + std::to_string(*port);
#pragma GCC diagnostic pop
  out += path;
  // A query that is present but empty keeps its "?", and likewise an empty fragment its "#".
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<ParsedUrl, UrlParseError> parse_http_url(std::string_view text) {
  std::u32string in = decode_utf8(text);
  // Leading and trailing C0 control or space, then every tab and newline.
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  // Tabs and newlines are gone before the walk, so they may stand even inside the scheme or the
  // host.
  std::u32string s;
  s.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) s.push_back(in[i]);

  const auto n = static_cast<std::ptrdiff_t>(s.size());
  auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < n ? s[static_cast<std::size_t>(i)] : kEof;
  };
  auto remaining_starts_with = [&](std::ptrdiff_t i, char32_t c) { return at(i + 1) == c; };

  ParsedUrl url;
  std::vector<std::string> path;
  State state = State::SchemeStart;
  std::u32string buffer;
  std::string out_buffer;  // path segment and query, already UTF-8
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto invalid = Err(UrlParseError::Invalid);

  // Runs one step past the last character: at p == n, c is kEof, which lets each state finish its
  // part. A state that steps back there keeps the loop alive until one takes kEof without doing
  // so.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          return invalid;  // the no-scheme state without a base
        }
        break;
      case State::Scheme:
        if (c != kEof &&
            (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          if (buffer == U"http") {
            url.scheme = "http";
          } else if (buffer == U"https") {
            url.scheme = "https";
          } else {
            // Answered only once a ':' has closed the scheme: "ftp:" is unsupported, while "ftp"
            // alone is invalid.
            return Err(UrlParseError::UnsupportedScheme);
          }
          buffer.clear();
          state = State::SpecialAuthoritySlashes;
        } else {
          return invalid;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the user info, so it is put back in escaped
          // form: "a@b@h" gives username "a%40b" and host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            // Only the first ':' separates; later ones belong to the password and are escaped:
            // "u:p:q@" gives password "p%3Aq".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, cp, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return invalid;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid;
          auto host = parse_host(buffer);
          if (!host) return invalid;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          // Steps back so that PathStart sees the delimiter itself, or the end.
          --p;
          if (buffer.empty()) return invalid;
          auto host = parse_host(buffer);
          if (!host) return invalid;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Tested after each digit, so a long run of digits is refused before the 32-bit
              // value can overflow.
              if (port > 65535) return invalid;
            }
            const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
            if (port == default_port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return invalid;
        }
        break;
      case State::PathStart:
        state = State::Path;
        if (c != '/' && c != '\\') --p;
        break;
      case State::Path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          // ".." drops the segment before it and does nothing at the root. When it is the last
          // segment, an empty one is added to keep the final slash: "/a/b/.." gives "/a/".
          if (is_double_dot(out_buffer)) {
            if (!path.empty()) path.pop_back();
            if (!slash) path.emplace_back();
          } else if (is_single_dot(out_buffer) && !slash) {
            path.emplace_back();
          } else if (!is_single_dot(out_buffer)) {
            // Empty segments are kept as well, so "/a//b" stays as it is.
            path.push_back(out_buffer);
          }
          out_buffer.clear();
          if (c == '?') {
            // Set before anything is read, so that "?" with nothing after it counts as an empty
            // query and not as none.
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          encode_into(out_buffer, c, EncodeSet::Path);
        }
        break;
      case State::Query:
        if (c == kEof || c == '#') {
          *url.query += out_buffer;
          out_buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          encode_into(out_buffer, c, EncodeSet::SpecialQuery);
        }
        break;
      case State::Fragment:
        // A further '#' is kept as it is. The end marker has to be left out here, or it would be
        // encoded as a character.
        if (c != kEof) encode_into(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  // Special URLs always reach the path state; an input that ended earlier
  // (in the scheme) was refused above.
  if (state == State::SchemeStart || state == State::Scheme) return invalid;
  // Whatever ends the path state adds a segment, so there is at least one and the path is never
  // shorter than "/".
  for (const auto& segment : path) url.path += "/" + segment;
  return url;
}

}  // namespace kv::platform
