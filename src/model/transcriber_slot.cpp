/*
 * Keeps one optional pipeline behind an async mutex and hands out copies of its engine references.
 * Each handle also carries a copy of holder_, whose use count tells the release step whether a
 * handle is alive. Acquiring waits for the mutex and loads what is missing; releasing and peeking
 * give up when the mutex is not free.
 */
#include "model/transcriber_slot.h"

#include <chrono>

#include "base/log.h"

namespace kv::model {
namespace {

using Clock = std::chrono::steady_clock;

long long whole_ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TranscriberSlot::TranscriberSlot(std::shared_ptr<TranscriberLoader> loader)
    : loader_(std::move(loader)), holder_(std::make_shared<const int>(0)) {}

Task<Result<TranscriberHandle>> TranscriberSlot::acquire_transcriber(bool with_speaker) {
  auto guard = co_await mutex_.lock();
  if (pipeline_ && pipeline_->asr && pipeline_->asr->needs_reload()) {
    KV_WARN(kSlotTarget, "[model][transcriber_slot] model_released reason=needs_reload");
    pipeline_.reset();
  }
  if (!pipeline_) {
    KV_INFO(kSlotTarget, "[model][transcriber_slot] model_load_started");
    const auto started = Clock::now();
    auto loaded = co_await loader_->load_default_transcriber();
    if (!loaded) co_return std::move(loaded).error();
    KV_INFO(kSlotTarget, "[model][transcriber_slot] model_load_completed duration_ms={}",
            whole_ms_since(started));
    pipeline_ = std::move(*loaded);
  }
  if (with_speaker && !pipeline_->speaker) {
    KV_INFO(kSlotTarget, "[model][transcriber_slot] speaker_load_started");
    auto speaker = co_await loader_->load_speaker_engine();
    if (!speaker) co_return std::move(speaker).error();
    // Handles given out earlier have their own pipeline copies, so this replacement does not
    // change them.
    RecognitionPipeline with = *pipeline_;
    with.speaker = std::move(*speaker);
    pipeline_ = std::move(with);
  }
  RecognitionPipeline out = *pipeline_;
  // An earlier caller may have had the speaker engine loaded; this caller did not ask for it.
  if (!with_speaker) out.speaker.reset();
  co_return TranscriberHandle(std::move(out), holder_);
}

void TranscriberSlot::release_transcriber_if_idle(std::string_view reason) {
  auto guard = mutex_.try_lock();
  if (!guard) return;
  // The slot's own reference makes 1 the idle count; two handles make it 3. The mutex held here
  // keeps acquisitions from adding one meanwhile.
  if (holder_.use_count() > 1) {
    KV_DEBUG(kSlotTarget, "[model][transcriber_slot] release_skipped reason={} action=still_held",
             reason);
    return;
  }
  if (!pipeline_) return;
  RecognitionPipeline taken = std::move(*pipeline_);
  pipeline_.reset();
  const auto started = Clock::now();
  // Drops the references inside the timed span, so the logged duration covers any engine
  // destruction.
  taken = {};
  KV_INFO(kSlotTarget, "[model][transcriber_slot] model_released reason={} duration_ms={}", reason,
          whole_ms_since(started));
}

std::optional<TranscriberSlotPeek> TranscriberSlot::peek() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  TranscriberSlotPeek p;
  if (pipeline_) {
    p.pipeline_loaded = true;
    p.needs_reload = pipeline_->asr && pipeline_->asr->needs_reload();
    p.speaker_loaded = static_cast<bool>(pipeline_->speaker);
  }
  return p;
}

}  // namespace kv::model
