#include "base/bounded_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kv {

namespace {

// 1-based line and column of the byte at `offset` (columns count bytes).
std::pair<int, int> line_column(std::string_view text, std::size_t offset) {
  int line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The offset of the first bracket that opens level `depth`, found by a linear
// scan (strings skipped). Only called once the parser has refused the text.
std::size_t opening_bracket_at_depth(std::string_view text, std::size_t depth) {
  std::size_t level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level == depth) return i;
    } else if ((c == ']' || c == '}') && level > 0) {
      --level;
    }
  }
  return text.size();
}

// nlohmann's message without its "[json.exception.parse_error.101] parse error
// at line 1, column 2: " prefix.
std::string parse_error_problem(const std::string& what) {
  const auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Builds the value through nlohmann's own DOM builder and stops at the first
// array or object opened beyond the limit.
template <class BasicJson>
class BoundedSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<BasicJson>;
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedSax(BasicJson& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool key(string_t& k) {
    if (depth_ == 1) member_ = k;
    return dom_.key(k);
  }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_position_ = position;
    error_ = parse_error_problem(e.what());
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  std::size_t error_position() const { return error_position_; }
  std::string member() const { return depth_ >= 1 ? member_ : std::string(); }

 private:
  bool open() {
    if (depth_ >= max_depth_) {
      too_deep_ = true;
      ++depth_;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 0) member_.clear();
    return true;
  }

  Dom dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string member_;
  std::string error_;
  std::size_t error_position_ = 0;
};

template <class BasicJson>
Result<BasicJson, JsonError> parse_bounded(std::string_view text, std::size_t max_depth) {
  BasicJson root;
  BoundedSax<BasicJson> sax(root, max_depth);
  bool ok = false;
  try {
    ok = BasicJson::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    // Only the DOM builder's size checks throw; keep the message.
    return JsonError{e.what(), sax.member()};
  }
  if (ok) return root;
  if (sax.too_deep()) {
    auto [line, column] = line_column(text, opening_bracket_at_depth(text, max_depth + 1));
    return JsonError{fmt::format("recursion limit exceeded at line {} column {}", line, column),
                     sax.member()};
  }
  // nlohmann counts the position from 1, at the byte that made it stop.
  const std::size_t at = sax.error_position() > 0 ? sax.error_position() - 1 : 0;
  auto [line, column] = line_column(text, at);
  return JsonError{fmt::format("{} at line {} column {}", sax.error(), line, column), sax.member()};
}

}  // namespace

Result<nlohmann::json, JsonError> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json, JsonError> parse_ordered_json_bounded(std::string_view text,
                                                                     std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace kv
