// Inside the speech library: Whisper GGML model files run by whisper.cpp on the
// CPU back-end.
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

#include "platform/transcribe/model_runner.h"

namespace transcribe_impl {

bool is_ggml_file(std::string_view head);
bool is_gguf_file(std::string_view head);

transcribe_status open_whisper_model(const std::string& path, std::unique_ptr<ModelRunner>& out,
                                     std::string& detail);
// Any GGUF file: refused (this build runs no GGUF model); `detail` names its architecture.
transcribe_status refuse_gguf_model(const std::string& path, std::string& detail);

// The run's default thread count: whisper.cpp's command-line default, min(4, cores).
std::uint32_t default_run_threads();

// Sends whisper.cpp's and ggml's log lines (the Vulkan back-end's among them) to
// the library's log hook and ggml's aborts to the log; once per process.
void install_hooks();

}  // namespace transcribe_impl
