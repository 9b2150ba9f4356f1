/*
 * Holds the built-in table of speech models and of the file repositories they are downloaded from,
 * with URLs, sizes and digests. A model refers to its repository by name, and lookups compare
 * those names exactly. To size a download, the code lists the repositories a model requires, looks
 * up each one and adds up its files. The table is built once, on first use, and is then shared
 * read-only.
 */
#include "transcription_models/catalogue.h"

#include "model/model_error.h"

namespace kv::model {
namespace {

constexpr const char* kMirrorHost = "https://modelscope.cn";

// A file on the mirror hub, pinned to its revision.
RepoFile mirror_file(const char* owner, const char* hub_repo, const char* revision,
                     const char* file, std::uint64_t size, std::optional<std::string> sha256) {
  RepoFile f;
  f.file_name = file;
  // The revision and file name go into the query string unescaped, so both must consist of
  // characters that are valid there; a space or an ampersand would break the URL.
  f.mirror_url = std::string(kMirrorHost) + "/api/v1/models/" + owner + "/" + hub_repo +
                 "/repo?Revision=" + revision + "&FilePath=" + file;
  // An empty optional stays empty, which marks the file as having no digest to compare with.
  f.sha256 = std::move(sha256);
  f.size = size;
  return f;
}

std::string mirror_resolve_base(const char* owner, const char* hub_repo, const char* revision) {
  // There is no trailing slash, as with the hub bases written out below, where hub_only_file adds
  // the separator itself.
  return std::string(kMirrorHost) + "/models/" + owner + "/" + hub_repo + "/resolve/" + revision;
}

// A file published on the model hub only: both sources are its hub URL (the
// digest pins the content either way).
RepoFile hub_only_file(const std::string& hub_base, const char* file, std::uint64_t size,
                       const char* sha256, const char* source_name = nullptr) {
  RepoFile f;
  f.file_name = file;
  // The URL uses the published name while file_name keeps the local one, so a file can be stored
  // under a different name from the one it is fetched by. Without source_name both are the same.
  f.mirror_url = hub_base + "/" + (source_name ? source_name : file);
  // The digest must not be null here, because a string cannot be built from a null pointer. Unlike
  // iic_repository, this function has no unpinned case.
  f.sha256 = sha256;
  f.size = size;
  if (source_name) f.source_name = source_name;
  return f;
}

// One file of a repository table: its name, size and digest.
struct PinnedFile {
  // Both pointers refer to string literals in the tables below, which live as long as the program,
  // so an entry owns nothing.
  const char* name;
  std::uint64_t size;
  const char* sha256;  // nullptr: unpinned
};

// A repository of the iic owner on the mirror hub, every file at one revision.
RepositorySpec iic_repository(const char* name, const char* revision,
                              std::initializer_list<PinnedFile> files, bool hub = true) {
  RepositorySpec r;
  r.name = name;
  for (const auto& f : files) {
    std::optional<std::string> digest;
    // The check comes first because building a string from nullptr is undefined; an unpinned file
    // passes on an empty optional instead.
    if (f.sha256) digest = f.sha256;
    r.files.push_back(mirror_file("iic", name, revision, f.name, f.size, std::move(digest)));
  }
  // With `hub` off, hub_base keeps its default value and the files carry only their mirror URLs.
  if (hub) r.hub_base = mirror_resolve_base("iic", name, revision);
  return r;
}

Catalogue build_compiled_catalogue() {
  // The fourth value of each entry names a repository defined further down and must match it to
  // the letter, case included: the id sensevoice-small, for instance, goes with
  // SenseVoiceSmall-onnx. A mismatch still compiles and shows up only when the repository is
  // looked up.
  std::vector<ModelSpec> models = {
      {"paraformer-large-zh-cn", "paraformer-large-zh-cn", "专用中文模型",
       "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
       ModelKind::ParaformerChinese},
      {"paraformer-large-en", "paraformer-large-en", "专用英文模型",
       "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx",
       ModelKind::ParaformerEnglish},
      {kHiddenContextualModel, kHiddenContextualModel, "中文热词增强模型",
       "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
       ModelKind::ParaformerContextual},
      {"sensevoice-small", "SenseVoice-Small", "中英日韩粤语识别", "SenseVoiceSmall-onnx",
       ModelKind::SenseVoice},
      // The ids stay (settings and records name them); the files are Q8_0 (below).
      {"qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q8_0", "轻量多语言离线识别", "qwen3-asr-0.6b-q6-k",
       ModelKind::Qwen3Asr},
      {"qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q8_0", "多语言离线识别", "qwen3-asr-1.7b-q5-k-m",
       ModelKind::Qwen3Asr},
      {"whisper-small-q5-1", "Whisper Small Q5_1", "轻量多语言离线识别", "whisper-small-q5-1",
       ModelKind::WhisperSmall},
      {"whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", "多语言离线识别",
       "whisper-large-v3-turbo-q5-0", ModelKind::WhisperLargeV3Turbo},
  };

  const std::string speaker_hub =
      "https://huggingface.co/csukuangfj/speaker-embedding-models/resolve/main";
  // No commit of these repositories is published: the branch, with the
  // digests pinning the content.
  const std::string qwen06_hub = "https://huggingface.co/ggml-org/Qwen3-ASR-0.6B-GGUF/resolve/main";
  const std::string qwen17_hub = "https://huggingface.co/ggml-org/Qwen3-ASR-1.7B-GGUF/resolve/main";
  // This base names a commit instead of a branch, so later changes to the branch do not alter what
  // it serves.
  const std::string whisper_hub =
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
      "5359861c739e955e79d9a303bcbc70fb988958b1";

  std::vector<RepositorySpec> repos;
  // Every model requires this repository, whatever its kind, so its four files (516597 bytes) are
  // part of each download total.
  repos.push_back(iic_repository(
      repos::kVad, "a158155ef9e81f405c052f40b6d1ad43b87e6215",
      {{"config.yaml", 1215, "2ef334f2d7776edd86ed696296774f87550206c256bfabc597872ad861831589"},
       {"am.mvn", 8040, "6820fef9687708c4fc3fab2530179c8fcea6262daa25514380056cd8f6eb1754"},
       {"configuration.json", 598,
        "f62fcbcebbaade798714b34c521cad87d869ee6a327ceed948e01ff2336bbfc0"},
       {"model_quant.onnx", 506744,
        "5289eb2aa3c9af2d7a4284bcfa7c3ceb81d360814ed4203239b6c5d0569da8a1"}}));
  repos.push_back(iic_repository(
      repos::kPunctuation, "8f239ff78c6267c4d859233e7eb3bbdb68c61824",
      {{"config.yaml", 810, "a56ec10925b06fa976ad51af373396be2b13e1eb8dc62a5426b5adebaba7071d"},
       {"tokens.json", 4207480, "c960ab87bccea4aa15cf49a59f71973c2c330b46668048cd8da253749ec71ee3"},
       {"model_quant.onnx", 282752912,
        "e6cd8399bf7d0e75f8d9af4a107310e1968ecab1d50135e765b8f0265b27a83d"}}));
  {
    // The public ONNX export of the CAM++ model, stored under the name the
    // speaker engine opens; it is published on the model hub only.
    RepositorySpec r;
    // Built by hand because neither helper fits: iic_repository makes mirror URLs, and the ggml
    // helper below cannot give a file a separate published name.
    r.name = repos::kSpeaker;
    r.files.push_back(
        hub_only_file(speaker_hub, kSpeakerModelFile, 28281138,
                      "f682b514c05d947ee3fa91cd6ec6c5c7543479a128373fa29b1faedccd21fd11",
                      "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"));
    r.hub_base = speaker_hub;
    repos.push_back(std::move(r));
  }
  repos.push_back(iic_repository(
      "speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
      "7162433de474912574f9d03122263776db5b046a",
      {{"config.yaml", 2509, "bfd424b9f61846aac63591e96fe24d66b35f4643bddcb4b9bb759db8f987ab79"},
       {"tokens.json", 93676, "2b20c2b12572d682afff84ce1c8d560f67b8b32a4c1f21567411d141ed352127"},
       {"am.mvn", 11203, "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
       {"model_quant.onnx", 238380216,
        "c3a06538f867c8e3d9bb9c9e1b44b126a50d732862f6c428b1b5896ee9be65c5"}}));
  // No public source gives this repository's revision or digests.
  repos.push_back(iic_repository("speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx",
                                 "master",
                                 {{"config.yaml", 2742, nullptr},
                                  {"tokens.json", 170601, nullptr},
                                  {"am.mvn", 11203, nullptr},
                                  {"model_quant.onnx", 241696870, nullptr}}));
  // tokens.json and am.mvn have the same sizes and digests as in the first Paraformer repository,
  // but each repository lists its own files in full, so it can be downloaded without the other.
  repos.push_back(iic_repository(
      "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
      "8f0881c891ceba7360e215b04e54cad564a68c41",
      {{"config.yaml", 2532, "1d9057edeaba9e131cb98f26011606497cf3af187d8943525ddb5ee36c836b1b"},
       {"tokens.json", 93676, "2b20c2b12572d682afff84ce1c8d560f67b8b32a4c1f21567411d141ed352127"},
       {"am.mvn", 11203, "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
       {"model_quant.onnx", 871251660,
        "f404e6eb532b54fd95761e2b4be4ed1998e8cff3cb3b930a9bee1f2d556e5035"},
       {"model_eb.onnx", 25618359,
        "d31446a5af664291a2922cca253a4200a523f347d6fc3cb1bff356bf60a116b6"},
       {"seg_dict", 8287834, "59a2ef803a3f1648ad03a2e1480db1c1ee0c0d7dc4ef4dbd16cea33944329022"}},
      /*hub=*/false));
  repos.push_back(iic_repository(
      "SenseVoiceSmall-onnx", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1",
      {{"config.yaml", 1855, "f71e239ba36705564b5bf2d2ffd07eece07b8e3f2bbf6d2c99d8df856339ac19"},
       {"tokens.json", 352064, "a2594fc1474e78973149cba8cd1f603ebed8c39c7decb470631f66e70ce58e97"},
       {"am.mvn", 11203, "29b3c740a2c0cfc6b308126d31d7f265fa2be74f3bb095cd2f143ea970896ae5"},
       {"model_quant.onnx", 241216270,
        "21dc965f689a78d1604717bf561e40d5a236087c85a95584567835750549e822"}}));
  // The speech library's repositories, published on the model hub only.
  auto ggml = [&](const char* name, const std::string& hub,
                  std::initializer_list<PinnedFile> files) {
    RepositorySpec r;
    r.name = name;
    // Each entry goes to hub_only_file, so tables passed to this helper need a digest for every
    // file, even though PinnedFile allows nullptr.
    for (const auto& f : files) r.files.push_back(hub_only_file(hub, f.name, f.size, f.sha256));
    r.hub_base = hub;
    repos.push_back(std::move(r));
  };
  // A Qwen3-ASR model is llama.cpp's pair: the text model first (the file the
  // engine is handed), then its audio encoder, which the speech library finds
  // beside it by the "mmproj-" prefix.
  ggml("qwen3-asr-0.6b-q6-k", qwen06_hub,
       {{"Qwen3-ASR-0.6B-Q8_0.gguf", 804749248,
         "bca259818b50ca7c4c05e9bdb35a5dc04fa039653a6d6f3f0f331f96f6aa1971"},
        {"mmproj-Qwen3-ASR-0.6B-Q8_0.gguf", 214392480,
         "41a342b5e4c514e968cb756de6cd1b7be39eff43c44c57a2ef5fc6522e36603d"}});
  ggml("qwen3-asr-1.7b-q5-k-m", qwen17_hub,
       {{"Qwen3-ASR-1.7B-Q8_0.gguf", 2165034944,
         "58e22d0532d4eacaf034cfac17a6fed159f37c41390c710186783be439d1fc57"},
        {"mmproj-Qwen3-ASR-1.7B-Q8_0.gguf", 355709344,
         "46c1d533af3f354ceb37ce855dbceff7da7fa7cf1e6a523df3b13440bd164c0d"}});
  ggml("whisper-small-q5-1", whisper_hub,
       {{"ggml-small-q5_1.bin", 190085487,
         "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"}});
  ggml("whisper-large-v3-turbo-q5-0", whisper_hub,
       {{"ggml-large-v3-turbo-q5_0.bin", 574041195,
         "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"}});
  // Nothing here checks that the two lists agree. After adding a model, look up its repository
  // once to confirm that the names match.
  return Catalogue(std::move(models), std::move(repos));
}

}  // namespace

AsrEngineType engine_type_of(ModelKind k) {
  using K = AsrEngineType::Kind;
  // Indexed by the numeric value of ModelKind, so the entries must follow the order of that enum.
  // A new kind needs an entry at its own position; a value past the seventh would read beyond the
  // array.
  static constexpr K kTable[] = {
      K::ParaformerChinese, K::ParaformerEnglish, K::ParaformerContextual, K::SenseVoice,
      K::TranscribeCpp,     K::TranscribeCpp,     K::TranscribeCpp};
  return AsrEngineType::of(kTable[static_cast<int>(k)]);
}

Catalogue::Catalogue(std::vector<ModelSpec> models, std::vector<RepositorySpec> repositories)
    : models_(std::move(models)), repositories_(std::move(repositories)) {}

// Scans in table order and returns a copy of the first exact match, so a duplicate id would hide
// the later entry. An unknown or empty id gives the unknown_model error.
Result<ModelSpec> Catalogue::find_model_spec(std::string_view id) const {
  for (const auto& m : models_)
    if (m.id == id) return m;
  return unknown_model(std::string(id));
}

Result<RepositorySpec> Catalogue::find_repository(std::string_view name) const {
  for (const auto& r : repositories_)
    if (r.name == name) return r;
  // A missing repository reports the same kind of error as a missing model, with the repository's
  // name in place of the model id.
  return unknown_model(std::string(name));
}

std::vector<std::string> Catalogue::required_repositories(const ModelSpec& model) {
  // The model's own repository comes first, then the detector, then punctuation for the Paraformer
  // kinds only, and the speaker model last.
  std::vector<std::string> out{model.repository, repos::kVad};
  if (is_paraformer(model.kind)) out.emplace_back(repos::kPunctuation);
  out.emplace_back(repos::kSpeaker);
  return out;
}

Result<DownloadTotals> Catalogue::download_totals(const ModelSpec& model) const {
  DownloadTotals t;
  for (const auto& name : required_repositories(model)) {
    auto repo = find_repository(name);
    // One missing repository fails the whole call, so a caller does not get a total that is too
    // small.
    if (!repo) return repo.error();
    for (const auto& f : repo->files) {
      ++t.files;
      // Sizes come from the table, not from the network, so they must be updated together with the
      // files. With punctuation included, paraformer-large-zh-cn adds up to 12 files and 554246541
      // bytes.
      t.bytes += f.size;
    }
  }
  return t;
}

const Catalogue& compiled_catalogue() {
  // A local static is initialised once even when several threads make the first call together, and
  // the returned reference stays valid until the program shuts down.
  static const Catalogue catalogue = build_compiled_catalogue();
  return catalogue;
}

}  // namespace kv::model
