/*
 * Takes cut speech ranges from a channel one at a time and puts their text on the board. Since
 * each range is awaited to its end before the next is received, lines arrive in the order the jobs
 * were sent. Every path through the loop completes its range, which keeps the board's pending
 * count right.
 */
#include "live_recording/recognizer.h"

#include "base/log.h"
#include "tallisk/normalizer.h"
#include "transcribe_core/audio.h"
#include "transcribe_core/recognize.h"
#include "transcribe_core/timeline/lines.h"

namespace kv::live_recording {

Task<void> run_live_recognizer(std::shared_ptr<LiveRecordingBoard> board,
                               std::optional<model::TranscriberHandle> cached,
                               std::shared_ptr<model::TranscriberSlot> slot,
                               RecognizeOptions options, Receiver<RecognizerJob> jobs) {
  std::size_t index = 0;
  while (auto job = co_await jobs.recv()) {
    // 1. The pipeline: the cached one unless its recogniser wants a reload.
    if (cached && cached->asr()->needs_reload()) cached.reset();
    // After a failed acquire the handle stays empty, so the next job tries again instead of ending
    // the task.
    if (!cached) {
      auto acquired = co_await slot->acquire_transcriber(false);
      if (!acquired) {
        KV_WARN(kRecognizerLogTarget,
                "[recording][recognizer] model_reload_failed code={} action=skip_segment",
                acquired.error().code());
        board->mark_transcription_failed();
        board->complete_live_segment({});
        continue;
      }
      cached.emplace(std::move(*acquired));
    }
    // 2 and 3. The audio and its recognition.
    const SpeechRange range{job->start_ms, job->end_ms};
    // Settles the range but does not leave the iteration; each caller must continue after it, or
    // the range would be completed twice.
    auto fail = [&](const std::string& error) {
      KV_WARN(kRecognizerLogTarget,
              "[recording][recognizer] segment_failed start_ms={} end_ms={} action=skip error={}",
              job->start_ms, job->end_ms, log::cut(error));
      board->mark_transcription_failed();
      board->complete_live_segment({});
    };
    auto audio = new_audio_buffer(std::move(job->samples), 16000, 1);
    if (!audio) {
      fail(audio.error().message);
      continue;
    }
    // The index advances for each range that reaches recognition, even if recognition then fails;
    // ranges skipped earlier do not use one up.
    auto lines = co_await recognize_range(cached->asr(), cached->punctuation(), std::move(*audio),
                                          range, std::nullopt, {}, options, index++);
    if (!lines) {
      fail(lines.error().message);
      continue;
    }
    // 4 and 5. Lines with a letter or a number, numbers normalised.
    retain_spoken_lines(*lines);
    // 6.
    board->complete_live_segment(tallisk::normalize_line_texts(std::move(*lines)));
  }
}

}  // namespace kv::live_recording
