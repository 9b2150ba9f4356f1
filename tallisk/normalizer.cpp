/*
 * Runs the conversion as one pipeline over a shared character table: protectors mark spans, rules
 * propose candidates, the guard discards those that cut an expression, the resolver picks a set
 * without overlaps and the splice writes it. Protectors and rules also receive the Normalizer
 * itself, which gives them access to settings such as digit_sequence_min_len. The builder fixes
 * the order of both before any text is seen.
 */
#include "tallisk/normalizer.h"

#include <algorithm>

#include "tallisk/char_table.h"
#include "tallisk/guard.h"
#include "tallisk/protector/blacklist.h"
#include "tallisk/replace.h"
#include "tallisk/resolver.h"
#include "tallisk/rule/rules.h"

namespace tallisk {

// The order here matters among rules of equal priority: build sorts stably, and the resolver
// settles full ties by order of proposal.
NormalizerBuilder NormalizerBuilder::with_default_rules() && {
  blacklist_enabled = true;
  rules.push_back(std::make_unique<MixedCodeRule>());
  rules.push_back(std::make_unique<PercentRule>());
  rules.push_back(std::make_unique<PermilleRule>());
  rules.push_back(std::make_unique<FractionRule>());
  rules.push_back(std::make_unique<DateRule>());
  rules.push_back(std::make_unique<IpRule>());
  rules.push_back(std::make_unique<DecimalRule>());
  rules.push_back(std::make_unique<TimeRule>());
  rules.push_back(std::make_unique<DigitSequenceRule>());
  rules.push_back(std::make_unique<MeasureRule>());
  rules.push_back(std::make_unique<AbbrNumberRule>());
  rules.push_back(std::make_unique<FullNumberRule>());
  return std::move(*this);
}

Normalizer NormalizerBuilder::build() && {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  if (blacklist_enabled) {
    // The protector copies the words, so it must be made before blacklist_words is moved into the
    // Normalizer below.
    protectors.insert(protectors.begin(), std::make_unique<BlacklistProtector>(blacklist_words));
  }
  Normalizer n;
  n.blacklist_words_ = std::move(blacklist_words);
  // A minimum of 0 would make every position an empty digit run; 1 is the least that reads.
  n.digit_sequence_min_len_ = std::max<std::size_t>(1, digit_sequence_min_len);
  n.liang_as_digit_ = liang_as_digit;
  n.liang_in_code_ = liang_in_code;
  n.protectors_ = std::move(protectors);
  n.rules_ = std::move(rules);
  return n;
}

std::string Normalizer::normalize(std::string_view text) const {
  const std::vector<CharInfo> chars = build_char_table(text);

  std::vector<ProtectedSpan> protected_spans;
  const ProtectorContext protector_context{text, chars, *this};
  for (const auto& p : protectors_) p->protect(protector_context, protected_spans);

  std::vector<Candidate> candidates;
  const RuleContext rule_context{text, chars, protected_spans, *this};
  for (const auto& r : rules_) r->apply(rule_context, candidates);
  // Without candidates the text cannot change, so the guard scan is skipped.
  if (candidates.empty()) return std::string(text);

  const std::vector<GuardSpan> guards = guard_spans(chars);
  // This has to run before the resolver: a candidate removed only afterwards would already have
  // displaced lower-ranked ones that could have been used.
  drop_cut_candidates(candidates, guards);
  const std::vector<Candidate> accepted =
      resolve_candidates(std::move(candidates), protected_spans);
  return apply_replacements(text, accepted);
}

std::string normalize(const Normalizer& normalizer, std::string_view text) {
  return normalizer.normalize(text);
}

Normalizer default_normalizer() {
  NormalizerBuilder builder;  // no blacklist words, digit sequences of 3, 两 not a digit
  return std::move(builder).with_default_rules().build();
}

const Normalizer& ProcessNormalizer::get() const {
  // Built once, thread-safely, on first use; read-only afterwards.
  static const Normalizer instance = default_normalizer();
  return instance;
}

}  // namespace tallisk
