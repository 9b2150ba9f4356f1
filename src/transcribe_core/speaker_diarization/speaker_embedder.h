// The speaker-embedding model behind a small interface: one blocking run turns a
// batch of equally shaped feature matrices into one unit-length embedding row
// per matrix. The product uses the CAM++ ONNX session; tests can put a
// deterministic embedder in its place.
//
//   auto rows = co_await embed_windows(embedder, std::move(matrices));
//
// `run` blocks and is called on the runtime's blocking pool only; runs of one
// embedder never overlap (the ONNX embedder holds its own lock for the run).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/feature_matrix.h"

namespace kv::onnx {
class Session;
}

namespace kv::diarization {

// The matrices stacked along a new first axis: [batch, frames, bins], row-major.
struct BatchTensor {
  std::vector<float> values;
  std::size_t batch = 0;
  std::size_t frames = 0;
  std::size_t bins = 0;
};

struct EmbeddingRows {
  std::vector<std::vector<float>> rows;  // one per matrix, in order, each of length 1
  std::chrono::nanoseconds elapsed{0};   // the model run alone
};

class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  virtual CoreResult<EmbeddingRows> run(const BatchTensor& batch) const = 0;
};

// The CAM++ session as an embedder: one input `input_name` of [batch, frames,
// bins], one output `output_name` of [batch, d].
std::shared_ptr<SpeakerEmbedder> make_onnx_speaker_embedder(std::shared_ptr<onnx::Session> session,
                                                            std::string input_name,
                                                            std::string output_name);

// Stacks equally shaped matrices; fails with "stack speaker features failed: ...".
CoreResult<BatchTensor> stack_speaker_features(std::vector<FeatureMatrix> matrices);

// Each row of `values` (rows of d) divided by its Euclidean norm; a norm at
// most 1e-12 or not finite fails the whole batch.
CoreResult<std::vector<std::vector<float>>> normalize_embedding_rows(
    const std::vector<float>& values, std::size_t d);

// Stacks the matrices and runs the embedder on the blocking pool, awaiting it.
Task<CoreResult<EmbeddingRows>> embed_windows(std::shared_ptr<const SpeakerEmbedder> embedder,
                                              std::vector<FeatureMatrix> matrices);

}  // namespace kv::diarization
