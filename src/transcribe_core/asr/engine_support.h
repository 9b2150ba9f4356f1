// Pieces the ONNX recognition engines share: the audio format check, features of
// a whole buffer, session creation with an engine's own failure texts, reading
// named outputs, and the guard that turns an unexpected fault of a model run
// into "推理任务失败: " instead of ending the caller. Internal to the engines.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/token_decoder.h"

namespace kv::asr {

inline constexpr AudioSpec kRecognizerSpec{16000, 1};
inline constexpr const char* kInferenceTaskFailed = "推理任务失败: ";

// "<engine> expected audio spec AudioSpec { ... }, got AudioSpec { ... }" unless
// the buffer is 16 kHz mono.
CoreStatus check_audio_spec(std::string_view engine_name, const AudioBuffer& audio);

// Filter-bank features of the whole buffer (a copy of its samples), then LFR
// stacking and CMVN: T rows of lfr_m * n_mels values.
CoreResult<FeatureMatrix> whole_buffer_features(const FbankExtractor& fbank,
                                                const FeatureProcessor& lfr_cmvn,
                                                const AudioBuffer& audio);

// The failure texts of the three session steps (builder, thread count, model).
struct SessionTexts {
  const char* builder;
  const char* threads;
  const char* load;
};
inline constexpr SessionTexts kDefaultSessionTexts{
    "创建 Session Builder 失败: ", "设置线程数失败: ", "加载 ONNX 模型失败: "};

CoreResult<std::shared_ptr<onnx::Session>> create_session(const std::filesystem::path& model_path,
                                                          int intra_threads,
                                                          const SessionTexts& texts);

// Some file-system entry exists at `path` (only existence is tested).
bool entry_exists(const std::filesystem::path& path);

// Every name in `names` must be an output of the session; the first missing
// one fails with "推理任务失败: the model has no output \"<name>\"".
CoreStatus require_outputs(const onnx::Session& session, std::span<const std::string> names);

// Maps a failed run to the engine's texts: a tensor that could not be made
// gets tensor_text(input name) + the description; an output that could not be
// read gets output_text(output name); anything else "ONNX 推理失败: ".
template <class TensorText, class OutputText>
TranscribeCoreError run_failure(const onnx::OnnxError& e, TensorText tensor_text,
                                OutputText output_text) {
  switch (e.kind) {
    case onnx::OnnxError::Kind::CreateTensor:
      return TranscribeCoreError(tensor_text(e.subject) + e.message);
    case onnx::OnnxError::Kind::Output:
      return TranscribeCoreError(output_text(e.subject) + e.message);
    default:
      return TranscribeCoreError("ONNX 推理失败: " + e.message);
  }
}

// Trims Unicode white space (White_Space property) at both ends of UTF-8 text.
std::string trim_unicode_whitespace(std::string_view text);

// A rank-3 f32 output copied into an owned array. A rank other than 3 fails with
// `rank_text` + the dimensions ("logits 维度错误: [1, 24]"); an element count
// that does not match the shape with `copy_text` + the shape error.
CoreResult<LogitsArray> rank3_array(const onnx::Tensor& tensor, std::span<const float> values,
                                    const std::string& rank_text, const std::string& copy_text);

// Runs `fn` (returning a CoreResult) and turns any exception that escapes it
// into "推理任务失败: " + its description, so a fault of the runtime or of a
// malformed output fails the call instead of the process.
template <class Fn>
auto guard_model_run(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return TranscribeCoreError(std::string(kInferenceTaskFailed) + e.what());
  } catch (...) {
    return TranscribeCoreError(std::string(kInferenceTaskFailed) + "unknown fault");
  }
}

}  // namespace kv::asr
