// Inside the speech library: the checks of a Qwen3-ASR pair's two GGUF files
// before llama.cpp reads them.
//
// llama.cpp's text-model loader throws on most faults, but asserts (ending
// the process) on a block count above its layer limit and on a vocabulary
// with two equal tokens; mtmd's encoder loader reads every key with
// gguf_get_val_*, which asserts on a key of another type, and keeps a
// record per encoder block before it finds a tensor missing. Neither holds
// the weights to the hyperparameters the graphs are built from: a head count
// that does not divide a width, a weight of another shape or of a type ggml
// cannot compute with, IMROPE sections that sum to nothing or a non-finite
// epsilon pass the loaders and assert (or divide by zero) at the first run.
// These checks accept only what both load and run: every key either loader
// reads has the GGUF type it reads, counts are bounded, every tensor the
// graphs use is there, with the type and shape the hyperparameters give,
// and nothing else is.
#pragma once

#include <cstdint>
#include <string>

#include "platform/transcribe/model_file_check.h"

struct gguf_context;
struct ggml_context;

namespace transcribe_impl {

// The text model's shape, as far as the checks and the memory estimate need it.
struct Qwen3TextShape {
  std::uint64_t n_embd = 0;
  std::uint64_t n_layer = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t n_ff = 0;
  std::uint64_t n_vocab = 0;
};

// `meta` holds the file's tensors (gguf_init_from_file with no_alloc and a
// context). The detail names the key or tensor refused.
FileCheck check_qwen3_text_file(const gguf_context* gguf, const ggml_context* meta,
                                Qwen3TextShape& shape);
// `text_width` is the text model's embedding width, which the encoder's
// output must have (checked before, with its own message).
FileCheck check_qwen3_encoder_file(const gguf_context* gguf, const ggml_context* meta,
                                   std::uint64_t text_width);

}  // namespace transcribe_impl
