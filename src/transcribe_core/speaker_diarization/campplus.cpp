/*
 * Turns audio and its speech ranges into speaker segments. The main coroutine checks the audio
 * format, cuts the ranges into windows, embeds them in batches, clusters the embeddings in a
 * blocking task, joins the labelled windows into segments and then moves the speaker changes with
 * finer probes. Items and labels match by index from clustering onwards, so neither may be
 * reordered before refinement has used them. The engine is only read; windows, items and timings
 * belong to the single call. A failing reporter or model call ends the run, while a lack of usable
 * windows gives an empty list.
 */
#include "transcribe_core/speaker_diarization/campplus.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "transcribe_core/feature_processor.h"
#include "transcribe_core/onnx/onnx_runtime.h"
#include "transcribe_core/speaker_diarization/clustering.h"
#include "transcribe_core/speaker_diarization/segmentation.h"

namespace kv::diarization {
namespace {

constexpr const char* kTarget = "kestrovale_lib::transcribe_core::speaker_diarization::campplus";
// Upper limit on the windows, or probes, passed to one embed_windows call, which also bounds how
// many feature matrices are alive at once. For example, 40 windows go in steps of 16, 16 and 8.
constexpr std::size_t kBatchSize = 16;
// Audio added on both sides of a group's probe range before features are computed, so that probes
// near its ends have surroundings to draw on.
constexpr std::uint64_t kProbeContextMs = 375;

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Drops the fraction, so 1,999,999 ns gives 1. Totals are therefore summed in nanoseconds and
// converted only for the log; summing converted values could lose almost a millisecond per window.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

TranscribeCoreError fail(std::string text) { return TranscribeCoreError(std::move(text)); }

StageProgress progress(std::uint64_t done, std::uint64_t total, ProgressKind kind) {
  StageProgress p;
  p.done = done;
  p.total = total;
  p.kind = kind;
  return p;
}

}  // namespace

CampplusDiarizer::CampplusDiarizer(SpeakerDiarizationConfig config, FbankExtractor extractor,
                                   std::shared_ptr<const SpeakerEmbedder> embedder)
    : config_(std::move(config)),
      extractor_(std::move(extractor)),
      embedder_(std::move(embedder)) {}

AudioSpec CampplusDiarizer::audio_spec() const {
  AudioSpec spec;
  spec.sample_rate = config_.sample_rate;
  // Mono is fixed here and not configurable; refine_boundaries relies on it when it uses frame
  // numbers as sample indices.
  spec.channels = 1;
  return spec;
}

Task<CoreResult<std::vector<SpeakerSegment>>> CampplusDiarizer::diarize(
    const AudioBuffer& audio, std::span<const SpeechRange> ranges) const {
  // The reporter lives in this coroutine's frame and the inner task holds a reference to it. That
  // is why the task is awaited here; returning it directly would leave the reference dangling.
  NoopProgressReporter reporter;
  CoreResult<std::vector<SpeakerSegment>> result =
      co_await diarize_speakers(*this, audio, ranges, reporter);
  co_return result;
}

Task<CoreResult<std::vector<SpeakerSegment>>> CampplusDiarizer::diarize_with_progress(
    const AudioBuffer& audio, std::span<const SpeechRange> ranges,
    ProgressReporter& reporter) const {
  // The task can be handed on without awaiting because it refers to no local object, only to this
  // engine and the caller's arguments.
  return diarize_speakers(*this, audio, ranges, reporter);
}

// Stops at the first failing check, so one message comes back even when several fields are zero.
// An empty CoreStatus means success.
CoreStatus validate_diarization_config(const SpeakerDiarizationConfig& config) {
  if (config.window_ms == 0 || config.hop_ms == 0) {
    return fail("speaker diarization window_ms and hop_ms must be greater than 0");
  }
  if (config.fbank_bins == 0) return fail("speaker diarization fbank_bins must be greater than 0");
  if (config.sample_rate == 0)
    return fail("speaker diarization sample_rate must be greater than 0");
  return {};
}

namespace {

// Shared by both factories, so an engine over a substitute embedder computes its features exactly
// as one over the loaded model does.
FbankExtractor speaker_extractor(const SpeakerDiarizationConfig& config) {
  return new_fbank_extractor(static_cast<float>(config.sample_rate),
                             static_cast<std::size_t>(config.fbank_bins), 0.0f, FbankWindow::Povey);
}

}  // namespace

CoreResult<std::shared_ptr<CampplusDiarizer>> load_campplus(const std::string& model_path) {
  SpeakerDiarizationConfig config;
  // Runs before the session is created, so a bad configuration is reported without touching the
  // model file.
  if (auto ok = validate_diarization_config(config); !ok) return ok.error();
  // The layer's default session options (one intra-op thread).
  auto session = onnx::Session::create(model_path);
  if (!session) {
    // Three error kinds get the builder message and the remaining kinds the load message; the ONNX
    // layer's own text is appended in both cases.
    const onnx::OnnxError& e = session.error();
    if (e.kind == onnx::OnnxError::Kind::SessionOptions ||
        e.kind == onnx::OnnxError::Kind::IntraOpThreads ||
        e.kind == onnx::OnnxError::Kind::NotLoaded) {
      return fail("create speaker ONNX builder failed: " + e.message);
    }
    return fail("load speaker ONNX model failed: " + e.message);
  }
  // The public export of the model names its one input "x": a model without
  // the configured input but with exactly one input is fed through that one.
  std::string input_name = config.input_name;
  // This refers into the session, so it must not be used once the session has been moved into the
  // embedder below. The chosen name is kept as a separate copy for that reason.
  const auto& inputs = (*session)->input_names();
  const bool has_configured =
      std::find(inputs.begin(), inputs.end(), config.input_name) != inputs.end();
  // With no inputs, or with several and none matching, the configured name stays, since nothing
  // shows which one to take instead.
  if (!has_configured && inputs.size() == 1) {
    input_name = inputs.front();
    KV_INFO(kTarget, "[transcribe_core][speaker] input_name_fallback configured={} used={}",
            config.input_name, input_name);
  }
  auto embedder =
      make_onnx_speaker_embedder(std::move(*session), std::move(input_name), config.output_name);
  // Has to be built before the next statement moves config into the engine.
  FbankExtractor extractor = speaker_extractor(config);
  return std::make_shared<CampplusDiarizer>(std::move(config), std::move(extractor),
                                            std::move(embedder));
}

CoreResult<std::shared_ptr<CampplusDiarizer>> make_campplus_diarizer(
    std::shared_ptr<const SpeakerEmbedder> embedder) {
  // The embedder arrives ready made, so the input and output names in this configuration play no
  // part here.
  SpeakerDiarizationConfig config;
  if (auto ok = validate_diarization_config(config); !ok) return ok.error();
  FbankExtractor extractor = speaker_extractor(config);
  return std::make_shared<CampplusDiarizer>(std::move(config), std::move(extractor),
                                            std::move(embedder));
}

CoreResult<FeatureMatrix> speaker_features(const FbankExtractor& extractor,
                                           std::vector<float> samples) {
  auto features = extractor.extract_fbank(std::move(samples));
  if (!features) return fail("speaker fbank failed: " + features.error());
  // On a log scale a constant gain is an added constant in each bin, so removing the mean cancels
  // it. A bin with 2, 4 and 6 over three frames becomes -2, 0 and 2.
  subtract_mean(*features);
  // Moves the matrix out of its result wrapper; returning the plain dereference would copy it.
  return std::move(*features);
}

// For each group, computes features over one stretch of audio, embeds probes from it, scores them
// against the centroids of the segments involved and lets a Viterbi pass place the changes. A
// group with m changes spans m + 1 segments, starting at first_segment. A group that cannot be
// probed keeps its coarse boundaries. When an error ends the work, groups already handled stay
// moved in segments.
Task<CoreStatus> refine_boundaries(std::vector<SpeakerSegment>& segments,
                                   const std::vector<BoundaryGroup>& groups,
                                   const std::vector<SpeakerEmbeddingItem>& items,
                                   const Labels& labels, const AudioBuffer& audio,
                                   const CampplusDiarizer& engine, ProgressReporter& reporter) {
  const auto start = Clock::now();
  // Computed once from the window labels, so moving a boundary in one group does not alter how
  // later groups are scored.
  const CentroidMap centroids = speaker_centroids(items, labels);
  std::size_t probes_total = 0;
  std::size_t moved = 0;
  const std::uint64_t rate = audio.sample_rate();
  // The floor of 1 avoids dividing by zero below.
  const std::uint64_t channels = std::max<std::uint16_t>(audio.channels(), 1);
  const std::uint64_t frames = audio.samples().size() / channels;

  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const BoundaryGroup& g = groups[gi];
    // Reports the groups finished so far, so the first report is 0. An error from the reporter
    // ends the refinement before this group is touched.
    const StageProgress step = progress(gi, groups.size(), ProgressKind::SpeakerOrganisation);
    CoreStatus reported = co_await reporter.report(step);
    if (!reported) co_return std::move(reported).error();
    const std::size_t last = g.first_segment + g.boundary_count;
    if (last >= segments.size()) continue;  // groups always come from these segments

    // The test keeps the unsigned subtraction from wrapping: a probe start of 1000 ms gives 625,
    // and one of 300 ms gives 0.
    const std::uint64_t context_start =
        g.probe_start_ms >= kProbeContextMs ? g.probe_start_ms - kProbeContextMs : 0;
    // The region stays within the group's own segments, so the context takes in nothing before the
    // first or after the last. With a probe end of 2000 ms the context would reach 2375, but a
    // last segment ending at 2200 stops it there.
    const std::uint64_t region_start = std::max(context_start, segments[g.first_segment].start_ms);
    const std::uint64_t context_end = g.probe_end_ms > UINT64_MAX - kProbeContextMs
                                          ? UINT64_MAX
                                          : g.probe_end_ms + kProbeContextMs;
    const std::uint64_t region_end = std::min(segments[last].end_ms, context_end);

    using u128 = unsigned __int128;
    // The start rounds down and the end rounds up so that the samples cover the whole region. At
    // 22050 Hz, 5 ms is 110.25 frames, giving 110 as a start and 111 as an end. The product is
    // formed in 128 bits because milliseconds times rate can exceed 64, and it is clamped to the
    // frame count before narrowing.
    const u128 a128 = u128(region_start) * rate / 1000;
    const u128 b128 = (u128(region_end) * rate + 999) / 1000;
    const std::uint64_t a = static_cast<std::uint64_t>(std::min<u128>(a128, frames));
    const std::uint64_t b = static_cast<std::uint64_t>(std::min<u128>(b128, frames));
    std::vector<float> slice;
    if (b > a) {
      slice.assign(audio.samples().begin() + static_cast<std::ptrdiff_t>(a),
                   audio.samples().begin() + static_cast<std::ptrdiff_t>(b));
    }
    auto region = engine.extractor().extract_fbank(std::move(slice));
    // A failed extraction or too few rows skips only this group. In the main pass a feature error
    // ends the run, but here usable coarse boundaries already exist.
    if (!region || region->rows < kProbeFrames) continue;

    const std::vector<std::uint64_t> centres = probe_positions(g.probe_start_ms, g.probe_end_ms);
    std::vector<std::vector<float>> probe_embeddings;
    probe_embeddings.reserve(centres.size());
    for (std::size_t c0 = 0; c0 < centres.size(); c0 += kBatchSize) {
      const std::size_t count = std::min(kBatchSize, centres.size() - c0);
      // Rows of the region count from its start while the centres are absolute times, so
      // region_start is passed to relate the two.
      auto matrices = probe_features(*region, region_start, std::span(centres).subspan(c0, count));
      CoreResult<EmbeddingRows> rows =
          co_await embed_windows(engine.embedder(), std::move(matrices));
      if (!rows) co_return std::move(rows).error();
      // Appending batch after batch keeps embedding k matched to centres[k], which the boundary
      // lookup below depends on.
      for (auto& r : rows->rows) probe_embeddings.push_back(std::move(r));
      probes_total += count;
    }

    // Two changes involve three segments, hence the extra one in the span.
    const auto states = segment_centroids(
        std::span<const SpeakerSegment>(segments).subspan(g.first_segment, g.boundary_count + 1),
        centroids);
    const auto positions = viterbi_relabel(probe_scores(probe_embeddings, states));
    // Without a path the group keeps its coarse boundaries.
    if (!positions) continue;
    for (std::size_t j = 0; j < positions->size(); ++j) {
      const std::size_t k = (*positions)[j];
      if (k == 0 || k >= centres.size()) continue;  // k >= 1 always; guard the probe index
      // Position k means the change falls between probes k - 1 and k, and the boundary goes
      // halfway. Centres at 1000 and 1075 ms give 1037, as the half is dropped. The 128-bit sum
      // cannot overflow.
      const std::uint64_t boundary =
          static_cast<std::uint64_t>((u128(centres[k - 1]) + centres[k]) / 2);
      SpeakerSegment& left = segments[g.first_segment + j];
      if (boundary != left.end_ms) ++moved;
      // Both sides get the same value, so the two segments meet without a gap or an overlap.
      left.end_ms = boundary;
      segments[g.first_segment + j + 1].start_ms = boundary;
    }
  }
  KV_INFO(
      kTarget,
      "[transcribe_core][speaker] boundaries_refined groups={} probes={} moved={} elapsed_ms={}",
      groups.size(), probes_total, moved, ms_since(start));
  co_return CoreStatus{};
}

// Audio, ranges, engine and reporter are held by reference across suspension points, so the caller
// must keep them alive until the task finishes.
Task<CoreResult<std::vector<SpeakerSegment>>> diarize_speakers(const CampplusDiarizer& engine,
                                                               const AudioBuffer& audio,
                                                               std::span<const SpeechRange> ranges,
                                                               ProgressReporter& reporter) {
  const SpeakerDiarizationConfig& config = engine.config();
  const AudioSpec expected = engine.audio_spec();
  // Nothing is resampled or mixed down here. This test comes before the one for empty input, so a
  // wrong format is an error even when there are no samples.
  if (audio.sample_rate() != expected.sample_rate || audio.channels() != 1) {
    co_return fail("speaker diarization expects " + audio_spec_debug(expected) + ", got " +
                   audio_spec_debug(audio.spec()));
  }
  if (audio.samples().empty() || ranges.empty()) co_return std::vector<SpeakerSegment>{};

  const std::uint64_t duration_ms = audio_duration_ms(audio);
  // Padding comes first so that the gap test in window building sees the widened ranges.
  const std::vector<SpeechRange> padded =
      pad_speech_ranges(ranges, config.range_padding_ms, duration_ms);
  const std::vector<EmbeddingWindow> windows = build_embedding_windows(
      padded, config.range_merge_gap_ms, config.window_ms, config.hop_ms, config.min_window_ms);
  KV_INFO(kTarget,
          "[transcribe_core][speaker] windows_ready speech_ranges={} windows={} "
          "audio_duration_ms={} window_ms={} hop_ms={}",
          ranges.size(), windows.size(), duration_ms, config.window_ms, config.hop_ms);
  if (windows.empty()) co_return std::vector<SpeakerSegment>{};

  const std::size_t window_samples = embedding_window_samples(config.sample_rate, config.window_ms);
  const auto stage_start = Clock::now();
  std::vector<SpeakerEmbeddingItem> items;
  std::size_t padded_windows = 0;
  std::chrono::nanoseconds features_time{0};
  std::chrono::nanoseconds inference_time{0};

  for (std::size_t b0 = 0, batch = 0; b0 < windows.size(); b0 += kBatchSize, ++batch) {
    // Counts windows examined, including those dropped as unusable, and is sent before the batch
    // starts: 40 windows report 0, 16 and 32.
    const StageProgress step =
        progress(kBatchSize * batch, windows.size(), ProgressKind::Diarization);
    CoreStatus reported = co_await reporter.report(step);
    if (!reported) co_return std::move(reported).error();
    const std::size_t count = std::min(kBatchSize, windows.size() - b0);
    std::vector<EmbeddingWindow> kept;
    std::vector<std::vector<float>> kept_samples;
    for (std::size_t w = b0; w < b0 + count; ++w) {
      auto prepared = prepare_window_samples(audio, windows[w], config.min_rms, window_samples);
      if (!prepared) continue;
      if (prepared->lengthened) ++padded_windows;
      // The two lists grow together, so index i in both means the same window. Dropped windows
      // make these indices differ from those of windows.
      kept.push_back(windows[w]);
      kept_samples.push_back(std::move(prepared->samples));
    }
    // A batch with no usable window costs no model call.
    if (kept.empty()) continue;

    const auto batch_start = Clock::now();
    std::vector<FeatureMatrix> matrices;
    matrices.reserve(kept.size());
    for (auto& samples : kept_samples) {
      const auto t = Clock::now();
      auto features = speaker_features(engine.extractor(), std::move(samples));
      features_time += Clock::now() - t;
      if (!features) co_return std::move(features).error();
      matrices.push_back(std::move(*features));
    }
    kept_samples.clear();
    CoreResult<EmbeddingRows> rows = co_await embed_windows(engine.embedder(), std::move(matrices));
    if (!rows) co_return std::move(rows).error();
    inference_time += rows->elapsed;
    // Rows pair with kept windows by position, and the minimum keeps the loop inside both lists if
    // their lengths differ.
    const std::size_t pairs = std::min(kept.size(), rows->rows.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      // Items are appended in window order, which clustering relies on when it compares each
      // window with the ones before and after it.
      items.push_back({kept[i].start_ms, kept[i].end_ms, std::move(rows->rows[i])});
    }
    KV_DEBUG(kTarget,
             "[transcribe_core][speaker] embedding_progress processed_windows={} total_windows={} "
             "kept_items={} batch_elapsed_ms={} total_elapsed_ms={} features_ms={} inference_ms={}",
             kBatchSize * batch + count, windows.size(), items.size(), ms_since(batch_start),
             ms_since(stage_start), whole_ms(features_time), whole_ms(inference_time));
  }
  KV_INFO(kTarget,
          "[transcribe_core][speaker] embeddings_done items={} features_ms={} inference_ms={} "
          "elapsed_ms={}",
          items.size(), whole_ms(features_time), whole_ms(inference_time), ms_since(stage_start));
  if (items.empty()) {
    KV_WARN(kTarget, "[transcribe_core][speaker] no_embedding_items total_windows={} elapsed_ms={}",
            windows.size(), ms_since(stage_start));
    co_return std::vector<SpeakerSegment>{};
  }
  {
    // Clustering has no countable steps, so it reports 0 of 1. Refinement later reports the same
    // kind with the number of groups as its total.
    const StageProgress step = progress(0, 1, ProgressKind::SpeakerOrganisation);
    CoreStatus reported = co_await reporter.report(step);
    if (!reported) co_return std::move(reported).error();
  }

  const auto cluster_start = Clock::now();
  KV_INFO(kTarget,
          "[transcribe_core][speaker] clustering_start algorithm=hybrid_ahc_sparse_spectral "
          "items={} padded_windows={} embedding_window_samples={}",
          items.size(), padded_windows, window_samples);
  using Clustered = std::pair<std::vector<SpeakerEmbeddingItem>, Labels>;
  // Filled only when the task succeeds, so an empty value after the try block means failure.
  std::optional<Clustered> clustered;
  std::string task_error;
  // The job owns the items and its own copy of the configuration, so it refers to nothing in this
  // coroutine's frame. The items travel back with the labels because later steps still need them.
  auto job = [items = std::move(items), config]() mutable {
    Labels labels = cluster_embeddings(items, config);
    return Clustered{std::move(items), std::move(labels)};
  };
  // An exception from clustering becomes an ordinary error result instead of leaving the
  // coroutine.
  try {
    auto awaitable = spawn_blocking(std::move(job));
    clustered = co_await std::move(awaitable);
  } catch (const std::exception& e) {
    task_error = e.what();
  } catch (...) {
    task_error = "unknown panic";
  }
  if (!clustered) co_return fail("speaker clustering task failed: " + task_error);
  items = std::move(clustered->first);
  const Labels labels = std::move(clustered->second);
  std::size_t speakers = 0;
  // Labels come back numbered from 0 without gaps, so the highest plus one is the speaker count:
  // 0, 1, 0, 2 gives 3.
  for (std::size_t l : labels) speakers = std::max(speakers, l + 1);
  KV_INFO(kTarget, "[transcribe_core][speaker] clustering_done items={} speakers={} elapsed_ms={}",
          items.size(), speakers, ms_since(cluster_start));

  std::vector<SpeakerSegment> segments;
  if (!items.empty() && !labels.empty()) {
    segments = segments_from_labels(items, labels, config.segment_merge_gap_ms);
  }
  // Groups hold indices into segments, so segments must not gain or lose entries before refinement
  // is done.
  const auto groups = boundary_groups(std::span<const SpeakerSegment>(segments), config.hop_ms);
  if (!groups.empty()) {
    CoreStatus refined =
        co_await refine_boundaries(segments, groups, items, labels, audio, engine, reporter);
    if (!refined) co_return std::move(refined).error();
  }
  KV_INFO(kTarget,
          "[transcribe_core][speaker] diarize_done segments={} items={} total_windows={} "
          "elapsed_ms={}",
          segments.size(), items.size(), windows.size(), ms_since(stage_start));
  co_return segments;
}

}  // namespace kv::diarization
