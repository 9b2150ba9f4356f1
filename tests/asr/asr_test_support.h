// Helpers of the recognition engines' tests: test audio and model folders.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "test_models/test_models.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/resources.h"

namespace kv::asr_test {

namespace fs = std::filesystem;

// A 440 Hz tone of `samples` frames per channel.
inline AudioBuffer tone(std::size_t samples, std::uint32_t rate = 16000,
                        std::uint16_t channels = 1) {
  std::vector<float> s(samples * channels);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i / channels) /
                           static_cast<float>(rate));
  }
  return *new_audio_buffer(std::move(s), rate, channels);
}

inline AudioBuffer empty_audio() { return *new_audio_buffer({}, 16000, 1); }

// 10800 samples = 66 filter-bank frames = 11 LFR frames (lfr_n 6).
inline constexpr std::size_t kElevenFrames = 10800;

inline OnnxModelFiles model_files(const std::string& folder) {
  return asr_model_files(testing::test_model_dir(folder));
}

// A copy of a generated model folder that a test may change.
inline fs::path copy_model(const std::string& folder, const testing::TempDir& dir) {
  const fs::path to = dir.path() / folder;
  fs::copy(testing::test_model_dir(folder), to, fs::copy_options::recursive);
  return to;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_test_onnx_runtime(); }
};

}  // namespace kv::asr_test
