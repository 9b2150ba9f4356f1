// A strict JSON reader for files whose every byte matters (settings.json and
// the records inside it): it refuses a byte-order mark and trailing data, keeps
// duplicate keys (so record readers can refuse them), keeps the line and column
// of every value, and tells integers from fractions. nlohmann's parser skips a
// BOM and keeps the last duplicate key, so it cannot serve here.
//
// Record readers use JsonObjectReader and the expect_* helpers; they report a
// problem by throwing JsonReadError, which read_strict_json's callers catch at
// their boundary and turn into a value:
//
//   auto root = parse_strict_json(text);           // Result<JsonNode, JsonError>
//   JsonObjectReader obj(*root, "AppSettings", {"schema_version", "general"});
//   std::uint32_t v = expect_u32(obj.required("schema_version"));
//
// Messages read like "missing field `general` at line 1 column 20". Nesting
// deeper than 128 levels is refused while reading ("recursion limit exceeded"),
// before the reader recurses any further, so any text is safe to read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_error.h"
#include "base/result.h"

namespace kv {

struct JsonNode;

struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  int line = 0, column = 0;          // where the value starts (1-based)
  int end_line = 0, end_column = 0;  // of the closing bracket of an array or object
  bool boolean = false;
  std::string text;             // a string's value, or a number as written
  bool integral = false;        // a number without fraction or exponent
  std::vector<JsonNode> items;  // array elements
  std::vector<std::pair<std::string, JsonNode>> members;  // object members, in file order
  std::vector<std::pair<int, int>> key_positions;         // line and column of each key
};

Result<JsonNode, JsonError> parse_strict_json(std::string_view text);

// A value already parsed (a command's arguments) in the strict reader's form,
// so that record readers serve files and arguments alike. Positions refer to
// the value's compact text.
Result<JsonNode, JsonError> json_node_from_value(const nlohmann::json& value);

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `value` with a record reader `read(const JsonNode&) -> T` that throws
// JsonReadError, catching it.
template <class T, class F>
Result<T, JsonError> read_json_value(const nlohmann::json& value, F read) {
  auto node = json_node_from_value(value);
  if (!node) return node.error();
  try {
    return read(*node);
  } catch (const JsonReadError& e) {
    return JsonError{e.what(), {}};
  }
}

// "... at line L column C".
[[noreturn]] void json_fail(const std::string& problem, int line, int column);
[[noreturn]] void json_fail_at(const std::string& problem, const JsonNode& node);

// What a value is, in the form of the messages: "null", "boolean `true`",
// "integer `5`", "floating point `6.5`", "string \"x\"", "sequence", "map".
std::string json_describe(const JsonNode& node);

// A record that also reads from an array of its values in the order of its
// keys: `required` leading values must be present, the rest may be left off
// at the end (keys with a default); more values than keys fail.
struct ArrayForm {
  std::size_t required = 0;
};

// Reads the members of one object. Keys listed in `known` may appear once
// (a second one fails); other keys are ignored, or fail when `deny_unknown`.
// With an ArrayForm the record may also be given as an array, its values in
// the order of `known` ("invalid length 1, expected struct T with 2 elements").
class JsonObjectReader {
 public:
  JsonObjectReader(const JsonNode& node, std::string_view expected,
                   std::initializer_list<std::string_view> known, bool deny_unknown = false,
                   std::optional<ArrayForm> array_form = std::nullopt);
  // nullptr when absent.
  const JsonNode* optional(std::string_view key) const;
  // Fails with "missing field `key`" when absent.
  const JsonNode& required(std::string_view key) const;
  // nullptr when absent or null.
  const JsonNode* optional_non_null(std::string_view key) const;

 private:
  const JsonNode& node_;
  std::vector<std::string_view> positions_;  // the keys in array order (the array form)
};

bool expect_bool(const JsonNode& n);
const std::string& expect_string(const JsonNode& n);
std::uint32_t expect_u32(const JsonNode& n);
std::uint64_t expect_u64(const JsonNode& n);
// An integer within the signed 64-bit range (no fraction, no exponent).
std::int64_t expect_i64(const JsonNode& n);
const JsonNode& expect_array(const JsonNode& n, std::string_view expected);
// One of `values` (exact, case-sensitive); returns its index.
std::size_t expect_variant(const JsonNode& n, std::initializer_list<std::string_view> values);

}  // namespace kv
