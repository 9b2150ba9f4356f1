// Inside the speech library: Qwen3-ASR models, run by llama.cpp. A model is a
// pair of GGUF files in llama.cpp's layout: the text model (architecture
// "qwen3vl"), which is the path the caller loads, and its audio encoder
// ("clip", projector "qwen3a") beside it under the name "mmproj-" + the text
// model's file name. Both are checked before llama.cpp reads them (kinds, a
// matching embedding width, nothing cut short, and every key and tensor as
// qwen3_asr_file_check.h holds them), so a wrong or broken pair is a refused
// load that names the file and the reason.
//
// A session is a llama.cpp context of kQwen3ContextTokens positions. A run
// turns the samples into the audio of one prompt in Qwen3-ASR's chat form,
// encodes them one 8 s window at a time (the encoder cannot be interrupted,
// so the abort callback is asked between windows) and decodes greedily,
// asking the abort callback before every token. What one run holds follows
// from the context: the audio's tokens plus the prompt and room for the
// reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/transcribe/model_runner.h"

namespace transcribe_impl {

// Positions of a session's context: sized to the ranges the program sends (at
// most 25 s: about 340 audio tokens and the prompt) with the reply's room, so
// a run holds about 37 s of audio; longer ranges are cut by the caller. Each
// position costs 112 KiB of F16 cache with the published models.
inline constexpr std::uint32_t kQwen3ContextTokens = 1536;
// Positions kept for the reply (the run's token limit when the caller gives none).
inline constexpr std::uint32_t kQwen3ReplyTokens = 1024;

// The audio encoder's path for a text model's path: "mmproj-" + its file name, beside it.
std::string qwen3_encoder_path(const std::string& text_model_path);

// Opens a GGUF text model and its encoder. A GPU placement puts both on that
// device after checking that its free memory holds the pair, the context's
// caches and the compute buffers.
transcribe_status open_qwen3_asr_model(const std::string& path, const Placement& placement,
                                       std::unique_ptr<ModelRunner>& out, std::string& detail);

}  // namespace transcribe_impl
