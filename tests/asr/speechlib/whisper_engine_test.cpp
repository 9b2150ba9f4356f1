// The speech-library engine over the product library and the tiny generated
// Whisper model: the recogniser factory loads it, runs give its text, the GPU
// probe (a real probe child over the same library) passes with the CPU as the
// only device, so no GPU-fallback notice goes out; corrupt files and GGUF files
// that are no Qwen3-ASR pair fail the load with its text, and a decode that
// never ends is returned as its partial text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "speechlib_test_support.h"
#include "transcribe_core/asr/asr_engine.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

class WhisperEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe child: the helper in probe mode over the product library.
    ::setenv("KV_TEST_SPEECH_LIBRARY", product_library().c_str(), 1);
    TranscribeCppRuntimeOptions o = runtime_options(product_library(), kProbeSwitch);
    runtime_ = std::make_shared<TranscribeCppRuntime>(o);
    runtime_->set_gpu_fallback_notifier([this] { ++notices_; });
    register_transcribe_cpp_loader([rt = runtime_](const std::filesystem::path& p, bool cpu_only) {
      return load_transcribe_cpp_model(rt, p, cpu_only);
    });
  }
  void TearDown() override {
    register_transcribe_cpp_loader({});
    runtime_->shutdown();
    ::unsetenv("KV_TEST_SPEECH_LIBRARY");
  }
  CoreResult<std::shared_ptr<AsrEngine>> create(const std::filesystem::path& path) {
    return DefaultAsrEngineFactory{}.create(AsrEngineType::of(AsrEngineType::Kind::TranscribeCpp),
                                            SingleModelFile{path}, /*cpu_only=*/false);
  }
  AudioBuffer speech(const std::string& words) {
    return *new_audio_buffer(spoken_samples(dir_.path(), words), 16000, 1);
  }

  std::shared_ptr<TranscribeCppRuntime> runtime_;
  int notices_ = 0;
  TempFolder dir_;
};

TEST_F(WhisperEngineTest, TheTinyModelLoadsOnTheCpuAndRecognisesSpeech) {
  log::ScopedCapture cap;
  auto engine = create(tiny_whisper_model());
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  auto whisper = std::dynamic_pointer_cast<TranscribeCppEngine>(*engine);
  ASSERT_TRUE(whisper);
  EXPECT_TRUE(whisper->is_whisper());
  EXPECT_EQ(whisper->max_input_samples(), std::optional<std::size_t>(480000));
  EXPECT_EQ(cap->matching("[transcribe][core] gpu_probe_passed duration_ms=").size(), 1u);
  EXPECT_EQ(cap->matching("[transcribe][core] model_loaded backend=cpu device=CPU").size(), 1u);
  EXPECT_EQ(cap->matching(" max_audio_ms=30000 duration_ms=").size(), 1u);
  EXPECT_EQ(notices_, 0);

  const AudioBuffer audio = speech("hello world");
  for (TranscribeLanguage language :
       {TranscribeLanguage::Auto, TranscribeLanguage::En, TranscribeLanguage::Fil}) {
    auto text = whisper->transcribe(audio, language);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, kTinyWhisperText);
  }
  EXPECT_FALSE(whisper->needs_reload());

  const auto state = runtime_->runtime_state();
  EXPECT_EQ(state.dump().substr(0, std::string("{\"initialized\":true,\"devices\":[{\"name\":\"CPU\"").size()),
            "{\"initialized\":true,\"devices\":[{\"name\":\"CPU\"");
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(state["devices"][0]["kind"], "cpu");
  EXPECT_EQ(state["loaded_backend"], "cpu");
  EXPECT_EQ(state["loaded_device"], "CPU");
}

TEST_F(WhisperEngineTest, CorruptFilesAndOtherGgufModelsFailTheLoadWithItsText) {
  const std::string good = read_file(tiny_whisper_model());
  struct Case {
    std::string name;
    std::string content;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"half", good.substr(0, good.size() / 2), "model file is truncated"},
      {"zeros", std::string(4096, '\0'), "model file is not valid"},
      {"all F32", all_f32_model(good), "model file is not valid"},
      // The catalogue's old single-file Qwen3-ASR layout is not llama.cpp's pair.
      {"qwen3", gguf_with_architecture("qwen3_asr"), "model unsupported"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto engine = create(dir_.write(c.name + ".bin", c.content));
    ASSERT_FALSE(engine.ok()) << c.name;
    EXPECT_EQ(engine.error().message, "语音识别模型加载失败") << c.name;
    auto failed = cap->matching("[transcribe][core] model_load_failed detail=");
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_NE(failed[0].message.find(c.detail), std::string::npos) << failed[0].message;
    // The library's own line says what it found.
    auto refused = cap->matching("model load refused: ");
    ASSERT_EQ(refused.size(), 1u) << c.name;
    EXPECT_EQ(refused[0].target, kLibraryTarget);
  }
  EXPECT_EQ(runtime_->loaded_model_count(), 0u);
}

TEST_F(WhisperEngineTest, ADecodeThatNeverEndsIsReturnedAsItsPartialText) {
  auto engine = create(repeating_whisper_model());
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  log::ScopedCapture cap;
  auto text = (*engine)->transcribe(speech("hello"), TranscribeLanguage::En);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_FALSE(text->empty());
  auto lines = cap->matching("[transcribe][core] segment_repetition_stopped text_len=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[transcribe][core] segment_repetition_stopped text_len=" +
                                  std::to_string(text->size()));
  EXPECT_FALSE((*engine)->needs_reload());
}

}  // namespace
}  // namespace kv::transcribe_cpp
