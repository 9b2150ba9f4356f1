// A Qwen3-ASR model through the whole program: its pair downloaded from the
// tests' local hub under the catalogue's file names (a cut transfer resumed, an
// encoder with a wrong byte refused by its digest and fetched again), chosen
// as the default model, resolved to its text model, loaded by the speech
// library as architecture "qwen3_asr", each speech range of an imported WAV
// recognised and the lines stored in the history.
//
// Two pairs go the same road (`run_pair`): the test build of the speech
// library's scripted text model (it answers a fixed text in the language
// passed) beside generated encoder bytes, which nothing may open as the model,
// so the engine must be handed the text model; and a generated pair in
// llama.cpp's layout run by the product library.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/log.h"
#include "support/fake_model_hub.h"
#include "support/model_layout.h"
#include "support/temp_dir.h"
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
using testing::HubForm;

constexpr const char* kQwen = "qwen3-asr-0.6b-q6-k";
constexpr const char* kQwenText = "Qwen3-ASR-0.6B-Q8_0.gguf";
constexpr const char* kQwenEncoder = "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf";

// The two files of a Qwen3-ASR 0.6B folder, the speech library that runs them,
// the language the import runs in and the text every line must hold.
struct Qwen3AsrPair {
  std::string text_model;
  std::string encoder;
  std::filesystem::path library;
  TranscribeLanguage language = TranscribeLanguage::Auto;
  std::string line_text;
};

// The scripted text model of the library's test build. Filipino shows the
// architecture the library reported: the engine names it "fil" for Qwen3-ASR
// ("tl" for Whisper).
Qwen3AsrPair scripted_pair() {
  Qwen3AsrPair p;
  p.text_model =
      "KV-SCRIPTED-SPEECH-MODEL 1\narch qwen3_asr\nmax_audio_ms 30000\n"
      "text qwen heard you in {language}\nmode ok\nslow_ms 0\nfree_delay_ms 0\n";
  p.encoder = "GGUF" + testing::random_bytes(4096, 11);
  p.library = testing::scripted_speech_library();
  p.language = TranscribeLanguage::Fil;
  p.line_text = "qwen heard you in fil";
  return p;
}

// A pair of llama.cpp's layout (tests/test_models/generate_qwen3_asr_model.py)
// run by the product library: its reply is fixed whatever it hears, and the
// language forced (Filipino, written into the prompt) does not change it.
Qwen3AsrPair generated_pair() {
  const auto folder = testing::test_model_dir("qwen3_asr") / "scripted";
  Qwen3AsrPair p;
  p.text_model = testing::read_file(folder / kQwenText);
  p.encoder = testing::read_file(folder / kQwenEncoder);
  p.library = testing::product_speech_library();
  p.language = TranscribeLanguage::Fil;
  p.line_text = "hello world";
  return p;
}

std::filesystem::path spoken_talk(const std::filesystem::path& dir) {
  const auto raw = testing::speak(dir / "raw.wav", "hello world, this is a short talk");
  const auto wav = dir / "talk.wav";
  EXPECT_TRUE(testing::ffmpeg_cli("-i " + testing::quoted(raw) +
                                  " -ac 1 -af aresample=16000,apad=pad_dur=1 " +
                                  testing::quoted(wav)));
  return wav;
}

// The Range headers of the transfers of one file of the pair (the source
// probes, which ask for bytes=0-..., left out).
std::vector<std::string> transfer_ranges(const testing::FakeModelHub& hub, const char* file) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests())
    if (r.repository == kQwen && r.file == file && r.range.rfind("bytes=0-", 0) != 0)
      out.push_back(r.range);
  return out;
}

void run_pair(const Qwen3AsrPair& pair) {
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(v);
  ::setenv("no_proxy", "127.0.0.1", 1);
  testing::TempDir dir("kv-qwen3-asr-default");
  const auto wav = spoken_talk(dir.path());
  testing::install_test_onnx_runtime();
  testing::WhisperEngine engine(pair.library);  // outlives the core's engines

  // The support repositories on disk; the pair on the hub only, as published.
  testing::FakeModelHub hub;
  hub.add_file(kQwen, kQwenText, pair.text_model);
  hub.add_file(kQwen, kQwenEncoder, pair.encoder);
  testing::ModelLayout layout(dir.path() / "models");
  layout.add_standard();
  model::RepositorySpec& served = layout.repository(kQwen);
  served = hub.repository(kQwen);
  for (auto& f : served.files) f.mirror_url = *served.hub_base + "/" + f.file_name;

  log::ScopedCapture cap;
  std::optional<testing::TestCore> t;
  t.emplace([&](AppCoreOptions& o) {
    o.model_catalogue = layout.catalogue();
    model::DownloaderOptions d;
    d.pause_unit = std::chrono::milliseconds(5);
    o.model_downloader = d;
  });
  AppCore& core = *t->core;
  testing::set_model_settings(core, layout.root(), "sensevoice-small");
  auto download = [&] {
    return core.invoke("download_model", {{"modelId", kQwen}, {"repair", false}}, 2min);
  };

  // First download: the text model's connection is cut part way and resumed;
  // the encoder arrives with a wrong byte and is refused. The pair's two
  // sources are one address, so nothing is probed: the text model's first
  // request is its transfer.
  const std::size_t cut = std::min<std::size_t>(64, pair.text_model.size() / 2);
  hub.script_sequence(kQwen, kQwenText, HubForm::Hub, {{.cut_after = cut}, {}});
  hub.script(kQwen, kQwenEncoder, HubForm::Hub, {.wrong_bytes = true});
  auto refused = download();
  ASSERT_TRUE(refused.rejected()) << refused.value;
  EXPECT_EQ(refused.code(), "411005");
  EXPECT_EQ(transfer_ranges(hub, kQwenText),
            (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
  EXPECT_EQ(hub.requests().size(), 3u) << "two transfers of the text model, one of the encoder";
  EXPECT_FALSE(cap->matching(std::string("size/hash mismatch file=") + kQwenEncoder).empty());
  EXPECT_FALSE(std::filesystem::exists(layout.root() / kQwen / kQwenEncoder));
  EXPECT_EQ(core.invoke("select_default_model", {{"modelId", kQwen}}).code(), "411003");

  // Second download: only the encoder is fetched; then the model is chosen.
  hub.script(kQwen, kQwenEncoder, HubForm::Hub, {});
  auto fetched = download();
  ASSERT_TRUE(fetched.resolved) << fetched.value;
  EXPECT_EQ(transfer_ranges(hub, kQwenText).size(), 2u);
  EXPECT_EQ(testing::read_file(layout.root() / kQwen / kQwenText), pair.text_model);
  EXPECT_EQ(testing::read_file(layout.root() / kQwen / kQwenEncoder), pair.encoder);
  auto chosen = core.invoke("select_default_model", {{"modelId", kQwen}});
  ASSERT_TRUE(chosen.resolved) << chosen.value;
  EXPECT_TRUE(chosen.value["default_model_ready"].get<bool>());

  // A WAV imported in the pair's language becomes a history record whose every
  // line is the pair's text.
  ASSERT_TRUE(core.settings()->update_settings_blocking(
      [&](AppSettings& s) { s.general.transcription_language = pair.language; }));
  ASSERT_TRUE(core.start_transcription_worker());
  auto imported = core.invoke("import_media", {{"paths", Json::array({wav.string()})}});
  ASSERT_TRUE(imported.resolved) << imported.value;
  const std::string id = imported.value["task_ids"][0].get<std::string>();
  auto done = core.events().wait_for(task::kTaskEventName, 120s, [&](const auto& e) {
    const auto& p = e.payload;
    if (p["type"] != "completed" && p["type"] != "failed") return false;
    return p.contains("task_id") ? p["task_id"] == id : p["task"]["id"] == id;
  });
  ASSERT_TRUE(done);
  ASSERT_EQ(done->payload["type"], "completed") << done->payload;

  EXPECT_EQ(cap->matching(std::string("[model][transcriber_slot] build_default_model id=") + kQwen)
                .size(),
            1u);
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU").size(), 1u);
  auto stored = core.runtime().block_on(core.history()->get_result(id));
  ASSERT_TRUE(stored && stored->has_value());
  const auto& result = **stored;
  EXPECT_EQ(result.file_name, "talk.wav");
  ASSERT_FALSE(result.segments.empty());
  for (const auto& s : result.segments) {
    EXPECT_EQ(s.text, pair.line_text);
    EXPECT_LT(s.start_ms, s.end_ms);
  }
  auto history = core.invoke("list_history");
  ASSERT_TRUE(history.resolved) << history.value;
  ASSERT_EQ(history.value.size(), 1u);
  EXPECT_EQ(history.value[0]["task_id"], id);
  t.reset();
}

TEST(Qwen3AsrDefault, ThePairFromTheHubTranscribesAnImportedWavIntoAHistoryRecord) {
  run_pair(scripted_pair());
}

TEST(Qwen3AsrDefault, AGeneratedPairRunsThroughTheProductLibrary) { run_pair(generated_pair()); }

}  // namespace
}  // namespace kv
