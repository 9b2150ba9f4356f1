// Qwen3-ASR sessions against the ranges the program sends: a range of the
// detector's longest (25 s) runs whole with the same text as a session of the
// larger context it used to have, a session holds at least 30 s, and a 40 s
// range is cut by split_for_asr into pieces that each run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "speechlib_test_support.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"
#include "transcribe_core/speech_ranges.h"

namespace kv::transcribe_cpp {
namespace {

using namespace kv::transcribe_cpp::testing;

std::vector<float> speech_lasting(const TempFolder& dir, double seconds) {
  const std::vector<float> once = spoken_samples(dir.path(), "hello world, this is a test");
  std::vector<float> out;
  const auto want = static_cast<std::size_t>(seconds * 16000);
  while (out.size() < want) out.insert(out.end(), once.begin(), once.end());
  out.resize(want);
  return out;
}

// The text of one run over `samples` by a fresh runtime on `library`, and the
// session's input limit.
struct OneRun {
  std::optional<std::size_t> max_input_samples;
  std::string text;
};
OneRun run_once(const std::filesystem::path& library, const std::filesystem::path& pair,
                const std::vector<float>& samples) {
  TranscribeCppRuntime rt(runtime_options(library));
  auto fields = rt.load_model(pair, /*cpu_only=*/true);
  EXPECT_TRUE(fields.ok()) << (fields ? "" : fields.error());
  if (!fields) return {};
  auto text = rt.run_model(fields->model_id, samples, nullptr);
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error());
  return {fields->max_input_samples, text ? *text : ""};
}

TEST(Qwen3AsrRanges, ALongestRangeRunsWholeWithTheTextOfTheFormerLargerContext) {
  TempFolder dir;
  const std::vector<float> range = speech_lasting(dir, 25.0);
  // The audio-dependent pair: its reply follows every position of the input.
  const OneRun now = run_once(test_library(), qwen3_pair("random"), range);
  ASSERT_TRUE(now.max_input_samples);
  EXPECT_GE(*now.max_input_samples, 30000u * 16);
  EXPECT_GE(*now.max_input_samples, range.size());
  EXPECT_FALSE(now.text.empty());

  ::setenv("KV_TRANSCRIBE_TEST_QWEN3_CONTEXT", "4096", 1);
  const OneRun former = run_once(test_library(), qwen3_pair("random"), range);
  ::unsetenv("KV_TRANSCRIBE_TEST_QWEN3_CONTEXT");
  ASSERT_TRUE(former.max_input_samples);
  EXPECT_GT(*former.max_input_samples, *now.max_input_samples);
  EXPECT_EQ(now.text, former.text);
}

TEST(Qwen3AsrRanges, ARangeLongerThanASessionHoldsIsCutAndEveryPieceRuns) {
  TempFolder dir;
  TranscribeCppRuntime rt(runtime_options(product_library()));
  auto fields = rt.load_model(qwen3_pair("scripted"), /*cpu_only=*/true);
  ASSERT_TRUE(fields.ok()) << fields.error();
  ASSERT_TRUE(fields->max_input_samples);
  EXPECT_GE(*fields->max_input_samples, 30000u * 16);
  const std::vector<float> samples = speech_lasting(dir, 40.0);
  ASSERT_GT(samples.size(), *fields->max_input_samples) << "a session now holds 40 s";

  auto audio = new_audio_buffer(samples, 16000, 1);
  ASSERT_TRUE(audio.ok());
  auto chunks = split_for_asr(std::move(*audio), SpeechRange{5000, 45000}, fields->max_input_samples);
  ASSERT_TRUE(chunks.ok()) << chunks.error().message;
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ(chunks->front().start_ms, 5000u);
  EXPECT_EQ(chunks->back().end_ms, 45000u);
  for (const auto& c : *chunks) {
    EXPECT_LE(c.audio.samples().size(), *fields->max_input_samples);
    auto text = rt.run_model(fields->model_id, c.audio.samples(), nullptr);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kScriptedQwen3Text) << c.start_ms;
  }
  rt.unregister_model(fields->model_id);
}

}  // namespace
}  // namespace kv::transcribe_cpp
