/*
 * Builds records of model paths by joining fixed file names onto a folder, and hands stored
 * records back through a resolver. The per-stage functions share one rule for the model file: the
 * quantised name when an entry of it exists, otherwise the plain name. The contextual record
 * starts as the ASR record and then gets its extra part. No file is opened here.
 */
#include "transcribe_core/resources.h"

namespace kv {

std::filesystem::path pick_model_file(const std::filesystem::path& folder,
                                        const std::string& preferred, const std::string& fallback) {
  // A failed lookup lands in ec instead of being thrown. The value of ec is not read, because the
  // returned status alone decides.
  std::error_code ec;
  const std::filesystem::path p = folder / preferred;
  // symlink_status: an entry of that name counts, whatever it is or points to.
  if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return p;
  return folder / fallback;
}

VadModelFiles vad_model_files(const std::filesystem::path& folder) {
  return {folder / "config.yaml", folder / "am.mvn",
          pick_model_file(folder, "model_quant.onnx", "model.onnx")};
}

OnnxModelFiles asr_model_files(const std::filesystem::path& folder) {
  return {folder / "config.yaml", folder / "tokens.json", folder / "am.mvn",
          pick_model_file(folder, "model_quant.onnx", "model.onnx"), std::nullopt};
}

OnnxModelFiles contextual_model_files(const std::filesystem::path& folder) {
  OnnxModelFiles f = asr_model_files(folder);
  // The hotword model is picked independently of the main one, so a folder can yield
  // model_quant.onnx together with model_eb.onnx.
  f.extra = ContextualModelFiles{pick_model_file(folder, "model_eb_quant.onnx", "model_eb.onnx"),
                                 folder / "seg_dict"};
  return f;
}

PunctuationModelFiles punctuation_model_files(const std::filesystem::path& folder) {
  return {folder / "config.yaml", folder / "tokens.json",
          pick_model_file(folder, "model_quant.onnx", "model.onnx")};
}

FixedModelResolver::FixedModelResolver(VadModelFiles vad, AsrModelResources asr,
                                       std::optional<PunctuationModelFiles> punctuation,
                                       std::optional<std::filesystem::path> speaker_dir)
    : vad_(std::move(vad)),
      asr_(std::move(asr)),
      punctuation_(std::move(punctuation)),
      speaker_dir_(std::move(speaker_dir)) {}

TextResult<VadModelFiles> FixedModelResolver::vad_files() const { return vad_; }
TextResult<AsrModelResources> FixedModelResolver::asr_resources() const { return asr_; }
TextResult<std::optional<PunctuationModelFiles>> FixedModelResolver::punctuation_files() const {
  // An absent record is still a success: the caller sees an empty optional, not an error.
  return punctuation_;
}
TextResult<std::optional<std::filesystem::path>> FixedModelResolver::speaker_model_dir() const {
  return speaker_dir_;
}

}  // namespace kv
