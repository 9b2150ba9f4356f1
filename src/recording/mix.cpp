/*
 * Drains two audio receivers into per-source sample queues on every tick and sends one block cut
 * from them. The queues are locals of the mixing loop, so no lock guards them. Samples without a
 * partner stay queued across ticks until the other side catches up or the threshold is passed.
 */
#include "recording/mix.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace kv::recording {

std::vector<float> mix_pending(std::deque<float>& microphone, std::deque<float>& system_audio,
                               std::size_t threshold) {
  const std::size_t n = std::min(microphone.size(), system_audio.size());
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(std::clamp(microphone[i] + system_audio[i], -1.0f, 1.0f));
  microphone.erase(microphone.begin(), microphone.begin() + static_cast<std::ptrdiff_t>(n));
  system_audio.erase(system_audio.begin(), system_audio.begin() + static_cast<std::ptrdiff_t>(n));
  // At most one queue is non-empty here. With 5000 and 1000 samples and a threshold of 3200, 1000
  // sums are followed by the 4000 left over.
  for (auto* q : {&microphone, &system_audio}) {
    if (q->size() > threshold) {
      out.insert(out.end(), q->begin(), q->end());
      q->clear();
    }
  }
  return out;
}

namespace {
enum class Drain { Open, Closed, Error };

// Appends every chunk already waiting; an error item is handed back in `error`.
Drain drain(AudioReceiver& in, std::deque<float>& queue, std::optional<AudioItem>& error) {
  for (;;) {
    std::optional<AudioItem> item;
    auto st = in.try_recv(item);
    // Closed comes only once the channel is empty, so chunks sent before the close are still
    // taken.
    if (st != RecvStatus::Value) return st == RecvStatus::Closed ? Drain::Closed : Drain::Open;
    if (std::holds_alternative<CodedError>(*item)) {
      error = std::move(item);
      return Drain::Error;
    }
    const auto& chunk = std::get<std::vector<float>>(*item);
    queue.insert(queue.end(), chunk.begin(), chunk.end());
  }
}
}  // namespace

void mix_sources(AudioReceiver microphone, AudioReceiver system_audio, AudioSender out) {
  std::deque<float> mic_queue;
  std::deque<float> sys_queue;
  for (;;) {
    std::this_thread::sleep_for(kMixTick);
    std::optional<AudioItem> error;
    Drain mic = drain(microphone, mic_queue, error);
    // After a microphone error the other input is not read; Open is a filler, as the error check
    // returns first.
    Drain sys = mic == Drain::Error ? Drain::Open : drain(system_audio, sys_queue, error);
    if (error) {
      out.send(std::move(*error));
      return;
    }
    if (mic == Drain::Closed && sys == Drain::Closed) {
      // Threshold 0 flushes any unmatched tail.
      out.send(mix_pending(mic_queue, sys_queue, 0));
      return;
    }
    auto block = mix_pending(mic_queue, sys_queue, kMixFlushThreshold);
    if (!block.empty() && !out.send(std::move(block))) return;
  }
}

}  // namespace kv::recording
