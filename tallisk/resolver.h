// Picks a consistent, non-overlapping subset of the candidates of one line.
#pragma once

#include <span>
#include <vector>

#include "tallisk/types.h"

namespace tallisk {

// Drops candidates that overlap a protected span, then accepts candidates in the
// order priority (high first), span length (long first), start (early first),
// registration order, each only when it overlaps nothing accepted before it.
// Returns the accepted ones sorted by start.
std::vector<Candidate> resolve_candidates(std::vector<Candidate> candidates,
                                          std::span<const ProtectedSpan> protected_spans);

namespace detail {
// The two ways of testing overlaps, exposed so tests can check that the indexed
// way (used for many spans) and the plain comparison agree.
enum class OverlapSearch { Plain, Indexed, Automatic };
std::vector<Candidate> resolve_candidates_with(std::vector<Candidate> candidates,
                                               std::span<const ProtectedSpan> protected_spans,
                                               OverlapSearch search);
}  // namespace detail

}  // namespace tallisk
