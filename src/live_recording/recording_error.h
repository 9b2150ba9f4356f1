// The live-recording module's errors (codes 415xxx). Only the variant that the
// shell's permission command needs exists so far; the recorder adds the rest.
#pragma once

#include "error.h"

namespace kv::recording_errors {

inline CodedError unsupported() {
  return CodedError("415005", "当前设备暂不支持录音", "Unsupported");
}

}  // namespace kv::recording_errors
