// Filter-bank features: geometry, edge cases, dither, and the two references
// (torchaudio's Kaldi filter bank for the per-frame variant, a numpy
// computation of the whole-utterance recipe).
#include "transcribe_core/fbank_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fixture_io.h"

namespace kv {
namespace {

TEST(FbankExtractor, GeometryPerRate) {
  struct Case {
    float rate;
    std::size_t frame_length, frame_shift, fft_size;
  };
  // A frame is 25 ms and a shift 10 ms, both rounded down: at 44100 Hz, 1102.5 becomes 1102
  // samples. The FFT size is the next power of two that holds a frame, so 1102 gives 2048 and 400
  // gives 512. At 100 Hz this shrinks to 2, 1 and 2.
  const Case cases[] = {
      {16000, 400, 160, 512}, {8000, 200, 80, 256}, {44100, 1102, 441, 2048}, {100, 2, 1, 2}};
  for (const Case& c : cases) {
    const auto fb = new_fbank_extractor(c.rate, 23, 0.0f, FbankWindow::Hamming);
    EXPECT_EQ(fb.frame_length(), c.frame_length) << c.rate;
    EXPECT_EQ(fb.frame_shift(), c.frame_shift) << c.rate;
    EXPECT_EQ(fb.fft_size(), c.fft_size) << c.rate;
    EXPECT_EQ(fb.mel_filters().size(), 23u);
  }
}

TEST(FbankExtractor, MelFiltersUseOnlyBinsBelowNyquist) {
  const auto fb = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  for (const MelFilter& f : fb.mel_filters()) {
    // A 512-point FFT has bins 0 to 256, with bin 256 at Nyquist. The end of a filter is
    // exclusive, so 256 as the limit means bin 255 is the last one used.
    EXPECT_LE(f.first_bin + f.weights.size(), 256u);
    for (float w : f.weights) {
      EXPECT_GT(w, 0.0f);
      EXPECT_LE(w, 1.0f);
    }
  }
  // Many bins at a small FFT: some low filters fall between two bins.
  const auto narrow = new_fbank_extractor(8000, 128, 0.0f, FbankWindow::Hamming);
  std::size_t empty = 0;
  for (const MelFilter& f : narrow.mel_filters()) {
    // A filter that covers no bin is stored as a single zero weight at bin 0 instead of an empty
    // list.
    if (f.weights == std::vector<float>{0.0f}) {
      EXPECT_EQ(f.first_bin, 0u);
      ++empty;
    }
  }
  // Without this, the loop would also pass if the configuration had no empty filter to look at.
  EXPECT_GT(empty, 0u);
}

TEST(FbankExtractor, Windows) {
  const auto ham = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  const auto pov = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Povey);
  ASSERT_EQ(ham.window_coeffs().size(), 400u);
  // Both ends of a Hamming window are 0.54 - 0.46 = 0.08. The matching value at index 399 shows
  // that the window is symmetric, with a period of 399 and not 400.
  EXPECT_NEAR(ham.window_coeffs()[0], 0.08f, 1e-6);
  EXPECT_NEAR(ham.window_coeffs()[399], 0.08f, 1e-6);
  EXPECT_NEAR(pov.window_coeffs()[0], 0.0f, 1e-6);
  const double a = 2 * M_PI * 100 / 399;
  // The Povey window is a Hann window raised to the power 0.85, recomputed here in double for one
  // inner point.
  EXPECT_NEAR(pov.window_coeffs()[100], std::pow(0.5 - 0.5 * std::cos(a), 0.85), 1e-6);
  EXPECT_EQ(fbank_window_name(FbankWindow::Hamming), "Hamming");
  EXPECT_EQ(fbank_window_name(FbankWindow::Povey), "Povey");
  // Pins the numeric value, so reordering the enum fails this test.
  EXPECT_EQ(static_cast<int>(FbankWindow::Povey), 1);
}

TEST(FbankExtractor, FrameCountsAndShortInput) {
  const auto fb = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  struct Case {
    std::size_t samples, rows;
  };
  // Only complete frames count: 1 + floor((samples - 400) / 160), or 0 below 400 samples. So 559
  // gives 1, 560 gives 2, and 24000 gives 1 + floor(147.5) = 148.
  const Case cases[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {24000, 148}, {16000, 98}};
  for (const Case& c : cases) {
    std::vector<float> x(c.samples);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.05f * i);
    const FeatureMatrix frames = fb.extract_fbank_frames(x);
    EXPECT_EQ(frames.rows, c.rows) << c.samples;
    EXPECT_EQ(frames.cols, 80u);
    // The two variants treat short input differently: the per-frame one returns a matrix of 0 rows
    // that still has 80 columns, the whole-utterance one returns an error. Callers of each have to
    // handle its own form.
    auto whole = fb.extract_fbank(x);
    if (c.rows == 0) {
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error(), "音频太短，无法提取特征");
    } else {
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(whole->rows, c.rows);
    }
  }
}

TEST(FbankExtractor, SilenceGivesTheLogFloor) {
  // Energies are held at 1e-10 or above before the logarithm, so silence gives about -23.03 and
  // not minus infinity. Exact comparison works because the same float expression is evaluated.
  const float floor = std::log(1e-10f);
  for (FbankWindow w : {FbankWindow::Hamming, FbankWindow::Povey}) {
    const auto fb = new_fbank_extractor(16000, 80, 0.0f, w);
    const std::vector<float> zeros(1600, 0.0f);
    auto whole = fb.extract_fbank(zeros);
    ASSERT_TRUE(whole.ok());
    for (float v : whole->data) EXPECT_EQ(v, floor);
    for (float v : fb.extract_fbank_frames(zeros).data) EXPECT_EQ(v, floor);
  }
  // A filter with no bin yields the floor even on loud input.
  const auto narrow = new_fbank_extractor(8000, 128, 0.0f, FbankWindow::Hamming);
  // At 8 kHz a frame is 200 samples, so 800 samples fill several frames; only the first row is
  // examined.
  std::vector<float> x(800);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * std::sin(0.3f * i);
  const FeatureMatrix feats = narrow.extract_fbank_frames(x);
  std::size_t checked = 0;
  for (std::size_t b = 0; b < narrow.mel_filters().size(); ++b) {
    if (narrow.mel_filters()[b].weights == std::vector<float>{0.0f}) {
      EXPECT_EQ(feats.at(0, b), floor) << b;
      ++checked;
    } else {
      EXPECT_GT(feats.at(0, b), floor) << b;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(FbankExtractor, DitherAndDeterminism) {
  std::vector<float> x(4000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.2f * std::sin(0.01f * i * i);
  const auto plain = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  // With dither 0 no random numbers enter the result, so repeated runs must agree bit for bit.
  EXPECT_EQ(plain.extract_fbank(x)->data, plain.extract_fbank(x)->data);
  EXPECT_EQ(plain.extract_fbank_frames(x).data, plain.extract_fbank_frames(x).data);

  const auto dithered = new_fbank_extractor(16000, 80, 1.0f, FbankWindow::Hamming);
  // The noise generator moves on between calls, so the same extractor gives different features for
  // the same samples.
  EXPECT_NE(dithered.extract_fbank(x)->data, dithered.extract_fbank(x)->data);
  EXPECT_NE(dithered.extract_fbank_frames(x).data, dithered.extract_fbank_frames(x).data);
  // Seeding again right before each call restarts the noise sequence. An extraction placed between
  // a seed and its call would use up numbers and break the equality.
  seed_dither_generator(42);
  const auto a = dithered.extract_fbank(x)->data;
  seed_dither_generator(42);
  EXPECT_EQ(dithered.extract_fbank(x)->data, a);

  // add_dither: N(0, dither) noise added once per sample.
  std::vector<float> noise(200000, 0.0f);
  add_dither(2.0f, noise);
  double sum = 0, sq = 0;
  for (float v : noise) sum += v, sq += double(v) * v;
  const double mean = sum / noise.size();
  EXPECT_NEAR(mean, 0.0, 0.02);
  // The deviation comes from the mean of the squares minus the square of the mean.
  EXPECT_NEAR(std::sqrt(sq / noise.size() - mean * mean), 2.0, 0.02);
}

TEST(FbankExtractor, WholeAndPerFrameVariantsDiffer) {
  const auto fb = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  const auto speech = test::read_s16("speech_16k.s16");
  const auto whole = fb.extract_fbank(speech);
  const auto frames = fb.extract_fbank_frames(speech);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->rows, frames.rows);
  // Both variants cut the same frames, hence equal row counts, but compute them by different
  // recipes. This catches one being routed to the other.
  EXPECT_NE(whole->data, frames.data);
}

// One extractor shared by several threads gives every thread the same features
// as a lone run.
TEST(FbankExtractor, SharedBetweenThreads) {
  const auto fb = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Povey);
  const auto speech = test::read_s16("speech_16k.s16");
  const auto lone = fb.extract_fbank(speech)->data;
  const auto lone_frames = fb.extract_fbank_frames(speech).data;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it and ends its lifetime while the threads
    // still run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (fb.extract_fbank(speech)->data != lone) ++mismatches[t];
        if (fb.extract_fbank_frames(speech).data != lone_frames) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(FbankExtractor, ConstructionLog) {
  // The level is raised to Debug before construction, since the message is written by the
  // constructor function, and set to Info again right after it.
  log::set_max_level(log::Level::Debug);
  log::ScopedCapture cap;
  (void)new_fbank_extractor(16000, 80, 1.0f, FbankWindow::Povey);
  log::set_max_level(log::Level::Info);
  EXPECT_EQ(cap->matching("初始化 Fbank 提取器（对齐kaldi_native_fbank）: sr=16000, frame_len=400, "
                          "frame_shift=160, fft=512, n_mels=80, dither=1, window=Povey")
                .size(),
            1u);
}

// Largest absolute difference between two matrices, taken in double. It walks a's elements and
// indexes b alike, so the shapes must be equal; callers assert rows and columns first.
double max_abs_diff(const FeatureMatrix& a, const FeatureMatrix& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    m = std::max(m, std::abs(static_cast<double>(a.data[i]) - b.data[i]));
  }
  return m;
}

// The per-frame extractor is the Kaldi recipe itself: torchaudio's
// compliance.kaldi.fbank on the same samples (scaled to 16-bit), dither 0.
TEST(FbankReference, PerFrameMatchesTorchaudioKaldi) {
  const auto speech = test::read_s16("speech_16k.s16");
  struct Case {
    FbankWindow window;
    const char* golden;
  };
  for (const Case& c : {Case{FbankWindow::Hamming, "fbank_frames_hamming.f32"},
                        Case{FbankWindow::Povey, "fbank_frames_povey.f32"}}) {
    const FeatureMatrix want = test::read_matrix(c.golden);
    const auto fb = new_fbank_extractor(16000, 80, 0.0f, c.window);
    const FeatureMatrix got = fb.extract_fbank_frames(speech);
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    const double diff = max_abs_diff(got, want);
    // The features are natural logarithms, so a difference of 1e-3 is about 0.1 % in energy.
    EXPECT_LT(diff, 1e-3) << c.golden;
    // Stores the measured difference in the test report, where a slow drift shows up before the
    // limit is reached.
    RecordProperty(c.golden, std::to_string(diff));
  }
}

TEST(FbankReference, WholeUtteranceMatchesNumpy) {
  const auto speech = test::read_s16("speech_16k.s16");
  // This reference belongs to the whole-utterance recipe and cannot stand in for the per-frame
  // ones above, as the two variants give different values.
  const FeatureMatrix want = test::read_matrix("fbank_whole_hamming.f32");
  const auto fb = new_fbank_extractor(16000, 80, 0.0f, FbankWindow::Hamming);
  auto got = fb.extract_fbank(speech);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->rows, want.rows);
  ASSERT_EQ(got->cols, want.cols);
  const double diff = max_abs_diff(*got, want);
  EXPECT_LT(diff, 1e-3);
  RecordProperty("max_abs_diff", std::to_string(diff));
}

}  // namespace
}  // namespace kv
