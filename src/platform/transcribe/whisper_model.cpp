#include "platform/transcribe/whisper_model.h"

#include <ggml.h>
#include <sys/stat.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <unistd.h>
#include <vector>

#include "platform/transcribe/cpu_variants.h"
#include "platform/transcribe/library_hooks.h"
#include "platform/transcribe/model_file_check.h"

namespace transcribe_impl {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file for reading; the status when that fails.
transcribe_status open_file(const std::string& path, File& file, std::uint64_t& size,
                            std::string& detail) {
  file.reset(std::fopen(path.c_str(), "rb"));
  if (!file) {
    detail = "cannot open " + path + ": " + std::strerror(errno);
    return errno == ENOENT ? TRANSCRIBE_ERR_FILE_NOT_FOUND : TRANSCRIBE_ERR_IO;
  }
  struct stat st {};
  if (::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    detail = path + " is not a regular file";
    return TRANSCRIBE_ERR_IO;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return TRANSCRIBE_OK;
}

// whisper.cpp's reads of the model file: many small ones (hyperparameters,
// 50,000 vocabulary entries, tensor headers) from a buffer of our own, large
// ones (tensor data) straight into their destination. No stream lock per read.
class ModelFileReader {
 public:
  explicit ModelFileReader(int fd) : fd_(fd), buf_(std::size_t{1} << 20) {}

  std::size_t read(void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    std::size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        if (n - done >= buf_.size()) {
          const ssize_t got = read_some(out + done, n - done);
          if (got <= 0) return end(done);
          done += static_cast<std::size_t>(got);
          continue;
        }
        const ssize_t got = read_some(buf_.data(), buf_.size());
        if (got <= 0) return end(done);
        pos_ = 0;
        len_ = static_cast<std::size_t>(got);
      }
      const std::size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }
  bool eof() const { return eof_; }

 private:
  ssize_t read_some(char* dst, std::size_t n) {
    ssize_t got;
    do {
      got = ::read(fd_, dst, n);
    } while (got < 0 && errno == EINTR);
    return got;
  }
  std::size_t end(std::size_t done) {
    eof_ = true;
    return done;
  }
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
};

// whisper.cpp's number of languages for a vocabulary size (0: English only).
int language_count(const WhisperHparams& h) {
  return h.n_vocab >= 51865 ? h.n_vocab - 51765 - 1 : 0;
}

// What whisper.cpp's own decoder treats as a failed decode, applied to a
// segment it kept anyway: the token limit reached without an end, or the
// last 32 tokens repeating (entropy below the threshold).
bool gave_up(whisper_state* state, int segment, int token_limit, double entropy_threshold) {
  const int n = whisper_full_n_tokens_from_state(state, segment);
  if (n >= token_limit) return true;
  if (n <= 32) return false;
  std::map<whisper_token, int> counts;
  for (int i = n - 32; i < n; ++i) ++counts[whisper_full_get_token_id_from_state(state, segment, i)];
  double entropy = 0;
  for (const auto& [id, count] : counts) {
    const double p = count / 32.0;
    entropy -= p * std::log(p);
  }
  return entropy < entropy_threshold;
}

class WhisperSession final : public SessionRunner {
 public:
  WhisperSession(whisper_context* ctx, const WhisperHparams& h, std::uint32_t threads)
      : ctx_(ctx), h_(h), threads_(threads) {}
  ~WhisperSession() override {
    if (state_) whisper_free_state(state_);
  }

  bool init() {
    // Back-ends made now carry this session's abort check.
    CpuAbortScope scope(&WhisperSession::aborted_now, this);
    try {
      state_ = whisper_init_state(ctx_);
    } catch (const std::exception& e) {
      library_log(TRANSCRIBE_LOG_ERROR, std::string("whisper state: ") + e.what());
      state_ = nullptr;
    }
    return state_ != nullptr;
  }

  transcribe_status run(const RunRequest& request, const AbortCheck& aborted,
                        RunOutput& out) override {
    out = RunOutput{};
    if (request.count <= 0) return TRANSCRIBE_OK;
    const char* language = request.language;
    const int n_languages = language_count(h_);
    if (n_languages == 0) {
      language = "en";  // an English-only model knows no other language
    } else if (language && *language && std::strcmp(language, "auto") != 0) {
      // A language the model has no token for (Cantonese before large-v3) is
      // detected instead: whisper.cpp would take a neighbouring special token
      // for it.
      const int id = whisper_lang_id(language);
      if (id < 0 || id >= n_languages) {
        library_log(TRANSCRIBE_LOG_WARN, std::string("the model knows no language '") + language +
                                             "': detecting the language instead");
        language = nullptr;
      }
    } else {
      language = nullptr;  // detect
    }

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.n_threads = static_cast<int>(threads_);
    p.beam_search.beam_size = 5;
    p.greedy.best_of = 5;
    p.translate = request.translate;
    p.no_timestamps = !request.timestamps;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.language = language;
    p.detect_language = false;
    if (request.max_new_tokens > 0) p.max_tokens = request.max_new_tokens;
    p.abort_callback = &WhisperSession::aborted_now;
    p.abort_callback_user_data = this;
    p.encoder_begin_callback = [](whisper_context*, whisper_state*, void* self) {
      return !aborted_now(self);
    };
    p.encoder_begin_callback_user_data = this;

    // whisper.cpp 1.9.1 mirrors the input's first WHISPER_N_FFT / 2 samples
    // after the first one into its padding, reading past a shorter input: such
    // input is handed over with silence after it up to that length. (It is far
    // too short to hold speech: whisper.cpp answers no segment for it.)
    constexpr std::int32_t kMinSamples = WHISPER_N_FFT / 2 + 1;
    std::vector<float> padded;
    const float* samples = request.samples;
    std::int32_t count = request.count;
    if (count < kMinSamples) {
      padded.assign(kMinSamples, 0.0f);
      std::copy(samples, samples + count, padded.begin());
      samples = padded.data();
      count = kMinSamples;
    }

    abort_.store(&aborted);
    int rc = -1;
    try {
      rc = whisper_full_with_state(ctx_, state_, p, samples, count);
    } catch (const std::exception& e) {
      library_log(TRANSCRIBE_LOG_ERROR, std::string("whisper run: ") + e.what());
    }
    abort_.store(nullptr);
    // An abort either fails a pass or skips the encoder (which ends the run as
    // if it were complete): the flag decides.
    if (aborted()) return TRANSCRIBE_ERR_ABORTED;
    if (rc != 0) {
      library_log(TRANSCRIBE_LOG_WARN, "whisper_full failed with " + std::to_string(rc));
      return TRANSCRIBE_ERR_RUN_FAILED;
    }

    const int token_limit = whisper_n_text_ctx(ctx_) / 2 - 4;
    bool repeated = false;
    const int n = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state_, i);
      RunSegment seg;
      seg.text = text ? text : "";
      seg.start_ms = whisper_full_get_segment_t0_from_state(state_, i) * 10;
      seg.end_ms = whisper_full_get_segment_t1_from_state(state_, i) * 10;
      out.text += seg.text;
      out.segments.push_back(std::move(seg));
      if (gave_up(state_, i, token_limit, p.entropy_thold)) repeated = true;
    }
    const int lang_id = whisper_full_lang_id_from_state(state_);
    if (const char* code = lang_id >= 0 ? whisper_lang_str(lang_id) : nullptr) out.language = code;
    if (repeated) {
      library_log(TRANSCRIBE_LOG_DEBUG, "run gave up: the output reached the token limit or repeats");
      return TRANSCRIBE_ERR_REPETITION;
    }
    return TRANSCRIBE_OK;
  }

 private:
  static bool aborted_now(void* self) {
    const AbortCheck* check = static_cast<WhisperSession*>(self)->abort_.load();
    return check && (*check)();
  }

  whisper_context* ctx_;
  WhisperHparams h_;
  std::uint32_t threads_;
  whisper_state* state_ = nullptr;
  std::atomic<const AbortCheck*> abort_{nullptr};
};

class WhisperModel final : public ModelRunner {
 public:
  WhisperModel(whisper_context* ctx, const WhisperHparams& h) : ctx_(ctx), h_(h) {}
  ~WhisperModel() override { whisper_free(ctx_); }

  std::string arch() const override { return "whisper"; }
  // One window of audio context, 20 ms per position (30000 ms).
  std::int64_t max_audio_ms() const override { return std::int64_t{h_.n_audio_ctx} * 20; }
  std::int64_t max_text_tokens() const override { return h_.n_text_ctx / 2 - 4; }

  transcribe_status create_session(const SessionOptions& options,
                                   std::unique_ptr<SessionRunner>& out) const override {
    // Models narrower than 256 (test models) run on one thread by default:
    // their graph nodes are too small to share, and the threads' barrier
    // between nodes would cost more than the work (far more on a busy machine).
    const std::uint32_t threads = options.n_threads > 0     ? options.n_threads
                                  : h_.n_audio_state < 256 ? 1u
                                                           : default_run_threads();
    auto session = std::make_unique<WhisperSession>(ctx_, h_, threads);
    if (!session->init()) return TRANSCRIBE_ERR_SESSION_FAILED;
    out = std::move(session);
    return TRANSCRIBE_OK;
  }

 private:
  whisper_context* ctx_;
  WhisperHparams h_;
};

}  // namespace

bool is_ggml_file(std::string_view head) {
  std::uint32_t magic = 0;
  if (head.size() < sizeof(magic)) return false;
  std::memcpy(&magic, head.data(), sizeof(magic));
  return magic == kGgmlFileMagic;
}

bool is_gguf_file(std::string_view head) { return head.starts_with("GGUF"); }

std::uint64_t whisper_device_bytes(const WhisperHparams& h, std::uint64_t file_size) {
  auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(v > 0 ? v : 0); };
  auto pad256 = [](std::uint64_t v) { return (v + 255) / 256 * 256; };
  constexpr std::uint64_t kF16 = 2, kF32 = 4, kBeams = 5;
  const std::uint64_t kv_self =
      2 * u(h.n_text_state) * u(h.n_text_layer) * pad256(u(h.n_text_ctx)) * kBeams * kF16;
  const std::uint64_t kv_cross =
      2 * u(h.n_text_state) * u(h.n_text_layer) * pad256(u(h.n_audio_ctx)) * kF16;
  const std::uint64_t kv_pad = 2 * u(h.n_audio_state) * pad256(u(h.n_audio_ctx)) * kF16;
  // The encoder's activations are n_audio_ctx x n_audio_state (the MLP's four
  // times that); the decoder's largest are the logits of a prompt pass.
  const std::uint64_t encoder = 12 * u(h.n_audio_ctx) * u(h.n_audio_state) * kF32;
  const std::uint64_t decoder =
      u(h.n_vocab) * (u(h.n_text_ctx) / 2) * kF32 + 12 * u(h.n_text_ctx) * u(h.n_text_state) * kF32;
  return file_size + kv_self + kv_cross + kv_pad + encoder + decoder;
}

transcribe_status open_whisper_model(const std::string& path, const Placement& placement,
                                     std::unique_ptr<ModelRunner>& out, std::string& detail) {
  install_hooks();
  File file;
  std::uint64_t size = 0;
  if (transcribe_status st = open_file(path, file, size, detail); st != TRANSCRIBE_OK) return st;
  WhisperHparams h;
  FileCheck check = check_whisper_file(file.get(), size, h);
  if (check.status != TRANSCRIBE_OK) {
    detail = "whisper model refused: " + check.detail;
    return check.status;
  }
  if (placement.gpu) {
    const std::uint64_t need = whisper_device_bytes(h, size);
    if (placement.free_bytes < need) {
      detail = placement.device_name + " has " + std::to_string(placement.free_bytes) +
               " bytes of memory free; the model needs about " + std::to_string(need);
      return TRANSCRIBE_ERR_DEVICE_MEMORY;
    }
  }
  const int fd = ::fileno(file.get());
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    detail = "cannot rewind " + path;
    return TRANSCRIBE_ERR_IO;
  }
  // whisper.cpp reads the file that was checked, through the same descriptor.
  ModelFileReader reader(fd);
  whisper_model_loader loader{};
  loader.context = &reader;
  loader.read = [](void* ctx, void* output, size_t size) -> size_t {
    return static_cast<ModelFileReader*>(ctx)->read(output, size);
  };
  loader.eof = [](void* ctx) -> bool { return static_cast<ModelFileReader*>(ctx)->eof(); };
  loader.close = [](void*) {};
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = placement.gpu;
  params.gpu_device = placement.gpu ? placement.gpu_index : 0;
  whisper_context* ctx = nullptr;
  {
    CpuAbortScope no_abort(nullptr, nullptr);
    ctx = whisper_init_with_params_no_state(&loader, params);
  }
  if (!ctx) {
    detail = "whisper.cpp could not load " + path;
    return TRANSCRIBE_ERR_INVALID_MODEL;
  }
  out = std::make_unique<WhisperModel>(ctx, h);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe_impl
