// The one loaded recognition pipeline of the process, shared by the
// transcription worker and live recording.
//
//   auto handle = co_await slot->acquire_transcriber(/*with_speaker=*/false);
//   if (!handle) return handle.error();              // a ModelError (411xxx, 412xxx)
//   auto lines = co_await recognize_range(handle->asr(), handle->punctuation(), ...);
//   handle = ...;                                    // drop every handle, then:
//   slot->release_transcriber_if_idle("queue_empty");
//
// acquire_transcriber loads the default model on first use (and again when the
// recogniser reports needs_reload), adds the speaker engine when asked, and
// hands out a handle with shared references to the engines. Handles are used
// without the slot's lock, so several callers run the same engines at once;
// a handle keeps its engines alive even after the slot dropped or replaced
// them. release_transcriber_if_idle never waits and frees the pipeline only
// when no handle is alive. peek() reads the slot without waiting.
//
// Threads: acquire_transcriber is a coroutine on the runtime; release and peek
// may be called from any thread. The slot must outlive its acquisitions.
// Log lines go to kestrovale_lib::model::transcriber_slot.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "model/recognition_pipeline.h"
#include "runtime/async_lock.h"
#include "runtime/task.h"

namespace kv::model {

inline constexpr const char* kSlotTarget = "kestrovale_lib::model::transcriber_slot";

class TranscriberHandle {
 public:
  TranscriberHandle(RecognitionPipeline pipeline, std::shared_ptr<const void> holder)
      : pipeline_(std::move(pipeline)), holder_(std::move(holder)) {}

  const RecognitionPipeline& pipeline() const { return pipeline_; }
  const std::shared_ptr<const VadEngine>& vad() const { return pipeline_.vad; }
  const std::shared_ptr<const AsrEngine>& asr() const { return pipeline_.asr; }
  const std::shared_ptr<const PunctuationEngine>& punctuation() const {
    return pipeline_.punctuation;
  }
  // Set only when the handle was acquired with the speaker engine.
  const std::shared_ptr<const SpeakerDiarizationEngine>& speaker() const {
    return pipeline_.speaker;
  }

 private:
  RecognitionPipeline pipeline_;
  std::shared_ptr<const void> holder_;
};

// What the slot holds, read without waiting.
struct TranscriberSlotPeek {
  bool pipeline_loaded = false;
  bool needs_reload = false;  // the loaded recogniser's needs_reload
  bool speaker_loaded = false;
  friend bool operator==(const TranscriberSlotPeek&, const TranscriberSlotPeek&) = default;
};

class TranscriberSlot {
 public:
  explicit TranscriberSlot(std::shared_ptr<TranscriberLoader> loader);
  TranscriberSlot(const TranscriberSlot&) = delete;
  TranscriberSlot& operator=(const TranscriberSlot&) = delete;

  // Holds the slot's mutex for the whole call, loads included; waiters are
  // served in arrival order. A failed model load leaves the slot empty; a
  // failed speaker load keeps the model without a speaker engine.
  Task<Result<TranscriberHandle>> acquire_transcriber(bool with_speaker);

  // Frees the pipeline when nobody holds a handle. Never waits: returns at once
  // (silently) while an acquisition holds the mutex. Reasons: "queue_empty",
  // "queue_disconnected", "recording_finished", "recording_failed".
  void release_transcriber_if_idle(std::string_view reason);

  // None when the mutex is held or callers wait for it; never waits.
  std::optional<TranscriberSlotPeek> peek();

 private:
  std::shared_ptr<TranscriberLoader> loader_;
  std::shared_ptr<const int> holder_;  // one count per live handle, plus the slot's
  AsyncMutex mutex_;
  std::optional<RecognitionPipeline> pipeline_;  // guarded by mutex_
};

}  // namespace kv::model
