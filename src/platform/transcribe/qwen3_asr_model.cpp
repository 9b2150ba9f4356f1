/*
 * Loads a Qwen3-ASR text model with its audio encoder through llama.cpp and transcribes audio with
 * them. Opening checks both files' headers, holds a GPU's free memory against an estimate, loads
 * the pair and enlarges the context until a run can take 30 seconds. The loaded pair is shared by
 * the model and its sessions and lives until the last of them is gone. A session has a llama
 * context of its own: a run clears it, feeds in the prompt with the audio, then picks the
 * likeliest token again and again until an end token, a limit, a repetition or an abort.
 */
#include "platform/transcribe/qwen3_asr_model.h"

#include <ggml-backend.h>
#include <gguf.h>
#include <llama.h>
#include <mtmd-helper.h>
#include <mtmd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/utf8_text.h"
#include "platform/transcribe/library_hooks.h"
#include "platform/transcribe/qwen3_asr_file_check.h"
#include "platform/transcribe/qwen3_asr_reply.h"

namespace transcribe_impl {
namespace {

// Samples are not resampled here: the opener refuses an encoder of another rate, and run turns
// sample counts into milliseconds with this figure.
constexpr std::uint32_t kSampleRate = 16000;
// Sets the context's batch sizes, the step in which the prompt is evaluated and the batch in the
// memory estimate. Change them together: llama_decode does not take more tokens at once than the
// context's batch.
constexpr std::uint32_t kBatchTokens = 512;
// The window the encoder takes in one pass, and what a run must hold at least.
constexpr std::uint32_t kWindowMs = 8000;
constexpr std::int64_t kMinAudioMs = 30000;

// unique_ptr calls its deleter only for a non-null pointer, so this closer and those below need no
// test.
struct GgufCloser {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
using Gguf = std::unique_ptr<gguf_context, GgufCloser>;
struct GgmlCloser {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// What the checks read of one GGUF file: its keys and its tensors' table.
struct GgufFacts {
  // Empty when the key is absent or not a string.
  std::string arch;
  std::uint64_t file_size = 0;
  Gguf ctx;
  // Holds the tensors' names, types and shapes without their data. The file checks take shapes
  // from here, and keys and types from ctx.
  std::unique_ptr<ggml_context, GgmlCloser> meta;
};

// This reader and the two below test the type themselves, because they run before the file check
// has looked at the keys. A key of another type counts as absent.
std::optional<std::string> string_key(const gguf_context* c, const char* key) {
  const std::int64_t id = gguf_find_key(c, key);
  if (id < 0 || gguf_get_kv_type(c, id) != GGUF_TYPE_STRING) return std::nullopt;
  const char* v = gguf_get_val_str(c, id);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::uint64_t> uint_key(const gguf_context* c, const char* key) {
  const std::int64_t id = gguf_find_key(c, key);
  if (id < 0) return std::nullopt;
  switch (gguf_get_kv_type(c, id)) {
    case GGUF_TYPE_UINT32:
      return gguf_get_val_u32(c, id);
    case GGUF_TYPE_INT32: {
      const std::int32_t v = gguf_get_val_i32(c, id);
      // A negative number counts as absent; converted straight to unsigned, -1 would become an
      // enormous width.
      return v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt;
    }
    case GGUF_TYPE_UINT64:
      return gguf_get_val_u64(c, id);
    default:
      return std::nullopt;
  }
}

bool bool_key(const gguf_context* c, const char* key) {
  const std::int64_t id = gguf_find_key(c, key);
  return id >= 0 && gguf_get_kv_type(c, id) == GGUF_TYPE_BOOL && gguf_get_val_bool(c, id);
}

// Reads a GGUF file's header and tensor table (no tensor data) and checks that
// the file holds every tensor's data: llama.cpp's readers of the encoder do
// not check their reads, so a file cut short would load and run on garbage.
transcribe_status read_gguf(const std::string& path, const char* role, GgufFacts& facts,
                            std::string& detail) {
  // stat comes before the parser, which answers only null on a fault: this way a missing file, an
  // unreadable one and a directory each get their own message.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT becomes TRANSCRIBE_ERR_FILE_NOT_FOUND, for the encoder as well as the text
    // model; role and path in the detail tell which one it was.
    const bool missing = errno == ENOENT;
    detail = std::string("the ") + role + " " + path +
             (missing ? " is missing" : std::string(" cannot be read: ") + std::strerror(errno));
    return missing ? TRANSCRIBE_ERR_FILE_NOT_FOUND : TRANSCRIBE_ERR_IO;
  }
  if (!S_ISREG(st.st_mode)) {
    detail = std::string("the ") + role + " " + path + " is not a regular file";
    return TRANSCRIBE_ERR_IO;
  }
  facts.file_size = static_cast<std::uint64_t>(st.st_size);
  gguf_init_params params{};
  // The tensors in meta get shapes but no data, so a file of gigabytes costs little memory here.
  params.no_alloc = true;
  ggml_context* meta = nullptr;
  params.ctx = &meta;
  facts.ctx.reset(gguf_init_from_file(path.c_str(), params));
  // Both results are owned from here on, before the first return that follows.
  facts.meta.reset(meta);
  if (!facts.ctx) {
    detail = std::string("the ") + role + " " + path + " is not a readable GGUF file";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  const gguf_context* c = facts.ctx.get();
  facts.arch = string_key(c, "general.architecture").value_or("");
  // Tensor offsets count from the data section, and the furthest end decides. With data at 1,000,
  // a tensor at 0 of 400 bytes and one at 416 of 100, end is 1,516, so a file of 1,500 bytes is
  // truncated. Padding after the last tensor is not asked for.
  std::uint64_t end = gguf_get_data_offset(c);
  for (std::int64_t i = 0; i < gguf_get_n_tensors(c); ++i) {
    end = std::max<std::uint64_t>(
        end, gguf_get_data_offset(c) + gguf_get_tensor_offset(c, i) + gguf_get_tensor_size(c, i));
  }
  if (end > facts.file_size) {
    detail = std::string("the ") + role + " " + path + " is truncated: it has " +
             std::to_string(facts.file_size) + " bytes, its tensors need " + std::to_string(end);
    return TRANSCRIBE_ERR_TRUNCATED_MODEL;
  }
  return TRANSCRIBE_OK;
}

// The architecture is looked at before the detailed check, so that two mix-ups get a plain
// message: the encoder given in place of the text model, and a GGUF file of some other model. s is
// filled by the file check and is usable only after TRANSCRIBE_OK.
transcribe_status check_text_model(const std::string& path, const GgufFacts& f, Qwen3TextShape& s,
                                   std::string& detail) {
  if (f.arch == "clip") {
    detail = path + " is an audio encoder, not a text model: load the text model beside it";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  if (f.arch != "qwen3vl") {
    detail = "GGUF model of architecture '" + f.arch +
             "': this library runs Qwen3-ASR text models (architecture 'qwen3vl') and Whisper GGML models";
    return TRANSCRIBE_ERR_UNSUPPORTED_MODEL;
  }
  const FileCheck check = check_qwen3_text_file(f.ctx.get(), f.meta.get(), s);
  if (check.status != TRANSCRIBE_OK) {
    detail = "the text model " + path + " is refused: " + check.detail;
    return check.status;
  }
  return TRANSCRIBE_OK;
}

// Runs after check_text_model, whose shape it needs. The questions go from broad to narrow, so the
// message names the broadest mismatch: is it an encoder at all, is it this kind, does its width
// fit the text model, and are its keys and tensors right.
transcribe_status check_encoder(const std::string& path, const std::string& text_path,
                                const GgufFacts& f, const Qwen3TextShape& text, std::string& detail) {
  const gguf_context* c = f.ctx.get();
  if (f.arch != "clip") {
    detail = "the audio encoder " + path + " is a model of architecture '" + f.arch +
             "', not an audio encoder ('clip')";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  // The audio key wins here and the common key is the fallback, while mtmd takes the common one
  // first. check_qwen3_encoder_file refuses a common key with another value, so the two orders
  // cannot end in different projectors.
  const std::string projector = string_key(c, "clip.audio.projector_type")
                                    .value_or(string_key(c, "clip.projector_type").value_or(""));
  if (!bool_key(c, "clip.has_audio_encoder") || projector != "qwen3a") {
    detail = "the audio encoder " + path + " is not a Qwen3-ASR audio encoder (projector '" +
             projector + "')";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  // An absent key gives 0, which cannot match: the text check has accepted only widths of 1 or
  // more.
  const std::uint64_t width = uint_key(c, "clip.audio.projection_dim").value_or(0);
  if (width != text.n_embd) {
    detail = "the audio encoder " + path + " does not belong to " + text_path + ": its output is " +
             std::to_string(width) + " wide, the text model's embeddings " +
             std::to_string(text.n_embd);
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  const FileCheck check = check_qwen3_encoder_file(c, f.meta.get(), text.n_embd);
  if (check.status != TRANSCRIBE_OK) {
    detail = "the audio encoder " + path + " is refused: " + check.detail;
    return check.status;
  }
  return TRANSCRIBE_OK;
}

// About what the pair takes of a GPU's memory: both files' weights, the
// context's F16 caches and the compute buffers of a full batch (its
// activations and one position's logits) and of one encoder window. An
// estimate that errs high.
std::uint64_t qwen3_device_bytes(const Qwen3TextShape& s, std::uint64_t files) {
  constexpr std::uint64_t kF16 = 2, kF32 = 4;
  // The leading 2 is for keys and values. With 28 layers and 8 key/value heads of 128, each token
  // of context takes 2 * 28 * 8 * 128 * 2 = 114,688 bytes.
  const std::uint64_t kv = 2 * s.n_layer * kQwen3ContextTokens * s.n_head_kv * s.head_dim * kF16;
  // With 151,936 tokens, width 1,024 and feed-forward width 3,072: 151,936 + 512 * (16,384 +
  // 12,288) = 14,832,000 floats, about 59 MB. Logits count once because the context is made with
  // n_outputs_max = 1; raise both together.
  const std::uint64_t batch =
      (s.n_vocab + std::uint64_t{kBatchTokens} * (16 * s.n_embd + 4 * s.n_ff)) * kF32;
  // 64 MiB, the same for any encoder width.
  const std::uint64_t encoder = 64ull << 20;
  return files + kv + batch + encoder;
}

struct ModelCloser {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct EncoderCloser {
  void operator()(mtmd_context* m) const { mtmd_free(m); }
};
struct ContextCloser {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct ChunksCloser {
  void operator()(mtmd_input_chunks* c) const { mtmd_input_chunks_free(c); }
};
struct BitmapCloser {
  void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
using ChunksPtr = std::unique_ptr<mtmd_input_chunks, ChunksCloser>;
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapCloser>;

// The loaded pair, shared by its sessions. The encoder's context is not safe
// for two runs at once: its passes take `encode_mu`.
struct Qwen3Pair {
  // Declared before encoder, which is built on this model: members are destroyed in reverse order,
  // so the encoder goes first.
  std::unique_ptr<llama_model, ModelCloser> model;
  std::unique_ptr<mtmd_context, EncoderCloser> encoder;
  std::mutex encode_mu;
  // In tokens, for each session's context. The opener may raise it, but only before a session
  // exists.
  std::uint32_t n_ctx = kQwen3ContextTokens;
  std::int64_t max_audio_ms = 0;
  // For sessions that ask for 0 threads, and for the encoder.
  std::uint32_t default_threads = 1;
  bool gpu = false;
};

// The prompt's chunks for these samples; null when the encoder's
// preprocessing refuses them.
ChunksPtr tokenize(const Qwen3Pair& pair, const float* samples, std::size_t count,
                   const std::string& prompt) {
  // The prompt must hold mtmd's marker exactly once, since one bitmap is passed and mtmd_tokenize
  // fails when the counts differ. The bitmap is freed on return; only the chunks are handed back.
  BitmapPtr bitmap(mtmd_bitmap_init_from_audio(count, samples));
  ChunksPtr chunks(mtmd_input_chunks_init());
  if (!bitmap || !chunks) return nullptr;
  // Borrows the prompt's characters, which the caller keeps alive during the call. parse_special
  // turns control tokens written in the prompt into single tokens instead of plain text.
  mtmd_input_text text{prompt.c_str(), prompt.size(), /*add_special=*/true, /*parse_special=*/true};
  const mtmd_bitmap* bitmaps[] = {bitmap.get()};
  if (mtmd_tokenize(pair.encoder.get(), chunks.get(), &text, bitmaps, 1) != 0) return nullptr;
  return chunks;
}

// measure_max_audio_ms takes this from the total to find what the prompt costs without any audio.
std::size_t audio_tokens(const mtmd_input_chunks* chunks) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks); ++i) {
    const mtmd_input_chunk* c = mtmd_input_chunks_get(chunks, i);
    if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_AUDIO) n += mtmd_input_chunk_get_n_tokens(c);
  }
  return n;
}

// How much audio one run holds: the context less the prompt's own tokens and
// the reply's room, at the encoder's rate of tokens per window (measured on
// one window of silence, so the figure follows the model, whatever its
// layout). Whole seconds, one less than what fits, for the last window's
// rounding.
std::int64_t measure_max_audio_ms(const Qwen3Pair& pair, std::uint32_t n_ctx) {
  // One hop (10 ms) short of the window: still its 104 tokens (a partial last
  // chunk of 99 frames gives 13), and never a second window.
  const std::vector<float> silence(std::size_t{kSampleRate} * kWindowMs / 1000 - kSampleRate / 100,
                                   0.0f);
  // A language is passed, so what is measured is the prompt of a run with a set language, not of a
  // detecting one.
  ChunksPtr chunks = tokenize(pair, silence.data(), silence.size(),
                              qwen3_asr_prompt(mtmd_default_marker(), "Chinese"));
  if (!chunks) return 0;
  const std::size_t audio = audio_tokens(chunks.get());
  const std::size_t all = mtmd_helper_get_n_tokens(chunks.get());
  // audio is the divisor below, so 0 must not get through. A total no larger than the audio part
  // would mean a prompt without text.
  if (audio == 0 || all <= audio) return 0;
  // Signed on purpose of the next test: in a small context the difference falls below zero and is
  // caught, where unsigned numbers would wrap to a huge room.
  const std::int64_t room = static_cast<std::int64_t>(n_ctx) - static_cast<std::int64_t>(all - audio) -
                            static_cast<std::int64_t>(kQwen3ReplyTokens);
  if (room <= 0) return 0;
  // With room for 3,000 tokens and 104 per window of 8 seconds: 3,000 * 8 / 104 is 230, less one
  // makes 229 seconds, or 229,000 ms. The product comes first, because 8 / 104 alone is 0 in
  // integers.
  const std::int64_t seconds =
      room * (kWindowMs / 1000) / static_cast<std::int64_t>(audio) - 1;
  return seconds > 0 ? seconds * 1000 : 0;
}

// init must have succeeded before run, which uses ctx_ without a test; create_session gives out
// only such sessions. The llama context keeps this object's address for its abort callback, so a
// session must stay where it was made.
class Qwen3Session final : public SessionRunner {
 public:
  Qwen3Session(std::shared_ptr<Qwen3Pair> pair, std::uint32_t threads)
      : pair_(std::move(pair)), threads_(threads) {}

  bool init() {
    llama_context_params p = llama_context_default_params();
    p.n_ctx = pair_->n_ctx;
    p.n_batch = kBatchTokens;
    p.n_ubatch = kBatchTokens;
    // run evaluates everything as sequence 0.
    p.n_seq_max = 1;
    // Only the last position's logits are read: a batch's worth of them
    // (512 x 151,936 floats for the published models) would be 300 MB kept for nothing.
    p.n_outputs_max = 1;
    p.n_threads = static_cast<std::int32_t>(threads_);
    p.n_threads_batch = static_cast<std::int32_t>(threads_);
    // Equal greedy texts on the CPU and on a GPU.
    p.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
    // llama.cpp can ask this in the middle of a decode, so a run can stop there and not just
    // between two tokens.
    p.abort_callback = &Qwen3Session::aborted_now;
    p.abort_callback_data = this;
    p.no_perf = true;
    // Both are on by default in llama.cpp. They follow the placement, so a model placed on the CPU
    // keeps its caches and its work there on a machine with a GPU too.
    p.offload_kqv = pair_->gpu;
    p.op_offload = pair_->gpu;
    ctx_.reset(llama_init_from_model(pair_->model.get(), p));
    return ctx_ != nullptr;
  }

  transcribe_status run(const RunRequest& request, const AbortCheck& aborted,
                        RunOutput& out) override {
    // Reset first, so an early return leaves out empty rather than with an earlier run's text.
    out = RunOutput{};
    // llama.cpp asserts on a single sample (ending the process) and decodes a
    // non-finite one into garbage without a word.
    if (request.count < 2) {
      library_log(TRANSCRIBE_LOG_WARN, "run refused: " + std::to_string(request.count) +
                                           " samples; Qwen3-ASR needs at least 2");
      return TRANSCRIBE_ERR_INPUT_TOO_SHORT;
    }
    for (std::int32_t i = 0; i < request.count; ++i) {
      if (!std::isfinite(request.samples[i])) {
        library_log(TRANSCRIBE_LOG_WARN,
                    "run refused: sample " + std::to_string(i) + " is not a finite number");
        return TRANSCRIBE_ERR_INVALID_INPUT;
      }
    }
    std::string language;
    // Null, an empty string and "auto" leave language empty, which asks for detection. A code
    // without a name does the same with a warning; the run is not refused.
    if (request.language && *request.language && std::strcmp(request.language, "auto") != 0) {
      if (const auto name = qwen3_language_name(request.language)) {
        language = std::string(*name);
      } else {
        library_log(TRANSCRIBE_LOG_WARN, std::string("the model knows no language '") +
                                             request.language + "': detecting the language instead");
      }
    }

    // aborted_now reaches the caller's check through this pointer, which is good only while run is
    // active. It is set just before the work and cleared after it, so a call between runs finds
    // null.
    abort_.store(&aborted);
    const transcribe_status st = run_locked(request, language, aborted, out);
    abort_.store(nullptr);
    return st;
  }

 private:
  // Entered without a lock, despite the name: encode_mu is taken inside, for one chunk at a time,
  // so another session can encode between two chunks.
  transcribe_status run_locked(const RunRequest& request, const std::string& language,
                               const AbortCheck& aborted, RunOutput& out) {
    llama_context* lctx = ctx_.get();
    mtmd_context* mctx = pair_->encoder.get();
    // Positions start at 0 again below, so what an earlier run left in the cache has to go first.
    llama_memory_clear(llama_get_memory(lctx), true);

    ChunksPtr chunks = tokenize(*pair_, request.samples, static_cast<std::size_t>(request.count),
                                qwen3_asr_prompt(mtmd_default_marker(), language));
    if (!chunks) {
      library_log(TRANSCRIBE_LOG_WARN, "the audio could not be turned into the model's input");
      return TRANSCRIBE_ERR_RUN_FAILED;
    }
    const std::size_t prompt_tokens = mtmd_helper_get_n_tokens(chunks.get());
    // Decides by the real token count, where max_audio_ms is only a figure worked out beforehand.
    // In a context of 4,096, a prompt of 4,094 tokens passes and one of 4,095 is refused.
    if (prompt_tokens + 1 >= pair_->n_ctx) return TRANSCRIBE_ERR_INPUT_TOO_LONG;

    llama_pos n_past = 0;
    const std::size_t n_chunks = mtmd_input_chunks_size(chunks.get());
    for (std::size_t i = 0; i < n_chunks; ++i) {
      // Asked before each chunk, so a stop request takes effect before another encoder pass
      // begins.
      if (aborted()) return TRANSCRIBE_ERR_ABORTED;
      const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
      std::unique_lock<std::mutex> encoding;
      // Text chunks do not use the encoder. For audio the lock holds to the end of this pass of
      // the loop, because the helper also decodes the embeddings, which lie in the encoder
      // context's own buffer until the next encoding overwrites them.
      if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) {
        encoding = std::unique_lock(pair_->encode_mu);
      }
      // The helper adds a text chunk's tokens to *new_n_past (and sets it for
      // audio): it starts from where this chunk starts.
      llama_pos next = n_past;
      // Logits are asked for only with the last chunk; the first reply token is picked from them.
      const std::int32_t rc = mtmd_helper_eval_chunk_single(
          mctx, lctx, chunk, n_past, 0, kBatchTokens, i + 1 == n_chunks, &next);
      if (rc != 0) {
        // An abort inside the computation also shows as a non-zero code, so the request is asked
        // again before this is logged as a failure. The decoding loop below does the same.
        if (aborted()) return TRANSCRIBE_ERR_ABORTED;
        library_log(TRANSCRIBE_LOG_WARN, "the prompt's part " + std::to_string(i) +
                                             " could not be evaluated (" + std::to_string(rc) + ")");
        return TRANSCRIBE_ERR_RUN_FAILED;
      }
      n_past = next;
    }

    const llama_vocab* vocab = llama_model_get_vocab(pair_->model.get());
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    const std::int64_t room = static_cast<std::int64_t>(pair_->n_ctx) - n_past;
    const bool caller_limit = request.max_new_tokens > 0;
    // A limit from the caller replaces the model's own, even a higher one, but the context's room
    // bounds both. With room for 3,000 tokens, max_new_tokens of 50 gives 50, and 0 gives the
    // smaller of 3,000 and kQwen3ReplyTokens.
    const std::int64_t limit = std::min<std::int64_t>(
        room, caller_limit ? request.max_new_tokens : kQwen3ReplyTokens);

    std::string reply;
    std::vector<int> tokens;
    bool ended = false, repeating = false;
    char piece[256];
    while (static_cast<std::int64_t>(tokens.size()) < limit) {
      if (aborted()) return TRANSCRIBE_ERR_ABORTED;
      // -1 is the latest output: the prompt's last position at first, then the token decoded at
      // the end of the previous pass.
      const float* logits = llama_get_logits_ith(lctx, -1);
      if (!logits) return TRANSCRIBE_ERR_RUN_FAILED;
      // No sampling: the highest logit wins. max_element returns the first of equal values, so a
      // tie goes to the lower id and equal logits give equal tokens.
      const llama_token next =
          static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
      if (llama_vocab_is_eog(vocab, next)) {
        ended = true;
        break;
      }
      tokens.push_back(next);
      // The final true writes special tokens out as text as well, so they reach parse_qwen3_reply.
      // A token that yields no bytes adds nothing to reply but still counts towards the limit and
      // the repetition test.
      const std::int32_t n = llama_token_to_piece(vocab, next, piece, sizeof(piece), 0, true);
      if (n > 0) reply.append(piece, static_cast<std::size_t>(n));
      // Tested before the decode, so a looping run does not pay for one more step.
      if (tokens_repeating(tokens)) {
        repeating = true;
        break;
      }
      llama_token t = next;
      // The batch only points at t, which must therefore outlive llama_decode. It carries no
      // position: llama.cpp goes on after the last one in the cache.
      llama_batch batch = llama_batch_get_one(&t, 1);
      const std::int32_t rc = llama_decode(lctx, batch);
      if (rc != 0) {
        if (aborted()) return TRANSCRIBE_ERR_ABORTED;
        library_log(TRANSCRIBE_LOG_WARN, "decoding failed (" + std::to_string(rc) + ")");
        return TRANSCRIBE_ERR_RUN_FAILED;
      }
      ++n_past;
    }

    // Byte tokens glue into characters; a run may end inside one (the token
    // limit, a repetition, a character the model never finishes).
    Qwen3Reply parsed = parse_qwen3_reply(kv::utf8_run_text(reply));
    out.text = std::move(parsed.text);
    // A language set by the caller is reported whatever the model wrote. run turned its code into
    // the name for the prompt, and this turns the name back into a code.
    out.language = language.empty() ? std::move(parsed.language)
                                    : std::string(qwen3_language_code(language).value_or(""));
    RunSegment seg;
    seg.text = out.text;
    // One segment spans all the audio, from 0: 40,000 samples end at 2,500 ms. The count is
    // widened first, because a 32-bit product would overflow beyond about 134 seconds.
    seg.end_ms = std::int64_t{request.count} * 1000 / kSampleRate;
    out.segments.push_back(std::move(seg));
    // As for Whisper: output that loops, or runs to the model's own limit
    // without an end, is a run that gave up; its text so far is kept.
    if (repeating || (!ended && !caller_limit)) {
      // A run that stops at the caller's own max_new_tokens does not come here: stopping there was
      // asked for, and it returns TRANSCRIBE_OK.
      library_log(TRANSCRIBE_LOG_DEBUG, "run gave up: the output reached the token limit or repeats");
      return TRANSCRIBE_ERR_REPETITION;
    }
    return TRANSCRIBE_OK;
  }

  // Static because llama.cpp takes a plain function pointer; self is the session set as
  // abort_callback_data. Computing threads may call it, hence the atomic load. False means carry
  // on, also when no run is active.
  static bool aborted_now(void* self) {
    const AbortCheck* check = static_cast<Qwen3Session*>(self)->abort_.load();
    return check && (*check)();
  }

  // Declared before ctx_ and so released after it: the context must be freed while its model is
  // still loaded. Holding a share also keeps the weights when the Qwen3Model goes first.
  std::shared_ptr<Qwen3Pair> pair_;
  std::uint32_t threads_;
  std::unique_ptr<llama_context, ContextCloser> ctx_;
  std::atomic<const AbortCheck*> abort_{nullptr};
};

class Qwen3Model final : public ModelRunner {
 public:
  explicit Qwen3Model(std::shared_ptr<Qwen3Pair> pair) : pair_(std::move(pair)) {}

  std::string arch() const override { return "qwen3_asr"; }
  std::int64_t max_audio_ms() const override { return pair_->max_audio_ms; }
  std::int64_t max_text_tokens() const override { return kQwen3ReplyTokens; }

  transcribe_status create_session(const SessionOptions& options,
                                   std::unique_ptr<SessionRunner>& out) const override {
    // 0 takes the pair's default. out is assigned only after init has succeeded, so a failure
    // leaves it as it was.
    const std::uint32_t threads = options.n_threads > 0 ? options.n_threads : pair_->default_threads;
    auto session = std::make_unique<Qwen3Session>(pair_, threads);
    if (!session->init()) return TRANSCRIBE_ERR_SESSION_FAILED;
    out = std::move(session);
    return TRANSCRIBE_OK;
  }

 private:
  std::shared_ptr<Qwen3Pair> pair_;
};

}  // namespace

// The encoder is found by its name alone: /models/asr.gguf goes with /models/mmproj-asr.gguf. A
// bare file name has an empty parent path, so the result is a bare name too.
std::string qwen3_encoder_path(const std::string& text_model_path) {
  const std::filesystem::path p(text_model_path);
  return (p.parent_path() / ("mmproj-" + p.filename().string())).string();
}

// The header checks come first, so a wrong file is refused before gigabytes are loaded. out is set
// only at the very end; every earlier return fills detail, and the owning pointers free what was
// loaded by then.
transcribe_status open_qwen3_asr_model(const std::string& path, const Placement& placement,
                                       std::unique_ptr<ModelRunner>& out, std::string& detail) {
  install_hooks();
  GgufFacts text;
  if (transcribe_status st = read_gguf(path, "text model", text, detail); st != TRANSCRIBE_OK)
    return st;
  Qwen3TextShape shape;
  if (transcribe_status st = check_text_model(path, text, shape, detail); st != TRANSCRIBE_OK)
    return st;
  const std::string encoder_path = qwen3_encoder_path(path);
  GgufFacts encoder;
  if (transcribe_status st = read_gguf(encoder_path, "audio encoder", encoder, detail);
      st != TRANSCRIBE_OK)
    return st;
  if (transcribe_status st = check_encoder(encoder_path, path, encoder, shape, detail);
      st != TRANSCRIBE_OK)
    return st;
  if (placement.gpu) {
    // The file sizes count as the weights' sizes, since GGUF keeps tensors in the form in which
    // they are computed with. A CPU placement is not measured.
    const std::uint64_t need = qwen3_device_bytes(shape, text.file_size + encoder.file_size);
    if (placement.free_bytes < need) {
      detail = placement.device_name + " has " + std::to_string(placement.free_bytes) +
               " bytes of memory free; the model needs about " + std::to_string(need);
      return TRANSCRIBE_ERR_DEVICE_MEMORY;
    }
  }
  // Drops both tables before the loaders read the files again. shape holds plain numbers and stays
  // usable.
  text = GgufFacts{};
  encoder = GgufFacts{};

  auto pair = std::make_shared<Qwen3Pair>();
  pair->gpu = placement.gpu;
#ifdef TRANSCRIBE_TEST_HOOKS
  // Test build only: another context, to compare runs across context sizes.
  if (const char* v = std::getenv("KV_TRANSCRIBE_TEST_QWEN3_CONTEXT"))
    pair->n_ctx = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
#endif
  // Models narrower than 256 (test models) run on one thread: their graph
  // nodes are too small to share between threads.
  pair->default_threads = shape.n_embd < 256 ? 1u : default_run_threads();

  // A null-terminated list. For the CPU its first entry is null, which makes it an empty list; a
  // null pointer in mp.devices would instead let llama.cpp use all devices it finds.
  ggml_backend_dev_t devices[2] = {placement.gpu ? placement.device : nullptr, nullptr};
  llama_model_params mp = llama_model_default_params();
  mp.devices = devices;  // none: the CPU alone
  // -1 puts all layers on the device, 0 none.
  mp.n_gpu_layers = placement.gpu ? -1 : 0;
  mp.split_mode = LLAMA_SPLIT_MODE_NONE;
  // Counts within the list above, which holds one device, and not among the machine's GPUs.
  mp.main_gpu = 0;
  // True means go on loading. Without a callback llama.cpp installs its own, which prints progress
  // dots.
  mp.progress_callback = [](float, void*) { return true; };
  pair->model.reset(llama_model_load_from_file(path.c_str(), mp));
  if (!pair->model) {
    detail = "llama.cpp could not load the text model " + path;
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }

  mtmd_context_params ep = mtmd_context_params_default();
  ep.use_gpu = placement.gpu;
  ep.device = placement.gpu ? placement.device : nullptr;
  ep.print_timings = false;
  ep.n_threads = static_cast<int>(pair->default_threads);
  ep.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  // No trial pass at load. The measurement below does not run the encoder either: it only
  // tokenises.
  ep.warmup = false;
  // Needs the loaded text model, so the two loads cannot change places.
  pair->encoder.reset(mtmd_init_from_file(encoder_path.c_str(), pair->model.get(), ep));
  if (!pair->encoder) {
    detail = "llama.cpp could not load the audio encoder " + encoder_path;
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  if (!mtmd_support_audio(pair->encoder.get()) ||
      mtmd_get_audio_sample_rate(pair->encoder.get()) != static_cast<int>(kSampleRate)) {
    detail = "the audio encoder " + encoder_path + " does not take 16 kHz audio";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }

  // The context holds at least kMinAudioMs of audio with the prompt and the reply.
  pair->max_audio_ms = measure_max_audio_ms(*pair, pair->n_ctx);
  // A figure above 0 grows with the context, so the doubling comes to an end; 0 skips the loop and
  // is refused below. No session exists yet, so n_ctx can still change.
  while (pair->max_audio_ms > 0 && pair->max_audio_ms < kMinAudioMs) {
    pair->n_ctx *= 2;
    pair->max_audio_ms = measure_max_audio_ms(*pair, pair->n_ctx);
  }
  if (pair->max_audio_ms <= 0) {
    detail = "the audio encoder " + encoder_path + " gives no tokens for audio";
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  out = std::make_unique<Qwen3Model>(std::move(pair));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe_impl
