// The catalogue of recognition models and the file repositories they need:
// model ids, display texts, repository names, file names, pinned sizes, pinned
// SHA-256 digests and download URLs. It performs no I/O and never changes.
//
//   const auto& cat = kv::model::compiled_catalogue();
//   auto spec = cat.find_model_spec("sensevoice-small");       // ModelSpec or 411001
//   for (const auto& name : cat.required_repositories(*spec)) ...
//
// The program uses the compiled-in table; the model service holds its catalogue
// as a value, so tests hand it one built from files they generate (same ids and
// repository names, their own files). A Catalogue is immutable and may be read
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "transcribe_core/asr_engine_type.h"

namespace kv::model {

// Recognition families; kinds 0 to 2 are the Paraformer kinds.
enum class ModelKind : std::uint8_t {
  ParaformerChinese = 0,
  ParaformerEnglish = 1,
  ParaformerContextual = 2,
  SenseVoice = 3,
  Qwen3Asr = 4,
  WhisperSmall = 5,
  WhisperLargeV3Turbo = 6,
};

inline bool is_paraformer(ModelKind k) { return static_cast<int>(k) <= 2; }
// 0..3 to their own engine type; 4, 5 and 6 to TranscribeCpp.
AsrEngineType engine_type_of(ModelKind k);

struct RepoFile {
  std::string file_name;   // plain name inside the repository folder
  std::string mirror_url;  // absolute URL on the mirror hub
  // The expected digest, 64 lower-case hexadecimal digits. None: no source
  // publishes one; the file is checked on its size and its digest recorded.
  std::optional<std::string> sha256;
  std::uint64_t size = 0;
  // The file's name on the model hub when it differs from file_name.
  std::optional<std::string> source_name;
  friend bool operator==(const RepoFile&, const RepoFile&) = default;
};

struct RepositorySpec {
  std::string name;                     // also its folder name under the model root
  std::vector<RepoFile> files;          // the order of downloading and verifying
  std::optional<std::string> hub_base;  // the model hub's base URL; none: mirror only
  friend bool operator==(const RepositorySpec&, const RepositorySpec&) = default;
};

struct ModelSpec {
  std::string id;
  std::string display_name;
  std::string description;
  std::string repository;  // its own repository
  ModelKind kind = ModelKind::SenseVoice;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// The names every model shares (support repositories) and the ids code names.
namespace repos {
inline constexpr const char* kVad = "speech_fsmn_vad_zh-cn-16k-common-onnx";
inline constexpr const char* kPunctuation = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";
inline constexpr const char* kSpeaker = "speech_campplus_sv_zh-cn_16k-common-onnx";
}  // namespace repos
inline constexpr const char* kSpeakerModelFile = "campplus_cn.onnx";
// Listed in the catalogue, hidden from users: never listed, selected or downloaded.
inline constexpr const char* kHiddenContextualModel = "paraformer-large-zh-cn-contextual";

struct DownloadTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const DownloadTotals&, const DownloadTotals&) = default;
};

class Catalogue {
 public:
  Catalogue(std::vector<ModelSpec> models, std::vector<RepositorySpec> repositories);

  // In catalogue order (also the order of the model list).
  const std::vector<ModelSpec>& models() const { return models_; }
  const std::vector<RepositorySpec>& repositories() const { return repositories_; }

  // Exact, case-sensitive lookups; a miss is UnknownModel carrying the text.
  Result<ModelSpec> find_model_spec(std::string_view id) const;
  Result<RepositorySpec> find_repository(std::string_view name) const;

  // Own repository, the VAD one, the punctuation one (Paraformer kinds only),
  // the speaker one, in this order.
  static std::vector<std::string> required_repositories(const ModelSpec& model);
  // Files and pinned bytes over the required repositories; a repository the
  // catalogue lacks is UnknownModel.
  Result<DownloadTotals> download_totals(const ModelSpec& model) const;

 private:
  std::vector<ModelSpec> models_;
  std::vector<RepositorySpec> repositories_;
};

// The compiled-in catalogue: 8 models, 11 repositories.
const Catalogue& compiled_catalogue();

}  // namespace kv::model
