// Small pure operations between detection, diarization and recognition: cutting
// a range's audio into chunks an engine accepts, cutting a range into speaker
// pieces, the speaker that overlaps a range most, dropping short ranges, and
// telling where a failed speech run broke (the modules above map that to their
// own errors).
//
//   auto chunks = split_for_asr(std::move(range_audio), range, engine.max_input_samples());
//   auto pieces = align_range_speakers(range, diarization_segments);
//
// None keeps state, logs or blocks (speech_stage_error takes the tracker's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/audio.h"
#include "transcribe_core/core_error.h"
#include "transcribe_core/progress.h"
#include "transcribe_core/speaker_segment.h"
#include "transcribe_core/speech_range.h"
#include "transcribe_core/transcribe_language.h"

namespace kv {

// A speaker piece of a speech range; `speaker` is none only when no speaker
// segment touches the range.
struct AlignedRange {
  std::optional<std::size_t> speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;

  friend bool operator==(const AlignedRange&, const AlignedRange&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AlignedRange& r) {
    os << "[";
    if (r.speaker)
      os << *r.speaker;
    else
      os << "-";
    return os << ": " << r.start_ms << "-" << r.end_ms << "]";
  }
};

// A recognisable piece of a range's audio, with absolute times.
struct AudioChunk {
  AudioBuffer audio;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// Per-task options after detection. The task pipeline and the live recogniser
// pass 300, on, on and their language (given to every recognition call).
struct RecognizeOptions {
  std::uint64_t min_range_ms = 300;
  bool continue_on_asr_error = true;
  bool keep_raw_text_on_punctuation_error = true;
  TranscribeLanguage language = TranscribeLanguage::Auto;
};

// Cuts `audio` (the range's samples) into equal chunks of at most `limit`
// samples (all channels counted) on whole milliseconds; the last chunk ends at
// the range's end_ms. No limit, or audio within it: one chunk, no copy.
CoreResult<std::vector<AudioChunk>> split_for_asr(AudioBuffer audio, SpeechRange range,
                                                  std::optional<std::size_t> limit);

// Speaker pieces covering the range without gaps or overlaps, in time order,
// neighbours of different speakers. A leading gap goes to the first segment's
// speaker, other gaps and the trailing rest to the speaker before them.
std::vector<AlignedRange> align_range_speakers(SpeechRange range,
                                               std::span<const SpeakerSegment> segments);

// The speaker of the segment with the largest positive overlap with `range`
// (the later segment on ties), or none.
std::optional<std::size_t> speaker_overlap(std::span<const SpeakerSegment> segments,
                                           SpeechRange range);

// Consecutive ranges made not to overlap, in their order. Where a range starts
// before its predecessor ends, both are cut at the first change of speaker
// (a segment whose speaker differs from the one before it in the list) that
// starts within the overlap, else at the overlap's midpoint. A range lying
// wholly inside its predecessor is folded into it instead: it becomes empty at
// its own start, and the predecessor, whole, is compared with the next range
// (a cut there would drop the predecessor's tail and invert the inner range).
std::vector<SpeechRange> resolve_range_overlaps(std::vector<SpeechRange> ranges,
                                                std::span<const SpeakerSegment> segments);

// Keeps ranges with end > start and a length of at least min_range_ms, in order,
// in the same storage.
std::vector<SpeechRange> filter_short_ranges(std::vector<SpeechRange> ranges,
                                             const RecognizeOptions& options);

// Where a failed speech run broke: no speech was found, or the stage that was
// running when it failed (Inference: no stage had reported yet).
enum class SpeechFailureKind : std::uint8_t {
  NoSpeech,
  SpeechDetection,
  SpeakerDiarization,
  Recognition,
  Inference,
};

struct SpeechStageError {
  SpeechFailureKind kind = SpeechFailureKind::Inference;
  std::string detail;  // the failure's message
  friend bool operator==(const SpeechStageError&, const SpeechStageError&) = default;
};

// NoSpeech when `failure` carries the mark, otherwise by the last stage the
// tracker saw (diarization and the speaker organisation after it are both
// SpeakerDiarization), with the failure's message as detail.
SpeechStageError speech_stage_error(const TranscribeCoreError& failure,
                                    const StageTracker& tracker);

}  // namespace kv
