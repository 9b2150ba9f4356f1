// Inside the speech library: Whisper GGML model files run by whisper.cpp on the
// CPU back-end or on a GPU device (Vulkan).
//
// A model is whisper.cpp's context (the weights), loaded only after
// check_whisper_file accepted the file, from the same open file; a session is
// a whisper state. A run is whisper_full as whisper.cpp's command-line tool
// runs it by default: beam search with 5 beams, best of 5 with temperature
// fallback (0.0 to 1.0 in steps of 0.2), the language given (detected when
// none is given or the model has no token for it), no
// context carried between windows. Runs stop within one graph operation once
// the abort callback answers true (the CPU back-end checks it between nodes;
// whisper.cpp checks it after every pass and before every encoder pass).
//
// A run whose output whisper.cpp gave up on (every temperature failed, so the
// last attempt's text is kept although it ran to the token limit or repeats
// itself) reports TRANSCRIBE_ERR_REPETITION with that partial text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/transcribe/model_file_check.h"
#include "platform/transcribe/model_runner.h"

namespace transcribe_impl {

bool is_ggml_file(std::string_view head);
bool is_gguf_file(std::string_view head);

// On a GPU placement the model's weights, caches and compute buffers go to
// that device (whisper.cpp's use_gpu and gpu_device); a device whose free
// memory is below whisper_device_bytes is refused first.
transcribe_status open_whisper_model(const std::string& path, const Placement& placement,
                                     std::unique_ptr<ModelRunner>& out, std::string& detail);

// About what a model takes of a GPU's memory, from its hyperparameters and its
// file's size: the weights (at most the file), the attention caches of a run
// with 5 beams (F16) and the compute buffers of the encoder and the decoder
// (their largest activations, a dozen at a time). An estimate that errs high.
std::uint64_t whisper_device_bytes(const WhisperHparams& h, std::uint64_t file_size);

}  // namespace transcribe_impl
