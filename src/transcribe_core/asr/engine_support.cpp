/*
 * Shared steps of the ONNX recognition engines, from checking the audio format and computing
 * features to opening a session and copying its output. Each step reports failure as a returned
 * error, with the wording passed in by the engine where engines differ. The output checks come
 * before any copying, so later decoding can rely on the array's dimensions matching its data.
 */
#include "transcribe_core/asr/engine_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/unicode_text.h"
#include "transcribe_core/asr/debug_text.h"

namespace kv::asr {

CoreStatus check_audio_spec(std::string_view engine_name, const AudioBuffer& audio) {
  if (audio.spec() == kRecognizerSpec) return {};
  return TranscribeCoreError(fmt::format("{} expected audio spec {}, got {}", engine_name,
                                         audio_spec_debug(kRecognizerSpec),
                                         audio_spec_debug(audio.spec())));
}

CoreResult<FeatureMatrix> whole_buffer_features(const FbankExtractor& fbank,
                                                const FeatureProcessor& lfr_cmvn,
                                                const AudioBuffer& audio) {
  auto feats = fbank.extract_fbank(audio.samples());
  if (!feats) return TranscribeCoreError(std::move(feats).error());
  return lfr_cmvn.process_features(std::move(*feats));
}

CoreResult<std::shared_ptr<onnx::Session>> create_session(const std::filesystem::path& model_path,
                                                          int intra_threads,
                                                          const SessionTexts& texts) {
  auto session = onnx::Session::create(model_path, {.intra_op_threads = intra_threads});
  if (session) return std::move(*session);
  const auto& e = session.error();
  switch (e.kind) {
    case onnx::OnnxError::Kind::SessionOptions:
      return TranscribeCoreError(texts.builder + e.message);
    case onnx::OnnxError::Kind::IntraOpThreads:
      return TranscribeCoreError(texts.threads + e.message);
    default:
      // Only this branch passes on model_file_refused, since the two cases above concern session
      // settings and not the model file.
      return load_error(texts.load + e.message, e.model_file_refused);
  }
}

// symlink_status does not follow links, so a dangling link counts as an entry. The error_code
// overload avoids a throw when the lookup fails, and a status of none counts as absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Names are checked in the given order, and an empty list succeeds.
CoreStatus require_outputs(const onnx::Session& session, std::span<const std::string> names) {
  const auto& have = session.output_names();
  for (const auto& name : names) {
    if (std::find(have.begin(), have.end(), name) == have.end()) {
      return TranscribeCoreError(
          fmt::format("{}the model has no output {}", kInferenceTaskFailed, debug_quoted(name)));
    }
  }
  return {};
}

std::string trim_unicode_whitespace(std::string_view text) {
  return std::string(trim_unicode_white_space(text));
}

CoreResult<LogitsArray> rank3_array(const onnx::Tensor& tensor, std::span<const float> values,
                                    const std::string& rank_text, const std::string& copy_text) {
  // Must come first, as the code below indexes three dimensions.
  if (tensor.rank() != 3) return TranscribeCoreError(rank_text + tensor.shape_text());
  const auto& s = tensor.shape();
  // Checked before the casts, because -1 as an unsigned 64-bit size would become
  // 18446744073709551615.
  if (s[0] < 0 || s[1] < 0 || s[2] < 0) {
    return TranscribeCoreError(copy_text + "negative dimension in " + tensor.shape_text());
  }
  LogitsArray a;
  a.batch = static_cast<std::size_t>(s[0]);
  a.rows = static_cast<std::size_t>(s[1]);
  a.vocab = static_cast<std::size_t>(s[2]);
  // Shape [1, 24, 5] needs exactly 120 values. A zero dimension is accepted when there are no
  // values.
  if (a.batch * a.rows * a.vocab != values.size()) {
    return TranscribeCoreError(
        copy_text + fmt::format("ShapeError/IncompatibleShape: {} values do not fill shape {}",
                                values.size(), tensor.shape_text()));
  }
  // The copy lets the result outlive the tensor and the span.
  a.data.assign(values.begin(), values.end());
  return a;
}

}  // namespace kv::asr
