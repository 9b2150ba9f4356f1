// One detected span of speech, in milliseconds from the start of the audio that
// the detector was given. Ranges come out in time order; after a forced cut of an
// over-long range the next one may start up to 250 ms before the previous ended.
#pragma once

#include <cstdint>
#include <ostream>

namespace kv {

struct SpeechRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // greater than start_ms for every detected range

  friend bool operator==(const SpeechRange&, const SpeechRange&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SpeechRange& r) {
    return os << "[" << r.start_ms << ", " << r.end_ms << "]";
  }
};

}  // namespace kv
