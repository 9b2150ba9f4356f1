/*
 * Writes the replacements in one forward pass when each span covers some text, and by splicing a
 * copy when there are insertions.
 */
#include "tallisk/replace.h"

#include <algorithm>
#include <vector>

namespace tallisk {

std::string apply_replacements(std::string_view text, std::span<const Candidate> accepted) {
  const bool any_empty = std::any_of(accepted.begin(), accepted.end(),
                                     [](const Candidate& c) { return c.start == c.end; });
  if (!any_empty) {
    std::size_t length = text.size();
    // Adding before subtracting keeps the running length from dropping below zero. It is exact, so
    // the appends need no further allocation.
    for (const auto& c : accepted) length = length + c.replacement.size() - (c.end - c.start);
    std::string out;
    out.reserve(length);
    std::size_t at = 0;
    for (const auto& c : accepted) {
      // Copies the untouched gap before the span; sorted, disjoint spans keep c.start from falling
      // behind at.
      out.append(text.substr(at, c.start - at));
      out.append(c.replacement);
      at = c.end;
    }
    out.append(text.substr(at));
    return out;
  }
  // An empty span is an insertion; splice from the back so earlier offsets stay valid.
  std::string out(text);
  std::vector<const Candidate*> order;
  order.reserve(accepted.size());
  for (const auto& c : accepted) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate* a, const Candidate* b) { return a->start > b->start; });
  for (const Candidate* c : order) out.replace(c->start, c->end - c->start, c->replacement);
  return out;
}

}  // namespace tallisk
