// Paths of the model files that the speech stages load, and the resolver that
// hands them to the pipeline builder.
//
//   auto files = kv::vad_model_files(root / "speech_fsmn_vad_zh-cn-16k-common-onnx");
//   // files.model_path is ".../model_quant.onnx" when that entry exists, else ".../model.onnx"
//
// Building a record tests only whether the quantised model entry exists; missing
// files show when the stage loads. Records are plain values owned by the receiver.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "transcribe_core/core_error.h"

namespace kv {

struct VadModelFiles {
  std::filesystem::path config_path;
  std::filesystem::path cmvn_path;
  std::filesystem::path model_path;
  friend bool operator==(const VadModelFiles&, const VadModelFiles&) = default;
};

struct ContextualModelFiles {
  std::optional<std::filesystem::path> hotword_model_path;
  std::optional<std::filesystem::path> seg_dict_path;
  friend bool operator==(const ContextualModelFiles&, const ContextualModelFiles&) = default;
};

struct OnnxModelFiles {
  std::filesystem::path config_path;
  std::filesystem::path tokens_path;
  std::filesystem::path cmvn_path;
  std::filesystem::path model_path;
  std::optional<ContextualModelFiles> extra;  // the contextual Paraformer only
  friend bool operator==(const OnnxModelFiles&, const OnnxModelFiles&) = default;
};

struct SingleModelFile {
  std::filesystem::path model_path;
  friend bool operator==(const SingleModelFile&, const SingleModelFile&) = default;
};

using AsrModelResources = std::variant<OnnxModelFiles, SingleModelFile>;

struct PunctuationModelFiles {
  std::filesystem::path config_path;
  std::filesystem::path tokens_path;
  std::filesystem::path model_path;
  friend bool operator==(const PunctuationModelFiles&, const PunctuationModelFiles&) = default;
};

// The model paths of one pipeline build. Each operation returns a fresh copy.
// Shared by reference count with the pipeline; never changed; any thread.
class ModelResolver {
 public:
  virtual ~ModelResolver() = default;
  virtual TextResult<VadModelFiles> vad_files() const = 0;
  virtual TextResult<AsrModelResources> asr_resources() const = 0;
  virtual TextResult<std::optional<PunctuationModelFiles>> punctuation_files() const = 0;
  virtual TextResult<std::optional<std::filesystem::path>> speaker_model_dir() const = 0;
};

// The resolver model management builds: fixed records, never fails.
class FixedModelResolver final : public ModelResolver {
 public:
  FixedModelResolver(VadModelFiles vad, AsrModelResources asr,
                     std::optional<PunctuationModelFiles> punctuation,
                     std::optional<std::filesystem::path> speaker_dir = std::nullopt);
  TextResult<VadModelFiles> vad_files() const override;
  TextResult<AsrModelResources> asr_resources() const override;
  TextResult<std::optional<PunctuationModelFiles>> punctuation_files() const override;
  TextResult<std::optional<std::filesystem::path>> speaker_model_dir() const override;

 private:
  VadModelFiles vad_;
  AsrModelResources asr_;
  std::optional<PunctuationModelFiles> punctuation_;
  std::optional<std::filesystem::path> speaker_dir_;
};

// folder / preferred when any entry (file or directory) of that name exists,
// else folder / fallback. Never fails.
std::filesystem::path pick_model_file(const std::filesystem::path& folder,
                                        const std::string& preferred, const std::string& fallback);

VadModelFiles vad_model_files(const std::filesystem::path& folder);
OnnxModelFiles asr_model_files(const std::filesystem::path& folder);
OnnxModelFiles contextual_model_files(const std::filesystem::path& folder);
PunctuationModelFiles punctuation_model_files(const std::filesystem::path& folder);

// Folder names under the model root of the support models.
inline constexpr const char* kVadModelRepo = "speech_fsmn_vad_zh-cn-16k-common-onnx";
inline constexpr const char* kSpeakerModelRepo = "speech_campplus_sv_zh-cn_16k-common-onnx";
inline constexpr const char* kPunctuationModelRepo =
    "punc_ct-transformer_zh-cn-common-vocab272727-onnx";

}  // namespace kv
