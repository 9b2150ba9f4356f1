// The Chinese number normaliser: rewrites Chinese numerals in one line of
// transcript text as Arabic digits (百分之五十 -> 50%, 三点半 -> 3:30,
// 一百五 -> 150) and leaves every other byte as it was.
//
//   std::string out = tallisk::NORMALIZER->normalize(line);   // process-wide instance
//   auto lines = tallisk::normalize_line_texts(std::move(timed_lines));
//
// A built Normalizer is immutable: any number of threads may call `normalize`
// on the same object at once without a lock. `normalize` never fails: bytes that
// are not valid UTF-8 pass through unchanged, and a line with nothing to convert
// comes back byte-identical.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

class NormalizerBuilder;

class Normalizer {
 public:
  Normalizer(Normalizer&&) noexcept = default;
  Normalizer& operator=(Normalizer&&) noexcept = default;

  std::string normalize(std::string_view text) const;

  const std::vector<std::string>& blacklist_words() const { return blacklist_words_; }
  std::size_t digit_sequence_min_len() const { return digit_sequence_min_len_; }
  bool liang_as_digit() const { return liang_as_digit_; }
  bool liang_in_code() const { return liang_in_code_; }
  // In the order they run: protectors as registered (the blacklist first), rules by priority.
  const std::vector<std::unique_ptr<Protector>>& protectors() const { return protectors_; }
  const std::vector<std::unique_ptr<Rule>>& rules() const { return rules_; }

 private:
  friend class NormalizerBuilder;
  Normalizer() = default;

  std::vector<std::string> blacklist_words_;
  std::size_t digit_sequence_min_len_ = 3;
  bool liang_as_digit_ = false;
  bool liang_in_code_ = false;
  std::vector<std::unique_ptr<Protector>> protectors_;
  std::vector<std::unique_ptr<Rule>> rules_;
};

// Collects settings, protectors and rules, then builds a Normalizer. Fields are
// set directly; `with_default_rules` and `build` consume the builder.
//
//   NormalizerBuilder b;
//   b.blacklist_words = {"一五一十"};
//   Normalizer n = std::move(b).with_default_rules().build();
class NormalizerBuilder {
 public:
  std::vector<std::string> blacklist_words;
  std::size_t digit_sequence_min_len = 3;  // values below 1 are read as 1
  bool liang_as_digit = false;             // 两 as the digit 2 in digit sequences
  bool liang_in_code = false;              // 两 as the digit 2 in mixed codes
  std::vector<std::unique_ptr<Protector>> protectors;
  std::vector<std::unique_ptr<Rule>> rules;
  bool blacklist_enabled = false;

  // Turns the blacklist on and appends the twelve built-in rules after any present.
  NormalizerBuilder with_default_rules() &&;
  // Sorts the rules stably by priority (highest first) and, with the blacklist on,
  // puts a blacklist protector of the non-empty words before the other protectors.
  Normalizer build() &&;
};

std::string normalize(const Normalizer& normalizer, std::string_view text);

// A freshly built normaliser with the process-wide settings: no blacklist words,
// digit sequences of 3 or more, 两 not a digit, the twelve rules.
Normalizer default_normalizer();

// The process-wide normaliser, built by `default_normalizer` on first use (callers
// arriving during that wait for it) and never changed afterwards.
struct ProcessNormalizer {
  const Normalizer& get() const;
  const Normalizer* operator->() const { return &get(); }
  const Normalizer& operator*() const { return get(); }
  operator const Normalizer&() const { return get(); }  // NOLINT: reads like the instance
};
inline constexpr ProcessNormalizer NORMALIZER{};

// A live-recording transcript line after normalisation.
struct RecognizedLine {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const RecognizedLine&, const RecognizedLine&) = default;
};

// Any timed line with a text and its times (the timed-line builder's TimedLine).
template <class Line>
concept TimedTextLine = requires(Line line) {
  { line.text } -> std::convertible_to<std::string_view>;
  { line.start_ms } -> std::convertible_to<std::uint64_t>;
  { line.end_ms } -> std::convertible_to<std::uint64_t>;
};

// Normalises each line's text with NORMALIZER, keeping order and times; the
// line's other fields (speaker, raw text) are dropped.
template <TimedTextLine Line>
std::vector<RecognizedLine> normalize_line_texts(std::vector<Line> lines) {
  const Normalizer& normalizer = NORMALIZER;
  std::vector<RecognizedLine> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    out.push_back(RecognizedLine{normalizer.normalize(std::string_view(line.text)),
                                 static_cast<std::uint64_t>(line.start_ms),
                                 static_cast<std::uint64_t>(line.end_ms)});
  }
  return out;
}

}  // namespace tallisk
