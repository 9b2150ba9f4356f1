/*
 * Finds the speech ranges in streamed audio with an ONNX model. load_vad_engine builds a constant
 * engine from the model files, and each FsmnVadStream adds the state of one stream: features,
 * model caches, noise average and segment state. run_vad_frames cuts a push into pieces; run_piece
 * turns a piece into feature frames, runs the model over them in batches on the blocking pool,
 * then feeds each frame's silence decision to the segment state. As all this state carries over,
 * pushes must be made in order, each finished before the next begins.
 */
#include "transcribe_core/vad_engine/fsmn_vad.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <system_error>

#include "base/log.h"
#include "transcribe_core/config_loader.h"

// GCC 12 misreads asio's coroutine frame allocation (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"

namespace kv::vad {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::vad_engine::fsmn";
constexpr std::size_t kBatchFrames = 20;
// 20 batches of 20 frames at 160 samples a frame, which is 64,000 samples.
constexpr std::size_t kPieceSamples = 20 * kBatchFrames * 160;

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

VadCaches initial_vad_caches() {
  VadCaches c;
  for (auto& cache : c) {
    // The number of values must equal the product of the shape: 1 * 128 * 19 * 1 = 2432. A new
    // stream starts with zeros, as there is no earlier audio.
    cache.values.assign(128 * 19, 0.0f);
    cache.shape = {1, 128, 19, 1};
  }
  return c;
}

// Steps run in order of need: the configuration supplies the parameters of the feature extractor
// and processor, and the session is created last. The first failure ends loading, so no half-built
// engine is returned.
CoreResult<std::shared_ptr<const FsmnVadEngine>> load_vad_engine(const VadModelFiles& files) {
  KV_INFO(kTarget, "==================== 初始化 VAD 引擎 ====================");
  auto config = config_loader::load_model_config(files.config_path);
  if (!config) return model_file_error(std::move(config).error());
  const auto& fe = config->frontend_conf;
  FbankExtractor fbank =
      new_fbank_extractor(static_cast<float>(fe.fs), fe.n_mels, fe.dither, FbankWindow::Hamming);
  auto processor = new_feature_processor(files.cmvn_path, fe.lfr_m, fe.lfr_n);
  if (!processor) return model_file_error(std::move(processor).error());

  // The error_code overload turns a file system error into the same result as a missing file,
  // instead of an exception.
  std::error_code ec;
  auto status = std::filesystem::status(files.model_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return model_file_error("VAD 模型文件不存在: " + files.model_path.string());
  }
  KV_INFO(kTarget, "加载 VAD ONNX 模型: {}", log::cut(files.model_path.string()));
  auto session = onnx::Session::create(files.model_path, {.intra_op_threads = kVadIntraOpThreads});
  if (!session) {
    const auto& e = session.error();
    // The first two kinds concern setting up the session. The others count as a failed model load
    // and pass on whether the model file was refused.
    switch (e.kind) {
      case onnx::OnnxError::Kind::SessionOptions:
        return TranscribeCoreError("创建 Session Builder 失败: " + e.message);
      case onnx::OnnxError::Kind::IntraOpThreads:
        return TranscribeCoreError("设置线程数失败: " + e.message);
      default:
        return load_error("加载 VAD ONNX 模型失败: " + e.message, e.model_file_refused);
    }
  }
  const auto& mc = config->model_conf;
  // Just these three fields come from the configuration; the others keep the defaults of
  // VadOptions.
  VadOptions o;
  o.sil_pdf_ids = mc.sil_pdf_ids_or_default();
  o.speech_noise_thres = mc.speech_noise_thres_or_default();
  o.speech_2_noise_ratio = mc.speech_2_noise_ratio_or_default();

  KV_INFO(kTarget, "VAD 配置参数 (FunASR 模式):");
  KV_INFO(kTarget, "  - sil_pdf_ids: [{}]", fmt::join(o.sil_pdf_ids, ", "));
  KV_INFO(kTarget, "  - speech_noise_thres: {}", o.speech_noise_thres);
  KV_INFO(kTarget, "  - window_size: {}ms", o.window_size_ms);
  KV_INFO(kTarget, "  - sil_to_speech: {}ms, speech_to_sil: {}ms", o.sil_to_speech_ms,
          o.speech_to_sil_ms);
  KV_INFO(kTarget, "  - end_silence: {}ms, after {}ms speech: {}ms", kEndSilenceMs, kLongSpeechMs,
          kEndSilenceLongMs);
  auto engine = std::make_shared<const FsmnVadEngine>(
      FsmnVadEngine{std::move(*session), std::move(fbank), std::move(*processor), std::move(o)});
  KV_INFO(kTarget, "✅ VAD 引擎初始化成功");
  return engine;
}

// One model run over one batch. The caches passed in are not changed; the new ones come back in
// the result, so the caller decides whether to adopt them.
TextResult<FsmnModelOutput> run_fsmn_model(const onnx::Session& session, MatrixView features,
                                           const VadCaches& caches) {
  using Kind = onnx::OnnxError::Kind;
  std::vector<onnx::NamedInput> inputs;
  inputs.reserve(5);
  inputs.push_back({"speech", onnx::TensorView::f32({features.data, features.rows * features.cols},
                                                    {1, static_cast<std::int64_t>(features.rows),
                                                     static_cast<std::int64_t>(features.cols)})});
  static const char* const kCacheInputs[] = {"in_cache0", "in_cache1", "in_cache2", "in_cache3"};
  for (std::size_t k = 0; k < 4; ++k) {
    inputs.push_back({kCacheInputs[k], onnx::TensorView::f32(caches[k].values, caches[k].shape)});
  }
  auto out = session.run(inputs);
  if (!out) {
    const auto& e = out.error();
    if (e.kind == Kind::CreateTensor) {
      if (e.subject == "speech") return "创建 feats tensor 失败: " + e.message;
      // The last character of the tensor's name is the cache number, so "in_cache2" is reported as
      // cache2. The empty check is needed because back() on an empty string is undefined.
      return fmt::format("创建 cache{} 失败: {}", e.subject.empty() ? ' ' : e.subject.back(),
                         e.message);
    }
    return "VAD ONNX 推理失败: " + e.message;
  }
  FsmnModelOutput result;
  auto logits = out->get("logits");
  if (!logits) return "提取 logits 失败: " + logits.error().message;
  auto values = (*logits)->f32();
  if (!values) return "提取 logits 失败: " + values.error().message;
  // Only the number of dimensions is tested here; their sizes are left to check_fsmn_output.
  if ((*logits)->rank() != 3) return "logits 维度错误: " + (*logits)->shape_text();
  result.logits.assign(values->begin(), values->end());
  result.logits_shape = (*logits)->shape();
  static const char* const kCacheOutputs[] = {"out_cache0", "out_cache1", "out_cache2",
                                              "out_cache3"};
  // All four caches must be present with rank 4, as the next batch takes each of them as an input.
  for (std::size_t k = 0; k < 4; ++k) {
    std::string name = kCacheOutputs[k];
    auto cache = out->get(name);
    if (!cache) return "提取 " + name + " 失败: " + cache.error().message;
    auto cv = (*cache)->f32();
    if (!cv) return "提取 " + name + " 失败: " + cv.error().message;
    if ((*cache)->rank() != 4) return name + " 维度错误: " + (*cache)->shape_text();
    result.caches[k].values.assign(cv->begin(), cv->end());
    result.caches[k].shape = (*cache)->shape();
  }
  return result;
}

FsmnVadStream::FsmnVadStream(std::shared_ptr<const FsmnVadEngine> engine)
    : engine_(std::move(engine)), segment_state_(engine_->options), caches_(initial_vad_caches()) {}

// Returns an empty string when the output fits. run_piece relies on these checks when it divides
// the logits evenly among the frames and passes each frame's classes on with the silence ids.
std::string check_fsmn_output(const FsmnModelOutput& out, std::size_t frames,
                              const VadOptions& options) {
  const auto& shape = out.logits_shape;
  if (shape.size() != 3 || shape[0] < 1) return "logits 维度错误: " + shape_text(shape);
  if (shape[1] != static_cast<std::int64_t>(frames)) {
    return fmt::format("logits 帧数错误: 输入 {} 帧, 模型输出 {} 帧", frames, shape[1]);
  }
  // A negative dimension becomes 0 instead of a huge unsigned number, so that any silence id is
  // then out of range.
  const std::uint64_t classes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, shape[2]));
  for (std::uint64_t id : options.sil_pdf_ids) {
    // Ids count from 0, so with 4 classes the highest valid id is 3.
    if (id >= classes) {
      return fmt::format("sil_pdf_ids 中的类别 {} 超出模型的类别数 {}", id, classes);
    }
  }
  return {};
}

namespace {

// The model runs of one push, in order, on one blocking task: the logits of
// every batch that passed its checks, the caches after the last of them, and the
// text of the first failure (empty when none).
struct PushRuns {
  std::vector<std::vector<float>> logits;
  VadCaches caches;
  std::string error;
};

PushRuns run_batches(const onnx::Session& session, const FeatureMatrix& frames,
                     const VadCaches& start, const VadOptions& options) {
  PushRuns runs;
  // Points at the caller's caches for the first batch and at runs.caches afterwards, which chains
  // the batches without changing the stream's own caches.
  const VadCaches* current = &start;
  for (std::size_t begin = 0; begin < frames.rows; begin += kBatchFrames) {
    // The last batch may be short: 47 frames run as 20, 20 and 7.
    const std::size_t count = std::min(kBatchFrames, frames.rows - begin);
    auto out = run_fsmn_model(session, frames.rows_view(begin, begin + count), *current);
    if (!out) {
      runs.error = std::move(out).error();
      // Stopping here keeps the logits and caches of the earlier batches. Later batches cannot
      // run, since they need the caches this one failed to give.
      break;
    }
    if (std::string bad = check_fsmn_output(*out, count, options); !bad.empty()) {
      runs.error = std::move(bad);
      break;
    }
    runs.logits.push_back(std::move(out->logits));
    runs.caches = std::move(out->caches);
    current = &runs.caches;
  }
  return runs;
}

}  // namespace

Task<TextResult<std::vector<SpeechRange>>> FsmnVadStream::run_vad_frames(
    std::span<const float> samples, bool final_flush) {
  // Long pushes go through in pieces of 20 batches: the frame grid does not
  // depend on push sizes, and pieces this small keep the features in cache.
  for (std::size_t pos = 0; pos < samples.size(); pos += kPieceSamples) {
    const std::size_t n = std::min(kPieceSamples, samples.size() - pos);
    std::string error = co_await run_piece(samples.subspan(pos, n), false);
    if (!error.empty()) co_return error;
  }
  if (final_flush) {
    // The flush is a piece of its own without samples, so it also takes place when the final push
    // is empty.
    std::string error = co_await run_piece({}, true);
    if (!error.empty()) co_return error;
  }
  co_return segment_state_.take_ranges();
}

Task<std::string> FsmnVadStream::run_piece(std::span<const float> samples, bool final_flush) {
  VadFeatures feats =
      vad_features(features_, engine_->fbank, engine_->lfr_cmvn, samples, final_flush);
  const std::size_t n = feats.frames.rows;
  // Frame numbers within the whole stream: w is the first frame of this piece and e is one past
  // its last. With w = 100 and 47 frames, e is 147.
  const std::uint64_t w = feats.first_index;
  const std::uint64_t e = w + n;
  const VadOptions& options = engine_->options;

  if (n > 0) {
    // Every batch is one model run; the runs of a push go to the blocking pool
    // together, each fed the caches of the one before. The stream's caches are
    // replaced only by those of the last batch that succeeded.
    std::shared_ptr<onnx::Session> session = engine_->session;
    // The task gets pointers, not copies, so feats and this stream must stay alive and unchanged
    // until the co_await below resumes.
    const FeatureMatrix* frames = &feats.frames;
    const VadCaches* caches = &caches_;
    // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
    auto model_runs = [session, frames, caches, &options] {
      return run_batches(*session, *frames, *caches, options);
    };
    PushRuns runs;
    try {
      runs = co_await spawn_blocking(std::move(model_runs));
    } catch (const std::exception& ex) {
      // An exception from the task leaves caches_ and the segment state as they were before this
      // piece.
      co_return std::string("推理任务失败: ") + ex.what();
    }
    // When the first batch fails, runs.caches holds no model output, and adopting it would lose
    // the stream's context.
    if (!runs.logits.empty()) caches_ = std::move(runs.caches);
    for (std::size_t b = 0; b < runs.logits.size(); ++b) {
      std::span<const float> logits(runs.logits[b]);
      // Must match the batch sizes of run_batches: for n = 47 and b = 2 this is 47 - 40 = 7.
      const std::size_t count = std::min(kBatchFrames, n - b * kBatchFrames);
      // count is at least 1, as a batch is never empty. 20 frames with 80 values give 4 classes a
      // frame.
      const std::size_t classes = logits.size() / count;
      for (std::size_t i = 0; i < count; ++i) {
        // f is the position within this piece, used for the energies; t is the position in the
        // stream, used for the ranges. Batch 2, frame 3 gives f = 43, and with w = 100, t = 143.
        const std::size_t f = b * kBatchFrames + i;
        const std::uint64_t t = w + f;
        // True just for the final frame of a flush; the end of an ordinary piece is not the end of
        // the audio.
        const bool last = final_flush && t + 1 == e;
        // With lfr_n 1 (the detector's configuration) every frame has its energy.
        const float energy = f < feats.energies.size() ? feats.energies[f] : options.decibel_thres;
        const bool silence = frame_is_silence(energy, logits.subspan(i * classes, classes),
                                              noise_average_db_, options);
        // Frames must arrive in stream order, as each step builds on the segment state left by the
        // one before.
        vad_state_step(segment_state_, silence, t, last);
      }
    }
    // Reported after the loop so that the frames of the batches that succeeded have already moved
    // the segment state on, in step with caches_.
    if (!runs.error.empty()) co_return std::move(runs.error);
  }
  // Ends a range that is still open when the audio stops, at e, one past the last frame. It stands
  // outside the n > 0 block because a flush may yield no new frames while a range is open.
  if (final_flush && segment_state_.in_range && segment_state_.start_frame >= 0) {
    close_speech_range(segment_state_, e);
  }
  co_return std::string();
}

}  // namespace kv::vad
