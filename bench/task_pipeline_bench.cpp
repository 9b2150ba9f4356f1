// One hour of espeak-ng speech (two voices taking turns) through the decoder
// and the speech stages of a task run, on the generated models with
// diarization on: the time spent outside the model runs as a share of the
// audio's duration (goal: at most 1 %), and the shares of decoding, detection,
// diarization and recognition (the figures leave out the runs made again, below).
// Every recogniser run the pipeline makes (on the program's blocking pool) is
// made again at once by a process of its own from one thread, so both see the
// same load: `recogniser pool/one-thread ratio R` (goal <= 1.05), the median of
// the runs' own ratios. The reference is another process because whatever the
// pool threads leave behind in this one (OpenMP teams of the threads that ran
// ggml) slows every later run in it, a replay too, as much as the pool's run;
// the reference process is this program started again
// (`--one-thread-reference [model]`, not for users): it loads the same
// recogniser, reads each run's audio from a pipe, runs it on its main thread
// and answers the text and the run's time. With --qwen3 the ratio can show
// runs left on pool threads only where the cores the benchmark may use are at
// least the speech library's threads (it says when they are fewer).
//
//   bench_task_pipeline [minutes] [--qwen3]     (default 60 minutes; 10 with --qwen3)
//
// --qwen3: the recogniser is the speech library (the product build) with the
// Qwen3-ASR 0.6B bench pair (published layout, random weights; made on first
// use in the build folder's bench-models/), instead of the generated
// Paraformer model on ONNX Runtime.
//
// The model runs are timed by thin wrappers around the engines: the detector's
// stream (its features and model), each recognition and each punctuation call.
// Diarization is timed as a whole (embeddings and clustering), so the figure
// outside the model runs is an upper bound that excludes the clustering.
// The user and system CPU times are this process's (the pipeline and its pool)
// and, apart, the reference process's.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qwen3_bench_pair.h"
#include "runtime/runtime.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_engine.h"
#include "task/media_decoder/ffmpeg.h"
#include "task/speech_stages.h"
#include "test_models/test_models.h"
#include "transcribe_core/punctuation_engine/ct_transformer.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/speaker_diarization/campplus.h"

// GCC 12 misreads coroutine frame deallocation (a known false positive).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Nanoseconds spent inside the wrapped calls.
struct Meter {
  std::atomic<long long> ns{0};
  struct Scope {
    Meter& m;
    Clock::time_point t = Clock::now();
    ~Scope() {
      m.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
    }
  };
  double seconds() const { return static_cast<double>(ns.load()) / 1e9; }
};

class MeteredStream : public kv::VadStream {
 public:
  MeteredStream(std::unique_ptr<kv::VadStream> inner, Meter& m) : inner_(std::move(inner)), m_(m) {}
  kv::Task<kv::CoreResult<std::vector<kv::SpeechRange>>> push_audio(
      std::span<const float> samples) override {
    Meter::Scope s{m_};
    co_return co_await inner_->push_audio(samples);
  }
  kv::Task<kv::CoreResult<std::vector<kv::SpeechRange>>> finish_stream() override {
    Meter::Scope s{m_};
    co_return co_await inner_->finish_stream();
  }

 private:
  std::unique_ptr<kv::VadStream> inner_;
  Meter& m_;
};

class MeteredVad : public kv::VadEngine {
 public:
  MeteredVad(std::shared_ptr<const kv::VadEngine> inner, Meter& m)
      : inner_(std::move(inner)), m_(m) {}
  kv::AudioSpec audio_spec() const override { return inner_->audio_spec(); }
  kv::CoreResult<std::unique_ptr<kv::VadStream>> create_stream() const override {
    auto s = inner_->create_stream();
    if (!s) return std::move(s).error();
    return std::unique_ptr<kv::VadStream>(std::make_unique<MeteredStream>(std::move(*s), m_));
  }

 private:
  std::shared_ptr<const kv::VadEngine> inner_;
  Meter& m_;
};

// The recogniser both processes run: with a model, the speech library (the
// product build) with that pair, on a runtime of its own whose probe child
// passes and lists no Vulkan device, as the program's does where the only
// Vulkan device is a software one (lavapipe): the CPU alone is initialised, as
// in the program. Without one, the generated Paraformer on ONNX Runtime.
struct Recogniser {
  std::shared_ptr<kv::transcribe_cpp::TranscribeCppRuntime> speech;
  std::shared_ptr<kv::AsrEngine> engine;

  void release() {
    engine.reset();
    if (speech) speech->shutdown();
  }
};

std::optional<Recogniser> load_recogniser(const std::string& model) {
  Recogniser r;
  if (model.empty()) {
    auto asr = kv::DefaultAsrEngineFactory().create(
        kv::AsrEngineType::of(kv::AsrEngineType::Kind::ParaformerChinese),
        kv::asr_model_files(kv::testing::test_model_dir("paraformer_zh")), true);
    if (!asr) {
      std::fprintf(stderr, "could not load the generated Paraformer: %s\n",
                   asr.error().message.c_str());
      return std::nullopt;
    }
    r.engine = *asr;
    return r;
  }
  kv::transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = KV_BENCH_SPEECH_LIBRARY;
  o.probe.executable = "/bin/sh";
  o.probe.arguments = {"-c", "exit " + std::to_string(kv::transcribe_cpp::kProbeNoVulkanDevice)};
  r.speech = std::make_shared<kv::transcribe_cpp::TranscribeCppRuntime>(o);
  auto engine = kv::transcribe_cpp::load_transcribe_cpp_model(r.speech, model, true);
  if (!engine) {
    std::fprintf(stderr, "the speech library did not load %s: %s\n", model.c_str(),
                 engine.error().message.c_str());
    r.speech->shutdown();
    return std::nullopt;
  }
  r.engine = *engine;
  return r;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False at the end of the input or on an error.
bool read_all(int fd, void* data, std::size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The pipe between the benchmark and its reference process: a request is its
// head and the samples; an answer (also the one that says the recogniser is
// loaded) its head and the text, or the error's text.
struct RequestHead {
  std::int32_t language = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint64_t samples = 0;
};
struct AnswerHead {
  std::uint8_t ok = 0;
  double seconds = 0;
  std::uint64_t bytes = 0;
};
// No answer is longer: a reply from a confused peer is not read into memory.
constexpr std::uint64_t kMaxAnswerBytes = 16u << 20;

bool send_answer(int fd, bool ok, double seconds, const std::string& text) {
  AnswerHead h{};
  h.ok = ok ? 1 : 0;
  h.seconds = seconds;
  h.bytes = text.size();
  return write_all(fd, &h, sizeof h) && write_all(fd, text.data(), text.size());
}

// The reference process (this program with --one-thread-reference): loads the
// recogniser and makes each run it is sent from its main thread, the only
// thread here that ever calls the recogniser; ends at the end of its input.
int one_thread_reference(const std::string& model) {
  // Answers go to the pipe given as standard output; anything else printed
  // here goes to standard error.
  const int answers = ::dup(1);
  if (answers < 0 || ::dup2(2, 1) < 0) return 1;
  if (model.empty()) kv::testing::install_test_onnx_runtime();
  auto recogniser = load_recogniser(model);
  if (!recogniser) {
    send_answer(answers, false, 0, "the reference process could not load the recogniser");
    return 1;
  }
  if (!send_answer(answers, true, 0, "")) return 1;
  int rc = 0;
  for (RequestHead h; read_all(0, &h, sizeof h);) {
    if (h.samples > (std::uint64_t{1} << 32)) {
      std::fprintf(stderr, "reference process: a request of %llu samples\n",
                   static_cast<unsigned long long>(h.samples));
      rc = 1;
      break;
    }
    std::vector<float> samples(h.samples);
    if (!read_all(0, samples.data(), samples.size() * sizeof(float))) {
      rc = 1;
      break;
    }
    auto audio = kv::new_audio_buffer(std::move(samples), h.sample_rate, h.channels);
    if (!audio) {
      if (!send_answer(answers, false, 0, audio.error().message)) rc = 1;
      if (rc) break;
      continue;
    }
    const auto t0 = Clock::now();
    auto text =
        recogniser->engine->transcribe(*audio, static_cast<kv::TranscribeLanguage>(h.language));
    const double s = seconds_since(t0);
    if (!send_answer(answers, text.ok(), s, text.ok() ? *text : text.error().message)) {
      rc = 1;
      break;
    }
  }
  recogniser->release();
  return rc;
}

// The benchmark's side of the reference process.
class OneThreadReference {
 public:
  struct Run {
    bool ok = false;
    std::string text;  // or the error's text
    double seconds = 0;
  };

  // Starts this program again as the reference process, with the recogniser
  // at `model` (none: the Paraformer), and waits until it is loaded; nullptr
  // when it cannot start or load.
  static std::unique_ptr<OneThreadReference> start(const std::string& model) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
      return nullptr;
    }
    int requests[2], answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
      ::close(requests[0]), ::close(requests[1]);
      return nullptr;
    }
    std::vector<std::string> args{self.string(), "--one-thread-reference"};
    if (!model.empty()) args.push_back(model);
    std::vector<char*> argv;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, requests[0], 0);
    posix_spawn_file_actions_adddup2(&fa, answers[1], 1);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(requests[0]);
    ::close(answers[1]);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start the reference process: %s\n", std::strerror(rc));
      ::close(requests[1]), ::close(answers[0]);
      return nullptr;
    }
    std::unique_ptr<OneThreadReference> ref(new OneThreadReference(pid, requests[1], answers[0]));
    const auto ready = ref->answer();
    if (!ready || !ready->ok) {
      std::fprintf(stderr, "the reference process did not load the recogniser%s%s\n",
                   ready ? ": " : "", ready ? ready->text.c_str() : "");
      return nullptr;
    }
    return ref;
  }

  ~OneThreadReference() {
    rusage ignored{};
    finish(ignored);
  }

  // The run made again there; nullopt when the process is gone.
  std::optional<Run> run(const kv::AudioBuffer& audio, kv::TranscribeLanguage language) {
    std::lock_guard lock(mu_);
    if (requests_ < 0) return std::nullopt;
    RequestHead h{};
    h.language = static_cast<std::int32_t>(language);
    h.sample_rate = audio.sample_rate();
    h.channels = audio.channels();
    h.samples = audio.samples().size();
    if (!write_all(requests_, &h, sizeof h) ||
        !write_all(requests_, audio.samples().data(), audio.samples().size() * sizeof(float))) {
      return std::nullopt;
    }
    return answer();
  }

  // Ends the process's input, waits for it to end and gives its CPU times;
  // false when it did not end well.
  bool finish(rusage& usage) {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return false;
    ::close(requests_), ::close(answers_);
    requests_ = answers_ = -1;
    int status = 0;
    pid_t r;
    do r = ::wait4(pid_, &status, 0, &usage);
    while (r < 0 && errno == EINTR);
    pid_ = -1;
    return r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  OneThreadReference(pid_t pid, int requests, int answers)
      : pid_(pid), requests_(requests), answers_(answers) {}

  std::optional<Run> answer() {
    AnswerHead h{};
    if (!read_all(answers_, &h, sizeof h) || h.bytes > kMaxAnswerBytes) return std::nullopt;
    Run run;
    run.ok = h.ok != 0;
    run.seconds = h.seconds;
    run.text.resize(h.bytes);
    if (!read_all(answers_, run.text.data(), run.text.size())) return std::nullopt;
    return run;
  }

  std::mutex mu_;
  pid_t pid_ = -1;
  int requests_ = -1, answers_ = -1;
};

// Each recogniser run the pipeline makes (on the blocking pool) is made again
// at once by the reference process, so that both see the same load of the
// machine; the reference's own time of the run is kept apart (`reference`),
// and the whole wait for it (`replay`) is left out of the pipeline's figures.
class MeteredAsr : public kv::AsrEngine {
 public:
  MeteredAsr(std::shared_ptr<const kv::AsrEngine> inner, OneThreadReference& reference, Meter& m,
             Meter& replay, Meter& reference_m)
      : inner_(std::move(inner)),
        reference_(reference),
        m_(m),
        replay_(replay),
        reference_m_(reference_m) {}
  kv::AsrEngineType engine_type() const override { return inner_->engine_type(); }
  kv::AudioSpec audio_spec() const override { return inner_->audio_spec(); }
  std::optional<std::size_t> max_input_samples() const override {
    return inner_->max_input_samples();
  }
  bool needs_reload() const override { return inner_->needs_reload(); }
  kv::CoreResult<std::string> transcribe(const kv::AudioBuffer& audio,
                                         kv::TranscribeLanguage language) const override {
    // The reference goes first every other run, so that neither side always
    // meets what the other left behind (caches, the clock's rise).
    const bool reference_first = runs_.load() % 2 == 1;
    std::optional<OneThreadReference::Run> again;
    auto replay = [&] {
      const auto t0 = Clock::now();
      again = reference_.run(audio, language);
      replay_.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    };
    if (reference_first) replay();
    const auto t0 = Clock::now();
    auto text = inner_->transcribe(audio, language);
    const double pool_s = seconds_since(t0);
    m_.ns += static_cast<long long>(pool_s * 1e9);
    if (!reference_first) replay();
    if (!again) {
      reference_lost_ = true;
      return kv::TranscribeCoreError("the one-thread reference process ended");
    }
    reference_m_.ns += static_cast<long long>(again->seconds * 1e9);
    runs_ += 1;
    differ_ += !(text.ok() && again->ok && *text == again->text);
    if (again->seconds > 0) {
      std::lock_guard lock(mu_);
      ratios_.push_back(pool_s / again->seconds);
    }
    return text;
  }
  // Each run's pool time over its reference time.
  std::vector<double> ratios() const {
    std::lock_guard lock(mu_);
    return ratios_;
  }
  int runs() const { return runs_.load(); }
  int differ() const { return differ_.load(); }
  bool reference_lost() const { return reference_lost_.load(); }

 private:
  std::shared_ptr<const kv::AsrEngine> inner_;
  OneThreadReference& reference_;
  Meter& m_;
  Meter& replay_;
  Meter& reference_m_;
  mutable std::atomic<int> runs_{0}, differ_{0};
  mutable std::atomic<bool> reference_lost_{false};
  mutable std::mutex mu_;
  mutable std::vector<double> ratios_;
};

class MeteredPunctuation : public kv::PunctuationEngine {
 public:
  MeteredPunctuation(std::shared_ptr<const kv::PunctuationEngine> inner, Meter& m)
      : inner_(std::move(inner)), m_(m) {}
  kv::TextResult<std::string> punctuate(std::string_view text) const override {
    Meter::Scope s{m_};
    return inner_->punctuate(text);
  }

 private:
  std::shared_ptr<const kv::PunctuationEngine> inner_;
  Meter& m_;
};

class MeteredSpeaker : public kv::SpeakerDiarizationEngine {
 public:
  MeteredSpeaker(std::shared_ptr<const kv::SpeakerDiarizationEngine> inner, Meter& m)
      : inner_(std::move(inner)), m_(m) {}
  kv::AudioSpec audio_spec() const override { return inner_->audio_spec(); }
  kv::Task<kv::CoreResult<std::vector<kv::SpeakerSegment>>> diarize(
      const kv::AudioBuffer& audio, std::span<const kv::SpeechRange> ranges) const override {
    Meter::Scope s{m_};
    co_return co_await inner_->diarize(audio, ranges);
  }
  kv::Task<kv::CoreResult<std::vector<kv::SpeakerSegment>>> diarize_with_progress(
      const kv::AudioBuffer& audio, std::span<const kv::SpeechRange> ranges,
      kv::ProgressReporter& reporter) const override {
    Meter::Scope s{m_};
    co_return co_await inner_->diarize_with_progress(audio, ranges, reporter);
  }

 private:
  std::shared_ptr<const kv::SpeakerDiarizationEngine> inner_;
  Meter& m_;
};

// Notes when each stage kind is first reported.
class StageClock : public kv::ProgressReporter {
 public:
  kv::Task<kv::CoreStatus> report(kv::StageProgress p) override {
    const auto k = static_cast<int>(p.kind);
    if (!seen[k]) seen[k] = true, first[k] = Clock::now();
    co_return kv::CoreStatus{};
  }
  bool seen[4] = {};
  Clock::time_point first[4];
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--one-thread-reference") {
    return one_thread_reference(argc >= 3 ? argv[2] : "");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reference process that is gone shows as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  bool qwen3 = false;
  int minutes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qwen3") {
      qwen3 = true;
    } else if (std::atoi(a.c_str()) > 0) {
      minutes = std::atoi(a.c_str());
    } else {
      std::fprintf(stderr, "usage: bench_task_pipeline [minutes] [--qwen3]\n");
      return 2;
    }
  }
  if (minutes == 0) minutes = qwen3 ? 10 : 60;
  char tmpl[] = "/tmp/kv_pipeline_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
  const std::string turn = (dir / "turn.wav").string(), audio = (dir / "long.wav").string();
  if (shell(
          "espeak-ng -v en+m3 -w " + a +
          " 'The engineers checked every bolt on the bridge before the trucks were allowed to "
          "cross, and the village gathered in the square to count the damage after the storm.'") ||
      shell("espeak-ng -v en+f4 -w " + b +
            " 'She sells sea shells by the sea shore, and the library opens at nine every "
            "morning and closes late on Thursdays when the students study.'") ||
      shell("sox " + a + " " + b + " " + turn + " pad 0 0.6") ||
      shell("ffmpeg -hide_banner -loglevel error -nostdin -stream_loop -1 -i " + turn + " -t " +
            std::to_string(minutes * 60) + " -c:a pcm_s16le " + audio)) {
    std::fprintf(stderr, "could not make the input\n");
    return 1;
  }

  kv::testing::install_test_onnx_runtime();
  kv::Runtime rt;
  std::string model;  // the recogniser's pair; empty: the Paraformer
  if (qwen3) {
    model = kv::bench::qwen3_bench_pair(KV_BENCH_MODEL_DIR, "0.6b", kv::bench::kQwen3DefaultWords)
                .text.string();
  }
  auto recogniser = load_recogniser(model);
  if (!recogniser) return 1;
  if (qwen3) {
    std::printf("recogniser: speech library %s, pair %s\n", KV_BENCH_SPEECH_LIBRARY,
                model.c_str());
  }
  // Loaded before the pipeline starts, so that its load meets none of it.
  auto reference = OneThreadReference::start(model);
  if (!reference) return 1;
  Meter vad_m, asr_m, punct_m, speaker_m, replay_m, reference_m;
  kv::model::RecognitionPipeline engines;
  std::shared_ptr<MeteredAsr> metered_asr;
  {
    auto vad = rt.block_on(kv::DefaultVadEngineFactory().create(
        kv::vad_model_files(kv::testing::test_model_dir("vad_energy"))));
    auto punct = kv::load_ct_transformer(
        kv::punctuation_model_files(kv::testing::test_model_dir("punc_ct_transformer")));
    auto speaker = kv::diarization::load_campplus(
        (kv::testing::test_model_dir("campplus_spectral_shape") / "campplus_cn.onnx").string());
    if (!vad || !punct || !speaker) {
      std::fprintf(stderr, "could not load the generated models\n");
      return 1;
    }
    engines.vad = std::make_shared<MeteredVad>(*vad, vad_m);
    metered_asr =
        std::make_shared<MeteredAsr>(recogniser->engine, *reference, asr_m, replay_m, reference_m);
    engines.asr = metered_asr;
    engines.punctuation = std::make_shared<MeteredPunctuation>(
        std::make_shared<kv::CtTransformer>(std::move(*punct)), punct_m);
    engines.speaker = std::make_shared<MeteredSpeaker>(*speaker, speaker_m);
  }

  const auto start = Clock::now();
  auto decoded = kv::decode_media(audio, [](std::uint8_t) { return true; });
  const double decode_s = seconds_since(start);
  if (!decoded) {
    std::fprintf(stderr, "decode failed: %s\n", decoded.error().debug().c_str());
    return 1;
  }
  StageClock stages;
  kv::RecognizeOptions options;
  const auto stages_start = Clock::now();
  auto lines = rt.block_on(kv::run_speech_stages(engines, *decoded, options, stages));
  const auto end = Clock::now();
  if (!lines) {
    std::fprintf(stderr, "speech stages failed: %s\n", lines.error().message.c_str());
    return 1;
  }
  if (metered_asr->reference_lost()) {
    std::fprintf(stderr, "the reference process ended before the pipeline\n");
    return 1;
  }
  auto span = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
  };
  const double total = span(start, end) - replay_m.seconds();
  const double audio_s = kv::audio_duration_secs(*decoded);
  const double detection = span(stages.first[0], stages.first[1]);
  const double diarization = span(stages.first[1], stages.first[3]);
  const double recognition = span(stages.first[3], end) - replay_m.seconds();
  const double models = vad_m.seconds() + asr_m.seconds() + punct_m.seconds() + speaker_m.seconds();
  std::printf("audio %.0f s, %zu lines\n", audio_s, lines->size());
  std::printf(
      "whole run %.2f s: decoding %.2f s, detection %.2f s, diarization %.2f s, "
      "recognition %.2f s (stages from %.2f s)\n",
      total, decode_s, detection, diarization, recognition, span(start, stages_start));
  std::printf(
      "model runs %.2f s (detector %.2f, diarization incl. clustering %.2f, recogniser "
      "%.2f, punctuation %.2f)\n",
      models, vad_m.seconds(), speaker_m.seconds(), asr_m.seconds(), punct_m.seconds());
  const double outside = total - models;
  std::printf(
      "outside the model runs %.2f s = %.3f %% of the audio (goal <= 1 %%); decoding "
      "alone %.3f %%\n",
      outside, 100.0 * outside / audio_s, 100.0 * decode_s / audio_s);
  std::printf(
      "shares of the whole run: decoding %.1f %%, detection %.1f %%, diarization %.1f %%, "
      "recognition %.1f %% (saving: not measured here)\n",
      100 * decode_s / total, 100 * detection / total, 100 * diarization / total,
      100 * recognition / total);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto cpu_seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  std::printf("peak RSS %.1f MiB; user %.1f s, system %.1f s (machine load %s)\n",
              usage.ru_maxrss / 1024.0, cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime),
              kv::bench::trimmed(kv::bench::read_file("/proc/loadavg")).c_str());

  std::printf("recogniser: %d runs; on the pool %.2f s, the same runs each made again at once "
              "by a process of its own from one thread %.2f s (texts differ in %d)\n",
              metered_asr->runs(), asr_m.seconds(), reference_m.seconds(), metered_asr->differ());
  // The pairs' own ratios: a burst of the machine's load that meets one side
  // of a pair moves its ratio alone, not the median.
  const std::vector<double> ratios = metered_asr->ratios();
  std::printf("recogniser pool/one-thread ratio %.3f (goal <= 1.05): the median of the %zu "
              "runs' own, from %.3f to %.3f; of the sums %.3f\n",
              ratios.empty() ? 0.0 : kv::bench::median(ratios), ratios.size(),
              ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()),
              ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()),
              reference_m.seconds() > 0 ? asr_m.seconds() / reference_m.seconds() : 0.0);
  if (qwen3) {
    // The library computes with min(4, the machine's cores) threads, counted
    // without the process's affinity; a team larger than the cores the process
    // may use makes libgomp spin only briefly in every process, the reference's
    // too, and the pool's extra teams then cost no more than one team does.
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                           ? CPU_COUNT(&allowed)
                           : static_cast<int>(machine);
    const int team = static_cast<int>(std::min(4u, machine));
    std::printf("cores this process may use %d, the speech library's threads %d%s\n", usable, team,
                usable < team ? ": fewer cores than threads, so the ratio cannot show runs "
                                "left on rotating pool threads"
                              : "");
  }
  engines = {};
  metered_asr.reset();
  recogniser->release();
  rusage reference_usage{};
  const bool reference_ended = reference->finish(reference_usage);
  std::printf("reference process: user %.1f s, system %.1f s\n",
              cpu_seconds(reference_usage.ru_utime), cpu_seconds(reference_usage.ru_stime));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!reference_ended) {
    std::fprintf(stderr, "the reference process did not end well\n");
    return 1;
  }
  return 0;
}
