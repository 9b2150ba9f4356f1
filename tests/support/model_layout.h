// A model root laid out from the generated test models under the catalogue's
// repository names, and the catalogue that pins exactly those files (their real
// sizes and SHA-256 digests), for any test that needs the model service, the
// transcriber slot or a loaded pipeline.
//
//   kv::testing::ModelLayout layout(root);
//   layout.add_standard();                       // VAD, punctuation, speaker, SenseVoice,
//   Paraformer kv::testing::TestCore t([&](kv::AppCoreOptions& o) { o.model_catalogue =
//   layout.catalogue(); });
//   // then point the settings' model_root at `root` (set_model_root below)
//
// The catalogue keeps the compiled-in models and repositories; every repository
// added here replaces the compiled entry of the same name (so it verifies), the
// others keep their compiled pins (so they stay "not downloaded").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_core.h"
#include "transcription_models/catalogue.h"

namespace kv::testing {

// The SHA-256 of a file as 64 lower-case digits ("" when unreadable).
std::string sha256_of_file(const std::filesystem::path& path);

class ModelLayout {
 public:
  explicit ModelLayout(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Copies every regular file of the generated model folder `model` into
  // root/`repository` and pins them (in file-name order).
  void add_repository(const std::string& repository, std::string_view model);
  // Writes one file of `bytes` into root/`repository` and pins it (appended).
  void add_file(const std::string& repository, const std::string& file_name,
                std::string_view bytes);
  // The generated models under the names the program uses: "vad_energy" as the
  // detector, "punc_ct_transformer", "campplus", "sensevoice" as SenseVoice,
  // "paraformer_zh" and "paraformer_en" as the two Paraformer models.
  void add_standard();

  // The pins of one added repository (to change them in a test).
  model::RepositorySpec& repository(const std::string& name);

  model::Catalogue catalogue() const;

 private:
  std::filesystem::path root_;
  std::vector<model::RepositorySpec> repositories_;
};

// Sets model_root (and, when not empty, default_asr_model_id) in the running
// core's settings, as the settings file would hold them.
void set_model_settings(AppCore& core, const std::filesystem::path& root,
                        const std::string& default_model = {});

}  // namespace kv::testing
