// Where a catalogue model's files lie under the model root, as the speech
// stages want them: every repository is the folder root/<repository name>.
//
//   auto res = kv::model::resolve_model_resources(root, *spec, catalogue);
//   if (!res) return res.error();          // 411001: the repository is not listed
//   // res->asr_files: an ONNX file set, or the one file a GGML model is loaded from
//
// Only file metadata is read (which of the model file names exists); whether
// the files are complete is verification's business, which runs first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "transcribe_core/asr_engine_type.h"
#include "transcribe_core/resources.h"
#include "transcription_models/catalogue.h"

namespace kv::model {

struct ModelResources {
  std::string model_id;
  std::filesystem::path vad_dir;
  // The speaker engine opens kSpeakerModelFile in it.
  std::filesystem::path speaker_model_dir;
  AsrModelResources asr_files;
  std::optional<PunctuationModelFiles> punctuation_files;  // Paraformer kinds only
  AsrEngineType engine_type;
  bool cpu_only = false;  // always false as resolved here
};

// Kinds 0, 1 and 3: asr_model_files of the model folder; 4 to 6: the folder
// joined with the repository's first file (Whisper's one file, Qwen3-ASR's
// text model, whose encoder the speech library finds beside it);
// 2: contextual_model_files.
Result<ModelResources> resolve_model_resources(const std::filesystem::path& model_root,
                                               const ModelSpec& model, const Catalogue& catalogue);

}  // namespace kv::model
