// Inside the speech library: checks of model files before any inference code
// sees them.
//
// whisper.cpp trusts its model file: a tensor header with more than four
// dimensions overruns a stack array, an unknown tensor type is read out of a
// table's bounds, a convolution kernel that is not F16 or a mel filter bank
// that does not match the model hits a GGML_ASSERT, which ends the process.
// check_whisper_file walks the whole layout first (hyperparameters, mel
// filters, vocabulary, every tensor header; tensor data is skipped, not read)
// and accepts only what whisper.cpp 1.9.1 loads and runs safely: the
// tensors it expects, each exactly once, with the shape and type it creates,
// and nothing after the last one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/transcribe/transcribe.h"

namespace transcribe_impl {

inline constexpr std::uint32_t kGgmlFileMagic = 0x67676d6cu;  // "lmgg" on disk

struct WhisperHparams {
  std::int32_t n_vocab = 0;
  std::int32_t n_audio_ctx = 0;
  std::int32_t n_audio_state = 0;
  std::int32_t n_audio_head = 0;
  std::int32_t n_audio_layer = 0;
  std::int32_t n_text_ctx = 0;
  std::int32_t n_text_state = 0;
  std::int32_t n_text_head = 0;
  std::int32_t n_text_layer = 0;
  std::int32_t n_mels = 0;
  std::int32_t ftype = 0;  // as stored (with the quantisation version folded in)
};

struct FileCheck {
  transcribe_status status = TRANSCRIBE_OK;
  std::string detail;  // why it was refused, for the log
};

// `file` is positioned anywhere; it is read from the start. `size` is the
// file's length in bytes. TRANSCRIBE_ERR_TRUNCATED_MODEL when the file ends
// inside the layout, TRANSCRIBE_ERR_INVALID_MODEL for anything else refused.
FileCheck check_whisper_file(std::FILE* file, std::uint64_t size, WhisperHparams& hparams);

}  // namespace transcribe_impl
