// The streaming converter: chunk geometry, exact frame counts, push and take
// patterns, and quality against the analytic sine.
#include "transcribe_core/streaming_resampler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "fixture_io.h"
#include "transcribe_core/audio.h"

namespace kv {
namespace {

// The expected geometry for conversion to 16000 Hz. In each row chunk_in is the smallest multiple
// of the reduced input ratio that reaches 1024, and chunk_out keeps the ratio: 44100:16000 reduces
// to 441:160, so 3 * 441 = 1323 input frames give 3 * 160 = 480 output frames. The delay is half
// of chunk_out, rounded down, so 171 gives 85.
struct RateRow {
  std::uint32_t in_rate;
  std::size_t chunk_in, chunk_out, delay;
};
const RateRow kRates[] = {
    {8000, 1024, 2048, 1024}, {11025, 1323, 1920, 960}, {22050, 1323, 960, 480},
    {24000, 1026, 684, 342},  {32000, 1024, 512, 256},  {44100, 1323, 480, 240},
    {48000, 1026, 342, 171},  {96000, 1026, 171, 85},   {192000, 1032, 86, 43},
};

// Rounds n * out / in up to a whole frame; adding in - 1 before the integer division does the
// rounding and still gives 0 for n = 0. For 100 frames from 22050 to 16000 Hz, 1622049 / 22050
// gives 73.
std::uint64_t expected_frames(std::uint64_t n, std::uint64_t in, std::uint64_t out) {
  return (n * out + in - 1) / in;
}

// Builds a repeatable signal, a sine whose phase grows with i * i, so its frequency drifts and a
// dropped, repeated or shifted chunk changes the samples. The modulo keeps the integer small
// enough to be exact as a float; it first wraps at i = 317, where 100489 becomes 489.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.001f * static_cast<float>(i * i % 100000));
  return v;
}

TEST(StreamingResampler, ChunkGeometryForEveryInputRate) {
  for (const RateRow& r : kRates) {
    auto rs = new_streaming_resampler(r.in_rate, 16000, 1, 0);
    ASSERT_TRUE(rs.ok());
    EXPECT_FALSE(rs->passthrough());
    EXPECT_EQ(rs->chunk_in(), r.chunk_in) << r.in_rate;
    EXPECT_EQ(rs->chunk_out(), r.chunk_out) << r.in_rate;
    EXPECT_EQ(rs->delay_frames(), r.delay) << r.in_rate;
  }
}

TEST(StreamingResampler, ConvertedFrameCountIsExactForEveryRate) {
  // 1023, 1024 and 1025 straddle the 1024-frame chunk used at 8000 and 32000 Hz; 0 and 1 are the
  // smallest inputs.
  const std::size_t lengths[] = {0, 1, 7, 160, 1023, 1024, 1025, 4410, 16000, 48000, 100003};
  for (const RateRow& r : kRates) {
    for (std::size_t n : lengths) {
      auto b = new_audio_buffer(ramp(n), r.in_rate, 1);
      ASSERT_TRUE(b.ok());
      auto out = convert_audio(*b, 16000, 1);
      ASSERT_TRUE(out.ok());
      // The count must show neither the filter delay nor the padding of the last chunk: 1025
      // frames at 8000 Hz fill one chunk and start a second, yet the answer is 2050 and not 2 *
      // 2048 = 4096.
      EXPECT_EQ(out->get().frames(), expected_frames(n, r.in_rate, 16000))
          << n << " frames at " << r.in_rate;
    }
  }
}

TEST(StreamingResampler, FrameCountsUpward) {
  // 16 kHz to the capture rates and back: the same exact count rule.
  const std::uint32_t outs[] = {8000, 22050, 44100, 48000};
  for (std::uint32_t out_rate : outs) {
    for (std::size_t n : {0u, 1u, 999u, 16000u, 33333u}) {
      auto b = new_audio_buffer(ramp(n), 16000, 1);
      ASSERT_TRUE(b.ok());
      auto out = convert_audio(*b, out_rate, 1);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(out->get().frames(), expected_frames(n, 16000, out_rate)) << n << "->" << out_rate;
    }
  }
}

TEST(StreamingResampler, StereoSecondAt48kGivesExactly16000MonoFrames) {
  auto b = new_audio_buffer(std::vector<float>(48000 * 2, 0.1f), 48000, 2);
  ASSERT_TRUE(b.ok());
  auto out = convert_audio(*b, 16000, 1);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get().frames(), 16000u);
  EXPECT_EQ(out->get().channels(), 1);
  EXPECT_EQ(out->get().sample_rate(), 16000u);
}

TEST(StreamingResampler, EightKilohertzDoubles) {
  auto b = new_audio_buffer(ramp(12345), 8000, 1);
  ASSERT_TRUE(b.ok());
  auto out = convert_audio(*b, 16000, 1);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get().frames(), 2u * 12345u);
}

// Push patterns (sizes in frames, cycled until the input is used up) with or
// without a take after every push: the stream is the same.
TEST(StreamingResampler, SameOutputWhateverThePushSizesAndTakes) {
  const std::size_t n = 30011;
  // At 48000 Hz a chunk takes 1026 frames. The sizes lie just below, at and just above that, or
  // span several chunks in one push; one pattern contains an empty push, which must change
  // nothing.
  const std::vector<std::vector<std::size_t>> patterns = {
      {n}, {1}, {1025}, {1026}, {1027}, {7, 3000, 1, 1026, 2052}, {160}, {5000, 0, 17}};
  for (std::uint16_t ch : {1, 2}) {
    const std::vector<float> input = ramp(n * ch);
    // The reference belongs to one channel count. The first run sets it, a single push without
    // takes, and the other 15 runs are compared with it.
    std::vector<float> reference;
    for (bool takes : {false, true}) {
      for (const auto& pattern : patterns) {
        auto rs = new_streaming_resampler(48000, 16000, ch, 0);
        ASSERT_TRUE(rs.ok());
        std::vector<float> got;
        std::size_t pos = 0, step = 0;
        while (pos < n) {
          // The last piece is cut to what is left. step advances on a zero-sized piece too, so the
          // loop moves on to the next size and cannot hang.
          const std::size_t frames = std::min(pattern[step++ % pattern.size()], n - pos);
          ASSERT_TRUE(rs->push(std::span<const float>(input).subspan(pos * ch, frames * ch)).ok());
          pos += frames;
          if (takes) {
            auto part = rs->take_output();
            got.insert(got.end(), part.begin(), part.end());
          }
        }
        auto tail = std::move(*rs).finish();
        ASSERT_TRUE(tail.ok());
        got.insert(got.end(), tail->begin(), tail->end());
        ASSERT_EQ(got.size(), expected_frames(n, 48000, 16000) * ch);
        if (reference.empty()) {
          reference = got;
        } else {
          // The floats are compared exactly: the chunk boundaries depend on the position in the
          // stream and not on how the input was cut, so not even the rounding may differ.
          ASSERT_EQ(got, reference) << "takes=" << takes << " pattern[0]=" << pattern[0];
        }
      }
    }
  }
}

TEST(StreamingResampler, FinishWithTakesHoldsOnlyTheRest) {
  auto rs = new_streaming_resampler(44100, 16000, 1, 0);
  ASSERT_TRUE(rs.ok());
  const std::vector<float> input = ramp(10000);
  ASSERT_TRUE(rs->push(input).ok());
  // 10000 frames fill seven chunks of 1323, so output is ready before finish, and 739 frames stay
  // pending. finish must not repeat what was taken: both parts add up to 3629.
  const std::size_t taken = rs->take_output().size();
  EXPECT_GT(taken, 0u);
  auto tail = std::move(*rs).finish();
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(taken + tail->size(), expected_frames(10000, 44100, 16000));
}

TEST(StreamingResampler, NoInputFinishesEmptyAndShortInputIsPadded) {
  {
    auto rs = new_streaming_resampler(48000, 16000, 2, 0);
    ASSERT_TRUE(rs.ok());
    auto tail = std::move(*rs).finish();
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail->empty());
  }
  {
    auto rs = new_streaming_resampler(22050, 16000, 1, 0);
    ASSERT_TRUE(rs.ok());
    ASSERT_TRUE(rs->push(ramp(100)).ok());
    EXPECT_TRUE(rs->take_output().empty());  // less than a chunk: nothing converted yet
    auto tail = std::move(*rs).finish();
    ASSERT_TRUE(tail.ok());
    // The 100 frames are a fraction of the 1323-frame chunk; after padding, the result is cut to
    // 73 frames instead of the chunk's 960.
    EXPECT_EQ(tail->size(), expected_frames(100, 22050, 16000));
  }
}

TEST(StreamingResampler, PassThroughAtEqualRates) {
  auto rs = new_streaming_resampler(16000, 16000, 2, 100);
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->passthrough());
  EXPECT_EQ(rs->delay_frames(), 0u);
  // Values outside -1..1 come back unchanged, so pass-through neither filters nor clamps.
  ASSERT_TRUE(rs->push(std::vector<float>{1, 2, 3, 4}).ok());
  EXPECT_EQ(rs->take_output(), (std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(rs->push(std::vector<float>{5, 6}).ok());
  auto tail = std::move(*rs).finish();
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, (std::vector<float>{5, 6}));
}

TEST(StreamingResampler, CreationChecksInOrder) {
  // Some rows have several bad arguments at once, to pin which check comes first: input rate, then
  // channels, then output rate. {16000, 0, 0} reports the channels although the output rate is 0
  // too.
  struct Case {
    std::uint32_t in, out;
    std::uint16_t ch;
    const char* error;
  };
  const Case cases[] = {
      {0, 0, 0, "audio sample_rate must be greater than 0"},
      {16000, 0, 0, "audio channels must be greater than 0"},
      {16000, 0, 1, "audio sample_rate must be greater than 0"},
      {0, 16000, 1, "audio sample_rate must be greater than 0"},
  };
  for (const Case& c : cases) {
    auto rs = new_streaming_resampler(c.in, c.out, c.ch, 0);
    ASSERT_FALSE(rs.ok());
    EXPECT_EQ(rs.error().message, c.error);
  }
}

TEST(StreamingResampler, RatesWithoutACommonDivisorAreRefused) {
  // 4294967291 is prime: one chunk would hold 4294967291 input frames.
  auto rs = new_streaming_resampler(4294967291u, 16000, 1, 0);
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().message,
            "failed to create resampler: chunks of 4294967291 input and 16000 output frames "
            "exceed the limit of 65536");
  auto b = new_audio_buffer(std::vector<float>(10), 16000, 1);
  ASSERT_TRUE(b.ok());
  auto conv = convert_audio(*b, 1000003, 1);  // prime too
  // Here the output side is too large: one unit is 16000 input and 1000003 output frames, and the
  // limit covers both sides.
  ASSERT_FALSE(conv.ok());
  EXPECT_EQ(conv.error().message.rfind("failed to create resampler: ", 0), 0u);
  // Odd but usable pairs still work.
  auto odd = new_streaming_resampler(16001, 16000, 1, 0);
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->chunk_in(), 16001u);
}

TEST(StreamingResampler, PartialFramesArePushErrorsOfTheChunkView) {
  // A push whose sample count is not whole frames cannot form frames: the
  // remainder stays pending and the finished stream reports the bad view.
  auto rs = new_streaming_resampler(48000, 16000, 2, 0);
  ASSERT_TRUE(rs.ok());
  ASSERT_TRUE(rs->push(std::vector<float>{0.1f, 0.2f, 0.3f}).ok());
  auto tail = std::move(*rs).finish();
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error().message.rfind("invalid resampler input: ", 0), 0u) << tail.error().message;
}

// 0.3 s of 0.5*sin(2 pi 1000 t), stereo, converted to 16 kHz mono, compared
// with the analytic sine at the output instants (any lag would show at once:
// one output frame of lag is an error of about 0.19).
TEST(StreamingResamplerQuality, SineMatchesTheAnalyticSignal) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    auto b = new_audio_buffer(test::read_f32("sine_1k_" + std::to_string(rate) + "_stereo.f32"),
                              rate, 2);
    ASSERT_TRUE(b.ok());
    auto out = convert_audio(*b, 16000, 1);
    ASSERT_TRUE(out.ok());
    const auto& y = out->get().samples();
    ASSERT_EQ(y.size(), expected_frames(b->frames(), rate, 16000));
    // The filter reaches past both ends of the signal, where the input is no longer a sine, so the
    // first and last 480 output frames are left out.
    const std::size_t margin = 16000 * 30 / 1000;  // 30 ms at each end
    double max_err = 0.0, sum_sq = 0.0;
    std::size_t count = 0;
    for (std::size_t m = margin; m + margin < y.size(); ++m) {
      // m is used without an offset: output frame m has to stand for the instant m / 16000 s, so
      // the converter must have removed its own delay.
      const double want = 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(m) / 16000.0);
      const double e = std::abs(static_cast<double>(y[m]) - want);
      max_err = std::max(max_err, e);
      sum_sq += e * e;
      ++count;
    }
    const double rms = std::sqrt(sum_sq / static_cast<double>(count));
    EXPECT_LT(max_err, 1e-5) << rate;
    EXPECT_LT(rms, 2e-6) << rate;
    RecordProperty("max_err_" + std::to_string(rate),
                   fmt::format("{:.3e} rms {:.3e}", max_err, rms));
  }
}

// Every input rate of the table, mono, with a tone inside the passband.
TEST(StreamingResamplerQuality, SineAtEveryInputRate) {
  for (const RateRow& r : kRates) {
    // 1234.5 Hz is below 4000 Hz, the Nyquist frequency of the lowest input rate, so the same tone
    // fits each row.
    const double hz = 1234.5;
    std::vector<float> x(r.in_rate / 4);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * double(i) / r.in_rate));
    }
    auto b = new_audio_buffer(x, r.in_rate, 1);
    ASSERT_TRUE(b.ok());
    auto out = convert_audio(*b, 16000, 1);
    ASSERT_TRUE(out.ok());
    const auto& y = out->get().samples();
    double max_err = 0.0;
    for (std::size_t m = 480; m + 480 < y.size(); ++m) {
      const double want = 0.5 * std::sin(2 * M_PI * hz * double(m) / 16000.0);
      max_err = std::max(max_err, std::abs(double(y[m]) - want));
    }
    EXPECT_LT(max_err, 1e-4) << r.in_rate;
  }
}

// Content above the output's Nyquist frequency is removed, not folded back:
// a 12 kHz tone at 48 kHz would alias to 4 kHz at 16 kHz.
TEST(StreamingResamplerQuality, ContentAboveTheOutputNyquistIsRemoved) {
  // max_amplitude bounds the output peak for a tone of amplitude 0.5; 1e-3 is one 500th of it,
  // about 54 dB down. Folded back, 9000 Hz would appear at 7000 Hz and 30000 Hz at 2000 Hz.
  struct Case {
    std::uint32_t rate;
    double tone_hz;
    double max_amplitude;
  };
  const Case cases[] = {
      {48000, 12000, 1e-3}, {44100, 9000, 1e-3}, {96000, 30000, 1e-3}, {48000, 7000, 0.5 * 1.01}};
  for (const Case& c : cases) {
    std::vector<float> x(c.rate / 2);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * c.tone_hz * double(i) / c.rate));
    }
    auto b = new_audio_buffer(x, c.rate, 1);
    ASSERT_TRUE(b.ok());
    auto out = convert_audio(*b, 16000, 1);
    ASSERT_TRUE(out.ok());
    const auto& y = out->get().samples();
    float peak = 0.0f;
    // The tone starts and stops abruptly, which spreads energy over the spectrum, so 50 ms at each
    // end are not measured.
    for (std::size_t m = 800; m + 800 < y.size(); ++m) peak = std::max(peak, std::abs(y[m]));
    EXPECT_LT(peak, c.max_amplitude) << c.tone_hz << " Hz at " << c.rate;
    // Without this lower bound a converter that returned silence would pass. At 7000 Hz the 16 kHz
    // samples repeat after 16 frames and hit the crest, so the peak comes close to 0.5.
    if (c.tone_hz < 8000) {
      EXPECT_GT(peak, 0.49f) << "passband tone kept";
    }
  }
}

}  // namespace
}  // namespace kv
