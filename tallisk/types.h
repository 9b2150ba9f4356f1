// Records and interfaces shared by every part of the number normaliser.
//
// All positions are byte offsets into the UTF-8 line; spans are half-open
// [start, end) and always lie on character boundaries of the character table.
// Nothing here allocates beyond the vectors the caller owns, and nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

class Normalizer;

enum class CharClass : std::uint8_t {
  ChineseDigit = 0,
  ChineseUnit = 1,
  Point = 2,
  AsciiLetter = 3,
  AsciiDigit = 4,
  Punctuation = 5,
  Other = 6,
};

// One character of the line. A byte that is not part of valid UTF-8 becomes an
// entry of its own (one byte long, code point U+FFFD, class Other), so it is
// never part of a numeral and passes through the pipeline untouched.
struct CharInfo {
  std::size_t byte_start = 0;
  std::size_t byte_end = 0;
  char32_t ch = 0;
  CharClass char_class = CharClass::Other;
};

// A proposed replacement of the byte span [start, end) by `replacement`.
struct Candidate {
  std::string replacement;
  std::string_view rule_name;  // static text of the making rule; for inspection only
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint16_t priority = 0;
};

// A span that no candidate may touch.
struct ProtectedSpan {
  std::string_view name;  // static text, the protector's name
  std::size_t start = 0;
  std::size_t end = 0;
};

// One numeral expression found by the guard: a candidate covers it whole or not at all.
struct GuardSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};

// True when [a_start, a_end) and [b_start, b_end) share at least one position.
constexpr bool spans_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                             std::size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

// What a rule sees of one line. Borrowed views, valid for the one call.
struct RuleContext {
  std::string_view text;
  std::span<const CharInfo> chars;
  std::span<const ProtectedSpan> protected_spans;
  const Normalizer& options;  // settings: digit_sequence_min_len, liang_as_digit, liang_in_code
};

// What a protector sees of one line.
struct ProtectorContext {
  std::string_view text;
  std::span<const CharInfo> chars;
  const Normalizer& options;
};

// A conversion rule. Implementations hold no per-call state: `apply` is called
// from several threads at once on the same object.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint16_t priority() const = 0;
  // Appends zero or more candidates; never removes or reorders existing ones.
  virtual void apply(const RuleContext& context, std::vector<Candidate>& candidates) const = 0;
};

// Marks spans of a line that no rule may change. Same threading contract as Rule.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual std::string_view name() const = 0;
  virtual void protect(const ProtectorContext& context,
                       std::vector<ProtectedSpan>& spans) const = 0;
};

}  // namespace tallisk
