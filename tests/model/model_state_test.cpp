/*
 * Checks what the core reports about its models: which are listed, which are ready, which may
 * become the default and which languages the default offers, and also how the first default is
 * chosen from the machine's capacity. The state tests build a ModelCore over generated files,
 * damage or add files before it starts, and then compare the replies of get_model_state,
 * check_default_model and select_default_model with the stored settings and the change events.
 * Three flags are kept apart throughout: a model's own files are in place, the check could not be
 * made, and the model can be used together with the shared repositories. The tests of the first
 * choice need no core and call the functions directly.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "model/model_service.h"
#include "settings/initial_model.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace kv::model {
namespace {
namespace fs = std::filesystem;
using testing::ModelLayout;
using testing::TestCore;

// A started core whose catalogue pins the generated models laid out in
// `models` (filled by `lay_out` before the core starts).
struct ModelCore {
  // A callback passed in replaces the default one, so it has to call add_standard itself if it
  // wants the standard models.
  explicit ModelCore(const std::function<void(ModelLayout&)>& lay_out = [](ModelLayout& l) {
    l.add_standard();
  }) {
    lay_out(layout);
    core = std::make_unique<TestCore>(
        [&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
    // The settings can be written only through a running core, so this comes last.
    testing::set_model_settings(*core->core, layout.root(), "sensevoice-small");
  }
  // Stops the core while the model folders it reads still exist.
  ~ModelCore() { core.reset(); }
  InvokeOutcome invoke(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    return core->core->invoke(cmd, std::move(args));
  }
  // A running total since the core started; tests compare it before and after a command.
  std::size_t state_events() { return core->core->events().named("model://state-changed").size(); }

  testing::TempDir tmp{"kv-model-root"};
  ModelLayout layout{tmp.path() / "models"};
  std::unique_ptr<TestCore> core;
};

// Builds one list entry by hand, so that names and order of the keys are fixed by this text and
// not by the code under test. The strings go in unescaped and must not contain quotes or
// backslashes.
std::string info(const char* id, const char* name, const char* desc, bool files, bool failed,
                 bool ready, bool dflt) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"description\":\"" + desc +
         "\",\"files_ready\":" + b(files) + ",\"check_failed\":" + b(failed) +
         ",\"download_available\":true,\"ready\":" + b(ready) + ",\"is_default\":" + b(dflt) + "}";
}

// The Qwen3-ASR pairs' file names, as the catalogue lists them.
constexpr const char* kQwen06 = "qwen3-asr-0.6b-q6-k";
// The ids say q6-k and q5-k-m while the files are Q8_0, so neither name can be derived from the
// other.
constexpr const char* kQwen06Text = "Qwen3-ASR-0.6B-Q8_0.gguf";
constexpr const char* kQwen06Encoder = "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf";
constexpr const char* kQwen17 = "qwen3-asr-1.7b-q5-k-m";
constexpr const char* kQwen17Text = "Qwen3-ASR-1.7B-Q8_0.gguf";
constexpr const char* kQwen17Encoder = "mmproj-Qwen3-ASR-1.7B-Q8_0.gguf";

TEST(ModelState, ListsTheModelsInOrderWithExactKeys) {
  ModelCore m;
  auto out = m.invoke("get_model_state");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // The root goes through the JSON library to be escaped like the reply. Other tests pick models
  // by their position in this list: 0 and 1 are the Paraformer models, 2 is SenseVoice, 4 the
  // larger Qwen3-ASR. The standard layout has files for the first three only; the rest are simply
  // absent, which is not a failed check.
  const std::string expected =
      "{\"model_root\":" + nlohmann::json(m.layout.root().string()).dump() +
      ",\"default_asr_model_id\":\"sensevoice-small\",\"default_model_ready\":true,\"models\":[" +
      info("paraformer-large-zh-cn", "paraformer-large-zh-cn", "专用中文模型", true, false, true,
           false) +
      "," +
      info("paraformer-large-en", "paraformer-large-en", "专用英文模型", true, false, true, false) +
      "," +
      info("sensevoice-small", "SenseVoice-Small", "中英日韩粤语识别", true, false, true, true) +
      "," +
      info("qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q8_0", "轻量多语言离线识别", false, false, false,
           false) +
      "," +
      info("qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q8_0", "多语言离线识别", false, false, false,
           false) +
      "," +
      info("whisper-small-q5-1", "Whisper Small Q5_1", "轻量多语言离线识别", false, false, false,
           false) +
      "," +
      info("whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", "多语言离线识别", false,
           false, false, false) +
      "]}";
  EXPECT_EQ(out.value.dump(), expected);

  // The short reply has an order of keys of its own, with "ready" first.
  auto check = m.invoke("check_default_model");
  ASSERT_TRUE(check.resolved);
  EXPECT_EQ(check.value.dump(), "{\"ready\":true,\"download_available\":true,\"model_root\":" +
                                    nlohmann::json(m.layout.root().string()).dump() +
                                    ",\"default_asr_model_id\":\"sensevoice-small\"}");
}

TEST(ModelState, AFileWhereASharedFolderBelongsFailsTheCheckOfEveryModelNeedingIt) {
  ModelCore m([](ModelLayout& l) {
    l.add_standard();
    fs::remove_all(l.root() / repos::kVad);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // core starts.
    std::ofstream(l.root() / repos::kVad) << "not a folder";
  });
  auto out = m.invoke("get_model_state");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  for (const auto& model : out.value["models"]) {
    // A file in place of the folder means the check cannot be made, which is reported differently
    // from an absent folder. It affects even the models that were never downloaded.
    EXPECT_TRUE(model["check_failed"].get<bool>()) << model.dump();
    EXPECT_FALSE(model["ready"].get<bool>());
  }
  EXPECT_FALSE(out.value["default_model_ready"].get<bool>());
  // SenseVoice's own files are still reported as present: files_ready does not depend on the
  // shared repositories.
  EXPECT_TRUE(out.value["models"][2]["files_ready"].get<bool>());
}

TEST(ModelState, DefaultModelChoice) {
  struct Case {
    const char* id;
    const char* code;  // "" for success
  };
  ModelCore m([](ModelLayout& l) {
    l.add_standard();
    // The hidden model gets its files, so its refusal below cannot be put down to a missing
    // download.
    l.add_repository("speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
                     "paraformer_contextual");
    l.add_file(kQwen06, kQwen06Text, "GGUF text model bytes");
    l.add_file(kQwen06, kQwen06Encoder, "GGUF audio encoder bytes");
  });
  // The cases run in order on one core, so each starts from the default that the last success
  // left. "SenseVoice-Small" is a display name and not an id, hence the code for an unknown model.
  const Case cases[] = {
      {kHiddenContextualModel, "411006"},  // even with its files present
      {"SenseVoice-Small", "411001"},
      {kQwen17, "411003"},  // not downloaded
      {kQwen06, ""},        // its pair verifies
      {"sensevoice-small", ""},
      {"whisper-small-q5-1", "411003"},
      {"paraformer-large-zh-cn", ""},
      {"paraformer-large-zh-cn", ""},  // the current default again rewrites and tells
  };
  // The expected total, raised by one for each success; a refusal must leave it as it is.
  std::size_t events = m.state_events();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto out = m.invoke("select_default_model", {{"modelId", c.id}});
    if (*c.code) {
      ASSERT_TRUE(out.rejected());
      EXPECT_EQ(out.code(), c.code);
      EXPECT_EQ(m.state_events(), events);
    } else {
      ASSERT_TRUE(out.resolved) << out.value.dump();
      EXPECT_EQ(out.value["default_asr_model_id"], c.id);
      for (const auto& model : out.value["models"]) {
        // Compares the flag with the id for each model, so the new default is marked and the
        // previous one no longer is.
        EXPECT_EQ(model["is_default"].get<bool>(), model["id"] == c.id) << model.dump();
      }
      EXPECT_EQ(m.state_events(), ++events);
      // The choice has to show in three places: the reply, the settings service and the file on
      // disk.
      auto saved = m.core->core->settings()->read_model_settings_blocking();
      EXPECT_EQ(saved.default_asr_model_id, c.id);
      std::ifstream f(m.core->paths.data_dir / "settings.json");
      std::string text((std::istreambuf_iterator<char>(f)), {});
      // The search text has a space after the colon, so it relies on the file being written in
      // indented form.
      EXPECT_NE(text.find(std::string("\"default_asr_model_id\": \"") + c.id + "\""),
                std::string::npos);
    }
  }
  // Without the argument the command is rejected before any model is looked up, and the error
  // carries no code.
  auto missing = m.invoke("select_default_model", nlohmann::json::object());
  EXPECT_TRUE(missing.rejected());
  EXPECT_EQ(missing.code(), "");
  // Every listed model is offered for download.
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  for (const auto& model : state.value["models"]) {
    EXPECT_TRUE(model["download_available"].get<bool>()) << model.dump();
  }
}

// A Qwen3-ASR model is ready, and can be the default, only with both files of
// its pair in place and matching their pins: a missing or changed encoder
// leaves it not ready, as a missing or changed text model does.
TEST(ModelState, AQwen3AsrModelIsReadyOnlyWithItsWholePair) {
  struct Case {
    const char* name;
    const char* remove;  // a file of the pair removed after the layout (nullptr: none)
    const char* flip;    // a file of the pair with one byte changed, same size
    bool files_ready;
  };
  const Case cases[] = {
      {"both files", nullptr, nullptr, true},
      {"the encoder missing", kQwen17Encoder, nullptr, false},
      {"the text model missing", kQwen17Text, nullptr, false},
      {"the encoder corrupted", nullptr, kQwen17Encoder, false},
      {"the text model corrupted", nullptr, kQwen17Text, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files are added through the layout, which pins them, and only then removed or changed on
    // disk. In the other order the damage would become the pinned content.
    ModelCore m([&](ModelLayout& l) {
      l.add_standard();
      l.add_file(kQwen17, kQwen17Text, "GGUF text model bytes");
      l.add_file(kQwen17, kQwen17Encoder, "GGUF audio encoder bytes");
      if (c.remove) fs::remove(l.root() / kQwen17 / c.remove);
      if (c.flip) {
        // Opened for reading and writing, because opening for writing alone would empty the file
        // and change its size.
        std::fstream f(l.root() / kQwen17 / c.flip, std::ios::in | std::ios::out | std::ios::binary);
        // Both contents begin with "GGUF", so the byte at offset 3 is an 'F' and "GGUF" becomes
        // "GGU#". The size is unchanged, so only the digest gives it away.
        f.seekp(3);
        f.put('#');
      }
    });
    auto state = m.invoke("get_model_state");
    ASSERT_TRUE(state.resolved) << state.value.dump();
    const auto& qwen = state.value["models"][4];
    // Stops here if the order of the list ever changes, before the flags of another model are
    // compared.
    ASSERT_EQ(qwen["id"], kQwen17);
    EXPECT_EQ(qwen["files_ready"].get<bool>(), c.files_ready);
    EXPECT_EQ(qwen["ready"].get<bool>(), c.files_ready);
    // A missing or changed file is a definite answer, not a failed check.
    EXPECT_FALSE(qwen["check_failed"].get<bool>());
    // Choosing the default must agree with the state just reported: accepted when ready, otherwise
    // refused as not downloaded and verified.
    auto check = m.invoke("select_default_model", {{"modelId", kQwen17}});
    if (c.files_ready) {
      ASSERT_TRUE(check.resolved) << check.value.dump();
      EXPECT_EQ(check.value["default_asr_model_id"], kQwen17);
      EXPECT_TRUE(check.value["default_model_ready"].get<bool>());
    } else {
      ASSERT_TRUE(check.rejected());
      EXPECT_EQ(check.code(), "411003");
    }
  }
}

TEST(ModelState, MissingDetectorRefusesTheDefaultButKeepsFilesReady) {
  ModelCore m([](ModelLayout& l) {
    l.add_standard();
    // Takes away the shared folder entirely, unlike the test that puts a file in its place.
    fs::remove_all(l.root() / repos::kVad);
  });
  auto out = m.invoke("select_default_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "411003");
  EXPECT_EQ(out.value["message"], "请先下载并校验该模型后再设为默认模型");
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  // The model's own files are complete and the check did run, so only "ready" turns false. That is
  // enough to refuse it as the default.
  EXPECT_TRUE(state.value["models"][0]["files_ready"].get<bool>());
  EXPECT_FALSE(state.value["models"][0]["ready"].get<bool>());
  EXPECT_FALSE(state.value["models"][0]["check_failed"].get<bool>());
}

TEST(ModelState, AStoredDefaultThatIsNotListedFailsTheList) {
  ModelCore m;
  // Written straight to the settings, because select_default_model refuses this id.
  auto r = m.core->core->settings()->update_settings_blocking(
      [](AppSettings& s) { s.model.default_asr_model_id = kHiddenContextualModel; });
  ASSERT_TRUE(r);
  auto out = m.invoke("get_model_state");
  // The list cannot mark a default that it does not contain, so the whole command fails instead of
  // returning a list without one.
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "411001");
  // The hidden model is found by the readiness check like any other.
  auto check = m.invoke("check_default_model");
  ASSERT_TRUE(check.resolved) << check.value.dump();
  EXPECT_FALSE(check.value["ready"].get<bool>());
}

TEST(ModelState, AFailedSettingsWriteChangesNothing) {
  ModelCore m;
  const fs::path file = m.core->paths.data_dir / "settings.json";
  fs::remove(file);
  // A folder with content stands where the settings file belongs, so the write fails.
  fs::create_directories(file / "keep");
  const std::size_t events = m.state_events();
  auto out = m.invoke("select_default_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "412002");
  EXPECT_EQ(out.value["message"], "设置写入失败");
  // The value held by the service must stay the old one too, or it would differ from what a
  // restart reads.
  EXPECT_EQ(m.core->core->settings()->read_model_settings_blocking().default_asr_model_id,
            "sensevoice-small");
  EXPECT_EQ(m.state_events(), events);
}

TEST(ModelState, LanguagesFollowTheDefaultModelsKind) {
  ModelCore m;
  struct Case {
    const char* id;
    std::size_t count;
    const char* first;
  };
  // The languages depend on the kind of model and not on its files: the Whisper and Qwen3-ASR
  // models are not downloaded here and still have lists. Paraformer offers no choice, so its list
  // is empty.
  const Case cases[] = {{"paraformer-large-zh-cn", 0, ""},
                        {"sensevoice-small", 6, "auto"},
                        {"whisper-small-q5-1", 30, "auto"},
                        {"qwen3-asr-0.6b-q6-k", 31, "auto"},
                        {"qwen3-asr-1.7b-q5-k-m", 31, "auto"},
                        {"whisper-large-v3-turbo-q5-0", 31, "auto"}};
  for (const auto& c : cases) {
    // Goes past select_default_model, which would refuse the models that have no files.
    auto r = m.core->core->settings()->update_settings_blocking(
        [&](AppSettings& s) { s.model.default_asr_model_id = c.id; });
    ASSERT_TRUE(r);
    auto out = m.invoke("get_default_model_languages");
    ASSERT_TRUE(out.resolved) << c.id;
    ASSERT_EQ(out.value.size(), c.count) << c.id;
    // An empty list has no first entry to compare.
    if (c.count) {
      EXPECT_EQ(out.value[0], c.first);
    }
  }
  EXPECT_EQ(nlohmann::json(model_languages(ModelKind::SenseVoice)).dump(),
            "[\"auto\",\"zh\",\"en\",\"yue\",\"ja\",\"ko\"]");
  auto small = model_languages(ModelKind::WhisperSmall);
  EXPECT_EQ(std::count(small.begin(), small.end(), "yue"), 0);
  // Both sizes: every language, in the order of the settings' language list,
  // the Whisper Small list with "yue" after "en".
  const std::vector<std::string> all_languages = {
      "auto", "zh", "en", "yue", "ja", "ko", "ar", "de", "fr", "es", "pt",
      "id",   "it", "ru", "th",  "vi", "tr", "hi", "ms", "nl", "sv", "da",
      "fi",   "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk"};
  EXPECT_EQ(model_languages(ModelKind::Qwen3Asr), all_languages);
  std::vector<std::string> small_and_yue = small;
  // Position 3 comes after "auto", "zh" and "en", so 30 entries become the 31 of the full list.
  small_and_yue.insert(small_and_yue.begin() + 3, "yue");
  EXPECT_EQ(small_and_yue, all_languages);
  // Checks the complete list through the command for both sizes; the loop above compared only its
  // length and first entry.
  for (const char* id : {kQwen06, kQwen17}) {
    auto r = m.core->core->settings()->update_settings_blocking(
        [&](AppSettings& s) { s.model.default_asr_model_id = id; });
    ASSERT_TRUE(r);
    auto out = m.invoke("get_default_model_languages");
    ASSERT_TRUE(out.resolved) << id;
    EXPECT_EQ(out.value, nlohmann::json(all_languages)) << id;
  }
}

TEST(InitialModel, RecommendationAtTheThresholds) {
  struct Case {
    bool bundled;
    std::uint64_t memory;
    std::uint64_t gpu;
    const char* expected;
  };
  // Both limits are inclusive and both must be met: 16000000000 bytes of memory with 6000000000 of
  // graphics memory is enough, and one byte less of either falls back to sensevoice-small. Plenty
  // of memory does not make up for a missing graphics card, and a bundled model wins over any
  // hardware.
  const Case cases[] = {
      {false, 16000000000ull, 6000000000ull, "qwen3-asr-0.6b-q6-k"},
      {false, 15999999999ull, 6000000000ull, "sensevoice-small"},
      {false, 16000000000ull, 5999999999ull, "sensevoice-small"},
      {false, 64000000000ull, 0, "sensevoice-small"},
      {false, 64000000000ull, 24000000000ull, "qwen3-asr-0.6b-q6-k"},  // never the 1.7B
      {true, 64000000000ull, 24000000000ull, "sensevoice-small"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    MachineCapacity machine{c.memory, false, c.gpu};
    EXPECT_EQ(recommend_initial_model(c.bundled, machine), c.expected);
    auto lines = capture->matching("[model][service] initial_model_selected model=");
    ASSERT_EQ(lines.size(), 1u);
    // With a bundled model the line gives that as the reason and leaves out the machine's figures,
    // which played no part in the choice.
    if (c.bundled) {
      EXPECT_EQ(lines[0].message,
                "[model][service] initial_model_selected model=sensevoice-small reason=bundled");
    } else {
      EXPECT_EQ(lines[0].message,
                std::string("[model][service] initial_model_selected model=") + c.expected +
                    " system_memory_bytes=" + std::to_string(c.memory) +
                    " metal_available=false discrete_vulkan_memory_bytes=" + std::to_string(c.gpu));
    }
  }
}

TEST(InitialModel, TheSpeechLibraryProbeFeedsTheChoice) {
  int calls = 0;
  // The probe refers to the local counter, so it must be replaced before this test returns.
  register_speech_library_probe([&]() -> std::optional<SpeechLibraryCapacity> {
    ++calls;
    return SpeechLibraryCapacity{7000000000ull, true};
  });
  MachineCapacity m = probe_machine_capacity();
  // One probe of the machine asks the library once; both of its answers come from that call.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.discrete_vulkan_memory_bytes, 7000000000ull);
  EXPECT_TRUE(m.metal_available);
  // The probe does not supply the system memory, so that figure has to be found another way.
  EXPECT_GT(m.system_memory_bytes, 0u);
  register_speech_library_probe([]() -> std::optional<SpeechLibraryCapacity> {
    return std::nullopt;  // the start-up failed
  });
  m = probe_machine_capacity();
  // A library that gave no answer counts as a machine without graphics memory, and the values of
  // the earlier probe are not kept.
  EXPECT_EQ(m.discrete_vulkan_memory_bytes, 0u);
  EXPECT_FALSE(m.metal_available);
  // The registration outlives the test, so an empty function takes the probe's place.
  register_speech_library_probe({});
}

}  // namespace
}  // namespace kv::model
