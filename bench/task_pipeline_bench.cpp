// One hour of espeak-ng speech (two voices taking turns) through the decoder
// and the speech stages of a task run, on the generated models with
// diarization on: the time spent outside the model runs as a share of the
// audio's duration (goal: at most 1 %), and the shares of decoding, detection,
// diarization and recognition (the figures leave out the runs made again, below).
// Every recogniser run the pipeline makes (on the program's blocking pool) is
// made again at once from one thread of its own, so both see the same load:
// `recogniser pool/one-thread ratio R` (goal <= 1.05).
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
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/resource.h>

#include <mutex>
#include <thread>
#include <vector>

#include "qwen3_bench_pair.h"
#include "runtime/runtime.h"
#include "transcribe_core/asr/transcribe_cpp/model_thread.h"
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

// Each recogniser run the pipeline makes (on the blocking pool) is made again
// at once, from one thread of its own, so that both see the same load of the
// machine; the second run's time is kept apart (`replay`) and left out of the
// pipeline's figures.
class MeteredAsr : public kv::AsrEngine {
 public:
  MeteredAsr(std::shared_ptr<const kv::AsrEngine> inner, Meter& m, Meter& replay)
      : inner_(std::move(inner)), m_(m), replay_(replay) {}
  kv::AsrEngineType engine_type() const override { return inner_->engine_type(); }
  kv::AudioSpec audio_spec() const override { return inner_->audio_spec(); }
  std::optional<std::size_t> max_input_samples() const override {
    return inner_->max_input_samples();
  }
  bool needs_reload() const override { return inner_->needs_reload(); }
  kv::CoreResult<std::string> transcribe(const kv::AudioBuffer& audio,
                                         kv::TranscribeLanguage language) const override {
    auto text = [&] {
      Meter::Scope s{m_};
      return inner_->transcribe(audio, language);
    }();
    const auto t0 = Clock::now();
    auto again = one_thread_.call([&] { return inner_->transcribe(audio, language); });
    replay_.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    runs_ += 1;
    differ_ += !(text.ok() && again.ok() && *text == *again);
    return text;
  }
  int runs() const { return runs_.load(); }
  int differ() const { return differ_.load(); }

 private:
  std::shared_ptr<const kv::AsrEngine> inner_;
  Meter& m_;
  Meter& replay_;
  mutable kv::transcribe_cpp::ModelThread one_thread_;
  mutable std::atomic<int> runs_{0}, differ_{0};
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  std::shared_ptr<kv::transcribe_cpp::TranscribeCppRuntime> speech;
  std::shared_ptr<kv::AsrEngine> qwen3_engine;
  if (qwen3) {
    const kv::bench::Qwen3Pair pair = kv::bench::qwen3_bench_pair(
        KV_BENCH_MODEL_DIR, "0.6b", kv::bench::kQwen3DefaultWords);
    kv::transcribe_cpp::TranscribeCppRuntimeOptions o;
    o.library_path = KV_BENCH_SPEECH_LIBRARY;
    // A probe child that passes and lists no Vulkan device, as the program's
    // does where the only Vulkan device is a software one (lavapipe): the
    // CPU alone is initialised, as in the program.
    o.probe.executable = "/bin/sh";
    o.probe.arguments = {"-c", "exit " + std::to_string(kv::transcribe_cpp::kProbeNoVulkanDevice)};
    speech = std::make_shared<kv::transcribe_cpp::TranscribeCppRuntime>(o);
    auto engine = kv::transcribe_cpp::load_transcribe_cpp_model(speech, pair.text, true);
    if (!engine) {
      std::fprintf(stderr, "the speech library did not load %s: %s\n", pair.text.c_str(),
                   engine.error().message.c_str());
      return 1;
    }
    qwen3_engine = *engine;
    std::printf("recogniser: speech library %s, pair %s\n", KV_BENCH_SPEECH_LIBRARY,
                pair.text.c_str());
  }
  Meter vad_m, asr_m, punct_m, speaker_m, replay_m;
  kv::model::RecognitionPipeline engines;
  std::shared_ptr<MeteredAsr> metered_asr;
  {
    auto vad = rt.block_on(kv::DefaultVadEngineFactory().create(
        kv::vad_model_files(kv::testing::test_model_dir("vad_energy"))));
    auto asr = kv::DefaultAsrEngineFactory().create(
        kv::AsrEngineType::of(kv::AsrEngineType::Kind::ParaformerChinese),
        kv::asr_model_files(kv::testing::test_model_dir("paraformer_zh")), true);
    auto punct = kv::load_ct_transformer(
        kv::punctuation_model_files(kv::testing::test_model_dir("punc_ct_transformer")));
    auto speaker = kv::diarization::load_campplus(
        (kv::testing::test_model_dir("campplus_spectral_shape") / "campplus_cn.onnx").string());
    if (qwen3_engine) asr = qwen3_engine;
    if (!vad || !asr || !punct || !speaker) {
      std::fprintf(stderr, "could not load the generated models\n");
      return 1;
    }
    engines.vad = std::make_shared<MeteredVad>(*vad, vad_m);
    metered_asr = std::make_shared<MeteredAsr>(*asr, asr_m, replay_m);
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
  std::printf("peak RSS %.1f MiB; user %.1f s, system %.1f s (machine load %s)\n",
              usage.ru_maxrss / 1024.0, usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
              usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6,
              kv::bench::trimmed(kv::bench::read_file("/proc/loadavg")).c_str());

  std::printf("recogniser: %d runs; on the pool %.2f s, the same runs each made again at once "
              "from one thread %.2f s (texts differ in %d)\n",
              metered_asr->runs(), asr_m.seconds(), replay_m.seconds(), metered_asr->differ());
  std::printf("recogniser pool/one-thread ratio %.3f (goal <= 1.05)\n",
              replay_m.seconds() > 0 ? asr_m.seconds() / replay_m.seconds() : 0.0);
  qwen3_engine.reset();
  engines = {};
  metered_asr.reset();
  if (speech) speech->shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
