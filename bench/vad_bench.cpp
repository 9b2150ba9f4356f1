// Speech detection over one hour of audio with a trivial detector model, and the
// per-run cost of the ONNX Runtime session wrapper.
//
// Prints:
//  - the filter bank alone over the hour (the reference),
//  - the whole detection, the model runs alone (same batches, same session), and
//    the rest (features, energies, batching, state machine) as a ratio to the
//    filter bank; goal at most 1.5x;
//  - Session::run against the bare C API on the same model and inputs; goal
//    within 5%.
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

// GCC 12 misreads coroutine frame deallocation (a known false positive).
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

#include <chrono>
#include <cstdio>
#include <random>

#include "runtime/runtime.h"
#include "test_models/test_models.h"
#include "transcribe_core/resources.h"
#include "transcribe_core/vad_engine/fsmn_vad.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<float> noise(std::size_t n) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> d(-0.05f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

kv::Task<kv::TextResult<std::size_t>> detect(std::shared_ptr<const kv::vad::FsmnVadEngine> engine,
                                             const std::vector<float>* audio) {
  kv::vad::FsmnVadStream stream(engine);
  std::size_t ranges = 0;
  for (std::size_t pos = 0; pos < audio->size(); pos += 960000) {
    std::size_t n = std::min<std::size_t>(960000, audio->size() - pos);
    auto r = co_await stream.run_vad_frames(std::span<const float>(*audio).subspan(pos, n), false);
    if (!r) co_return std::move(r).error();
    ranges += r->size();
  }
  auto f = co_await stream.run_vad_frames({}, true);
  if (!f) co_return std::move(f).error();
  co_return ranges + f->size();
}

// The same model run through the C API directly: tensors over the caller's
// buffers, one Run, the outputs read in place.
struct DirectRunner {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;

  bool open(const std::string& lib, const std::string& model) {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    auto base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(h, "OrtGetApiBase"))();
    api = base->GetApi(ORT_API_VERSION);
    OrtSessionOptions* so = nullptr;
    if (api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env)) return false;
    if (api->CreateSessionOptions(&so)) return false;
    if (api->SetIntraOpNumThreads(so, 2)) return false;
    if (api->CreateSession(env, model.c_str(), so, &session)) return false;
    api->ReleaseSessionOptions(so);
    return api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory) == nullptr;
  }

  void check(OrtStatus* st) {
    if (st) api->ReleaseStatus(st);
  }

  // One run; returns the first logit (so nothing is optimised away).
  float run(std::vector<float>& feats, std::vector<std::vector<float>>& caches, int frames) {
    const char* in_names[] = {"speech", "in_cache0", "in_cache1", "in_cache2", "in_cache3"};
    const char* out_names[] = {"logits", "out_cache0", "out_cache1", "out_cache2", "out_cache3"};
    OrtValue* in[5] = {};
    OrtValue* out[5] = {};
    int64_t fshape[] = {1, frames, 400};
    int64_t cshape[] = {1, 128, 19, 1};
    check(api->CreateTensorWithDataAsOrtValue(memory, feats.data(), feats.size() * 4, fshape, 3,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[0]));
    for (int k = 0; k < 4; ++k) {
      check(api->CreateTensorWithDataAsOrtValue(memory, caches[k].data(), caches[k].size() * 4,
                                                cshape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                &in[k + 1]));
    }
    OrtStatus* st = api->Run(session, nullptr, in_names, in, 5, out_names, 5, out);
    float first = 0.0f;
    if (st == nullptr) {
      // What every caller needs of the outputs: their shapes and data.
      for (auto* v : out) {
        OrtTensorTypeAndShapeInfo* info = nullptr;
        check(api->GetTensorTypeAndShape(v, &info));
        std::size_t rank = 0;
        int64_t dims[8];
        check(api->GetDimensionsCount(info, &rank));
        check(api->GetDimensions(info, dims, rank));
        api->ReleaseTensorTypeAndShapeInfo(info);
      }
      float* data = nullptr;
      check(api->GetTensorMutableData(out[0], reinterpret_cast<void**>(&data)));
      first = data[0];
    } else {
      api->ReleaseStatus(st);
    }
    for (auto* v : in) api->ReleaseValue(v);
    for (auto* v : out) {
      if (v) api->ReleaseValue(v);
    }
    return first;
  }
};

}  // namespace

int main() {
  kv::testing::install_test_onnx_runtime();
  kv::Runtime rt(kv::RuntimeOptions{.workers = 2, .blocking_threads = 2});
  auto loaded = kv::vad::load_vad_engine(
      kv::vad_model_files(kv::testing::test_model_dir("vad_scripted_speech")));
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
    return 1;
  }
  auto engine = *loaded;
  const std::size_t hour = 3600u * 16000u;
  auto audio = noise(hour);

  // Each figure is the best of three rounds: the machine is shared.
  double fbank_s = 1e9, features_s = 1e9, total_s = 1e9, model_s = 1e9;
  std::size_t rows = 0, ranges = 0;
  const std::size_t frames = (hour - 400) / 160 + 1;
  const std::size_t runs = (frames + 19) / 20;
  for (int round = 0; round < 3; ++round) {
    // Reference: the filter bank alone, in the same 60 s pieces.
    auto t0 = Clock::now();
    rows = 0;
    for (std::size_t pos = 0; pos < hour; pos += 960000) {
      rows += engine->fbank
                  .extract_fbank_frames(std::span<const float>(audio).subspan(
                      pos, std::min<std::size_t>(960000 + 240, hour - pos)))
                  .rows;
    }
    fbank_s = std::min(fbank_s, seconds_since(t0));

    // The streaming features alone (filter bank, energies, LFR/CMVN), same pieces.
    t0 = Clock::now();
    {
      kv::vad::VadFeatureBuffer buf;
      for (std::size_t pos = 0; pos < hour; pos += 960000) {
        std::size_t n = std::min<std::size_t>(960000, hour - pos);
        kv::vad::vad_features(buf, engine->fbank, engine->lfr_cmvn,
                              std::span<const float>(audio).subspan(pos, n), false);
      }
      kv::vad::vad_features(buf, engine->fbank, engine->lfr_cmvn, {}, true);
    }
    features_s = std::min(features_s, seconds_since(t0));

    t0 = Clock::now();
    auto detected = rt.block_on(detect(engine, &audio));
    total_s = std::min(total_s, seconds_since(t0));
    if (!detected) {
      std::fprintf(stderr, "detection failed: %s\n", detected.error().c_str());
      return 1;
    }
    ranges = *detected;

    // The model runs alone: as many batches of 20 frames as the detection ran.
    kv::FeatureMatrix batch(20, 400);
    auto caches = kv::vad::initial_vad_caches();
    t0 = Clock::now();
    for (std::size_t i = 0; i < runs; ++i) {
      auto out = kv::vad::run_fsmn_model(*engine->session, batch.view(), caches);
      if (!out) return 1;
      caches = std::move(out->caches);
    }
    model_s = std::min(model_s, seconds_since(t0));
  }
  const double rest_s = total_s - model_s;

  std::printf("one hour of audio: %zu filter-bank frames, %zu model runs, %zu ranges\n", rows, runs,
              ranges);
  std::printf("filter bank alone          %8.3f s\n", fbank_s);
  std::printf("streaming features alone    %8.3f s  = %.2fx the filter bank\n", features_s,
              features_s / fbank_s);
  std::printf("whole detection            %8.3f s\n", total_s);
  std::printf("model runs alone           %8.3f s\n", model_s);
  std::printf("detection beyond the model %8.3f s  = %.2fx the filter bank (goal <= 1.5x)\n",
              rest_s, rest_s / fbank_s);

  // Session wrapper against the bare C API, same model, same inputs.
  DirectRunner direct;
  if (!direct.open(kv::testing::onnx_library_path().string(),
                   (kv::testing::test_model_dir("vad_scripted_speech") / "model.onnx").string())) {
    std::fprintf(stderr, "direct C API session failed\n");
    return 1;
  }
  std::vector<float> feats(20 * 400, 0.5f);
  std::vector<std::vector<float>> raw_caches(4, std::vector<float>(128 * 19, 0.0f));
  const int n = 20000;
  double best_wrapper = 1e9, best_direct = 1e9;
  float sink = 0.0f;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) sink += direct.run(feats, raw_caches, 20);
    best_direct = std::min(best_direct, seconds_since(t0));
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::vector<kv::onnx::NamedInput> in{
          {"speech", kv::onnx::TensorView::f32(feats, {1, 20, 400})}};
      for (int k = 0; k < 4; ++k) {
        in.push_back({"in_cache" + std::to_string(k),
                      kv::onnx::TensorView::f32(raw_caches[k], {1, 128, 19, 1})});
      }
      auto out = engine->session->run(in);
      if (out) sink += (*(*out->get("logits"))->f32())[0];
    }
    best_wrapper = std::min(best_wrapper, seconds_since(t0));
  }
  std::printf(
      "per run: bare C API %.2f us, Session::run %.2f us (both read output shapes): %+.1f%% "
      "(goal within 5%%)  [%g]\n",
      best_direct / n * 1e6, best_wrapper / n * 1e6, (best_wrapper / best_direct - 1.0) * 100.0,
      sink > 0 ? 1.0 : 0.0);
  return 0;
}
