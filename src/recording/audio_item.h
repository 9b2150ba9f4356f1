// The audio stream of a live recording: an unbounded channel whose items are
// chunks of 16 kHz mono float samples or the RecordingError that ends the
// stream (an error is always the last item). The stream ends when every
// sender is gone.
#pragma once

#include <variant>
#include <vector>

#include "base/error.h"
#include "runtime/blocking_channel.h"

namespace kv::recording {

using AudioItem = std::variant<std::vector<float>, CodedError>;
using AudioSender = BlockingSender<AudioItem>;
using AudioReceiver = BlockingReceiver<AudioItem>;

}  // namespace kv::recording
