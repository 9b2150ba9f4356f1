// Fixtures of the speech-library tests: the built libraries, the probe helper,
// scripted model files in a temporary folder, and runtimes over them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace kv::transcribe_cpp::testing {

inline std::filesystem::path product_library() { return KV_PRODUCT_SPEECH_LIBRARY; }
inline std::filesystem::path test_library() {
  return std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test.so";
}
inline std::filesystem::path other_version_library() {
  return std::filesystem::path(KV_TEST_SPEECH_LIBRARY_DIR) / "libtranscribe_test_other_version.so";
}
inline std::filesystem::path probe_helper() { return KV_PROBE_HELPER; }

inline GpuProbeOptions helper_probe(const std::string& mode) {
  GpuProbeOptions o;
  o.executable = probe_helper();
  o.arguments = {mode};
  return o;
}

inline TranscribeCppRuntimeOptions runtime_options(std::filesystem::path library = test_library(),
                                                   const std::string& probe_mode = "exit0") {
  TranscribeCppRuntimeOptions o;
  o.library_path = std::move(library);
  o.probe = helper_probe(probe_mode);
  return o;
}

// A temporary folder removed at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kv-speechlib-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

struct ScriptedModel {
  std::string arch = "whisper";
  long max_audio_ms = 30000;
  std::string text = "你好 {language}";
  std::string mode = "ok";
  std::string partial_text;
  long slow_ms = 0;
  long free_delay_ms = 0;

  std::string content() const {
    std::string s = "KV-SCRIPTED-SPEECH-MODEL 1\n";
    s += "arch " + arch + "\n";
    s += "max_audio_ms " + std::to_string(max_audio_ms) + "\n";
    s += "text " + text + "\n";
    s += "mode " + mode + "\n";
    if (!partial_text.empty()) s += "partial_text " + partial_text + "\n";
    s += "slow_ms " + std::to_string(slow_ms) + "\n";
    s += "free_delay_ms " + std::to_string(free_delay_ms) + "\n";
    return s;
  }
};

}  // namespace kv::transcribe_cpp::testing
