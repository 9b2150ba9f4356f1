// AudioBuffer construction, durations, slicing and channel conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "transcribe_core/audio.h"

namespace kv {
namespace {

// Builds the input buffers for the tests below. Callers pass a positive rate and channel count,
// and a sample count that is a multiple of ch.
AudioBuffer make(std::vector<float> s, std::uint32_t rate, std::uint16_t ch) {
  auto b = new_audio_buffer(std::move(s), rate, ch);
  EXPECT_TRUE(b.ok());
  return std::move(*b);
}

TEST(AudioBuffer, ConstructionChecksInOrder) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* error;  // nullptr: valid
  };
  // The {4, 0, 0} row breaks two rules and expects the rate message, which pins the rate check
  // before the channel check. The channel check must in turn come before the divisibility test,
  // because a remainder by zero channels is undefined.
  const Case cases[] = {
      {0, 16000, 1, nullptr},
      {6, 48000, 2, nullptr},
      {3, 16000, 2, "audio sample count 3 is not divisible by channel count 2"},
      {5, 8000, 3, "audio sample count 5 is not divisible by channel count 3"},
      {4, 0, 0, "audio sample_rate must be greater than 0"},
      {4, 0, 1, "audio sample_rate must be greater than 0"},
      {4, 16000, 0, "audio channels must be greater than 0"},
  };
  for (const Case& c : cases) {
    auto b = new_audio_buffer(std::vector<float>(c.samples, 0.25f), c.rate, c.channels);
    if (c.error) {
      ASSERT_FALSE(b.ok()) << c.samples << "/" << c.rate << "/" << c.channels;
      EXPECT_EQ(b.error().message, c.error);
      // A malformed format must stay distinguishable from an error that is flagged as containing
      // no speech.
      EXPECT_FALSE(b.error().no_speech);
    } else {
      ASSERT_TRUE(b.ok());
      EXPECT_EQ(b->frames(), c.samples / c.channels);
      EXPECT_EQ(b->sample_rate(), c.rate);
      EXPECT_EQ(b->channels(), c.channels);
    }
  }
}

TEST(AudioBuffer, Durations) {
  struct Case {
    std::size_t frames;
    std::uint32_t rate;
    std::uint16_t channels;
    double secs;
    std::uint64_t ms;
  };
  // Milliseconds round to nearest, with halves going up: 1/3 s gives 333, 2/3 s gives 667 and 0.5
  // ms gives 1. Stereo rows show that duration follows frames and not samples: 2 frames of 2
  // channels at 3 Hz last 2/3 s although the buffer holds 4 samples.
  const Case cases[] = {
      {0, 16000, 1, 0.0, 0},
      {16000, 16000, 1, 1.0, 1000},
      {1, 3, 1, 1.0 / 3.0, 333},
      {2, 3, 2, 2.0 / 3.0, 667},
      {1, 2000, 1, 0.0005, 1},
      {44100, 44100, 2, 1.0, 1000},
      {48000 * 90, 48000, 1, 90.0, 90000},
  };
  for (const Case& c : cases) {
    const AudioBuffer b = make(std::vector<float>(c.frames * c.channels), c.rate, c.channels);
    EXPECT_DOUBLE_EQ(audio_duration_secs(b), c.secs) << c.frames << "@" << c.rate;
    EXPECT_EQ(audio_duration_ms(b), c.ms) << c.frames << "@" << c.rate;
  }
}

TEST(AudioBuffer, SliceByMilliseconds) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
    std::uint64_t start_ms, end_ms;
    std::size_t first_frame, end_frame;  // expected copy [first, end)
  };
  // The largest 64-bit value; multiplying it by any rate above 1 would wrap around, so the end has
  // to be limited without relying on that product.
  const std::uint64_t huge = ~std::uint64_t{0};
  // The start rounds down and the end rounds up, so a partly covered frame is kept: 1..2 ms at
  // 44100 Hz is 44.1..88.2, which copies frames 44 to 88, 45 in total. Empty, reversed and
  // out-of-range requests succeed with zero frames instead of failing.
  const Case cases[] = {
      {44100, 1, 44100, 1, 2, 44, 89},  // floor(44.1), ceil(88.2)
      {16000, 2, 16000, 250, 500, 4000, 8000},
      {16000, 1, 1000, 10, 5000, 160, 1000},  // end cut at the last frame
      {16000, 1, 1000, 20, 20, 0, 0},         // start == end
      {16000, 1, 1000, 30, 10, 0, 0},         // start > end
      {16000, 1, 1000, 100, 200, 0, 0},       // start beyond the buffer
      {16000, 1, 1000, 0, huge, 0, 1000},     // no overflow in the products
      {16000, 1, 0, 0, 100, 0, 0},            // empty buffer
  };
  for (const Case& c : cases) {
    std::vector<float> s(c.frames * c.channels);
    // Each sample holds its own index, so the first and last copied values reveal where the copy
    // began and ended. For 250..500 ms of 16 kHz stereo they are 4000 * 2 = 8000 and 8000 * 2 - 1
    // = 15999. Indices this small are exact in a float.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
    const AudioBuffer b = make(s, c.rate, c.channels);
    auto r = slice_audio_ms(b, c.start_ms, c.end_ms);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sample_rate(), c.rate);
    EXPECT_EQ(r->channels(), c.channels);
    ASSERT_EQ(r->frames(), c.end_frame - c.first_frame) << c.start_ms << ".." << c.end_ms;
    // front() and back() are undefined on an empty vector, so empty slices are checked by their
    // frame count alone.
    if (r->frames() > 0) {
      EXPECT_EQ(r->samples().front(), static_cast<float>(c.first_frame * c.channels));
      EXPECT_EQ(r->samples().back(), static_cast<float>(c.end_frame * c.channels - 1));
    }
  }
}

TEST(ConvertAudio, SameFormatReturnsTheInputItself) {
  const AudioBuffer b = make({0.1f, 0.2f, 0.3f}, 16000, 1);
  auto r = convert_audio(b, 16000, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_borrowed());
  // Comparing addresses proves that nothing was copied. The result then refers to b, so b has to
  // outlive it.
  EXPECT_EQ(&r->get(), &b);
  EXPECT_EQ(&r->get().samples(), &b.samples());
}

TEST(ConvertAudio, ChannelMixing) {
  struct Case {
    std::vector<float> in;
    std::uint16_t in_ch, out_ch;
    std::vector<float> out;
  };
  // Mixing down averages the channels of a frame: (1 + 3) / 2 = 2 and (0.5 - 0.5) / 2 = 0. Mono is
  // duplicated into both outputs, and 3 to 2 channels writes the average of the three, 2, to each
  // output. The values are exact in binary, which lets the test compare with ==.
  const Case cases[] = {
      {{1.0f, 3.0f, 0.5f, -0.5f}, 2, 1, {2.0f, 0.0f}},
      {{0.25f, -1.0f}, 1, 2, {0.25f, 0.25f, -1.0f, -1.0f}},
      {{1.0f, 2.0f, 3.0f}, 3, 2, {2.0f, 2.0f}},
      {{}, 2, 1, {}},
  };
  for (const Case& c : cases) {
    const AudioBuffer b = make(c.in, 16000, c.in_ch);
    auto r = convert_audio(b, 16000, c.out_ch);
    ASSERT_TRUE(r.ok());
    // Even the empty input yields an owned buffer here, because its channel count changes.
    EXPECT_FALSE(r->is_borrowed());
    EXPECT_EQ(r->get().channels(), c.out_ch);
    EXPECT_EQ(r->get().sample_rate(), 16000u);
    EXPECT_EQ(r->get().samples(), c.out);
  }
}

TEST(ConvertAudio, InvalidTargetsAreRefusedFirst) {
  const AudioBuffer b = make({0.0f, 0.0f}, 48000, 2);
  struct Case {
    std::uint32_t rate;
    std::uint16_t ch;
    const char* error;
  };
  // The input is valid, so only the target can cause the error; with both targets zero, the rate
  // is reported first.
  const Case cases[] = {
      {0, 0, "audio sample_rate must be greater than 0"},
      {0, 1, "audio sample_rate must be greater than 0"},
      {16000, 0, "audio channels must be greater than 0"},
  };
  for (const Case& c : cases) {
    auto r = convert_audio(b, c.rate, c.ch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Mixing and rate conversion in one call equal the two steps one after the other.
TEST(ConvertAudio, MixThenConvertEqualsTheTwoSteps) {
  std::vector<float> s(2 * 40000);
  // The modulus restarts the sine after 7919 samples, which keeps its argument below 8 and puts
  // jumps into the signal.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(0.001f * static_cast<float>(i % 7919));
  const AudioBuffer stereo = make(s, 48000, 2);
  auto direct = convert_audio(stereo, 16000, 1);
  ASSERT_TRUE(direct.ok());
  auto mono = convert_audio(stereo, 48000, 1);
  ASSERT_TRUE(mono.ok());
  auto two_steps = convert_audio(mono->get(), 16000, 1);
  ASSERT_TRUE(two_steps.ok());
  // Exact equality, not a tolerance: the single call has to mix down first and resample
  // afterwards, since the other order would round differently.
  EXPECT_EQ(direct->get().samples(), two_steps->get().samples());
  // 40000 frames at a third of the rate are 13333.3, and the partial frame counts: integer
  // division gives 13333, plus 1 is 13334.
  EXPECT_EQ(direct->get().frames(), 40000u / 3 + 1);
}

TEST(ConvertAudio, EmptyBufferConvertsToEmpty) {
  const AudioBuffer b = make({}, 44100, 1);
  auto r = convert_audio(b, 16000, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get().frames(), 0u);
  EXPECT_EQ(r->get().sample_rate(), 16000u);
}

TEST(AudioSpec, DebugForm) {
  EXPECT_EQ(audio_spec_debug(AudioSpec{16000, 1}), "AudioSpec { sample_rate: 16000, channels: 1 }");
  EXPECT_EQ(audio_spec_debug(AudioSpec{48000, 2}), "AudioSpec { sample_rate: 48000, channels: 2 }");
}

}  // namespace
}  // namespace kv
