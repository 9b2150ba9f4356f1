// The mixer of the two sources of a recording (microphone and system audio):
// every tick it adds the samples that line up and forwards the sum; a side that
// holds more than the threshold that the other cannot match goes out alone.
//
//   std::deque<float> mic, sys;     // pending samples, first in first out
//   auto block = mix_pending(mic, sys, kMixFlushThreshold);
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "recording/audio_item.h"

namespace kv::recording {

inline constexpr std::chrono::milliseconds kMixTick{20};
inline constexpr std::size_t kMixFlushThreshold = 3200;  // 200 ms at 16 kHz

// The clamped sums of the common part of both queues, then the rest of
// whichever queue still holds more than `threshold` samples, unchanged. What
// is not taken stays queued. Pure.
std::vector<float> mix_pending(std::deque<float>& microphone, std::deque<float>& system_audio,
                               std::size_t threshold);

// The body of the thread "audio-mix": every tick takes what both inputs hold
// without waiting, sends the mixed block, and ends when both inputs are closed
// (after a final block, sent even when empty), when either sends an error
// (forwarded, the queues dropped) or when the output's receiver is gone.
void mix_sources(AudioReceiver microphone, AudioReceiver system_audio, AudioSender out);

}  // namespace kv::recording
