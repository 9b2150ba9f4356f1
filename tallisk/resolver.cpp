/*
 * Chooses which candidates reach the text: those touching protected spans go first, the rest are
 * ranked, and each is accepted unless it overlaps one already accepted. The result is put back
 * into text order, which apply_replacements requires. Both overlap tests have a plain and an
 * indexed form that give the same answer, and OverlapSearch selects between them or leaves it to
 * the counts.
 */
#include "tallisk/resolver.h"

#include <algorithm>
#include <map>
#include <utility>

namespace tallisk {

namespace {

// Above these counts the searches switch from comparing with every span to an index.
constexpr std::size_t kPlainProtectedLimit = 8;
constexpr std::size_t kPlainAcceptedLimit = 16;

std::size_t span_length(const Candidate& c) { return c.end - c.start; }

// Protected spans sorted by start, each end raised to the running maximum, so the
// last pair starting before a candidate's end tells whether any pair overlaps it.
class ProtectedIndex {
 public:
  explicit ProtectedIndex(std::span<const ProtectedSpan> spans) {
    pairs_.reserve(spans.size());
    for (const auto& s : spans) pairs_.emplace_back(s.start, s.end);
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t running = 0;
    for (auto& p : pairs_) {
      // Spans 0 to 30 and 3 to 6 become ends 30 and 30. For a candidate at 9 to 12 the last pair
      // starting before 12 is the second, and its raised end of 30 reveals the overlap that its
      // own end of 6 would hide.
      running = std::max(running, p.second);
      p.second = running;
    }
  }
  bool overlaps(std::size_t start, std::size_t end) const {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), end,
                               [](const auto& p, std::size_t e) { return p.first < e; });
    // No protected span starts before the candidate's end, so none can overlap it, and stepping
    // back would leave the vector.
    if (it == pairs_.begin()) return false;
    --it;
    return it->second > start;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> pairs_;
};

}  // namespace

namespace detail {

std::vector<Candidate> resolve_candidates_with(std::vector<Candidate> candidates,
                                               std::span<const ProtectedSpan> protected_spans,
                                               OverlapSearch search) {
  // 1. Nothing may touch a protected span.
  if (!protected_spans.empty()) {
    const bool indexed =
        search == OverlapSearch::Indexed ||
        (search == OverlapSearch::Automatic && protected_spans.size() > kPlainProtectedLimit);
    if (indexed) {
      ProtectedIndex index(protected_spans);
      std::erase_if(candidates, [&](const Candidate& c) { return index.overlaps(c.start, c.end); });
    } else {
      std::erase_if(candidates, [&](const Candidate& c) {
        return std::any_of(
            protected_spans.begin(), protected_spans.end(),
            [&](const ProtectedSpan& p) { return spans_overlap(c.start, c.end, p.start, p.end); });
      });
    }
  }

  // 2. Resolver order; stable, so equal candidates keep their registration order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     // Priority decides first, then the longer span, then the earlier start. A
                     // long candidate of low priority therefore still loses to a short one of
                     // higher priority that it overlaps.
                     if (a.priority != b.priority) return a.priority > b.priority;
                     if (span_length(a) != span_length(b)) return span_length(a) > span_length(b);
                     return a.start < b.start;
                   });

  // 3. Greedy acceptance.
  std::vector<Candidate> accepted;
  const bool any_empty = std::any_of(candidates.begin(), candidates.end(),
                                     [](const Candidate& c) { return c.start == c.end; });
  // The map relies on non-empty spans with distinct starts, so a single empty candidate sends the
  // whole list to the plain search.
  const bool indexed =
      !any_empty && (search == OverlapSearch::Indexed || (search == OverlapSearch::Automatic &&
                                                          candidates.size() > kPlainAcceptedLimit));
  if (indexed) {
    std::map<std::size_t, std::size_t> taken;  // start -> end of accepted, non-empty spans
    for (auto& c : candidates) {
      // Accepted spans are disjoint, so only the neighbours on either side can clash. With 6 to 12
      // taken, a candidate at 9 to 15 finds nothing after it, but the one before ends at 12, past
      // 9, and it is skipped.
      auto after = taken.lower_bound(c.start);
      if (after != taken.end() && after->first < c.end) continue;
      if (after != taken.begin() && std::prev(after)->second > c.start) continue;
      taken.emplace(c.start, c.end);
      accepted.push_back(std::move(c));
    }
  } else {
    for (auto& c : candidates) {
      const bool clash = std::any_of(accepted.begin(), accepted.end(), [&](const Candidate& a) {
        return spans_overlap(c.start, c.end, a.start, a.end);
      });
      // Only accepted spans block others: if 0 to 9 wins over 6 to 15, a later candidate at 12 to
      // 18 can still be accepted.
      if (!clash) accepted.push_back(std::move(c));
    }
  }

  // 4. Text order.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  return accepted;
}

}  // namespace detail

std::vector<Candidate> resolve_candidates(std::vector<Candidate> candidates,
                                          std::span<const ProtectedSpan> protected_spans) {
  return detail::resolve_candidates_with(std::move(candidates), protected_spans,
                                         detail::OverlapSearch::Automatic);
}

}  // namespace tallisk
