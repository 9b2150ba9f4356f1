// Where the generated test models and the ONNX Runtime library are, for tests and
// benchmarks. generate_test_models.py documents every model folder but whisper/
// (generate_whisper_model.py) and qwen3_asr/ (generate_qwen3_asr_model.py: one
// folder per Qwen3-ASR pair, e.g. test_model_dir("qwen3_asr") / "scripted").
//
//   kv::testing::install_test_onnx_runtime();        // once, before any session
//   auto dir = kv::testing::test_model_dir("vad_scripted_speech");
#pragma once

#include <filesystem>
#include <string_view>

namespace kv::testing {

// The folder of one generated model, e.g. test_model_dir("paraformer_zh").
std::filesystem::path test_model_dir(std::string_view name);
// The absolute path of the ONNX Runtime library beside the built executable.
std::filesystem::path onnx_library_path();
// Loads that library and installs it for the process; aborts the test program
// with a message when it cannot (a broken build, not a test failure).
void install_test_onnx_runtime();

}  // namespace kv::testing
