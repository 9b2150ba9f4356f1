/*
 * Turns one audio buffer into timed lines by running speech detection, optional speaker
 * diarization and recognition in sequence. run_speech_stages resolves the overlaps of the detected
 * ranges with the help of the speaker segments, then speech_pieces cuts them into the units that
 * are recognised one by one. The first failure, including a failed progress report, ends the run
 * without any lines. Apart from that run, stage_progress_percent places a stage's own progress on
 * a common percentage scale, and task_state_check maps a failure to a coded error.
 */
#include "task/speech_stages.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "transcribe_core/recognize.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;
using clock::elapsed_ms;
constexpr const char* kTarget = kSpeechStagesTarget;

// The times are unsigned, so a reversed piece such as 500 to 400 must give 0 here; a plain
// subtraction would wrap to a huge length and spoil the progress total.
std::uint64_t length_ms(const AlignedRange& piece) {
  return piece.end_ms > piece.start_ms ? piece.end_ms - piece.start_ms : 0;
}

// Named locals: GCC 12 mangles aggregate temporaries inside co_await.
Task<CoreStatus> report(ProgressReporter& reporter, std::uint64_t done, std::uint64_t total,
                        ProgressKind kind) {
  StageProgress progress;
  progress.done = done;
  progress.total = total;
  progress.kind = kind;
  co_return co_await reporter.report(progress);
}

}  // namespace

// Keeps the order of `resolved` and drops no range: each one gives at least one piece. Without
// segments the pieces carry no speaker.
std::vector<AlignedRange> speech_pieces(const std::vector<SpeechRange>& resolved,
                                        std::span<const SpeakerSegment> segments) {
  std::vector<AlignedRange> pieces;
  for (const auto& range : resolved) {
    if (segments.empty()) {
      pieces.push_back({std::nullopt, range.start_ms, range.end_ms});
      continue;
    }
    auto split = align_range_speakers(range, segments);
    // When alignment yields nothing, the range is kept whole with whatever speaker_overlap
    // answers, so its speech still reaches recognition.
    if (split.empty()) {
      pieces.push_back({speaker_overlap(segments, range), range.start_ms, range.end_ms});
      continue;
    }
    pieces.insert(pieces.end(), split.begin(), split.end());
  }
  return pieces;
}

// Each stage owns a band of the scale, and progress inside it is scaled linearly and rounded down.
// Recognition at 30 of 60 gives 58 + 40 * 30 / 60 = 78 with diarization, and 20 + 78 * 30 / 60 =
// 59 without.
std::uint8_t stage_progress_percent(const StageProgress& progress, bool diarization_enabled) {
  std::uint64_t start = 18, end = 20;
  switch (progress.kind) {
    case ProgressKind::SpeechDetection:
      break;
    case ProgressKind::Diarization:
      start = 20, end = 57;
      break;
    case ProgressKind::SpeakerOrganisation:
      start = 57, end = 58;
      break;
    case ProgressKind::Recognition:
      // Without diarization, recognition takes over the bands of both speaker stages, so the scale
      // has no jump from 20 to 58.
      start = diarization_enabled ? 58 : 20, end = 98;
      break;
  }
  // A total of 0 would divide by zero, and `done` above the total would leave the band; both are
  // clamped first.
  const std::uint64_t total = std::max<std::uint64_t>(progress.total, 1);
  const std::uint64_t done = std::min(progress.done, total);
  // The product needs 128 bits because a band width times a large 64-bit `done` can overflow 64
  // bits.
  const unsigned __int128 step = static_cast<unsigned __int128>(end - start) * done / total;
  return static_cast<std::uint8_t>(start + static_cast<std::uint64_t>(step));
}

Task<CoreResult<std::vector<TimedLine>>> run_speech_stages(
    const model::RecognitionPipeline& engines, const AudioBuffer& audio,
    const RecognizeOptions& options, ProgressReporter& reporter) {
  if (audio.empty()) co_return TranscribeCoreError("audio buffer is empty");
  if (auto r = co_await report(reporter, 0, 1, ProgressKind::SpeechDetection); !r)
    co_return std::move(r).error();

  std::vector<SpeechRange> ranges;
  {
    // The converted audio lives only in this block, so it is released before the speaker stage
    // makes its own conversion. Recognition later slices the original `audio`, not this one.
    auto for_vad = convert_audio(audio, engines.vad->audio_spec());
    if (!for_vad) co_return std::move(for_vad).error();
    auto detected = co_await engines.vad->detect_speech_with_progress(for_vad->get(), reporter);
    if (!detected) co_return std::move(detected).error();
    ranges = filter_short_ranges(std::move(detected).value(), options);
    // Destroying a result held in the coroutine frame: GCC 12 at -O3 takes the frame for a
    // non-heap object (a false positive of GCC's, meta-bug 99098).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  }
#pragma GCC diagnostic pop
  // Also reached when the detector found speech but filter_short_ranges removed all of it.
  if (ranges.empty()) co_return TranscribeCoreError("no speech segments detected", true);
  const std::uint64_t duration_ms = audio_duration_ms(audio);
  KV_INFO(kTarget, "[transcribe_core][stage] vad_complete ranges={} audio_duration_ms={}",
          ranges.size(), duration_ms);

  // Reported even when no speaker engine is present. It maps to 20 percent, which is also where
  // recognition starts without diarization, so the figure does not fall back.
  if (auto r = co_await report(reporter, 0, 1, ProgressKind::Diarization); !r)
    co_return std::move(r).error();
  const auto t0 = Clock::now();
  std::vector<SpeakerSegment> segments;
  if (!engines.speaker) {
    KV_INFO(kTarget, "[transcribe_core][stage] speaker_diarize_skipped ranges={}", ranges.size());
  } else {
    KV_INFO(kTarget,
            "[transcribe_core][stage] speaker_diarize_start ranges={} audio_duration_ms={}",
            ranges.size(), duration_ms);
    const auto t1 = Clock::now();
    auto for_speaker = convert_audio(audio, engines.speaker->audio_spec());
    if (!for_speaker) co_return std::move(for_speaker).error();
    KV_INFO(kTarget,
            "[transcribe_core][stage] speaker_audio_ready sample_rate={} channels={} elapsed_ms={}",
            for_speaker->get().sample_rate(), for_speaker->get().channels(), elapsed_ms(t1));
    const auto t2 = Clock::now();
    // The span only views `ranges`, which must stay alive and unchanged until the awaited
    // diarization finishes.
    const std::span<const SpeechRange> kept(ranges);
    auto diarized =
        co_await engines.speaker->diarize_with_progress(for_speaker->get(), kept, reporter);
    if (!diarized) co_return std::move(diarized).error();
    segments = std::move(diarized).value();
    KV_INFO(kTarget,
            "[transcribe_core][stage] speaker_diarize_done speaker_segments={} elapsed_ms={}",
            segments.size(), elapsed_ms(t2));
    // Destroying a result held in the coroutine frame: GCC 12 at -O3 takes the frame for a
    // non-heap object (a false positive of GCC's, meta-bug 99098).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
  }
#pragma GCC diagnostic pop

  const auto t3 = Clock::now();
  // Overlaps are resolved before cutting, and `segments` is empty when diarization was skipped,
  // which speech_pieces handles by leaving the speaker unset.
  const auto resolved = resolve_range_overlaps(ranges, segments);
  const auto pieces = speech_pieces(resolved, segments);
  KV_INFO(kTarget,
          "[transcribe_core][stage] speaker_align_done aligned_ranges={} raw_ranges={} "
          "speaker_segments={} elapsed_ms={}",
          pieces.size(), resolved.size(), segments.size(), elapsed_ms(t3));

  // Recognition progress is weighted by audio length, not by piece count: after the first of two
  // pieces of 9000 and 1000 ms it stands at 9000 of 10000. The sum uses length_ms just as the loop
  // below does, so `done` ends equal to `total`.
  std::uint64_t total = 0;
  for (const auto& piece : pieces) total += length_ms(piece);
  KV_INFO(kTarget,
          "[transcribe_core][stage] first_asr_ready total_segments={} post_vad_elapsed_ms={}",
          pieces.size(), elapsed_ms(t0));
  if (auto r = co_await report(reporter, 0, total, ProgressKind::Recognition); !r)
    co_return std::move(r).error();

  std::vector<TimedLine> lines;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const AlignedRange& piece = pieces[i];
    // Counted before the piece is recognised but reported only after it, and an empty slice counts
    // as well, so skipped pieces do not hold the progress back.
    done += length_ms(piece);
    if (i == 0) {
      KV_INFO(kTarget,
              "[transcribe_core][segment] first_asr_start total_segments={} range_start_ms={} "
              "range_end_ms={}",
              pieces.size(), piece.start_ms, piece.end_ms);
    }
    auto slice = slice_audio_ms(audio, piece.start_ms, piece.end_ms);
    if (!slice) co_return std::move(slice).error();
    if (!slice->empty()) {
      SpeechRange range;
      range.start_ms = piece.start_ms;
      range.end_ms = piece.end_ms;
      // Recognition gets all segments besides the piece's own speaker, and the piece's index in
      // the full list, so skipped pieces leave gaps in the numbering.
      const std::span<const SpeakerSegment> all(segments);
      auto recognised =
          co_await recognize_range(engines.asr, engines.punctuation, std::move(slice).value(),
                                   range, piece.speaker, all, options, i);
      if (!recognised) co_return std::move(recognised).error();
      for (auto& line : *recognised) lines.push_back(std::move(line));
    }
    if (auto r = co_await report(reporter, done, total, ProgressKind::Recognition); !r)
      co_return std::move(r).error();
  }

  // Filtering comes before the empty test, so a run whose lines are all removed here fails instead
  // of returning an empty result.
  retain_spoken_lines(lines);
  if (lines.empty()) co_return TranscribeCoreError("all speech segments produced empty results");
  co_return lines;
}

// speech_stage_error picks the kind from the failure and the tracker's state. The detail text is
// passed on for every kind except NoSpeech.
CodedError task_state_check(const TranscribeCoreError& failure, const StageTracker& tracker) {
  SpeechStageError e = speech_stage_error(failure, tracker);
  switch (e.kind) {
    case SpeechFailureKind::NoSpeech:
      return transcription_errors::no_speech();
    case SpeechFailureKind::SpeechDetection:
      return transcription_errors::speech_detection_failed(std::move(e.detail));
    case SpeechFailureKind::SpeakerDiarization:
      return transcription_errors::speaker_diarization_failed(std::move(e.detail));
    case SpeechFailureKind::Recognition:
      return transcription_errors::recognition_failed(std::move(e.detail));
    case SpeechFailureKind::Inference:
      break;
  }
  return transcription_errors::inference_failed(std::move(e.detail));
}

}  // namespace kv
