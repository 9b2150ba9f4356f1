// The speech library's Whisper path against whisper.cpp's own calls, in one
// run, on the same model file, samples and thread count:
//   run:  the engine's run_model (library, file check, whisper_full_with_state)
//         against whisper_full on a context made by whisper.cpp itself (goal
//         within 1.05x);
//   load: the engine's load_model (the file check, whisper.cpp's context and
//         state, the session limits) against whisper_init_from_file_with_params
//         alone (goal within 1.1x).
//
//   bench_whisper [--model=FILE] [benchmark flags]
// Without --model it uses the tiny generated model. The samples are
// "hello world, this is a short talk" spoken by espeak-ng.
#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "test_models/test_models.h"
#include "transcribe_core/asr/transcribe_cpp/transcribe_cpp_runtime.h"

namespace {

namespace fs = std::filesystem;

fs::path g_model;
std::vector<float> g_samples;
std::shared_ptr<kv::transcribe_cpp::TranscribeCppRuntime> g_runtime;

std::vector<float> spoken(const std::string& words) {
  const fs::path dir = fs::temp_directory_path() / ("kv-whisper-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string wav = (dir / "s.wav").string(), raw = (dir / "s.f32").string();
  if (std::system(("espeak-ng -v en -w '" + wav + "' '" + words + "'").c_str()) != 0 ||
      std::system(("sox '" + wav + "' -r 16000 -c 1 -t raw -e floating-point -b 32 '" + raw + "'")
                      .c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng or sox failed\n");
    std::exit(1);
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  fs::remove_all(dir);
  return v;
}

// The library's thread count for a model: one for widths below 256, else
// whisper.cpp's command-line default, min(4, cores).
int library_threads(whisper_context* ctx) {
  if (whisper_model_n_audio_state(ctx) < 256) return 1;
  return static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
}

// whisper_full as the library runs it.
whisper_full_params reference_params(int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = threads;
  p.beam_search.beam_size = 5;
  p.greedy.best_of = 5;
  p.no_timestamps = true;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.language = "en";
  return p;
}

whisper_context_params context_params() {
  whisper_context_params c = whisper_context_default_params();
  c.use_gpu = false;
  return c;
}

void BM_EngineRun(benchmark::State& state) {
  auto fields = g_runtime->load_model(g_model, /*cpu_only=*/false);
  if (!fields) {
    state.SkipWithError(fields.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto text = g_runtime->run_model(fields->model_id, g_samples, "en");
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  g_runtime->unregister_model(fields->model_id);
}

void BM_WhisperFull(benchmark::State& state) {
  whisper_context* ctx = whisper_init_from_file_with_params(g_model.c_str(), context_params());
  if (!ctx) {
    state.SkipWithError("whisper_init_from_file_with_params failed");
    return;
  }
  const whisper_full_params p = reference_params(library_threads(ctx));
  for (auto _ : state) {
    const int rc = whisper_full(ctx, p, g_samples.data(), static_cast<int>(g_samples.size()));
    if (rc != 0) state.SkipWithError("whisper_full failed");
    benchmark::DoNotOptimize(whisper_full_n_segments(ctx));
  }
  whisper_free(ctx);
}

void BM_EngineLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto fields = g_runtime->load_model(g_model, /*cpu_only=*/false);
    if (!fields) {
      state.SkipWithError(fields.error().c_str());
      break;
    }
    g_runtime->unregister_model(fields->model_id);
  }
}

void BM_WhisperInit(benchmark::State& state) {
  for (auto _ : state) {
    whisper_context* ctx = whisper_init_from_file_with_params(g_model.c_str(), context_params());
    if (!ctx) {
      state.SkipWithError("whisper_init_from_file_with_params failed");
      break;
    }
    whisper_free(ctx);
  }
}

BENCHMARK(BM_EngineRun)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_WhisperFull)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_EngineLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WhisperInit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void quiet(ggml_log_level, const char*, void*) {}

}  // namespace

int main(int argc, char** argv) {
  g_model = kv::testing::test_model_dir("whisper") / "ggml-tiny-test.bin";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--model=", 8) == 0)
      g_model = argv[i] + 8;
    else
      rest.push_back(argv[i]);
  }
  whisper_log_set(&quiet, nullptr);
  g_samples = spoken("hello world, this is a short talk");
  kv::transcribe_cpp::TranscribeCppRuntimeOptions o;
  o.library_path = KV_BENCH_SPEECH_LIBRARY;
  o.probe.executable = "/bin/true";  // a probe child that passes at once
  o.probe.arguments = {};
  g_runtime = std::make_shared<kv::transcribe_cpp::TranscribeCppRuntime>(o);
  if (!g_runtime->init_backends()) {
    std::fprintf(stderr, "the speech library did not start\n");
    return 1;
  }
  std::printf("model %s, %zu samples\n", g_model.c_str(), g_samples.size());
  int n = static_cast<int>(rest.size());
  const int rc = kv::bench::run_with_ratios(
      n, rest.data(), {{"BM_EngineRun/min_time:3.000", "BM_WhisperFull/min_time:3.000"},
                       {"BM_EngineLoad/min_time:2.000", "BM_WhisperInit/min_time:2.000"}});
  g_runtime->shutdown();
  return rc;
}
