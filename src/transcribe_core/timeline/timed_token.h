// TimedToken for the line builder. The recogniser interface owns this record;
// until it is merged here, this is the same record (replaced by an include then).
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct TimedToken {
  std::string text;
  std::uint64_t ms = 0;
  friend bool operator==(const TimedToken&, const TimedToken&) = default;
};

}  // namespace kv
