// The FSMN detector model and one streaming detection over it. The model
// classifies every 10 ms frame and carries its state in four caches from run to
// run, so audio can come in pieces of any size.
//
//   auto engine = load_vad_engine(files);                 // error text on failure
//   FsmnVadStream stream(*engine);
//   auto a = co_await stream.run_vad_frames(samples, false);   // ranges closed so far
//   auto b = co_await stream.run_vad_frames({}, true);         // the flush
//
// The engine is immutable and shared; its session serialises the model runs of
// all its streams. A stream belongs to one caller at a time. Model runs go to the
// blocking pool of the current runtime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_matrix.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/speech_range.h"
#include "transcribe_core/vad_engine/vad_features.h"
#include "transcribe_core/vad_engine/vad_segment_state.h"

namespace kv::vad {

inline constexpr int kVadIntraOpThreads = 2;

struct FsmnVadEngine {
  std::shared_ptr<onnx::Session> session;
  FbankExtractor fbank;
  FeatureProcessor lfr_cmvn;
  VadOptions options;
};

// model_file_fault is set when the failure lies in the files (a configuration,
// statistics or model file missing, unreadable or refused).
CoreResult<std::shared_ptr<const FsmnVadEngine>> load_vad_engine(const VadModelFiles& files);

// One model cache: its values and shape ([1, 128, 19, 1] at the start).
struct VadCache {
  std::vector<float> values;
  std::vector<std::int64_t> shape;
};
using VadCaches = std::array<VadCache, 4>;
VadCaches initial_vad_caches();

struct FsmnModelOutput {
  std::vector<float> logits;  // [1, T, C] row-major
  std::vector<std::int64_t> logits_shape;
  VadCaches caches;
};

// One model run over `features` (T x D) with the given caches. Blocking: locks
// the session for the run. Fails with the step's text and the runtime's message.
TextResult<FsmnModelOutput> run_fsmn_model(const onnx::Session& session, MatrixView features,
                                           const VadCaches& caches);

// Checks one run's output before any of it is used: logits [>= 1, frames, C]
// and every silence class below C. The error text, or empty.
std::string check_fsmn_output(const FsmnModelOutput& out, std::size_t frames,
                              const VadOptions& options);

class FsmnVadStream {
 public:
  explicit FsmnVadStream(std::shared_ptr<const FsmnVadEngine> engine);

  // One push (`final_flush` off) or the flush (on, no samples): the ranges
  // completed during this call. `samples` must stay valid until the call ends.
  // A failed call leaves the caches as they were before the failing batch, so
  // the stream stays usable; ranges already completed stay queued for the next
  // call.
  Task<TextResult<std::vector<SpeechRange>>> run_vad_frames(std::span<const float> samples,
                                                            bool final_flush);

  const VadCaches& caches() const { return caches_; }
  const VadFeatureBuffer& features() const { return features_; }
  const VadSegmentState& segment_state() const { return segment_state_; }
  float noise_average_db() const { return noise_average_db_; }

 private:
  // One piece of a push (or the flush): empty text on success.
  Task<std::string> run_piece(std::span<const float> samples, bool final_flush);

  std::shared_ptr<const FsmnVadEngine> engine_;
  VadSegmentState segment_state_;
  VadCaches caches_;
  VadFeatureBuffer features_;
  float noise_average_db_ = -100.0f;
};

}  // namespace kv::vad
