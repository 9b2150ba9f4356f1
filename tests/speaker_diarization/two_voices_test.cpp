// End to end: two espeak-ng voices taking turns, diarized with the real ONNX
// Runtime on the scripted CAM++ model whose embedding is the shape of a
// window's spectral movement (so the two voices point in different directions).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "diarization_test_support.h"
#include "test_models/test_models.h"
#include "transcribe_core/speaker_diarization/campplus.h"

namespace kv::diarization {
namespace {

// espeak-ng speaks `text`; ffmpeg turns it into 16 kHz mono floats.
std::vector<float> speak(const std::string& voice, const std::string& text,
                         const std::filesystem::path& dir) {
  // The voice name alone would repeat, since en+m3 speaks twice, so a number from rand is added to
  // the file name.
  const auto wav = dir / (voice + std::to_string(std::rand()) + ".wav");
  // The text sits between double quotes in a shell command, so it must hold no double quote,
  // dollar sign or backtick; the path is single-quoted and must hold no single quote.
  const std::string say = "espeak-ng -v " + voice + " -w '" + wav.string() + "' \"" + text + "\"";
  EXPECT_EQ(std::system(say.c_str()), 0) << say;
  // The output is headerless 32-bit little-endian floats on stdout, which the loop below can copy
  // straight into the vector.
  const std::string decode = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + wav.string() +
                             "' -vn -ac 1 -ar 16000 -f f32le pipe:1";
  std::vector<float> out;
  if (FILE* p = popen(decode.c_str(), "r")) {
    float buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, p)) > 0) out.insert(out.end(), buf, buf + n);
    // pclose waits for ffmpeg and gives its exit status. A failed decode marks the test as failed,
    // but the samples read so far are still returned.
    EXPECT_EQ(pclose(p), 0);
  }
  return out;
}

TEST(TwoVoices, TurnsOfTwoEspeakVoicesGiveTwoSpeakersAndTheirBoundaries) {
  kv::testing::install_test_onnx_runtime();
  testing::test_runtime();
  char tmpl[] = "/tmp/kv_two_voices_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;

  const std::pair<const char*, const char*> turns[] = {
      {"en+m3",
       "The quick brown fox jumps over the lazy dog while the farmer watches from the old "
       "wooden fence. After the storm passed the village gathered in the square to count the "
       "damage. Nobody expected the river to rise so quickly during the night."},
      {"en+f4",
       "She sells sea shells by the sea shore and the shells she sells are surely sea shells. "
       "The library opens at nine every morning and closes late on Thursdays. A gentle breeze "
       "carried the smell of fresh bread along the narrow street."},
      {"en+m3",
       "The engineers checked every bolt on the bridge before the trucks were allowed to cross. "
       "Our train leaves the station at half past seven and arrives before noon. He painted the "
       "kitchen a pale shade of green last summer."},
  };
  std::vector<float> samples;
  std::vector<std::uint64_t> boundaries_ms;
  for (const auto& [voice, text] : turns) {
    const auto part = speak(voice, text, dir);
    // Five seconds are 80000 samples at 16 kHz; a shorter turn stops the test here, before the
    // clustering could be blamed for it.
    ASSERT_GT(part.size(), 16000u * 5) << voice;
    samples.insert(samples.end(), part.begin(), part.end());
    // The size is that of the whole recording so far, so each entry is a position from its start.
    // At 16 samples per millisecond, 80000 samples end at 5000 ms.
    boundaries_ms.push_back(samples.size() / 16);
  }
  std::filesystem::remove_all(dir);
  boundaries_ms.pop_back();  // the end of the recording is no turn change
  // Taken before the samples are moved into the audio buffer on the next line.
  const std::uint64_t total_ms = samples.size() / 16;
  auto audio = *new_audio_buffer(std::move(samples), 16000, 1);

  auto engine = load_campplus(
      (kv::testing::test_model_dir("campplus_spectral_shape") / "campplus_cn.onnx").string());
  ASSERT_TRUE(engine.ok()) << engine.error().message;
  // One speech range covers the whole recording, so the input gives no hint of the turn changes.
  const std::vector<SpeechRange> ranges = {{0, total_ms}};
  // The capture has to exist before diarize runs, because the log line checked at the end is
  // written during that call.
  log::ScopedCapture cap;
  auto result = testing::test_runtime().block_on((*engine)->diarize(audio, ranges));
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto& segments = *result;

  std::set<std::size_t> speakers;
  for (const auto& s : segments) speakers.insert(s.speaker);
  // Speaker numbers are expected in order of appearance: the first voice is 0, the second 1, and
  // the third turn must return to 0 instead of opening a speaker 2.
  EXPECT_EQ(speakers, (std::set<std::size_t>{0, 1}));
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].speaker, 0u);
  EXPECT_EQ(segments[1].speaker, 1u);
  EXPECT_EQ(segments[2].speaker, 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    // A found boundary may lie up to half a second from the join of the two recordings, but
    // neighbouring segments must touch exactly, with no gap or overlap.
    EXPECT_NEAR(double(segments[i].end_ms), double(boundaries_ms[i]), 500.0) << i;
    EXPECT_EQ(segments[i].end_ms, segments[i + 1].start_ms);
  }
  EXPECT_EQ(cap->matching("boundaries_refined groups=2 ").size(), 1u);
}

}  // namespace
}  // namespace kv::diarization
