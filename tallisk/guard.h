// The guard: numeral expressions that a candidate must cover whole or leave alone,
// so that no rule converts part of 二零二四年三月五号 and leaves the rest.
#pragma once

#include <span>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

// Expressions in text order, pairwise disjoint, as byte spans. One pass.
std::vector<GuardSpan> guard_spans(std::span<const CharInfo> chars);

// Removes, keeping the order of the rest, every candidate that overlaps a guard
// span without containing all the guard spans it overlaps.
void drop_cut_candidates(std::vector<Candidate>& candidates, std::span<const GuardSpan> guards);

}  // namespace tallisk
