/*
 * Turns the audio of one speech range into timed lines, working through its chunks in order and
 * awaiting each blocking job before the next starts. Conversion and splitting come first, and a
 * failure there ends the call whatever the options say. Each chunk then takes one of two paths: a
 * timed engine's tokens are shifted, repaired and built into lines, while plain text is repaired,
 * trimmed, punctuated and becomes a single line. Jobs own or share what they read, so they don't
 * depend on the coroutine's locals.
 */
#include "transcribe_core/recognize.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "runtime/runtime.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv {
namespace {

constexpr const char* kTarget = kRecognizeLogTarget;
using Clock = std::chrono::steady_clock;

using clock::elapsed_ms;

// Converts the range audio to the engine's spec (no copy when it already has it)
// and cuts it into chunks the engine accepts.
CoreResult<std::vector<AudioChunk>> prepare_chunks(AudioBuffer audio, AudioSpec spec,
                                                   SpeechRange range,
                                                   std::optional<std::size_t> limit) {
  auto converted = convert_audio(audio, spec);
  if (!converted) return Err(std::move(converted).error());
  // A borrowed result means the samples are still those of `audio`, so that buffer itself moves
  // on. Otherwise the converted samples are taken over and `audio` is dropped.
  AudioBuffer ready =
      converted->is_borrowed() ? std::move(audio) : std::move(*converted).into_owned();
  return split_for_asr(std::move(ready), range, limit);
}

}  // namespace

Task<CoreResult<std::vector<TimedLine>>> recognize_range(
    std::shared_ptr<const AsrEngine> asr, std::shared_ptr<const PunctuationEngine> punctuation,
    AudioBuffer range_audio, SpeechRange range, std::optional<std::size_t> range_speaker,
    std::span<const SpeakerSegment> segments, const RecognizeOptions& options,
    std::size_t range_index) {
  const std::size_t index = range_index + 1;
  const AudioSpec spec = asr->audio_spec();
  const std::optional<std::size_t> limit = asr->max_input_samples();
  // Mutable because the call moves the audio out of the capture, so this job can run only once.
  auto prepare = [audio = std::move(range_audio), spec, range, limit]() mutable {
    return prepare_chunks(std::move(audio), spec, range, limit);
  };
  auto prepared = co_await spawn_blocking(std::move(prepare));
  if (!prepared) co_return Err(std::move(prepared).error());
  // Shared with the blocking jobs, so a dropped call never leaves them reading freed audio.
  const auto chunks = std::make_shared<const std::vector<AudioChunk>>(std::move(*prepared));
  // Copied out so that the jobs capture a value and not the borrowed `options`.
  const TranscribeLanguage language = options.language;

  std::vector<TimedLine> lines;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const AudioChunk& chunk = (*chunks)[i];
    const auto chunk_clock = Clock::now();

    if (asr->as_timed() != nullptr) {
      // Captures the index and the shared vector, since the `chunk` reference alone would not keep
      // the audio alive.
      auto job = [asr, chunks, i, language] {
        return asr->as_timed()->transcribe_timed((*chunks)[i].audio, language);
      };
      auto tokens = co_await spawn_blocking(std::move(job));
      if (!tokens) {
        // Stopping here also discards the lines of earlier chunks; continuing keeps them and
        // leaves a gap for this one.
        if (!options.continue_on_asr_error) co_return Err(std::move(tokens).error());
        KV_WARN(kTarget,
                "[transcribe_core][segment] timed_asr_failed index={} elapsed_ms={} "
                "action=continue detail={}",
                index, elapsed_ms(chunk_clock), tokens.error().message);
        continue;
      }
      for (TimedToken& t : *tokens) {
        // Token times count from the start of the chunk: with start_ms 12000, a token at 350
        // becomes 12350. This must precede build_timed_lines, which is given the absolute chunk
        // end.
        t.ms += chunk.start_ms;
        // No engine's text goes on unchecked: each token is whole.
        if (!is_valid_utf8(t.text)) t.text = utf8_lossy(t.text);
      }
      auto built = build_timed_lines(*tokens, chunk.end_ms, range_speaker);
      KV_INFO(kTarget,
              "[transcribe_core][segment] timed_asr_done index={} start_ms={} end_ms={} lines={} "
              "elapsed_ms={}",
              index, chunk.start_ms, chunk.end_ms, built.size(), elapsed_ms(chunk_clock));
      for (auto& l : built) lines.push_back(std::move(l));
      continue;
    }

    auto job = [asr, chunks, i, language] { return asr->transcribe((*chunks)[i].audio, language); };
    auto text = co_await spawn_blocking(std::move(job));
    if (!text) {
      if (!options.continue_on_asr_error) co_return Err(std::move(text).error());
      KV_WARN(kTarget,
              "[transcribe_core][segment] asr_failed index={} elapsed_ms={} action=continue", index,
              elapsed_ms(chunk_clock));
      continue;
    }
    KV_INFO(kTarget, "[transcribe_core][segment] asr_done index={} elapsed_ms={} raw_len={}", index,
            elapsed_ms(chunk_clock), text->size());
    // No engine's text goes on unchecked: a run may have stopped inside a
    // character.
    std::string raw(text::trim(utf8_run_text(*text)));
    // Tested after trimming, so a chunk of nothing but whitespace gives no line and never reaches
    // the punctuation engine.
    if (raw.empty()) {
      KV_WARN(kTarget, "[transcribe_core][segment] asr_empty index={} elapsed_ms={}", index,
              elapsed_ms(chunk_clock));
      continue;
    }

    const auto punct_clock = Clock::now();
    // The job gets its own copy of `raw`, because the original is still needed for the fallback
    // and for the finished line.
    auto punct_job = [punctuation, raw] { return punctuation->punctuate(raw); };
    auto punctuated = co_await spawn_blocking(std::move(punct_job));
    std::string line_text;
    if (!punctuated) {
      if (!options.keep_raw_text_on_punctuation_error) {
        co_return Err(TranscribeCoreError(std::move(punctuated).error()));
      }
      line_text = raw;
    } else {
      KV_INFO(kTarget,
              "[transcribe_core][segment] punct_done index={} elapsed_ms={} raw_len={} text_len={}",
              index, elapsed_ms(punct_clock), raw.size(), punctuated->size());
      line_text = std::move(*punctuated);
    }
    // The overlap is taken over the range and not the chunk, so every chunk of a range gets the
    // same speaker.
    const auto speaker = range_speaker ? range_speaker : speaker_overlap(segments, range);
    lines.push_back(
        TimedLine{speaker, std::move(raw), std::move(line_text), chunk.start_ms, chunk.end_ms});
  }
  // May be empty on success, when each chunk was skipped or gave no text.
  co_return lines;
}

}  // namespace kv
