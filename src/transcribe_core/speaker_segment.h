// One span of a diarization result: speakers are 0-based cluster labels
// numbered by first appearance. Lists handed between stages may be in any order
// and may hold touching or overlapping segments of one speaker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace kv {

struct SpeakerSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::size_t speaker = 0;

  friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SpeakerSegment& s) {
    return os << "{" << s.speaker << ": " << s.start_ms << "-" << s.end_ms << "}";
  }
};

}  // namespace kv
