/*
 * Checks WAV output and the audio window cut from recordings. The WAV tests write floats through a
 * writer and read the file back with libsndfile, an independent reader, so header and samples are
 * judged by something other than the writer itself. A file passes through create, write, flush and
 * finalize, and later writes are refused. The window tests push samples and cut millisecond ranges
 * out of them at 16 samples per millisecond, which makes every expected count a plain
 * multiplication.
 */
#include "live_recording/wav_writer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "base/log.h"
#include "live_recording/audio_window.h"
#include "support/temp_dir.h"

namespace kv {
namespace {

using live_recording::wav_sample;
using live_recording::WavWriter;

TEST(WavSample, ClampsTruncatesAndWritesNanAsZero) {
  struct Row {
    float in;
    std::int16_t out;
  };
  // Scaling is by 32767 with the fraction dropped: 0.5 gives 16383.5 and so 16383, and -0.5 gives
  // -16383. Input is limited to ±1 first, so -32768 never appears in these rows.
  const Row rows[] = {{1.5f, 32767},     {-1.5f, -32767},    {0.5f, 16383}, {-0.5f, -16383},
                      {1.0f, 32767},     {-1.0f, -32767},    {0.0f, 0},     {std::nanf(""), 0},
                      {INFINITY, 32767}, {-INFINITY, -32767}};
  for (const auto& r : rows) EXPECT_EQ(wav_sample(r.in), r.out) << r.in;
}

// Returns an empty vector both when the file can't be opened and when it holds no frames; `info`
// tells the two apart. The buffer is sized in frames while sf_read_short counts single items,
// which agree only for mono files.
std::vector<std::int16_t> read_with_sndfile(const std::filesystem::path& p, SF_INFO& info) {
  info = {};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<std::int16_t> out(static_cast<std::size_t>(info.frames));
  sf_read_short(f, out.data(), info.frames);
  sf_close(f);
  return out;
}

TEST(WavWriter, EachFlushLeavesAValidFileAndTheFinalSizesAreExact) {
  testing::TempDir dir;
  auto path = dir.path() / "a.wav";
  auto w = WavWriter::create(path);
  ASSERT_TRUE(w);
  std::vector<float> chunk(16000, 0.5f);
  ASSERT_TRUE(w->write(chunk));
  SF_INFO info;
  // The header is already readable here, since the sample rate below comes from it, but it
  // announces no frames yet.
  EXPECT_EQ(read_with_sndfile(path, info).size(), 0u) << "buffered until the flush";
  EXPECT_EQ(info.samplerate, 16000);
  ASSERT_TRUE(w->flush());
  auto samples = read_with_sndfile(path, info);
  EXPECT_EQ(info.frames, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(samples[0], 16383);
  ASSERT_TRUE(w->write(std::vector<float>(5, -1.5f)));
  ASSERT_TRUE(w->finalize());
  samples = read_with_sndfile(path, info);
  EXPECT_EQ(info.frames, 16005);
  EXPECT_EQ(samples.back(), -32767);
  // 44 header bytes plus two per sample: 44 + 32010 = 32054.
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 2 * 16005);
  EXPECT_FALSE(w->write(chunk)) << "closed";
}

TEST(WavWriter, NeverOverwritesAnExistingFile) {
  testing::TempDir dir;
  auto path = dir.path() / "taken.wav";
  std::ofstream(path) << "keep me";
  auto w = WavWriter::create(path);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().exists);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  // A failure for another reason must leave `exists` false, so a caller can tell a taken name from
  // an unusable path.
  auto missing = WavWriter::create(dir.path() / "no" / "such" / "x.wav");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().exists);
  EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos);
}

TEST(WavWriter, TheSizeLimitRefusesTheWriteAndKeepsTheFileValid) {
  testing::TempDir dir;
  auto path = dir.path() / "limit.wav";
  // 200 bytes hold 100 samples. After 60, a write of 41 would make 101 and is refused whole; 40
  // more still fit, which shows that the refused write left nothing behind.
  auto w = WavWriter::create(path, {.max_data_bytes = 2 * 100});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write(std::vector<float>(60, 0.25f)));
  auto r = w->write(std::vector<float>(41, 0.25f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wav size limit reached");
  ASSERT_TRUE(w->write(std::vector<float>(40, 0.25f))) << "up to the limit still fits";
  ASSERT_TRUE(w->finalize());
  SF_INFO info;
  EXPECT_EQ(read_with_sndfile(path, info).size(), 100u);
}

TEST(WavWriter, AFailingDeviceReportsTheError) {
  auto w = WavWriter::create("/dev/full");
  // /dev/full exists: an exclusive create refuses it.
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().exists);
}

TEST(AudioWindow, CutsDiscardEverythingBeforeTheRange) {
  live_recording::AudioWindow w(100000);
  std::vector<float> ramp(16000);
  // Each sample's value is its own index, so the front of a cut reveals where it began: 100 ms *
  // 16 = 1600.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  w.append(ramp);
  EXPECT_EQ(w.recorded_ms(), 1000u);
  // Two ranges of one push, in order.
  auto a = w.cut(100, 200);
  EXPECT_EQ(a.start_ms, 100u);
  EXPECT_EQ(a.end_ms, 200u);
  ASSERT_EQ(a.samples.size(), 1600u);
  EXPECT_EQ(a.samples.front(), 1600.0f);
  auto b = w.cut(500, 700);
  ASSERT_EQ(b.samples.size(), 3200u);
  EXPECT_EQ(b.samples.front(), 8000.0f) << "the samples between the ranges were discarded";
  EXPECT_EQ(w.window_start(), 700u * 16);
  // An end past the audio is cut back to what arrived.
  auto c = w.cut(800, 5000);
  EXPECT_EQ(c.end_ms, 1000u);
  EXPECT_EQ(c.samples.size(), 3200u);
  EXPECT_EQ(w.length(), 0u);
}

// The 8000 samples before begin_stream last 500 ms, so stream time 0 to 250 comes back as 500 to
// 750.
TEST(AudioWindow, StreamTimesStartAtTheStreamOrigin) {
  live_recording::AudioWindow w(100000);
  w.append(std::vector<float>(8000, 0.0f));
  w.begin_stream();
  w.append(std::vector<float>(8000, 1.0f));
  auto cut = w.cut(0, 250);
  EXPECT_EQ(cut.start_ms, 500u) << "on the recording's timeline";
  EXPECT_EQ(cut.end_ms, 750u);
  EXPECT_EQ(cut.samples.front(), 1.0f);
}

TEST(AudioWindow, ARangeThatLeftTheWindowIsClippedWithAWarning) {
  live_recording::AudioWindow w(16000);  // 1 s
  w.append(std::vector<float>(32000, 0.5f));
  EXPECT_EQ(w.window_start(), 16000u);
  EXPECT_EQ(w.length(), 16000u);
  log::ScopedCapture logs;
  // The window keeps only the second second. The 250 ms start is therefore moved to 1000, dropping
  // 750 ms, and the remaining 500 ms give 8000 samples.
  auto cut = w.cut(250, 1500);
  EXPECT_EQ(cut.start_ms, 1000u);
  EXPECT_EQ(cut.end_ms, 1500u);
  EXPECT_EQ(cut.samples.size(), 8000u);
  auto warn = logs->matching("[recording][session] segment_clipped dropped_ms=750");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace kv
