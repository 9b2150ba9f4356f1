// Recognition of one 25 s chunk (400000 samples, the speech fixture repeated)
// with the generated trivial models: what the engine spends outside the model
// run (filter bank, LFR + CMVN, decoding, the wrapper's own work) against the
// model run alone on the same features. Prints the best of several runs and the
// ratios to the model run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_models/test_models.h"
#include "transcribe_core/asr/intra_threads.h"
#include "transcribe_core/asr/paraformer.h"
#include "transcribe_core/asr/sensevoice.h"
#include "transcribe_core/config_loader.h"
#include "transcribe_core/fbank_extractor.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/token_decoder.h"

namespace {

constexpr std::size_t kChunk = 400000;
constexpr int kRuns = 15;

std::vector<float> load_chunk() {
  const std::string path =
      std::string(KV_SOURCE_DIR) + "/tests/transcribe_core/fixtures/speech_16k.s16";
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Each sample takes two bytes, and the integer division drops an odd trailing byte, so the loop
  // below never reads past the end of the buffer.
  std::vector<float> one(bytes.size() / 2);
  for (std::size_t i = 0; i < one.size(); ++i) {
    std::int16_t v;
    // Copying the two bytes avoids reading an int16_t through a char pointer, which could break
    // the alignment and aliasing rules. The value is taken in the host's byte order.
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    // Scales to the range from -1 up to but not including 1: -32768 becomes -1.0 and 16384 becomes
    // 0.5.
    one[i] = static_cast<float>(v) / 32768.0f;
  }
  std::vector<float> out;
  while (!one.empty() && out.size() < kChunk) out.insert(out.end(), one.begin(), one.end());
  // The loop appends whole copies and may overshoot, so the tail is cut here. A fixture of 150000
  // samples would go in three times, giving 450000, and lose the last 50000.
  out.resize(kChunk);
  return out;
}

// Runs the four measured steps in turn, kRuns times after one warm-up round, so
// each sees the same machine state;
// returns each step's best time in ms (the
// machine is shared: the best run is the least disturbed one).
template <class A, class B, class C, class D>
std::vector<double> interleaved_best(A&& a, B&& b, C&& c, D&& d) {
  // One list per step, in argument order; the returned vector keeps that order, and the callers
  // index it by position.
  std::vector<std::vector<double>> t(4);
  auto time = [](auto& f) {
    // ONNX Runtime's workers spin for a while after a run; let them settle so the
    // next step does not share the cores with them.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The clock starts after the pause, so the 30 ms are not part of the result.
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < kRuns + 1; ++i) {
    // Declarators in one declaration are initialised from left to right, so the steps run in the
    // order a, b, c, d in every round.
    const double ta = time(a), tb = time(b), tc = time(c), td = time(d);
    // Round 0 runs all four steps but its times are dropped, so 16 rounds leave 15 samples per
    // step.
    if (i == 0) continue;
    t[0].push_back(ta);
    t[1].push_back(tb);
    t[2].push_back(tc);
    t[3].push_back(td);
  }
  std::vector<double> med;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    // After the ascending sort the front is the smallest time, so med holds minimums, not medians:
    // 3.2, 2.9 and 3.0 give 2.9.
    med.push_back(v.front());
  }
  return med;
}

// The two stages that turn samples into model input: fbank runs first and lfr works on its output.
struct Front {
  kv::FbankExtractor fbank;
  kv::FeatureProcessor lfr;
};

// Builds the feature stages from the model directory's own config.yaml and am.mvn, both of which
// must load. Dither is not read from the config; the caller chooses it.
Front front_of(const std::filesystem::path& dir, float dither) {
  auto cfg = kv::load_model_config(dir / "config.yaml");
  // This refers into cfg, which therefore has to stay alive until both stages are built.
  const auto& fc = cfg->frontend_conf;
  auto fbank = kv::new_fbank_extractor(static_cast<float>(fc.fs), fc.n_mels, dither,
                                       kv::FbankWindow::Hamming);
  auto lfr = kv::new_feature_processor(dir / "am.mvn", fc.lfr_m, fc.lfr_n);
  return {std::move(fbank), std::move(*lfr)};
}

// All times are in milliseconds and the model run is the divisor of each ratio. With features 4,
// model 10, decode 1 and whole 16, the time outside the model is 6 (ratio 0.6) and the wrapper's
// own share is 1 ms, or 6.25% of the whole.
void report(const char* engine, double features, double model, double decode, double whole) {
  // The two values are separate measurements whose best rounds may differ, so a small difference
  // is noisy and can even come out negative.
  const double outside = whole - model;
  std::printf(
      "%s, 25 s chunk (best of %d, ms): features %.3f  model run %.3f  decode %.3f  "
      "whole transcribe %.3f\n",
      engine, kRuns, features, model, decode, whole);
  std::printf("  ratio features / model run = %.3g\n", features / model);
  std::printf("  ratio decode / model run = %.3g\n", decode / model);
  std::printf("  ratio outside the model run (whole - model) / model run = %.3g\n",
              outside / model);
  std::printf(
      "  wrapper's own overhead (whole - features - model - decode) = %.3f ms (%.2f%% "
      "of whole)\n",
      whole - features - model - decode, 100.0 * (whole - features - model - decode) / whole);
}

}  // namespace

int main() {
  kv::testing::install_test_onnx_runtime();
  const std::vector<float> samples = load_chunk();
  if (samples.size() != kChunk) {
    std::fprintf(stderr, "no speech fixture\n");
    return 1;
  }
  // Wraps the same samples that the feature step reads directly, so the whole transcription and
  // its separately timed parts work on equal input.
  const kv::AudioBuffer audio = *kv::new_audio_buffer(samples, 16000, 1);
  const int threads = kv::default_intra_threads();
  std::printf("intra-op threads: %d\n", threads);

  {  // Paraformer (Chinese), trivial scripted model.
    const auto dir = kv::testing::test_model_dir("paraformer_zh");
    // The engine and the bare session below load from the same directory, which is what makes
    // subtracting the model run from the whole meaningful.
    auto engine = *kv::load_paraformer_chinese(kv::asr_model_files(dir));
    Front f = front_of(dir, 1.0f);
    auto decoder = *kv::load_token_decoder(dir / "tokens.json", 0);
    auto session = *kv::onnx::Session::create(dir / "model.onnx", {.intra_op_threads = threads});
    kv::FeatureMatrix feats = f.lfr.process_features(*f.fbank.extract_fbank(samples));
    // The length covers all feature rows, as this batch of one has no padding.
    const std::int32_t len[1] = {static_cast<std::int32_t>(feats.rows)};
    const kv::onnx::NamedInput in[] = {
        {"speech", kv::onnx::TensorView::f32(feats.data, {1, static_cast<std::int64_t>(feats.rows),
                                                          static_cast<std::int64_t>(feats.cols)})},
        {"speech_lengths", kv::onnx::TensorView::i32(len, {1})}};
    // An untimed run that supplies real output, so that decoding can be timed without the model.
    auto out = *session->run(in);
    const auto& lt = out.at(0);
    kv::LogitsArray logits{std::vector<float>(lt.f32()->begin(), lt.f32()->end()),
                           static_cast<std::size_t>(lt.shape()[0]),
                           static_cast<std::size_t>(lt.shape()[1]),
                           static_cast<std::size_t>(lt.shape()[2])};
    const std::int64_t count = (*out.at(1).i32())[0];

    // The order of the lambdas must match the parameters of report: features, model run, decode,
    // whole.
    auto m = interleaved_best(
        [&] { (void)f.lfr.process_features(*f.fbank.extract_fbank(samples)); },
        [&] { (void)session->run(in); }, [&] { (void)kv::decode_tokens(decoder, logits, count); },
        [&] { (void)engine->transcribe(audio, kv::TranscribeLanguage::Auto); });
    report("Paraformer", m[0], m[1], m[2], m[3]);
  }

  {  // SenseVoice, trivial scripted model.
    const auto dir = kv::testing::test_model_dir("sensevoice");
    auto engine = *kv::load_sensevoice(kv::asr_model_files(dir));
    Front f = front_of(dir, 0.0f);
    auto vocab = *kv::load_token_list(dir / "tokens.json");
    auto session = *kv::onnx::Session::create(dir / "model.onnx", {.intra_op_threads = threads});
    kv::FeatureMatrix feats = f.lfr.process_features(*f.fbank.extract_fbank(samples));
    const std::int32_t len[1] = {static_cast<std::int32_t>(feats.rows)};
    const std::int32_t lang[1] = {0}, norm[1] = {14};
    const kv::onnx::NamedInput in[] = {
        {"speech", kv::onnx::TensorView::f32(feats.data, {1, static_cast<std::int64_t>(feats.rows),
                                                          static_cast<std::int64_t>(feats.cols)})},
        {"speech_lengths", kv::onnx::TensorView::i32(len, {1})},
        {"language", kv::onnx::TensorView::i32(lang, {1})},
        {"textnorm", kv::onnx::TensorView::i32(norm, {1})}};
    auto out = *session->run(in);
    // A view into out, not a copy, so out must outlive the timed decode step that reads it each
    // round.
    const auto values = *out.at(0).f32();
    const auto rows = static_cast<std::size_t>(out.at(0).shape()[1]);
    const auto v = static_cast<std::size_t>(out.at(0).shape()[2]);

    auto m = interleaved_best(
        [&] { (void)f.lfr.process_features(*f.fbank.extract_fbank(samples)); },
        [&] { (void)session->run(in); },
        [&] {
          // Picks the best token of each frame, then collapses the sequence. The list is rebuilt
          // every round, so its allocations count as decode time.
          std::vector<std::size_t> ids;
          // Output rows before this index belong to the prompt and are skipped. Row r starts at r
          // * v: with v = 5, row 4 covers values 20 to 24.
          for (std::size_t r = kv::kSenseVoicePromptFrames; r < rows; ++r) {
            ids.push_back(*kv::sensevoice_frame_argmax(values.subspan(r * v, v)));
          }
          (void)kv::ctc_collapse_tokens(ids, vocab);
        },
        [&] { (void)engine->transcribe_timed(audio, kv::TranscribeLanguage::Auto); });
    report("SenseVoice", m[0], m[1], m[2], m[3]);
  }
  return 0;
}
