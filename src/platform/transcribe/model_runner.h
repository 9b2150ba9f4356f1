// Inside the speech library: what a loaded model can do. The product build has
// no model format it can run, so it never makes a ModelRunner; the test build
// makes one for scripted test-model files (scripted_model.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/transcribe/transcribe.h"

namespace transcribe_impl {

struct RunRequest {
  const float* samples = nullptr;
  std::int32_t count = 0;
  const char* language = nullptr;  // null: detect
};

struct RunOutput {
  std::string text;
  std::string language;
  std::int64_t end_ms = 0;
};

class ModelRunner {
 public:
  virtual ~ModelRunner() = default;
  virtual std::string arch() const = 0;
  virtual std::int64_t max_audio_ms() const = 0;
  virtual transcribe_status create_session() const = 0;
  virtual transcribe_status read_limits() const = 0;
  // `aborted` answers the session's abort callback.
  virtual transcribe_status run(const RunRequest& request, const std::function<bool()>& aborted,
                                RunOutput& out) const = 0;
  // Called when the model is freed (after its sessions).
  virtual void release() const {}
};

// Reads a model file's first bytes (`head`) and, when the build knows the
// format, makes its runner. A null runner with TRANSCRIBE_OK never happens.
transcribe_status open_model_runner(const std::string& path, std::string_view head,
                                    std::unique_ptr<ModelRunner>& out);

}  // namespace transcribe_impl
