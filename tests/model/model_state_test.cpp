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
  explicit ModelCore(const std::function<void(ModelLayout&)>& lay_out = [](ModelLayout& l) {
    l.add_standard();
  }) {
    lay_out(layout);
    core = std::make_unique<TestCore>(
        [&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
    testing::set_model_settings(*core->core, layout.root(), "sensevoice-small");
  }
  ~ModelCore() { core.reset(); }
  InvokeOutcome invoke(std::string_view cmd, nlohmann::json args = nlohmann::json::object()) {
    return core->core->invoke(cmd, std::move(args));
  }
  std::size_t state_events() { return core->core->events().named("model://state-changed").size(); }

  testing::TempDir tmp{"kv-model-root"};
  ModelLayout layout{tmp.path() / "models"};
  std::unique_ptr<TestCore> core;
};

std::string info(const char* id, const char* name, const char* desc, bool files, bool failed,
                 bool ready, bool dflt, bool available = true) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"id\":\"") + id + "\",\"name\":\"" + name + "\",\"description\":\"" + desc +
         "\",\"files_ready\":" + b(files) + ",\"check_failed\":" + b(failed) +
         ",\"download_available\":" + b(available) + ",\"ready\":" + b(ready) +
         ",\"is_default\":" + b(dflt) + "}";
}

TEST(ModelState, ListsTheModelsInOrderWithExactKeys) {
  ModelCore m;
  auto out = m.invoke("get_model_state");
  ASSERT_TRUE(out.resolved) << out.value.dump();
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
      // This build cannot run Qwen3-ASR: listed, not downloadable.
      info("qwen3-asr-0.6b-q6-k", "Qwen3-ASR 0.6B Q6_K", "轻量多语言离线识别", false, false, false,
           false, false) +
      "," +
      info("qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR 1.7B Q5_K_M", "多语言离线识别", false, false, false,
           false, false) +
      "," +
      info("whisper-small-q5-1", "Whisper Small Q5_1", "轻量多语言离线识别", false, false, false,
           false) +
      "," +
      info("whisper-large-v3-turbo-q5-0", "Whisper Large-v3 Turbo Q5_0", "多语言离线识别", false,
           false, false, false) +
      "]}";
  EXPECT_EQ(out.value.dump(), expected);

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
    std::ofstream(l.root() / repos::kVad) << "not a folder";
  });
  auto out = m.invoke("get_model_state");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  for (const auto& model : out.value["models"]) {
    EXPECT_TRUE(model["check_failed"].get<bool>()) << model.dump();
    EXPECT_FALSE(model["ready"].get<bool>());
  }
  EXPECT_FALSE(out.value["default_model_ready"].get<bool>());
  EXPECT_TRUE(out.value["models"][2]["files_ready"].get<bool>());
}

TEST(ModelState, DefaultModelChoice) {
  struct Case {
    const char* id;
    const char* code;  // "" for success
  };
  ModelCore m([](ModelLayout& l) {
    l.add_standard();
    l.add_repository("speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
                     "paraformer_contextual");
    l.add_file("qwen3-asr-0.6b-q6-k", "Qwen3-ASR-0.6B-Q6_K.gguf", "GGUF model bytes");
    l.add_file("qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf", "GGUF model bytes");
  });
  const Case cases[] = {
      {kHiddenContextualModel, "411006"},  // even with its files present
      {"qwen3-asr-0.6b-q6-k", "411006"},   // this build cannot run it, files or not
      {"qwen3-asr-1.7b-q5-k-m", "411006"},
      {"SenseVoice-Small", "411001"},
      {"whisper-small-q5-1", "411003"},
      {"paraformer-large-zh-cn", ""},
      {"paraformer-large-zh-cn", ""},  // the current default again rewrites and tells
  };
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
      EXPECT_TRUE(out.value["models"][0]["is_default"].get<bool>());
      EXPECT_EQ(m.state_events(), ++events);
      auto saved = m.core->core->settings()->read_model_settings_blocking();
      EXPECT_EQ(saved.default_asr_model_id, c.id);
      std::ifstream f(m.core->paths.data_dir / "settings.json");
      std::string text((std::istreambuf_iterator<char>(f)), {});
      EXPECT_NE(text.find(std::string("\"default_asr_model_id\": \"") + c.id + "\""),
                std::string::npos);
    }
  }
  auto missing = m.invoke("select_default_model", nlohmann::json::object());
  EXPECT_TRUE(missing.rejected());
  EXPECT_EQ(missing.code(), "");
  // Their files verify, yet the list offers them as unavailable.
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  for (const auto& model : state.value["models"]) {
    const bool qwen = model["id"].get<std::string>().rfind("qwen3-asr-", 0) == 0;
    EXPECT_EQ(model["download_available"].get<bool>(), !qwen) << model.dump();
    if (qwen) {
      EXPECT_TRUE(model["ready"].get<bool>()) << model.dump();
    }
  }
}

TEST(ModelState, MissingDetectorRefusesTheDefaultButKeepsFilesReady) {
  ModelCore m([](ModelLayout& l) {
    l.add_standard();
    fs::remove_all(l.root() / repos::kVad);
  });
  auto out = m.invoke("select_default_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "411003");
  EXPECT_EQ(out.value["message"], "请先下载并校验该模型后再设为默认模型");
  auto state = m.invoke("get_model_state");
  ASSERT_TRUE(state.resolved);
  EXPECT_TRUE(state.value["models"][0]["files_ready"].get<bool>());
  EXPECT_FALSE(state.value["models"][0]["ready"].get<bool>());
  EXPECT_FALSE(state.value["models"][0]["check_failed"].get<bool>());
}

TEST(ModelState, AStoredDefaultThatIsNotListedFailsTheList) {
  ModelCore m;
  auto r = m.core->core->settings()->update_settings_blocking(
      [](AppSettings& s) { s.model.default_asr_model_id = kHiddenContextualModel; });
  ASSERT_TRUE(r);
  auto out = m.invoke("get_model_state");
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
  fs::create_directories(file / "keep");
  const std::size_t events = m.state_events();
  auto out = m.invoke("select_default_model", {{"modelId", "paraformer-large-zh-cn"}});
  ASSERT_TRUE(out.rejected());
  EXPECT_EQ(out.code(), "412002");
  EXPECT_EQ(out.value["message"], "设置写入失败");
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
  const Case cases[] = {{"paraformer-large-zh-cn", 0, ""},
                        {"sensevoice-small", 6, "auto"},
                        {"whisper-small-q5-1", 30, "auto"},
                        {"qwen3-asr-0.6b-q6-k", 31, "auto"},
                        {"whisper-large-v3-turbo-q5-0", 31, "auto"}};
  for (const auto& c : cases) {
    auto r = m.core->core->settings()->update_settings_blocking(
        [&](AppSettings& s) { s.model.default_asr_model_id = c.id; });
    ASSERT_TRUE(r);
    auto out = m.invoke("get_default_model_languages");
    ASSERT_TRUE(out.resolved) << c.id;
    ASSERT_EQ(out.value.size(), c.count) << c.id;
    if (c.count) {
      EXPECT_EQ(out.value[0], c.first);
    }
  }
  EXPECT_EQ(nlohmann::json(model_languages(ModelKind::SenseVoice)).dump(),
            "[\"auto\",\"zh\",\"en\",\"yue\",\"ja\",\"ko\"]");
  auto small = model_languages(ModelKind::WhisperSmall);
  EXPECT_EQ(std::count(small.begin(), small.end(), "yue"), 0);
  auto all = model_languages(ModelKind::Qwen3Asr);
  EXPECT_EQ(all[3], "yue");
  EXPECT_EQ(all.back(), "mk");
}

TEST(InitialModel, RecommendationAtTheThresholds) {
  struct Case {
    bool bundled;
    std::uint64_t memory;
    std::uint64_t gpu;
    const char* expected;
  };
  const Case cases[] = {
      {false, 16000000000ull, 6000000000ull, "qwen3-asr-0.6b-q6-k"},
      {false, 15999999999ull, 6000000000ull, "sensevoice-small"},
      {false, 16000000000ull, 5999999999ull, "sensevoice-small"},
      {false, 64000000000ull, 0, "sensevoice-small"},
      {true, 64000000000ull, 24000000000ull, "sensevoice-small"},
  };
  // The thresholds, for a build that can run Qwen3-ASR.
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    MachineCapacity machine{c.memory, false, c.gpu};
    EXPECT_EQ(recommend_initial_model(c.bundled, machine, /*qwen3_asr_runs=*/true), c.expected);
    auto lines = capture->matching("[model][service] initial_model_selected model=");
    ASSERT_EQ(lines.size(), 1u);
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

TEST(InitialModel, ThisBuildNeverChoosesAModelItCannotRun) {
  for (std::uint64_t gpu : {6000000000ull, 24000000000ull}) {
    log::ScopedCapture capture;
    MachineCapacity machine{64000000000ull, false, gpu};
    EXPECT_EQ(recommend_initial_model(false, machine), "sensevoice-small") << gpu;
    EXPECT_EQ(capture->matching("initial_model_selected model=sensevoice-small ").size(), 1u);
  }
}

TEST(InitialModel, TheSpeechLibraryProbeFeedsTheChoice) {
  int calls = 0;
  register_speech_library_probe([&]() -> std::optional<SpeechLibraryCapacity> {
    ++calls;
    return SpeechLibraryCapacity{7000000000ull, true};
  });
  MachineCapacity m = probe_machine_capacity();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.discrete_vulkan_memory_bytes, 7000000000ull);
  EXPECT_TRUE(m.metal_available);
  EXPECT_GT(m.system_memory_bytes, 0u);
  register_speech_library_probe([]() -> std::optional<SpeechLibraryCapacity> {
    return std::nullopt;  // the start-up failed
  });
  m = probe_machine_capacity();
  EXPECT_EQ(m.discrete_vulkan_memory_bytes, 0u);
  EXPECT_FALSE(m.metal_available);
  register_speech_library_probe({});
}

}  // namespace
}  // namespace kv::model
