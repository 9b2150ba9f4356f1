// The splice: writes accepted candidates into the text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tallisk/types.h"

namespace tallisk {

// `accepted` must be pairwise non-overlapping, sorted by start, and lie within
// the text (the resolver's output). Returns the text with each span replaced.
std::string apply_replacements(std::string_view text, std::span<const Candidate> accepted);

}  // namespace tallisk
