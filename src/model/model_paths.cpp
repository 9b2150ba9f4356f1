/*
 * Turns a model's catalogue entry into the paths its speech stages load. The kind picks the layout
 * of the recognition files; the result describes where things belong and does not promise that
 * they are there.
 */
#include "model/model_paths.h"

namespace kv::model {

Result<ModelResources> resolve_model_resources(const std::filesystem::path& model_root,
                                               const ModelSpec& model, const Catalogue& catalogue) {
  auto repo = catalogue.find_repository(model.repository);
  if (!repo) return repo.error();
  const std::filesystem::path folder = model_root / repo->name;
  ModelResources r;
  r.model_id = model.id;
  r.engine_type = engine_type_of(model.kind);
  // Joined for every kind without a catalogue lookup; only the model's own repository can fail
  // this function.
  r.vad_dir = model_root / repos::kVad;
  switch (model.kind) {
    case ModelKind::ParaformerChinese:
    case ModelKind::ParaformerEnglish:
    case ModelKind::SenseVoice:
      r.asr_files = asr_model_files(folder);
      break;
    // The order of the catalogue's file list matters here: whichever file stands first is loaded.
    // An empty list yields the folder itself.
    case ModelKind::Qwen3Asr:
    case ModelKind::WhisperSmall:
    case ModelKind::WhisperLargeV3Turbo:
      // The repository's first file: Whisper's only one, or Qwen3-ASR's text
      // model (the speech library opens the "mmproj-" encoder beside it).
      r.asr_files =
          SingleModelFile{repo->files.empty() ? folder : folder / repo->files.front().file_name};
      break;
    default:
      r.asr_files = contextual_model_files(folder);
      break;
  }
  if (is_paraformer(model.kind))
    r.punctuation_files = punctuation_model_files(model_root / repos::kPunctuation);
  r.speaker_model_dir = model_root / repos::kSpeaker;
  r.cpu_only = false;
  return r;
}

}  // namespace kv::model
