// The media decoder over Debian's ffmpeg: locating the executable, the probe,
// the scan, the mixing graph, the decoding run against the CLI's own output,
// the failure forms, progress and cancellation. Fixtures are made here with
// espeak-ng and the ffmpeg CLI.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "media_fixtures.h"
#include "support/temp_dir.h"
#include "task/media_decoder/ffmpeg.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using testing::cli_decode;
using testing::ffmpeg_cli;
using testing::quoted;
using testing::ScopedEnv;
using testing::speak;
using testing::TempDir;
using testing::write_script;
using Kind = MediaDecodeError::Kind;

// A progress receiver that records every percentage and can go away.
struct ProgressLog {
  std::mutex mu;
  std::vector<int> values;
  std::atomic<bool> gone{false};
  // The receiver goes away once it has seen this many reports, counted from
  // the first one for which `counting` holds (none: from the start). The
  // probe and the scan repeat 0 while they take long, so a test about the
  // decoding run counts from its start.
  std::size_t keep_for = SIZE_MAX;
  std::function<bool()> counting;
  std::size_t counted = 0;

  DecodeProgressSender sender() {
    return [this](std::uint8_t p) {
      if (gone) return false;
      std::lock_guard lock(mu);
      values.push_back(p);
      if ((!counting || counted > 0 || counting()) && ++counted >= keep_for) gone = true;
      return true;
    };
  }
};

void expect_samples_match(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i] - want[i]) > 1e-4f) ++bad;
  EXPECT_EQ(bad, 0u) << "samples differing by more than 1e-4";
}

DecodeResult<AudioBuffer> decode(const fs::path& file) {
  ProgressLog log;
  return decode_media(file, log.sender());
}

TEST(MediaDecoderPure, AmixGraphTable) {
  struct Case {
    std::vector<ProbedAudioStream> streams;
    std::optional<std::string> graph;
  };
  const Case cases[] = {
      {{{0, 0}}, std::nullopt},
      {{{3, 0}}, std::nullopt},
      {{{0, 0.25}}, "[0:0]adelay=250.000:all=1[a0];[a0]amix=inputs=1:normalize=0:duration=longest"},
      {{{1, 0}, {2, 1.25}},
       "[0:2]adelay=1250.000:all=1[a2];[0:1][a2]amix=inputs=2:normalize=0:duration=longest"},
      {{{1, 0}, {2, 0.5}},
       "[0:2]adelay=500.000:all=1[a2];[0:1][a2]amix=inputs=2:normalize=0:duration=longest"},
      {{{0, 0}, {1, 0}}, "[0:0][0:1]amix=inputs=2:normalize=0:duration=longest"},
      {{{0, 0.0004}, {5, 2}, {7, 0}},
       "[0:0]adelay=0.400:all=1[a0];[0:5]adelay=2000.000:all=1[a5];[a0][a5][0:7]amix=inputs=3:"
       "normalize=0:duration=longest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.streams));
    EXPECT_EQ(build_amix_filter(c.streams), c.graph);
  }
}

TEST(MediaDecoderPure, StartValueTable) {
  struct Case {
    const char* line;
    const char* marker;
    std::optional<double> value;
  };
  const Case cases[] = {
      {" 00:00:02.74, start: 0.000000, bitrate: 70 kb/s", ", start: ", 0.0},
      {" 00:00:02.74, start: 1.500000, bitrate: 70 kb/s", ", start: ", 1.5},
      {" 00:00:02.74, start: -0.021333, bitrate: 70 kb/s", ", start: ", -0.021333},
      {" 00:00:02.74, start: +2e-3", ", start: ", 0.002},
      {" 00:00:02.74, start: 12.", ", start: ", 12.0},
      {" 00:00:02.74, start: .5 kb", ", start: ", 0.5},
      {" 00:00:02.74, start: 1.5E+1,", ", start: ", 15.0},
      {" N/A, start: N/A, bitrate: N/A", ", start: ", std::nullopt},
      {" 00:00:02.74, bitrate: 70 kb/s", ", start: ", std::nullopt},
      {" 00:00:02.74, start: , x", ", start: ", std::nullopt},
      {" 00:00:02.74, start: inf", ", start: ", std::nullopt},
      {" 00:00:02.74, start: 1.5x", ", start: ", std::nullopt},
      {" 00:00:02.74, start: 1e", ", start: ", std::nullopt},
      {" 00:00:02.74, start: 0x10", ", start: ", std::nullopt},
      {"Stream #0:1: Audio: aac, 44100 Hz, start 1.250000, stereo", ", start ", 1.25},
      {"Stream #0:1: Audio: aac, start 2, start 3", ", start ", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto v = parse_start_value(c.line, c.marker);
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value);
    }
  }
}

TEST(MediaDecoderPure, StderrSummaryTable) {
  const std::string a600(600, 'a');
  std::string cjk600;
  for (int i = 0; i < 600; ++i) cjk600 += "错";
  std::string cjk500;
  for (int i = 0; i < 500; ++i) cjk500 += "错";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \n\t \r\n", ""},
      {"  [mp3 @ 0x1] Header missing\n", "[mp3 @ 0x1] Header missing"},
      {"\n" + a600 + "\n", std::string(500, 'a')},
      {cjk600, cjk500},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},  // U+3000 is white space
      {"bad \xff\xfe byte", "bad \xef\xbf\xbd\xef\xbf\xbd byte"},
      {"a\nb  ", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(summarize_stderr(c.in), c.out);
  }
  EXPECT_EQ(truncate_chars("错a错", 2), "错a");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("ab", 0), "");
}

TEST(MediaDecoderPure, SixBytesGiveOneSampleAndKeepTwo) {
  const float values[2] = {0.5f, -1.25f};
  char bytes[8];
  std::memcpy(bytes, values, 8);
  std::vector<float> samples;
  char buf[16];
  std::memcpy(buf, bytes, 6);
  ASSERT_EQ(append_samples(buf, 6, samples), 2u);
  EXPECT_EQ(samples, std::vector<float>{0.5f});
  std::memcpy(buf + 2, bytes + 6, 2);  // the next read lands after the rest
  ASSERT_EQ(append_samples(buf, 4, samples), 0u);
  EXPECT_EQ(samples, (std::vector<float>{0.5f, -1.25f}));
  ASSERT_EQ(append_samples(buf, 3, samples), 3u);
  EXPECT_EQ(samples.size(), 2u);
}

TEST(MediaDecoderPure, PercentagesAndExpectedSize) {
  EXPECT_EQ(decode_percent(0, 1000), 0);
  EXPECT_EQ(decode_percent(9, 1000), 0);
  EXPECT_EQ(decode_percent(10, 1000), 1);
  EXPECT_EQ(decode_percent(999, 1000), 99);
  EXPECT_EQ(decode_percent(1000, 1000), 99);
  EXPECT_EQ(decode_percent(5000, 1000), 99);
  EXPECT_EQ(decode_percent(12345, 0), 0);
  // The product is formed wide: no wrap for counts beyond 2^64 / 100.
  EXPECT_EQ(decode_percent(UINT64_MAX / 2, UINT64_MAX), 49);

  EXPECT_EQ(expected_decode_bytes(1.5), 96000u);
  EXPECT_EQ(expected_decode_bytes(0.0000001), 0u);
  EXPECT_EQ(expected_decode_bytes(-3), 0u);
  EXPECT_EQ(expected_decode_bytes(std::nan("")), 0u);
  EXPECT_EQ(expected_decode_bytes(1e300), UINT64_MAX);
}

TEST(MediaDecoderPure, SampleCapacityTable) {
  constexpr std::size_t kMargin = kScanMarginSamples;
  constexpr std::size_t kHour = std::size_t{3600} * 16000;
  constexpr std::size_t kNoLimit = SIZE_MAX;
  static_assert(kMaxReservedSamples == kHour);
  struct Reserve {
    std::size_t scanned, limit, want;
  };
  const Reserve reserves[] = {
      {0, kNoLimit, 0},                      // the scan told nothing
      {160000, kNoLimit, 160000 + kMargin},  // ten seconds
      {kHour - kMargin, kNoLimit, kHour},
      {2 * kHour, kNoLimit, kHour},     // an hour up front at most
      {SIZE_MAX - 1, kNoLimit, kHour},  // no wrap
      {160000, 170000, 170000},         // the memory bound comes first
  };
  for (const auto& c : reserves) {
    SCOPED_TRACE(fmt::format("reserve scanned={} limit={}", c.scanned, c.limit));
    EXPECT_EQ(initial_sample_capacity(c.scanned, c.limit), c.want);
  }

  struct Grow {
    const char* name;
    std::size_t capacity, needed, scanned, limit, want;
  };
  const Grow grows[] = {
      {"fits", 1000, 1000, 0, kNoLimit, 1000},
      // Two hours scanned, an hour reserved: straight to the scan's figure
      // and its margin, where doubling would land a margin short of it.
      {"two hours from the hour reserved", kHour, kHour + 1, 2 * kHour, kNoLimit,
       2 * kHour + kMargin},
      {"ten hours from one", kHour, kHour + 1, 10 * kHour, kNoLimit, 2 * kHour},
      {"ten hours from eight", 8 * kHour, 8 * kHour + 1, 10 * kHour, kNoLimit,
       10 * kHour + kMargin},
      // Doubling would end within an eighth of the scan's figure: all of it.
      {"ten hours from five", 5 * kHour, 5 * kHour + 1, 10 * kHour, kNoLimit, 10 * kHour + kMargin},
      // Past the scan's figure: an eighth, never twice the buffer.
      {"two hours past the margin", 2 * kHour + kMargin, 2 * kHour + kMargin + 1, 2 * kHour,
       kNoLimit, 2 * kHour + kMargin + (2 * kHour + kMargin) / 8},
      {"ten seconds past the margin", 160000 + kMargin, 160000 + kMargin + 1, 160000, kNoLimit,
       160000 + kMargin + kGrowStepSamples},
      {"no scan, first samples", 0, 16384, 0, kNoLimit, kGrowStepSamples},
      {"no scan, two hours", 2 * kHour, 2 * kHour + 16384, 0, kNoLimit, 2 * kHour + kHour / 4},
      {"a block beyond a minute", 0, kGrowStepSamples + 5, 0, kNoLimit, kGrowStepSamples + 5},
      // The memory bound: growth stops at it, and the samples themselves
      // are refused by the caller before they pass it.
      {"stops at the bound", 2 * kHour, 2 * kHour + 1, 0, 2 * kHour + 10, 2 * kHour + 10},
      {"toward the scan, stops at the bound", kHour, kHour + 1, 2 * kHour, kHour + 100,
       kHour + 100},
      {"no wrap", SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 2, SIZE_MAX - 1, kNoLimit, SIZE_MAX},
  };
  for (const auto& c : grows) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grown_sample_capacity(c.capacity, c.needed, c.scanned, c.limit), c.want);
  }
}

TEST(MediaDecoderPure, ErrorDebugForms) {
  EXPECT_EQ(MediaDecodeError::ffmpeg_missing("path=/x").debug(),
            "FfmpegMissing { detail: \"path=/x\" }");
  EXPECT_EQ(MediaDecodeError::decode_failed("a \"b\"").debug(),
            "DecodeFailed { detail: \"a \\\"b\\\"\" }");
  EXPECT_EQ(MediaDecodeError::no_audio_track().debug(), "NoAudioTrack");
  EXPECT_EQ(MediaDecodeError::empty_audio().debug(), "EmptyAudio");
  EXPECT_EQ(MediaDecodeError::cancelled().debug(), "Cancelled");
}

TEST(MediaDecoderPure, InputIsAnAbsoluteFileUrl) {
  EXPECT_EQ(ffmpeg_input_url("/a/concat:b.wav"), "file:/a/concat:b.wav");
  EXPECT_EQ(ffmpeg_input_url("http://x/y.wav"),
            "file:" + (fs::current_path() / "http://x/y.wav").string());
}

TEST(LocateFfmpeg, NamedByTheVariableOrDebians) {
  TempDir dir;
  log::ScopedCapture cap;
  for (const std::string& value :
       {dir.path().string(), (dir / "missing").string(), std::string()}) {
    SCOPED_TRACE(value);
    cap->clear();
    ScopedEnv env(kFfmpegEnv, value);
    auto r = locate_ffmpeg();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::ffmpeg_missing("path=" + value));
    const auto records = cap->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[task][media_decoder] ffmpeg unavailable detail=path=" + value);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(records[0].target, "kestrovale_lib::task::media_decoder::ffmpeg");
  }
  {
    ScopedEnv env(kFfmpegEnv, std::nullopt);
    auto r = locate_ffmpeg();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, fs::path("/usr/bin/ffmpeg"));
  }
  const auto script = write_script(dir / "my-ffmpeg", "exec /usr/bin/ffmpeg \"$@\"");
  ScopedEnv env(kFfmpegEnv, script.string());
  auto r = locate_ffmpeg();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, script);
}

TEST(DecodeMedia, FailingOrCrashingFfmpegIsAClearError) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "one two three");
  log::ScopedCapture cap;
  {
    // Not executable: found, but it cannot be started.
    testing::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
    ScopedEnv env(kFfmpegEnv, (dir / "plain").string());
    auto r = decode(wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              MediaDecodeError::ffmpeg_missing("spawn failed: Permission denied (os error 13)"));
    EXPECT_EQ(cap->matching("ffmpeg unavailable detail=spawn failed: Permission denied").size(),
              1u);
  }
  {
    // Exits 1 at once, printing no stream: the probe finds nothing.
    ScopedEnv env(kFfmpegEnv, write_script(dir / "exit1", "echo 'no such thing' >&2; exit 1"));
    auto r = decode(wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::decode_failed("no such thing"));
    EXPECT_EQ(cap->matching("[task][media_decoder] failed stage=open detail=no such thing").size(),
              1u);
  }
  // Probes and scans like ffmpeg, then fails while decoding.
  const std::string on_decode = "case \"$*\" in *f32le*) ";
  const std::string otherwise = " ;; esac\nexec /usr/bin/ffmpeg \"$@\"";
  {
    ScopedEnv env(kFfmpegEnv,
                  write_script(dir / "decode-exit1",
                               on_decode + "echo '  decoder broke  ' >&2; exit 1" + otherwise));
    auto r = decode(wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              MediaDecodeError::decode_failed("status=exit code: 1 stderr=decoder broke"));
    EXPECT_EQ(cap->matching("[task][media_decoder] failed stage=decode detail=status=exit code: 1 "
                            "stderr=decoder broke")
                  .size(),
              1u);
  }
  {
    ScopedEnv env(
        kFfmpegEnv,
        write_script(dir / "decode-segv", on_decode + "echo crash >&2; kill -SEGV $$" + otherwise));
    auto r = decode(wav);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, Kind::DecodeFailed);
    EXPECT_TRUE(r.error().detail.starts_with("status=signal: 11 (SIGSEGV)")) << r.error();
    EXPECT_TRUE(r.error().detail.ends_with(" stderr=crash")) << r.error();
  }
  {
    ScopedEnv env(kFfmpegEnv,
                  write_script(dir / "decode-killed", on_decode + "kill -KILL $$" + otherwise));
    auto r = decode(wav);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::decode_failed("status=signal: 9 (SIGKILL) stderr="));
  }
}

TEST(DecodeMedia, SpeechWavAndStereoM4aMatchTheCli) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "The quick brown fox jumps over the lazy dog");
  const auto m4a = dir / "stereo.m4a";
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(wav) + " -ar 44100 -ac 2 -c:a aac " + quoted(m4a)));
  for (const auto& file : {wav, m4a}) {
    SCOPED_TRACE(file.filename().string());
    auto r = decode(file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sample_rate(), 16000u);
    EXPECT_EQ(r->channels(), 1);
    expect_samples_match(r->samples(), cli_decode(file));
  }
}

TEST(DecodeMedia, VideoWithSoundTakesNoGraph) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "a film with sound");
  const auto mp4 = dir / "film.mp4";
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i testsrc=d=2:s=64x48:r=10 -i " + quoted(wav) +
                         " -c:v mpeg4 -c:a aac -shortest " + quoted(mp4)));
  auto streams = probe_media_streams("/usr/bin/ffmpeg", mp4);
  ASSERT_TRUE(streams) << streams.error();
  EXPECT_EQ(*streams, (std::vector<ProbedAudioStream>{{1, 0}}));
  EXPECT_EQ(build_amix_filter(*streams), std::nullopt);
  auto r = decode(mp4);
  ASSERT_TRUE(r) << r.error();
  expect_samples_match(r->samples(), cli_decode(mp4));
}

TEST(DecodeMedia, LateSecondStreamOfAnMka) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "first voice and second voice");
  const auto mka = dir / "late.mka";
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(wav) + " -itsoffset 1.25 -i " + quoted(wav) +
                         " -map 0:a -map 1:a -c:a libvorbis " + quoted(mka)));
  auto streams = probe_media_streams("/usr/bin/ffmpeg", mka);
  ASSERT_TRUE(streams) << streams.error();
  ASSERT_EQ(streams->size(), 2u);
  EXPECT_EQ((*streams)[0], (ProbedAudioStream{0, 0}));
  EXPECT_EQ((*streams)[1].stream_index, 1u);
  const auto graph = build_amix_filter(*streams);
  ASSERT_TRUE(graph);
  auto r = decode(mka);
  ASSERT_TRUE(r) << r.error();
  const double one = static_cast<double>(cli_decode(wav).size()) / 16000.0;
  if ((*streams)[1].start_delay_s > 0) {
    // A probe that prints each stream's start: the late stream is delayed.
    EXPECT_NEAR((*streams)[1].start_delay_s, 1.25, 0.01);
    EXPECT_EQ(*graph,
              "[0:1]adelay=1250.000:all=1[a1];[0:0][a1]amix=inputs=2:normalize=0:duration=longest");
    EXPECT_NEAR(static_cast<double>(r->frames()) / 16000.0, one + 1.25, 0.05);
  } else {
    // Debian's ffmpeg 5.1 prints no per-stream start: both streams are mixed
    // as they come (the delay graph itself is covered by the table above).
    EXPECT_EQ(*graph, "[0:0][0:1]amix=inputs=2:normalize=0:duration=longest");
    expect_samples_match(r->samples(), cli_decode(mka, "-filter_complex '" + *graph + "'"));
  }
}

TEST(DecodeMedia, TwoAacStreamsMixToTheLongerOne) {
  TempDir dir;
  const auto m4a = dir / "two.m4a";
  ASSERT_TRUE(
      ffmpeg_cli("-f lavfi -i sine=f=440:d=1 -f lavfi -i sine=f=660:d=3 -map 0:a -map "
                 "1:a -c:a aac " +
                 quoted(m4a)));
  auto streams = probe_media_streams("/usr/bin/ffmpeg", m4a);
  ASSERT_TRUE(streams) << streams.error();
  EXPECT_EQ(*streams, (std::vector<ProbedAudioStream>{{0, 0}, {1, 0}}));
  auto r = decode(m4a);
  ASSERT_TRUE(r) << r.error();
  // Three seconds, give or take the encoder's priming and one AAC frame.
  EXPECT_NEAR(static_cast<double>(r->frames()) / 16000.0, 3.0, 0.1);
  expect_samples_match(
      r->samples(),
      cli_decode(m4a, "-filter_complex '[0:0][0:1]amix=inputs=2:normalize=0:duration=longest'"));
}

TEST(DecodeMedia, RefusedInputs) {
  TempDir dir;
  log::ScopedCapture cap;
  {
    const auto mp4 = dir / "silent.mp4";
    ASSERT_TRUE(ffmpeg_cli("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + quoted(mp4)));
    auto r = decode(mp4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::no_audio_track());
  }
  {
    const auto text = dir / "notes.mp3";
    testing::write_file(text, "these are my notes, not music\n");
    auto r = decode(text);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, Kind::DecodeFailed);
    EXPECT_NE(r.error().detail.find("notes.mp3"), std::string::npos) << r.error();
    const auto lines = cap->matching("[task][media_decoder] failed stage=open detail=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
  }
  {
    const auto missing = dir / "gone.wav";
    auto r = decode(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::DecodeFailed);
    EXPECT_NE(r.error().detail.find("No such file or directory"), std::string::npos) << r.error();
  }
  {
    const auto empty = dir / "empty.wav";
    ASSERT_TRUE(ffmpeg_cli("-f lavfi -i anullsrc=r=16000:cl=mono -t 0 " + quoted(empty)));
    ProgressLog progress;
    auto r = decode_media(empty, progress.sender());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::empty_audio());
    EXPECT_EQ(cap->matching("[task][media_decoder] decoded audio is empty stderr=").size(), 1u);
    // Never 100 without samples.
    EXPECT_EQ(std::count(progress.values.begin(), progress.values.end(), 100), 0);
  }
}

TEST(DecodeMedia, CorruptMp3DecodesWithErrors) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "a damaged recording still has words in it");
  const auto mp3 = dir / "damaged.mp3";
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(wav) + " -c:a libmp3lame -b:a 64k " + quoted(mp3)));
  std::string bytes = testing::read_file(mp3);
  ASSERT_GT(bytes.size(), 6000u);
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 2000; ++i)
    bytes[i] = static_cast<char>((i * 37) & 0xff);
  testing::write_file(mp3, bytes);
  log::ScopedCapture cap;
  auto r = decode(mp3);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->frames(), 16000u);
  const auto warned = cap->matching("[task][media_decoder] decoded with errors stderr=");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_GT(warned[0].message.size(),
            std::string("[task][media_decoder] decoded with errors stderr=").size());
}

TEST(DecodeMedia, ScanMatchesTheCliWithinOnePacket) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "measure how long this sentence lasts");
  const auto m4a = dir / "speech.m4a";
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(wav) + " -ar 44100 -ac 2 -c:a aac " + quoted(m4a)));
  auto scanned = scan_media_duration("/usr/bin/ffmpeg", m4a);
  ASSERT_TRUE(scanned) << scanned.error();
  auto out =
      testing::shell_output("ffmpeg -hide_banner -nostdin -loglevel error -i " + quoted(m4a) +
                            " -map 0:a -c copy -f null - -progress pipe:1 | grep "
                            "'^out_time_us=' | tail -n 1 | cut -d= -f2");
  ASSERT_TRUE(out);
  const double cli = std::stod(*out) / 1e6;
  EXPECT_NEAR(*scanned, cli, 1024.0 / 44100.0);
  EXPECT_NEAR(*scanned, static_cast<double>(cli_decode(wav).size()) / 16000.0, 0.1);

  log::ScopedCapture cap;
  const auto text = dir / "notes.wav";
  testing::write_file(text, "not audio");
  auto failed = scan_media_duration("/usr/bin/ffmpeg", text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::DecodeFailed);
  EXPECT_EQ(cap->matching("[task][media_decoder] failed stage=scan detail=").size(), 1u);
}

TEST(DecodeMedia, ProgressStartsAtZeroRisesAndEndsAtHundred) {
  TempDir dir;
  const auto wav = dir / "tone.wav";
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=300:d=120:r=16000 " + quoted(wav)));
  ProgressLog progress;
  auto r = decode_media(wav, progress.sender());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->frames(), 120u * 16000u);
  const auto& v = progress.values;
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), 100);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(std::count(v.begin(), v.end(), 100), 1);
  EXPECT_GE(v[v.size() - 2], 90);  // the percentages climbed on the way
}

TEST(DecodeMedia, CraftedDurationDecodesWithoutAHugeReservation) {
  // The packets claim more than a day (a jump of 100000 s after the fourth
  // packet); the audio itself lasts a second and a half.
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "a short file that claims to be long");
  const auto mka = dir / "claims.mka";
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(wav) +
                         " -af 'asetpts=if(gte(N\\,4)\\,PTS+100000/TB\\,PTS)' -c:a pcm_s16le " +
                         quoted(mka)));
  auto scanned = scan_media_duration("/usr/bin/ffmpeg", mka);
  ASSERT_TRUE(scanned);
  EXPECT_GT(*scanned, 100000.0);
  // The claimed day fits the memory figure, whatever this machine has: what
  // is checked here is the reservation alone.
  ProgressLog progress;
  MediaDecoderOptions options;
  options.memory_available = std::uint64_t{1} << 40;
  auto r = decode_media(mka, progress.sender(), options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples().size(), cli_decode(mka).size());
  EXPECT_LE(r->samples().capacity(), std::size_t{3600} * 16000);
}

TEST(DecodeMedia, SamplesPastTheScanAreKeptWithoutDoublingTheBuffer) {
  // The scan ends where the last packet starts: AAC in an M4A decodes to a
  // sample more, FLAC to part of a frame more, and FLAC frames of 8 s (in an
  // MKA, which leaves them whole) to several seconds more, past the margin.
  TempDir dir;
  const auto m4a = dir / "tone.m4a";
  const auto flac = dir / "tone.flac";
  const auto piece = dir / "long-frames.flac";
  const auto mka = dir / "long-frames.mka";
  const auto mp3 = dir / "tone.mp3";
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=440:r=44100:d=10 -ac 2 -c:a aac " + quoted(m4a)));
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=440:r=16000:d=10 -c:a flac " + quoted(flac)));
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=440:r=8000:d=180 -c:a flac -frame_size 65535 " +
                         quoted(piece)));
  ASSERT_TRUE(ffmpeg_cli("-i " + quoted(piece) + " -c copy " + quoted(mka)));
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=440:r=22050:d=10 -c:a libmp3lame " + quoted(mp3)));
  enum class Beyond { Nothing, WithinTheMargin, PastTheMargin };
  struct Case {
    fs::path file;
    Beyond beyond;  // what the decoding yields beyond the scan's figure
  };
  const Case cases[] = {
      {m4a, Beyond::WithinTheMargin},
      {flac, Beyond::WithinTheMargin},
      {mka, Beyond::PastTheMargin},
      {mp3, Beyond::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    auto seconds = scan_media_duration("/usr/bin/ffmpeg", c.file);
    ASSERT_TRUE(seconds) << seconds.error();
    const std::size_t scanned = expected_decode_bytes(*seconds) / 4;
    auto r = decode(c.file);
    ASSERT_TRUE(r) << r.error();
    // Every decoded sample is kept, in order: the tone is not silence, so a
    // sample lost or zeroed while the buffer grew would show.
    expect_samples_match(r->samples(), cli_decode(c.file));
    const std::size_t decoded = r->samples().size();
    const std::size_t capacity = r->samples().capacity();
    switch (c.beyond) {
      case Beyond::Nothing:
        EXPECT_LE(decoded, scanned);
        EXPECT_EQ(capacity, scanned + kScanMarginSamples);
        break;
      case Beyond::WithinTheMargin:
        ASSERT_GT(decoded, scanned);
        EXPECT_LE(decoded, scanned + kScanMarginSamples);
        EXPECT_EQ(capacity, scanned + kScanMarginSamples);
        break;
      case Beyond::PastTheMargin:
        ASSERT_GT(decoded, scanned + kScanMarginSamples);
        // Some 11 MB of samples: the growth copied them and gave whole 2 MiB
        // pages of the old buffer back on the way.
        ASSERT_GT(decoded * sizeof(float), std::size_t{8} << 20);
        EXPECT_LE(capacity - decoded, std::max(decoded / 8, kGrowStepSamples));
        break;
    }
  }
}

TEST(DecodeMedia, DroppingTheReceiverCancelsAndEndsFfmpeg) {
  TempDir dir;
  const auto wav = dir / "tone.wav";
  ASSERT_TRUE(ffmpeg_cli("-f lavfi -i sine=f=300:d=600:r=16000 " + quoted(wav)));
  const auto pid_file = dir / "pid";
  // The wrapper keeps its pid through exec, so the decoding ffmpeg's pid is the
  // last one written. The file is replaced whole: a cancel that kills a wrapper
  // between the truncation and the write would leave it empty.
  const auto decoding = dir / "decoding";
  ScopedEnv env(kFfmpegEnv,
                write_script(dir / "ffmpeg",
                             "echo $$ > " + quoted(pid_file) + ".new && mv " + quoted(pid_file) +
                                 ".new " + quoted(pid_file) + "\ncase \"$*\" in *f32le*) touch " +
                                 quoted(decoding) + " ;; esac" + "\nexec /usr/bin/ffmpeg \"$@\""));
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture cap;
  ProgressLog progress;
  // Two reports of the decoding run (0 and the first rise, or two once the
  // wrapper has marked the run), then the receiver is gone.
  progress.keep_for = 2;
  progress.counting = [&] { return fs::exists(decoding); };
  auto r = decode_media(wav, progress.sender());
  log::set_max_level(log::Level::Info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MediaDecodeError::cancelled());
  const auto lines = cap->matching("[task][media_decoder] cancelled reason=音频解码进度接收已结束");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Debug);
  EXPECT_EQ(lines[0].target, "kestrovale_lib::task::media_decoder");
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST(DecodeMedia, StalledFfmpegStillNoticesTheReceiverGoing) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "nothing comes out");
  const auto pid_file = dir / "pid";
  // Probes and scans, then writes nothing while "decoding".
  ScopedEnv env(
      kFfmpegEnv,
      write_script(dir / "ffmpeg", "case \"$*\" in *f32le*) echo $$ > " + quoted(pid_file) +
                                       "; exec sleep 600 ;; esac\nexec /usr/bin/ffmpeg \"$@\""));
  ProgressLog progress;
  progress.keep_for = 1;  // gone right after the first report of the decoding run
  progress.counting = [&] { return fs::exists(pid_file); };
  auto r = decode_media(wav, progress.sender());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MediaDecodeError::cancelled());
  const pid_t pid = std::stoi(testing::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(MediaDecoderPure, MemAvailableTable) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"MemTotal:       24682112 kB\nMemFree:  1 kB\nMemAvailable:   20610428 kB\nBuffers: 2 kB\n",
       std::uint64_t{20610428} * 1024},
      {"MemAvailable:\t0 kB", 0},
      {"MemTotal:       24682112 kB\n", std::nullopt},
      {"MemAvailable:   lots kB\n", std::nullopt},
      {"MemAvailable:   12\n", std::nullopt},
      {"MemAvailable:   -12 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_mem_available(text), bytes) << text;
}

// Stalls in the probe (the pipe is the first entry of the list) and in the
// scan (a real file comes first, so the probe passes), with Debian's ffmpeg.
struct StalledSource {
  const char* where;
  std::vector<std::string> before;
};
const StalledSource kStalls[] = {{"probe", {}}, {"scan", {"speech.wav"}}};

// Runs decode_media on a thread of its own; `ffmpeg_seen` gets every ffmpeg
// that reads `source` as the decoder reports while it waits.
struct StalledDecode {
  StalledDecode(const fs::path& source, const fs::path& fifo, std::size_t keep_for,
                MediaDecoderOptions options)
      : fifo_(fifo) {
    progress.keep_for = keep_for;
    DecodeProgressSender inner = progress.sender();
    DecodeProgressSender watching = [this, inner, needle = source.string()](std::uint8_t p) {
      {
        std::lock_guard lock(mu);
        for (pid_t pid : testing::children_running(needle)) ffmpeg_seen.push_back(pid);
      }
      return inner(p);
    };
    result = std::async(std::launch::async, [source, watching, options] {
      return decode_media(source, watching, options);
    });
  }
  ~StalledDecode() { let_go(); }
  // Whether the decoding ended by itself; if not, it is let go (the test has
  // failed) so that nothing waits for ever.
  bool ends() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      if (std::chrono::steady_clock::now() > deadline) break;
    const bool ended = result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    let_go();
    return ended;
  }
  // Feeds the end of the data to every ffmpeg that waits on the pipe until
  // the decoding has returned.
  void let_go() {
    while (result.valid() &&
           result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      testing::release_stall(fifo_);
  }
  std::vector<pid_t> seen() {
    std::lock_guard lock(mu);
    return ffmpeg_seen;
  }

  fs::path fifo_;
  ProgressLog progress;
  std::mutex mu;
  std::vector<pid_t> ffmpeg_seen;
  std::future<DecodeResult<AudioBuffer>> result;
};

TEST(DecodeMedia, AStalledProbeOrScanEndsWhenTheReceiverGoes) {
  for (const StalledSource& stall : kStalls) {
    SCOPED_TRACE(stall.where);
    TempDir dir;
    speak(dir / "speech.wav", "before the pipe");
    const auto source = dir / "stalled.wav";
    const auto fifo = testing::write_stalled_source(source, stall.before);
    // The receiver goes after the first repeat of 0.
    StalledDecode run(source, fifo, 1, {});
    ASSERT_TRUE(run.ends()) << "the stalled ffmpeg kept the decoding waiting";
    auto r = run.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::cancelled());
    const auto seen = run.seen();
    ASSERT_FALSE(seen.empty());
    for (pid_t pid : seen) EXPECT_TRUE(testing::process_gone(pid)) << pid;
  }
}

TEST(DecodeMedia, AStalledProbeOrScanEndsAtShutdown) {
  struct DebugLines {
    DebugLines() { log::set_max_level(log::Level::Debug); }
    ~DebugLines() { log::set_max_level(log::Level::Info); }
  } debug;
  for (const StalledSource& stall : kStalls) {
    SCOPED_TRACE(stall.where);
    TempDir dir;
    speak(dir / "speech.wav", "before the pipe");
    const auto source = dir / "stalled.wav";
    const auto fifo = testing::write_stalled_source(source, stall.before);
    log::ScopedCapture cap;
    std::stop_source shutdown;
    MediaDecoderOptions options;
    options.stop = shutdown.get_token();
    StalledDecode run(source, fifo, SIZE_MAX, options);
    // Once the waiting ffmpeg has been seen, the program shuts down.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run.seen().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_FALSE(run.seen().empty());
    shutdown.request_stop();
    ASSERT_TRUE(run.ends()) << "the stalled ffmpeg held the shutdown";
    auto r = run.result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::cancelled());
    for (pid_t pid : run.seen()) EXPECT_TRUE(testing::process_gone(pid)) << pid;
    EXPECT_EQ(cap->matching("[task][media_decoder] cancelled reason=shutdown").size(), 1u);
  }
}

TEST(DecodeMedia, AFileTooLongForTheMemoryIsRefusedBeforeDecoding) {
  TempDir dir;
  const auto hours = testing::write_long_silence(dir / "ten-hours.mka", 600);
  const auto minutes = testing::write_long_silence(dir / "ten-minutes.mka", 10);
  ASSERT_LT(fs::file_size(hours), std::uintmax_t{1} << 20);  // a small file
  auto long_scan = scan_media_duration("/usr/bin/ffmpeg", hours);
  auto short_scan = scan_media_duration("/usr/bin/ffmpeg", minutes);
  ASSERT_TRUE(long_scan && short_scan);
  ASSERT_GT(*long_scan, 9.9 * 3600);
  const std::uint64_t need = expected_decode_bytes(*short_scan);
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kSecond = 64000;  // bytes of samples
  // Every run of the decoder's ffmpeg is written down, so a refusal is seen
  // to come before any decoding run.
  const auto runs = dir / "runs";
  ScopedEnv env(kFfmpegEnv, write_script(dir / "ffmpeg", "echo \"$*\" >> " + quoted(runs) +
                                                             "\nexec /usr/bin/ffmpeg \"$@\""));
  struct Case {
    const char* name;
    fs::path file;
    std::uint64_t available;
    std::string refusal;  // "": decodes as without a bound
  };
  const Case cases[] = {
      {"ten hours, 1 GiB available", hours, 1024 * kMiB,
       fmt::format("the file is too long for this machine's memory: its {:.1f} hours of audio "
                   "decode to {} MiB, more than the 512 MiB that half of the 1024 MiB of memory "
                   "available allows",
                   *long_scan / 3600, expected_decode_bytes(*long_scan) / kMiB)},
      {"ten minutes, a second short", minutes, 2 * (need - kSecond),
       fmt::format("the file is too long for this machine's memory: its {:.1f} hours of audio "
                   "decode to {} MiB, more than the {} MiB that half of the {} MiB of memory "
                   "available allows",
                   *short_scan / 3600, need / kMiB, (need - kSecond) / kMiB,
                   2 * (need - kSecond) / kMiB)},
      // The scan ends at the last packet's start, up to eight seconds early.
      {"ten minutes, half a minute to spare", minutes, 2 * (need + 30 * kSecond), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runs);
    ProgressLog progress;
    MediaDecoderOptions options;
    options.memory_available = c.available;
    log::ScopedCapture cap;
    auto r = decode_media(c.file, progress.sender(), options);
    const std::string ran = testing::read_file(runs);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->samples().size(), cli_decode(c.file).size());
      EXPECT_NE(ran.find("f32le"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MediaDecodeError::decode_failed(c.refusal));
    EXPECT_EQ(ran.find("f32le"), std::string::npos) << "a decoding run was started:\n" << ran;
    const auto lines =
        cap->matching("[task][media_decoder] failed stage=memory detail=" + c.refusal);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
  }
}

TEST(DecodeMedia, SamplesStopAtTheBoundWhenTheScanCannotTellTheLength) {
  TempDir dir;
  const auto hours = testing::write_long_silence(dir / "ten-hours.mka", 600);
  const auto pid_file = dir / "pid";
  // The scan fails; the decoding run writes its pid down.
  ScopedEnv env(kFfmpegEnv,
                write_script(dir / "ffmpeg",
                             "case \"$*\" in *'-c copy'*) exit 1 ;; *f32le*) echo $$ > " +
                                 quoted(pid_file) + ".new && mv " + quoted(pid_file) + ".new " +
                                 quoted(pid_file) + " ;; esac\nexec /usr/bin/ffmpeg \"$@\""));
  ProgressLog progress;
  MediaDecoderOptions options;
  options.memory_available = std::uint64_t{64} << 20;
  auto r = decode_media(hours, progress.sender(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MediaDecodeError::decode_failed(
                           "the file is too long for this machine's memory: its audio decodes to "
                           "more than the 32 MiB that half of the 64 MiB of memory available "
                           "allows"));
  ASSERT_FALSE(progress.values.empty());
  EXPECT_EQ(progress.values.front(), 0);  // the decoding had begun
  EXPECT_TRUE(testing::process_gone(std::stoi(testing::read_file(pid_file))));
}

TEST(DecodeMedia, PathsAreNeverReadAsAnotherProtocol) {
  TempDir dir;
  const auto wav = speak(dir / "speech.wav", "only this file");
  const std::vector<float> reference = cli_decode(wav);
  // A file whose name reads as a protocol, given relative to the working folder.
  const std::string odd = "concat:speech.wav|speech.wav";
  fs::copy_file(wav, dir / odd);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = decode(odd);
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples().size(), reference.size());  // one copy, not two

  // A playlist inside a file cannot reach the network.
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto playlist = dir / "list.m3u8";
  testing::write_file(playlist,
                      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" +
                          std::to_string(ntohs(addr.sin_port)) + "/segment.wav\n#EXT-X-ENDLIST\n");
  auto remote = decode(playlist);
  EXPECT_FALSE(remote);
  pollfd pfd{server, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "ffmpeg connected to the playlist's server";
  ::close(server);
}

}  // namespace
}  // namespace kv
