// TEST BUILD ONLY (compiled into libtranscribe_test.so, never into the product
// library): a scripted test-model text format, so the engine's load, run,
// failure and abort paths run against the real library for real.
//
//   KV-SCRIPTED-SPEECH-MODEL 1
//   arch whisper                 (or qwen3_asr, or anything to test a mismatch)
//   max_audio_ms 30000           (0 or less: no limit)
//   text 你好 {language}          ({language} becomes the language passed, or "none";
//                                 {segment} starts another segment; any bytes)
//   mode ok                      (ok | run_fail | repeat | slow | session_fail | limits_fail)
//   partial_text 你好            (repeat: the partial text delivered; empty: none)
//   slow_ms 5000                 (slow: how long the run takes; it polls the abort callback)
//   free_delay_ms 0              (how long freeing the model takes)
//
// Unknown keys or a bad number make the file invalid (TRANSCRIBE_ERR_INVALID_MODEL).
#pragma once

#include <memory>
#include <string_view>

#include "platform/transcribe/model_runner.h"

namespace transcribe_impl {

inline constexpr std::string_view kScriptedModelMagic = "KV-SCRIPTED-SPEECH-MODEL 1\n";

bool is_scripted_model(std::string_view head);
transcribe_status open_scripted_model(std::string_view content, std::unique_ptr<ModelRunner>& out);

}  // namespace transcribe_impl
