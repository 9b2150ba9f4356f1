// Inside the speech library: what a loaded model can do. The product build
// runs Whisper GGML files (whisper_model.cpp) and Qwen3-ASR GGUF pairs
// (qwen3_asr_model.cpp); the test build also makes runners for scripted
// test-model files (scripted_model.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <ggml-backend.h>

#include "platform/transcribe/transcribe.h"

namespace transcribe_impl {

struct RunRequest {
  const float* samples = nullptr;
  std::int32_t count = 0;
  const char* language = nullptr;  // null: detect
  bool translate = false;
  bool timestamps = true;      // false: one segment per window, no timestamp tokens
  std::int32_t max_new_tokens = -1;  // 0 or less: the model's own limit
};

struct RunSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct RunOutput {
  std::string text;      // the segments' texts joined
  std::string language;  // the language used (passed or detected); empty: none
  std::vector<RunSegment> segments;
};

// Answers true once the run should stop; may be called from several threads.
using AbortCheck = std::function<bool()>;

struct SessionOptions {
  std::uint32_t n_threads = 0;  // 0: the library's default
};

// Where a model's weights and runs go: the CPU, or a GPU device of ggml's.
struct Placement {
  bool gpu = false;
  int gpu_index = 0;          // whisper.cpp's gpu_device: the place among ggml's GPU/IGPU devices
  ggml_backend_dev_t device = nullptr;  // ggml's device, for llama.cpp
  std::string device_name;    // for messages
  std::uint64_t free_bytes = 0;  // the GPU's free memory before the load
};

// One session's working state (a whisper state, for Whisper models). Runs of
// one session never overlap (the caller serialises them).
class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  virtual transcribe_status run(const RunRequest& request, const AbortCheck& aborted,
                                RunOutput& out) = 0;
};

class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
  virtual std::string arch() const = 0;
  virtual std::int64_t max_audio_ms() const = 0;
  virtual std::int64_t max_text_tokens() const { return 0; }
  virtual transcribe_status create_session(const SessionOptions& options,
                                           std::unique_ptr<SessionRunner>& out) const = 0;
  virtual transcribe_status read_limits() const { return TRANSCRIBE_OK; }
  // Called when the model is freed (after its sessions).
  virtual void release() const {}
};

// Reads a model file's first bytes (`head`) and, when the build knows the
// format, makes its runner. On a refusal `detail` says why, for the log. A
// null runner with TRANSCRIBE_OK never happens.
// A GPU placement whose free memory is below what the model needs is refused
// with TRANSCRIBE_ERR_DEVICE_MEMORY before anything is allocated.
transcribe_status open_model_runner(const std::string& path, std::string_view head,
                                    const Placement& placement, std::unique_ptr<ModelRunner>& out,
                                    std::string& detail);

// The library's log hook (transcribe_log_set), for the runners.
void library_log(std::int32_t level, std::string_view text);

}  // namespace transcribe_impl
