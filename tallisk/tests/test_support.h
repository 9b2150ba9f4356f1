// Helpers for the normaliser tests: run one rule on a text and show its
// candidates as "covered=>replacement" strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tallisk/char_table.h"
#include "tallisk/normalizer.h"

namespace tallisk::testing {

inline const Normalizer& plain_settings() {
  static const Normalizer settings = NormalizerBuilder{}.build();
  return settings;
}

inline std::string show(std::string_view text, const Candidate& c) {
  return std::string(text.substr(c.start, c.end - c.start)) + "=>" + c.replacement;
}

inline std::vector<Candidate> raw_candidates(const Rule& rule, std::string_view text,
                                             const Normalizer& settings = plain_settings()) {
  const auto chars = build_char_table(text);
  const std::vector<ProtectedSpan> none;
  std::vector<Candidate> out;
  rule.apply(RuleContext{text, chars, none, settings}, out);
  return out;
}

inline std::vector<std::string> candidates(const Rule& rule, std::string_view text,
                                           const Normalizer& settings = plain_settings()) {
  std::vector<std::string> shown;
  for (const auto& c : raw_candidates(rule, text, settings)) shown.push_back(show(text, c));
  return shown;
}

// The characters of `text` covered by byte spans, as strings.
template <class Span>
std::vector<std::string> covered(std::string_view text, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

}  // namespace tallisk::testing
