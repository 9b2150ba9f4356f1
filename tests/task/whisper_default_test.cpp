// A Whisper model as the default model of a started core: the tiny generated
// file laid out as Whisper Small under a test catalogue and run by the product
// speech library (whisper.cpp). An imported WAV becomes a stored transcript;
// a corrupt file fails the task with the load failure in the log, and the
// program goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "base/log.h"
#include "support/model_layout.h"
#include "support/test_core.h"
#include "support/whisper_engine.h"
#include "task/media_fixtures.h"
#include "task/task_service.h"
#include "task/types.h"
#include "test_models/test_models.h"

namespace kv {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kWhisperSmall = "whisper-small-q5-1";
constexpr const char* kWhisperSmallFile = "ggml-small-q5_1.bin";

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct WhisperCore {
  // `model_bytes`: the file laid out as Whisper Small's (the tiny model by default).
  explicit WhisperCore(std::optional<std::string> model_bytes = std::nullopt) {
    testing::install_test_onnx_runtime();
    layout.add_standard();
    layout.add_file(kWhisperSmall, kWhisperSmallFile,
                    model_bytes ? *model_bytes : file_bytes(testing::tiny_whisper_file()));
    t.emplace([&](AppCoreOptions& o) { o.model_catalogue = layout.catalogue(); });
    testing::set_model_settings(core(), layout.root(), kWhisperSmall);
    EXPECT_TRUE(core().start_transcription_worker());
  }
  AppCore& core() { return *t->core; }
  std::string import(const std::filesystem::path& file) {
    auto out = core().invoke("import_media", {{"paths", Json::array({file.string()})}});
    EXPECT_TRUE(out.resolved) << out.value;
    return out.resolved ? out.value["task_ids"][0].get<std::string>() : std::string();
  }
  std::optional<events::CapturingSink::Event> wait_event(const std::string& type,
                                                         const std::string& id) {
    return core().events().wait_for(task::kTaskEventName, 120s, [&](const auto& e) {
      const auto& p = e.payload;
      if (p["type"] != type) return false;
      return p.contains("task_id") ? p["task_id"] == id : p["task"]["id"] == id;
    });
  }
  std::vector<std::string> stages_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : core().events().named(task::kTaskEventName)) {
      const auto& p = e.payload;
      if (p.contains("task") && p["task"]["id"] == id && p["type"] == "progress")
        out.push_back(p["task"]["stage"].get<std::string>());
    }
    return out;
  }

  testing::WhisperEngine engine;  // first in, last out: the core's engines go before it
  testing::TempDir dir{"kv-whisper-default"};
  testing::ModelLayout layout{dir.path() / "models"};
  std::optional<testing::TestCore> t;
};

std::filesystem::path spoken_talk(const std::filesystem::path& dir) {
  const auto raw = testing::speak(dir / "raw.wav", "hello world, this is a short talk");
  const auto wav = dir / "talk.wav";
  EXPECT_TRUE(testing::ffmpeg_cli("-i " + testing::quoted(raw) +
                                  " -ac 1 -af aresample=16000,apad=pad_dur=1 " +
                                  testing::quoted(wav)));
  return wav;
}

TEST(WhisperDefault, AnImportedWavBecomesAStoredTranscript) {
  testing::TempDir dir("kv-whisper-talk");
  const auto wav = spoken_talk(dir.path());
  log::ScopedCapture cap;
  WhisperCore w;
  const std::string id = w.import(wav);
  ASSERT_TRUE(w.wait_event("completed", id));

  const auto stages = w.stages_of(id);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "loading_model"), stages.end());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "transcribing"), stages.end());
  auto stored = w.core().runtime().block_on(w.core().history()->get_result(id));
  ASSERT_TRUE(stored && stored->has_value());
  const auto& result = **stored;
  EXPECT_EQ(result.file_name, "talk.wav");
  ASSERT_FALSE(result.segments.empty());
  for (const auto& s : result.segments) EXPECT_EQ(s.text, testing::kTinyWhisperText);
  auto history = w.core().invoke("list_history");
  ASSERT_TRUE(history.resolved) << history.value;
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["task_id"], id);
  EXPECT_NE(history.value[0]["preview"].get<std::string>().find("kestrel vale"), std::string::npos);

  // The library's one device is the CPU: the probe child passed, no fallback.
  EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU").size(), 1u);
  EXPECT_EQ(w.engine.fallback_notices(), 0);
  EXPECT_TRUE(w.core().events().named("transcription://gpu-fallback").empty());
  const auto state = w.engine.runtime()->runtime_state();
  EXPECT_TRUE(state["initialized"].get<bool>());
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["name"], "CPU");
  EXPECT_EQ(state["devices"][0]["kind"], "cpu");
}

TEST(WhisperDefault, ACorruptModelFailsTheTaskWithTheLoadFailureAndTheProgramGoesOn) {
  testing::TempDir dir("kv-whisper-corrupt");
  const auto wav = spoken_talk(dir.path());
  const std::string good = file_bytes(testing::tiny_whisper_file());
  log::ScopedCapture cap;
  // Verified against its pin (the pin is of this very file), cut in half.
  WhisperCore w(good.substr(0, good.size() / 2));
  const std::string id = w.import(wav);
  const auto failed = w.wait_event("failed", id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->payload["task"]["error"]["code"], "411900");
  EXPECT_EQ(cap->matching("[model][service] failed error=语音识别模型加载失败").size(), 1u);
  EXPECT_EQ(
      cap->matching("[transcribe][core] model_load_failed detail=model file is truncated").size(),
      1u);
  EXPECT_EQ(cap->matching("model load refused: model file is truncated (whisper model refused: ")
                .size(),
            1u);
  // Still answering.
  EXPECT_TRUE(w.core().invoke("get_model_state").resolved);
}

}  // namespace
}  // namespace kv
