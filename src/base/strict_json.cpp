/*
 * Parses JSON text into a tree of nodes that remember their line and column, and gives checked
 * access to that tree. The parser is a recursive descent over a single cursor and stops at the
 * first problem by throwing JsonReadError. parse_strict_json turns that exception into an error
 * value, while JsonObjectReader and the expect_ functions let it escape, so their callers must be
 * ready to catch it. Numbers stay as source text until an expect_ function converts them, so the
 * range check depends on the type asked for.
 */
#include "base/strict_json.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kv {

namespace {

// Bounds the recursion and with it the stack. The root has depth 0 and the test is "greater than",
// so a value inside 128 nested containers is accepted and one inside 129 is refused.
constexpr int kMaxDepth = 128;

// Position, line and column move together, and only through advance(); changing one alone would
// make later error positions wrong. Each parse function starts at the first byte of its construct
// and leaves the cursor just after the last.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JsonNode parse_document() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
      json_fail("byte-order mark is not allowed", 1, 1);
    skip_ws();
    JsonNode root = parse_value(0);
    skip_ws();
    if (pos_ < s_.size()) fail_here("trailing characters");
    return root;
  }

 private:
  // Points at the unread byte, one past those consumed, because reported columns start at 1.
  [[noreturn]] void fail_here(const std::string& problem) { json_fail(problem, line_, col_ + 1); }
  // Points at the last byte consumed, since there is no next one: "[1" fails at column 2.
  [[noreturn]] void fail_eof(const char* what) { json_fail(what, line_, col_); }

  // Needs !at_end(); callers test that first.
  char peek() const { return s_[pos_]; }
  bool at_end() const { return pos_ >= s_.size(); }
  // Columns count bytes, not characters, so a two-byte UTF-8 letter moves the column by 2.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    ++pos_;
  }
  // These four are the only blanks JSON allows; anything else is left for the caller to reject.
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      advance();
  }

  JsonNode parse_value(int depth) {
    if (at_end()) fail_eof("EOF while parsing a value");
    if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    JsonNode n;
    // Taken before parsing moves the cursor, so later type errors point at the start of the value.
    n.line = line_;
    n.column = col_ + 1;
    char c = peek();
    switch (c) {
      case '{':
        parse_object(n, depth);
        break;
      case '[':
        parse_array(n, depth);
        break;
      case '"':
        n.kind = JsonNode::Kind::String;
        n.text = parse_string();
        break;
      case 't':
        literal("true");
        n.kind = JsonNode::Kind::Bool;
        n.boolean = true;
        break;
      case 'f':
        literal("false");
        n.kind = JsonNode::Kind::Bool;
        n.boolean = false;
        break;
      case 'n':
        literal("null");
        n.kind = JsonNode::Kind::Null;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(n);
        } else {
          fail_here("expected value");
        }
    }
    return n;
  }

  // "nul" at the end of the text is an EOF error, while "nux" fails at the "x". Extra letters, as
  // in "truex", are left to the caller, which finds neither a separator nor the end.
  void literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) fail_eof("EOF while parsing a value");
      if (peek() != w) fail_here("expected ident");
      advance();
    }
  }

  // Checks the JSON number grammar by hand, because the C conversion functions accept more: "01",
  // "1." and "+1" are refused. The spelling decides `integral`, so "1e2" counts as floating point
  // although its value is whole, and the integer readers will not take it.
  void parse_number(JsonNode& n) {
    n.kind = JsonNode::Kind::Number;
    std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') advance();
    if (at_end()) fail_eof("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    n.text = std::string(s_.substr(start, pos_ - start));
    n.integral = integral;
  }

  // Expects a code point with surrogates already resolved. U+00E9 takes the two-byte branch: 0xC0
  // | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
  static void append_utf8(std::string& out, std::uint32_t cp) {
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

  // Reads exactly four digits of either case and stops after them, so "00e9" gives 0xE9 and a
  // fifth digit would be ordinary text.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail_eof("EOF while parsing a string");
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) fail_here("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  std::string parse_string() {
    advance();  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail_eof("EOF while parsing a string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and
      // wrongly count as a control character.
      if (static_cast<unsigned char>(c) < 0x20)
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (at_end()) fail_eof("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') fail_here("lone leading surrogate in hex escape");
            advance();
            if (at_end() || peek() != 'u') fail_here("lone leading surrogate in hex escape");
            advance();
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail_here("lone trailing surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // The escape letter is already consumed, so col_ without the usual +1 is the letter's
          // own column.
          json_fail("invalid escape", line_, col_);
      }
    }
  }

  void parse_array(JsonNode& n, int depth) {
    n.kind = JsonNode::Kind::Array;
    advance();
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing a list");
    if (peek() == ']') {
      n.end_line = line_;
      n.end_column = col_ + 1;
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      n.items.push_back(parse_value(depth + 1));
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        skip_ws();
        // Tested here to name the real problem; otherwise parse_value would meet the bracket and
        // report "expected value".
        if (!at_end() && peek() == ']') fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        n.end_line = line_;
        n.end_column = col_ + 1;
        advance();
        return;
      }
      fail_here("expected `,` or `]`");
    }
  }

  void parse_object(JsonNode& n, int depth) {
    n.kind = JsonNode::Kind::Object;
    advance();
    skip_ws();
    if (at_end()) fail_eof("EOF while parsing an object");
    if (peek() == '}') {
      n.end_line = line_;
      n.end_column = col_ + 1;
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() != '"') fail_here("key must be a string");
      // Position of the key's opening quote, saved before parsing moves on, so that complaints
      // about a field name point at the key and not at its value.
      int kl = line_, kc = col_ + 1;
      std::string key = parse_string();
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() != ':') fail_here("expected `:`");
      advance();
      skip_ws();
      JsonNode value = parse_value(depth + 1);
      // Repeated keys are kept in source order, as the parser does not judge them;
      // JsonObjectReader does. members and key_positions must grow together, because the reader
      // pairs them by index.
      n.members.emplace_back(std::move(key), std::move(value));
      n.key_positions.emplace_back(kl, kc);
      skip_ws();
      if (at_end()) fail_eof("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        skip_ws();
        if (!at_end() && peek() == '}') fail_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        // Where the closing brace stands. A missing field has no place of its own, so required()
        // reports it here.
        n.end_line = line_;
        n.end_column = col_ + 1;
        advance();
        return;
      }
      fail_here("expected `,` or `}`");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int col_ = 0;  // bytes consumed on the current line
};

std::string quoted_list(std::initializer_list<std::string_view> values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", v);
  }
  return out;
}

}  // namespace

// Does not return: each failure in the parser and the readers ends in this throw, with the
// position as part of the message.
void json_fail(const std::string& problem, int line, int column) {
  throw JsonReadError(fmt::format("{} at line {} column {}", problem, line, column));
}

void json_fail_at(const std::string& problem, const JsonNode& node) {
  json_fail(problem, node.line, node.column);
}

Result<JsonNode, JsonError> parse_strict_json(std::string_view text) {
  try {
    return Parser(text).parse_document();
  } catch (const JsonReadError& e) {
    // Only JsonReadError becomes a value; other exceptions, such as running out of memory, pass
    // through.
    return JsonError{e.what(), {}};
  }
}

// Goes through text so that a value built elsewhere meets the same rules as parsed input.
// Positions in later errors refer to this compact one-line dump, not to the source of the value.
// dump() throws on strings that are not valid UTF-8, hence the catch.
Result<JsonNode, JsonError> json_node_from_value(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    return JsonError{e.what(), {}};
  }
  return parse_strict_json(text);
}

// Names the value found for "invalid type" messages. Scalars show their content, while containers
// show only their kind, which keeps the message short.
std::string json_describe(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case JsonNode::Kind::Number:
      return n.integral ? fmt::format("integer `{}`", n.text)
                        : fmt::format("floating point `{}`", n.text);
    case JsonNode::Kind::String:
      return fmt::format("string {:?}", n.text);
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

namespace {
[[noreturn]] void invalid_type(const JsonNode& n, std::string_view expected) {
  json_fail_at(fmt::format("invalid type: {}, expected {}", json_describe(n), expected), n);
}
}  // namespace

// Checks the node's shape once, so that lookups afterwards need only find fields. An object is
// matched by key; an array is accepted only when array_form is given, and then by position in the
// order of `known`.
JsonObjectReader::JsonObjectReader(const JsonNode& node, std::string_view expected,
                                   std::initializer_list<std::string_view> known, bool deny_unknown,
                                   std::optional<ArrayForm> array_form)
    : node_(node) {
  if (array_form && node.kind == JsonNode::Kind::Array) {
    const std::size_t n = node.items.size();
    if (n < array_form->required || n > known.size()) {
      // Names the bound that was broken. With 2 required and 3 known names, 1 element reports
      // "with 2 elements" and 4 elements report "with 3 elements".
      const std::size_t want = n < array_form->required ? array_form->required : known.size();
      json_fail_at(fmt::format("invalid length {}, expected {} with {} element{}", n, expected,
                               want, want == 1 ? "" : "s"),
                   node);
    }
    positions_.assign(known.begin(), known.end());
    return;
  }
  if (node.kind != JsonNode::Kind::Object) invalid_type(node, expected);
  // Keys are checked in source order, so the first offending one is reported.
  for (std::size_t i = 0; i < node.members.size(); ++i) {
    const std::string& key = node.members[i].first;
    bool is_known = false;
    for (auto k : known) is_known = is_known || k == key;
    auto [line, col] = node.key_positions[i];
    if (!is_known) {
      if (deny_unknown)
        json_fail(fmt::format("unknown field `{}`, expected one of {}", key, quoted_list(known)),
                  line, col);
      // Skipped before the duplicate test, so an ignored key may occur more than once.
      continue;
    }
    // Looks only at earlier members, so the error points at the second occurrence.
    for (std::size_t j = 0; j < i; ++j)
      if (node.members[j].first == key)
        json_fail(fmt::format("duplicate field `{}`", key), line, col);
  }
}

const JsonNode* JsonObjectReader::optional(std::string_view key) const {
  if (node_.kind == JsonNode::Kind::Array) {
    // Both bounds matter: an array may be shorter than the list of names, and a name past its end
    // counts as absent, like a missing key.
    for (std::size_t i = 0; i < positions_.size() && i < node_.items.size(); ++i)
      if (positions_[i] == key) return &node_.items[i];
    return nullptr;
  }
  for (const auto& [k, v] : node_.members)
    if (k == key) return &v;
  return nullptr;
}

const JsonNode& JsonObjectReader::required(std::string_view key) const {
  if (const JsonNode* v = optional(key)) return *v;
  json_fail(fmt::format("missing field `{}`", key), node_.end_line, node_.end_column);
}

// Treats an explicit null like an absent field, for callers that make no difference between them.
const JsonNode* JsonObjectReader::optional_non_null(std::string_view key) const {
  const JsonNode* v = optional(key);
  return v && v->kind != JsonNode::Kind::Null ? v : nullptr;
}

bool expect_bool(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Bool) invalid_type(n, "a boolean");
  return n.boolean;
}

const std::string& expect_string(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::String) invalid_type(n, "a string");
  return n.text;
}

std::uint64_t expect_u64(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Number || !n.integral) invalid_type(n, "u64");
  // Must come before the conversion: strtoull accepts "-1" and wraps it to 18446744073709551615
  // without an error. "-0" is refused as well.
  if (n.text[0] == '-')
    json_fail_at(fmt::format("invalid value: integer `{}`, expected u64", n.text), n);
  // Cleared first because strtoull sets errno on failure but does not reset it on success, so an
  // old ERANGE would look like a new one.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(n.text.c_str(), &end, 10);
  if (errno == ERANGE) json_fail_at("number out of range", n);
  return v;
}

// A sign is allowed here, so the range test alone decides: -9223372036854775808 passes and
// 9223372036854775808 is refused.
std::int64_t expect_i64(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Number || !n.integral) invalid_type(n, "i64");
  errno = 0;
  long long v = std::strtoll(n.text.c_str(), nullptr, 10);
  if (errno == ERANGE)
    json_fail_at(fmt::format("invalid value: integer `{}`, expected i64", n.text), n);
  return v;
}

std::uint32_t expect_u32(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::Number || !n.integral) invalid_type(n, "u32");
  if (n.text[0] == '-')
    json_fail_at(fmt::format("invalid value: integer `{}`, expected u32", n.text), n);
  errno = 0;
  unsigned long long v = std::strtoull(n.text.c_str(), nullptr, 10);
  // The text is read as 64 bits first, so 4294967296 converts without ERANGE and is caught only by
  // the second test.
  if (errno == ERANGE || v > 0xFFFFFFFFull)
    json_fail_at(fmt::format("invalid value: integer `{}`, expected u32", n.text), n);
  return static_cast<std::uint32_t>(v);
}

const JsonNode& expect_array(const JsonNode& n, std::string_view expected) {
  if (n.kind != JsonNode::Kind::Array) invalid_type(n, expected);
  return n;
}

// Returns the index of the matching name, compared exactly and with case. The caller gives that
// index its meaning, so reordering the list at a call changes the result.
std::size_t expect_variant(const JsonNode& n, std::initializer_list<std::string_view> values) {
  if (n.kind != JsonNode::Kind::String)
    invalid_type(n, fmt::format("one of {}", quoted_list(values)));
  std::size_t i = 0;
  for (auto v : values) {
    if (v == n.text) return i;
    ++i;
  }
  json_fail_at(fmt::format("unknown variant `{}`, expected one of {}", n.text, quoted_list(values)),
               n);
}

}  // namespace kv
