/*
 * Checks the compiled model catalogue and the path resolution built on it, from lookups by id to
 * the files a model's engine is handed. The tests read one shared table through cat() and cannot
 * change it, so they do not depend on each other's order. Expected values are written out as
 * literal rows, which means that a change to the catalogue's data has to be made here as well.
 * Some tests check fixed entries, others walk the whole table and hold every repository and file
 * to general rules.
 */
#include "transcription_models/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "model/model_paths.h"

namespace kv::model {
namespace {

const Catalogue& cat() { return compiled_catalogue(); }

TEST(Catalogue, LookupsAreExact) {
  EXPECT_TRUE(cat().find_model_spec("sensevoice-small"));
  // Ids are compared exactly: other letter case, an empty string or one trailing space finds
  // nothing. "SenseVoice-Small" is the model's display name, so this also shows that a display
  // name does not serve as an id.
  for (const char* id : {"SenseVoice-Small", "Sensevoice-small", "", "sensevoice-small "}) {
    auto r = cat().find_model_spec(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().code(), "411001");
    EXPECT_EQ(r.error().debug(), std::string("UnknownModel { model_id: \"") + id + "\" }");
  }
  // The lookup does not filter this id out. The path test at the end relies on that, as it finds
  // the model the same way.
  auto hidden = cat().find_model_spec(kHiddenContextualModel);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->kind, ModelKind::ParaformerContextual);
  auto repo = cat().find_repository("no-such-repo");
  ASSERT_FALSE(repo);
  // The same code as for an unknown model, so the code alone does not tell which of the two
  // lookups failed.
  EXPECT_EQ(repo.error().code(), "411001");
}

TEST(Catalogue, ModelsInOrderWithTheirKindsAndEngines) {
  struct Row {
    const char* id;
    const char* name;
    ModelKind kind;
    AsrEngineType::Kind engine;
    // Length of the list a model needs: its own repository, VAD and speaker make 3, and
    // punctuation for the Paraformer kinds makes 4.
    std::size_t repositories;
  };
  using K = AsrEngineType::Kind;
  // Row i is compared with models()[i], so the order matters: a model added to the catalogue needs
  // its row at the same position, and the counts below must grow with it.
  const Row rows[] = {
      {"paraformer-large-zh-cn", "paraformer-large-zh-cn", ModelKind::ParaformerChinese,
       K::ParaformerChinese, 4},
      {"paraformer-large-en", "paraformer-large-en", ModelKind::ParaformerEnglish,
       K::ParaformerEnglish, 4},
      {"paraformer-large-zh-cn-contextual", "paraformer-large-zh-cn-contextual",
       ModelKind::ParaformerContextual, K::ParaformerContextual, 4},
      {"sensevoice-small", "SenseVoice-Small", ModelKind::SenseVoice, K::SenseVoice, 3},
      // The ids of the catalogue's quantisations stay; the files and names are Q8_0.
      {"qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q8_0", ModelKind::Qwen3Asr, K::TranscribeCpp, 3},
      {"qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q8_0", ModelKind::Qwen3Asr, K::TranscribeCpp, 3},
      {"whisper-small-q5-1", "Whisper Small Q5_1", ModelKind::WhisperSmall, K::TranscribeCpp, 3},
      {"whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", ModelKind::WhisperLargeV3Turbo,
       K::TranscribeCpp, 3},
  };
  // ASSERT, because the loop indexes both lists up to 7 and must not start on a shorter one.
  ASSERT_EQ(cat().models().size(), 8u);
  // Eight repositories of the models' own plus the three shared ones: VAD, punctuation and
  // speaker.
  ASSERT_EQ(cat().repositories().size(), 11u);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& m = cat().models()[i];
    EXPECT_EQ(m.id, rows[i].id);
    EXPECT_EQ(m.display_name, rows[i].name);
    EXPECT_EQ(m.kind, rows[i].kind);
    EXPECT_EQ(engine_type_of(m.kind).kind, rows[i].engine);
    auto req = Catalogue::required_repositories(m);
    // The fixed positions read below need this length. The order is own repository, VAD,
    // punctuation if there is any, then speaker; with three entries req[2] is already the speaker.
    ASSERT_EQ(req.size(), rows[i].repositories) << m.id;
    EXPECT_EQ(req.front(), m.repository);
    EXPECT_EQ(req[1], repos::kVad);
    EXPECT_EQ(req.back(), repos::kSpeaker);
    if (req.size() == 4) {
      EXPECT_EQ(req[2], repos::kPunctuation);
    }
    // Each name a model asks for must have an entry in the table, or its files could not be listed
    // for download.
    for (const auto& r : req) {
      EXPECT_TRUE(cat().find_repository(r)) << r;
    }
  }
  // The speech-library models live in a folder named like their id.
  for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(cat().models()[i].repository, cat().models()[i].id);
}

TEST(Catalogue, HubBasesAndSources) {
  auto contextual = cat().find_repository(
      "speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx");
  ASSERT_TRUE(contextual);
  // Without a hub base a repository has just its mirror URL as a source, and this is the one
  // repository where that is accepted.
  EXPECT_FALSE(contextual->hub_base);
  for (const auto& r : cat().repositories())
    if (r.name != contextual->name) {
      EXPECT_TRUE(r.hub_base) << r.name;
    }
  auto small = cat().find_repository("whisper-small-q5-1");
  auto turbo = cat().find_repository("whisper-large-v3-turbo-q5-0");
  ASSERT_TRUE(small && turbo);
  // Both files lie under one base at the hub, so only the file name appended to it tells them
  // apart.
  EXPECT_EQ(small->hub_base, turbo->hub_base);
  // The speaker export keeps its published name at the source.
  auto speaker = cat().find_repository(repos::kSpeaker);
  ASSERT_TRUE(speaker);
  ASSERT_EQ(speaker->files.size(), 1u);
  EXPECT_EQ(speaker->files[0].file_name, "campplus_cn.onnx");
  // Where source_name is set, it takes the place of file_name at the end of the hub URL.
  EXPECT_EQ(speaker->files[0].source_name,
            std::optional<std::string>("3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx"));
  EXPECT_EQ(speaker->files[0].size, 28281138u);
}

TEST(Catalogue, CompiledTableKeepsTheUrlShapesAndPins) {
  // Groups: 1 is the repository name, 2 the revision (40 hex digits or "master"), 3 the file name.
  // The loop below compares 1 and 3 with the table's own fields.
  const std::regex mirror(
      R"(https://modelscope\.cn/api/v1/models/[A-Za-z0-9_.-]+/([A-Za-z0-9_.-]+)/repo\?Revision=([0-9a-f]{40}|master)&FilePath=([A-Za-z0-9_.-]+))");
  // Groups: 1 is the host, 2 the revision or branch. There is no trailing slash, since the file
  // name is joined on with one.
  const std::regex hub_base(
      R"(https://(modelscope\.cn/models|huggingface\.co)/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/resolve/([0-9a-f]{40}|master|main))");
  const std::regex digest("[0-9a-f]{64}");
  const std::set<std::string> english = {
      "speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx"};
  // Published on the model hub only: their mirror URL is the hub file URL.
  const std::set<std::string> hub_only = {repos::kSpeaker, "qwen3-asr-0.6b-q6-k",
                                          "qwen3-asr-1.7b-q5-k-m", "whisper-small-q5-1",
                                          "whisper-large-v3-turbo-q5-0"};
  std::size_t unpinned = 0;
  for (const auto& r : cat().repositories()) {
    if (r.hub_base) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*r.hub_base, m, hub_base)) << *r.hub_base;
      // Branch names instead of revisions only where the data names them.
      if (m[2] == "master") {
        EXPECT_TRUE(english.count(r.name)) << r.name;
      }
      // This holds in one direction: a base on "main" must belong to one of these repositories,
      // but the check does not require them to be on "main".
      if (m[2] == "main") {
        EXPECT_TRUE(r.name == repos::kSpeaker || r.name.rfind("qwen3-asr-", 0) == 0) << r.name;
      }
    }
    for (const auto& f : r.files) {
      if (hub_only.count(r.name)) {
        // ASSERT, because the next line dereferences the base.
        ASSERT_TRUE(r.hub_base);
        EXPECT_EQ(f.mirror_url, *r.hub_base + "/" + f.source_name.value_or(f.file_name));
      } else {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(f.mirror_url, m, mirror)) << f.mirror_url;
        EXPECT_EQ(m[1], r.name);
        EXPECT_EQ(m[3], f.file_name);
        // Comparing two booleans checks both directions: the English repository must use "master",
        // and every other mirror URL must name a revision.
        EXPECT_EQ(m[2] == "master", english.count(r.name) == 1) << f.mirror_url;
      }
      if (f.sha256) {
        EXPECT_TRUE(std::regex_match(*f.sha256, digest)) << r.name << "/" << f.file_name;
      } else {
        ++unpinned;
        EXPECT_TRUE(english.count(r.name)) << r.name << "/" << f.file_name << " is unpinned";
      }
    }
  }
  // The English repository has four files (the 12 of its model's download less 4 for VAD, 3 for
  // punctuation and 1 for speaker), so none of them has a digest and every other file in the table
  // does.
  EXPECT_EQ(unpinned, 4u);
}

// llama.cpp's published pair per model, in ggml-org's repositories: the text
// model first, then its audio encoder named "mmproj-" + the text model's name.
TEST(Catalogue, EachQwen3AsrModelIsThePublishedPair) {
  struct Row {
    const char* id;
    const char* hub_base;
    const char* text_model;
    std::uint64_t text_size;
    const char* text_sha256;
    std::uint64_t encoder_size;
    const char* encoder_sha256;
  };
  const Row rows[] = {
      {"qwen3-asr-0.6b-q6-k", "https://huggingface.co/ggml-org/Qwen3-ASR-0.6B-GGUF/resolve/main",
       "Qwen3-ASR-0.6B-Q8_0.gguf", 804749248,
       "bca259818b50ca7c4c05e9bdb35a5dc04fa039653a6d6f3f0f331f96f6aa1971", 214392480,
       "41a342b5e4c514e968cb756de6cd1b7be39eff43c44c57a2ef5fc6522e36603d"},
      {"qwen3-asr-1.7b-q5-k-m", "https://huggingface.co/ggml-org/Qwen3-ASR-1.7B-GGUF/resolve/main",
       "Qwen3-ASR-1.7B-Q8_0.gguf", 2165034944,
       "58e22d0532d4eacaf034cfac17a6fed159f37c41390c710186783be439d1fc57", 355709344,
       "46c1d533af3f354ceb37ce855dbceff7da7fa7cf1e6a523df3b13440bd164c0d"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto repo = cat().find_repository(row.id);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->hub_base, std::optional<std::string>(row.hub_base));
    const std::string encoder = std::string("mmproj-") + row.text_model;
    // The fields are file name, mirror URL, digest, size and source name. The last is empty
    // because the hub uses the same file name.
    const std::vector<RepoFile> expected = {
        {row.text_model, std::string(row.hub_base) + "/" + row.text_model, row.text_sha256,
         row.text_size, std::nullopt},
        {encoder, std::string(row.hub_base) + "/" + encoder, row.encoder_sha256, row.encoder_size,
         std::nullopt},
    };
    // Compares whole lists, so an extra file or the encoder placed before the text model fails
    // too.
    EXPECT_EQ(repo->files, expected);
  }
}

TEST(Catalogue, DownloadTotalsFollowTheTable) {
  struct Row {
    const char* id;
    std::uint64_t files;
    // Needs 64 bits in general: the larger Qwen3 row adds up to 2549542023, already past the
    // signed 32-bit limit of 2147483647.
    std::uint64_t bytes;
  };
  // Own repository + VAD (516597 bytes, 4 files) + punctuation for Paraformer
  // (286961202, 3) + speaker (28281138, 1).
  const Row rows[] = {
      {"paraformer-large-zh-cn", 12, 238487604ull + 516597 + 286961202 + 28281138},
      {"paraformer-large-en", 12, 241881416ull + 516597 + 286961202 + 28281138},
      {"sensevoice-small", 9, 241581392ull + 516597 + 28281138},
      {"qwen3-asr-0.6b-q6-k", 7, 804749248ull + 214392480 + 516597 + 28281138},
      {"qwen3-asr-1.7b-q5-k-m", 7, 2165034944ull + 355709344 + 516597 + 28281138},
      {"whisper-large-v3-turbo-q5-0", 6, 574041195ull + 516597 + 28281138},
  };
  for (const auto& row : rows) {
    auto m = cat().find_model_spec(row.id);
    ASSERT_TRUE(m);
    // Takes the model alone and no folder, so the shared repositories count in full for each
    // model, whatever is already on disk.
    auto t = cat().download_totals(*m);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->files, row.files) << row.id;
    EXPECT_EQ(t->bytes, row.bytes) << row.id;
  }
}

TEST(ModelPaths, ResolvesEachKindToItsFiles) {
  // Resolving must succeed although nothing exists below this root: it names the paths and does
  // not require the files.
  const std::filesystem::path root = "/nonexistent-model-root";
  // The lambda returns a value, and GoogleTest's ASSERT macros work only in functions returning
  // void, hence EXPECT.
  auto resolve = [&](const char* id) {
    auto m = cat().find_model_spec(id);
    EXPECT_TRUE(m);
    auto r = resolve_model_resources(root, *m, cat());
    EXPECT_TRUE(r);
    return *r;
  };
  // std::get throws when the variant holds another alternative, so reading the path also checks
  // that this model resolves to a single file and not to an ONNX set.
  auto whisper = resolve("whisper-small-q5-1");
  EXPECT_EQ(std::get<SingleModelFile>(whisper.asr_files).model_path,
            root / "whisper-small-q5-1" / "ggml-small-q5_1.bin");
  EXPECT_FALSE(whisper.punctuation_files);
  EXPECT_EQ(whisper.engine_type.kind, AsrEngineType::Kind::TranscribeCpp);
  EXPECT_FALSE(whisper.cpu_only);

  // The engine is handed the text model; the encoder lies beside it.
  for (const auto& [id, file] :
       {std::pair{"qwen3-asr-0.6b-q6-k", "Qwen3-ASR-0.6B-Q8_0.gguf"},
        std::pair{"qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q8_0.gguf"}}) {
    auto qwen = resolve(id);
    EXPECT_EQ(std::get<SingleModelFile>(qwen.asr_files).model_path, root / id / file) << id;
    EXPECT_FALSE(qwen.punctuation_files) << id;
    EXPECT_EQ(qwen.engine_type.kind, AsrEngineType::Kind::TranscribeCpp) << id;
  }

  auto sv = resolve("sensevoice-small");
  EXPECT_FALSE(sv.punctuation_files);
  const auto& files = std::get<OnnxModelFiles>(sv.asr_files);
  EXPECT_EQ(files.model_path, root / "SenseVoiceSmall-onnx" / "model.onnx");  // neither exists
  EXPECT_FALSE(files.extra);
  EXPECT_EQ(sv.vad_dir, root / repos::kVad);
  EXPECT_EQ(sv.speaker_model_dir, root / repos::kSpeaker);

  // Punctuation files appear for the kinds whose required list has the punctuation repository, in
  // step with the four-entry rows above.
  auto zh = resolve("paraformer-large-zh-cn");
  ASSERT_TRUE(zh.punctuation_files);
  EXPECT_EQ(zh.punctuation_files->config_path, root / repos::kPunctuation / "config.yaml");

  auto ctx = resolve(kHiddenContextualModel);
  const auto& cf = std::get<OnnxModelFiles>(ctx.asr_files);
  // SenseVoice and the contextual model share the OnnxModelFiles type; extra is what sets them
  // apart, empty for the first and filled for this one.
  ASSERT_TRUE(cf.extra);
  EXPECT_TRUE(ctx.punctuation_files);
  EXPECT_EQ(ctx.engine_type.kind, AsrEngineType::Kind::ParaformerContextual);
}

}  // namespace
}  // namespace kv::model
