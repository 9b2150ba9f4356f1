/*
 * Turns detected speech ranges and speaker segments into pieces of time or audio, and maps a
 * failed run to the stage it broke in. Times are unsigned milliseconds, so a comparison comes
 * before each subtraction of two times to keep it from wrapping. The functions share no state and
 * take what they need as arguments. Order matters in one place: resolve_range_overlaps can leave
 * empty ranges in its list, and filter_short_ranges removes them, so filtering belongs after it.
 */
#include "transcribe_core/speech_ranges.h"

#include <fmt/format.h>

#include <algorithm>

namespace kv {

CoreResult<std::vector<AudioChunk>> split_for_asr(AudioBuffer audio, SpeechRange range,
                                                  std::optional<std::size_t> limit) {
  const std::size_t total = audio.samples().size();
  std::vector<AudioChunk> chunks;
  if (!limit || total <= *limit) {
    chunks.push_back({std::move(audio), range.start_ms, range.end_ms});
    return chunks;
  }
  // Samples per millisecond over all channels. A cut on a multiple of this keeps frames whole and
  // converts to a whole millisecond.
  const std::size_t per_ms =
      static_cast<std::size_t>(audio.sample_rate() / 1000) * audio.channels();
  if (per_ms == 0) {
    return TranscribeCoreError("ASR sample rate is too small for millisecond boundaries");
  }
  if (*limit < per_ms) return TranscribeCoreError("ASR input limit is too small");
  // With 16 samples per ms, a limit of 1000 and 2000 samples: l is 992, count 3, share 667 and
  // step 672, giving chunks of 672, 672 and 656. Rounding share up cannot pass the limit, because
  // l is itself a multiple of per_ms.
  const std::size_t l = *limit - (*limit % per_ms);
  const std::size_t count = (total + l - 1) / l;
  const std::size_t share = (total + count - 1) / count;
  const std::size_t step = per_ms * ((share + per_ms - 1) / per_ms);
  const auto& samples = audio.samples();
  for (std::size_t start = 0; start < total; start += step) {
    std::size_t end = std::min(total, start + step);
    auto buf = new_audio_buffer(std::vector<float>(samples.begin() + start, samples.begin() + end),
                                audio.sample_rate(), audio.channels());
    if (!buf) return std::move(buf).error();
    std::uint64_t chunk_start = range.start_ms + start / per_ms;
    std::uint64_t chunk_end =
        start + step < total ? range.start_ms + (start + step) / per_ms : range.end_ms;
    chunks.push_back({std::move(*buf), chunk_start, chunk_end});
  }
  return chunks;
}

namespace {
// Extends the last piece when the same speaker continues without a gap, which keeps neighbouring
// pieces of different speakers.
void add_piece(std::vector<AlignedRange>& pieces, std::optional<std::size_t> speaker,
               std::uint64_t from, std::uint64_t to) {
  if (!pieces.empty() && pieces.back().speaker == speaker && pieces.back().end_ms >= from) {
    pieces.back().end_ms = std::max(pieces.back().end_ms, to);
    return;
  }
  pieces.push_back({speaker, from, to});
}
}  // namespace

std::vector<AlignedRange> align_range_speakers(SpeechRange range,
                                               std::span<const SpeakerSegment> segments) {
  std::vector<SpeakerSegment> hits;
  for (const auto& s : segments) {
    if (s.end_ms > range.start_ms && s.start_ms < range.end_ms) hits.push_back(s);
  }
  // The sweep below needs segments by start time, and the input may be in any order.
  std::stable_sort(hits.begin(), hits.end(), [](const SpeakerSegment& a, const SpeakerSegment& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  // Everything before cursor is already assigned. For range 0-1000 with speaker 0 at 100-400 and
  // speaker 1 at 300-700, the result is 0: 0-400 and 1: 400-1000; the earlier segment keeps the
  // overlap.
  std::uint64_t cursor = range.start_ms;
  std::optional<std::size_t> last;
  std::vector<AlignedRange> pieces;
  for (const auto& s : hits) {
    std::uint64_t a = std::max(range.start_ms, s.start_ms);
    std::uint64_t b = std::min(s.end_ms, range.end_ms);
    if (a >= b) continue;
    if (cursor < a) {
      add_piece(pieces, last ? last : std::optional<std::size_t>(s.speaker), cursor, a);
      cursor = a;
    } else {
      a = cursor;
      // A segment wholly inside covered time adds nothing and leaves last unchanged, so a
      // following gap does not go to its speaker.
      if (a >= b) continue;
    }
    add_piece(pieces, s.speaker, a, b);
    last = s.speaker;
    cursor = b;
    if (cursor >= range.end_ms) break;
  }
  if (cursor < range.end_ms) add_piece(pieces, last, cursor, range.end_ms);
  return pieces;
}

std::optional<std::size_t> speaker_overlap(std::span<const SpeakerSegment> segments,
                                           SpeechRange range) {
  std::optional<std::size_t> best;
  std::uint64_t best_overlap = 0;
  // Segments compete singly, not summed per speaker: two of 300 ms for one speaker lose to one of
  // 400 ms for another.
  for (const auto& s : segments) {
    std::uint64_t hi = std::min(s.end_ms, range.end_ms);
    std::uint64_t lo = std::max(s.start_ms, range.start_ms);
    if (hi <= lo) continue;
    std::uint64_t overlap = hi - lo;
    if (overlap >= best_overlap) {
      best_overlap = overlap;
      best = s.speaker;
    }
  }
  return best;
}

std::vector<SpeechRange> resolve_range_overlaps(std::vector<SpeechRange> ranges,
                                                std::span<const SpeakerSegment> segments) {
  std::size_t prev = 0;  // the range the next one is compared with
  for (std::size_t j = 1; j < ranges.size(); ++j) {
    SpeechRange& before = ranges[prev];
    SpeechRange& cur = ranges[j];
    if (cur.start_ms >= before.end_ms) {
      prev = j;
      continue;
    }
    if (cur.start_ms >= before.start_ms && cur.end_ms <= before.end_ms) {
      // prev stays on the enclosing range, since its tail may still overlap the next one.
      cur.end_ms = cur.start_ms;
      continue;
    }
    std::optional<std::uint64_t> cut;
    for (std::size_t i = 1; i < segments.size() && !cut; ++i) {
      const auto& s = segments[i];
      if (s.speaker != segments[i - 1].speaker && s.start_ms >= cur.start_ms &&
          s.start_ms <= before.end_ms)
        cut = s.start_ms;
    }
    // Ranges 0-1000 and 800-1500 without a speaker change meet at 900.
    const std::uint64_t at = cut.value_or(cur.start_ms + (before.end_ms - cur.start_ms) / 2);
    before.end_ms = at;
    cur.start_ms = at;
    prev = j;
  }
  return ranges;
}

std::vector<SpeechRange> filter_short_ranges(std::vector<SpeechRange> ranges,
                                             const RecognizeOptions& options) {
  std::erase_if(ranges, [&](const SpeechRange& r) {
    // The first test also drops empty ranges when min_range_ms is 0.
    return !(r.end_ms > r.start_ms && r.end_ms - r.start_ms >= options.min_range_ms);
  });
  return ranges;
}

SpeechStageError speech_stage_error(const TranscribeCoreError& failure,
                                    const StageTracker& tracker) {
  std::string detail = failure.message;
  // Tested before the stage, so the mark wins whichever stage reported last.
  if (failure.no_speech) return {SpeechFailureKind::NoSpeech, std::move(detail)};
  const std::optional<ProgressKind> stage = tracker.last_kind();
  if (!stage) return {SpeechFailureKind::Inference, std::move(detail)};
  switch (*stage) {
    case ProgressKind::SpeechDetection:
      return {SpeechFailureKind::SpeechDetection, std::move(detail)};
    case ProgressKind::Diarization:
    case ProgressKind::SpeakerOrganisation:
      return {SpeechFailureKind::SpeakerDiarization, std::move(detail)};
    case ProgressKind::Recognition:
      return {SpeechFailureKind::Recognition, std::move(detail)};
  }
  return {SpeechFailureKind::Inference, std::move(detail)};
}

}  // namespace kv
