/*
 * Runs feature matrices through an ONNX model and hands back unit-length embeddings in the same
 * order. embed_windows is the asynchronous way in: it stacks the matrices into one tensor first,
 * then runs the embedder as a blocking job and awaits it. The ONNX embedder checks the output
 * shape and passes the values through normalize_embedding_rows. Failures at these steps come back
 * as error values, and an exception from the job is turned into one too.
 */
#include "transcribe_core/speaker_diarization/speaker_embedder.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "transcribe_core/onnx/onnx_runtime.h"

namespace kv::diarization {
namespace {

TranscribeCoreError fail(std::string text) { return TranscribeCoreError(std::move(text)); }

class OnnxSpeakerEmbedder final : public SpeakerEmbedder {
 public:
  OnnxSpeakerEmbedder(std::shared_ptr<onnx::Session> session, std::string input_name,
                      std::string output_name)
      : session_(std::move(session)),
        input_name_(std::move(input_name)),
        output_name_(std::move(output_name)) {}

  CoreResult<EmbeddingRows> run(const BatchTensor& batch) const override {
    const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch.batch),
                                             static_cast<std::int64_t>(batch.frames),
                                             static_cast<std::int64_t>(batch.bins)};
    const onnx::NamedInput inputs[] = {{input_name_, onnx::TensorView::f32(batch.values, shape)}};
    const std::string outputs[] = {output_name_};

    // Held for the whole run, so the measured time excludes waiting for another run.
    std::lock_guard lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    auto result = session_->run(inputs, outputs);
    if (!result) {
      const onnx::OnnxError& e = result.error();
      switch (e.kind) {
        case onnx::OnnxError::Kind::CreateTensor:
          return fail("create speaker input tensor failed: " + e.message);
        case onnx::OnnxError::Kind::Output:
          return fail("extract speaker embedding failed: " + e.message);
        default:
          return fail("speaker ONNX inference failed: " + e.message);
      }
    }
    auto tensor = result->get(output_name_);
    if (!tensor) return fail("extract speaker embedding failed: " + tensor.error().message);
    auto values = (*tensor)->f32();
    if (!values) return fail("extract speaker embedding failed: " + values.error().message);

    const auto& dims = (*tensor)->shape();
    // The row count must match the batch, or embeddings could not be paired with their matrices.
    // The width is the model's own and must be positive before the cast to size_t, where a
    // negative value would turn huge.
    if (dims.size() != 2 || dims[0] != static_cast<std::int64_t>(batch.batch) || dims[1] <= 0) {
      return fail("speaker embedding batch shape mismatch");
    }
    const auto d = static_cast<std::size_t>(dims[1]);
    // normalize_embedding_rows ignores a trailing partial row, so the count is checked here first.
    if (values->size() != batch.batch * d) return fail("speaker embedding batch shape mismatch");
    auto rows = normalize_embedding_rows(std::vector<float>(values->begin(), values->end()), d);
    if (!rows) return std::move(rows).error();
    return EmbeddingRows{std::move(*rows), std::chrono::steady_clock::now() - start};
  }

 private:
  std::shared_ptr<onnx::Session> session_;
  std::string input_name_;
  std::string output_name_;
  // Mutable because run is const. The lock belongs to this embedder, so two embedders made over
  // one session do not wait for each other.
  mutable std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SpeakerEmbedder> make_onnx_speaker_embedder(std::shared_ptr<onnx::Session> session,
                                                            std::string input_name,
                                                            std::string output_name) {
  return std::make_shared<OnnxSpeakerEmbedder>(std::move(session), std::move(input_name),
                                               std::move(output_name));
}

CoreResult<BatchTensor> stack_speaker_features(std::vector<FeatureMatrix> matrices) {
  if (matrices.empty()) return fail("stack speaker features failed: no feature matrices");
  BatchTensor out;
  out.batch = matrices.size();
  out.frames = matrices[0].rows;
  out.bins = matrices[0].cols;
  for (std::size_t i = 0; i < matrices.size(); ++i) {
    const FeatureMatrix& m = matrices[i];
    // The copy below takes m.data as it is, so its length must agree with the declared shape too.
    if (m.rows != out.frames || m.cols != out.bins || m.data.size() != m.rows * m.cols) {
      return fail(fmt::format(
          "stack speaker features failed: matrix {} has shape [{}, {}], expected [{}, {}]", i,
          m.rows, m.cols, out.frames, out.bins));
    }
  }
  const std::size_t per = out.frames * out.bins;
  // A wrapped product no longer divides back to bins, which reveals the overflow without wider
  // arithmetic.
  if (out.frames != 0 && per / out.frames != out.bins) {
    return fail("stack speaker features failed: tensor size overflows");
  }
  // Limits batch * per * sizeof(float) by division, since the product itself could wrap; per is
  // zero for empty matrices and must not be a divisor.
  if (per != 0 && out.batch > std::numeric_limits<std::size_t>::max() / sizeof(float) / per) {
    return fail("stack speaker features failed: tensor size overflows");
  }
  out.values.reserve(out.batch * per);
  for (FeatureMatrix& m : matrices) {
    out.values.insert(out.values.end(), m.data.begin(), m.data.end());
    // Drops the source once copied, so the inputs do not all stay in memory beside the stacked
    // copy.
    m = FeatureMatrix{};
  }
  return out;
}

CoreResult<std::vector<std::vector<float>>> normalize_embedding_rows(
    const std::vector<float>& values, std::size_t d) {
  std::vector<std::vector<float>> rows;
  // A width of zero would keep the loop below from advancing.
  if (d == 0) return rows;
  rows.reserve(values.size() / d);
  for (std::size_t r = 0; r + d <= values.size(); r += d) {
    std::vector<float> row(values.begin() + static_cast<std::ptrdiff_t>(r),
                           values.begin() + static_cast<std::ptrdiff_t>(r + d));
    float sum = 0.0f;
    for (float v : row) sum += v * v;
    const float norm = std::sqrt(sum);
    // The negated comparison also catches NaN, and isfinite catches a sum of squares that
    // overflowed float. One bad row fails the batch, which keeps rows and matrices paired by
    // index.
    if (!(norm > 1e-12f) || !std::isfinite(norm)) {
      return fail("speaker embedding norm is zero or non-finite");
    }
    for (float& v : row) v /= norm;
    rows.push_back(std::move(row));
  }
  return rows;
}

Task<CoreResult<EmbeddingRows>> embed_windows(std::shared_ptr<const SpeakerEmbedder> embedder,
                                              std::vector<FeatureMatrix> matrices) {
  auto tensor = stack_speaker_features(std::move(matrices));
  if (!tensor) co_return std::move(tensor).error();
  // Stays empty when the job throws, which tells that case from an error the embedder itself
  // returned; the latter passes through with its own text.
  std::optional<CoreResult<EmbeddingRows>> result;
  std::string task_error;
  // Named job and awaitable: GCC 12 mishandles temporaries inside co_await.
  auto job = [embedder, batch = std::move(*tensor)]() { return embedder->run(batch); };
  try {
    auto awaitable = spawn_blocking(std::move(job));
    result = co_await std::move(awaitable);
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown panic";
  }
  if (!result) co_return fail("speaker ONNX task failed: " + task_error);
  co_return std::move(*result);
}

}  // namespace kv::diarization
