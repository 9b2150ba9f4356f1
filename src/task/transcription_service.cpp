/*
 * Turns a media file into a transcript in two calls: decode_task_media yields the samples, and
 * transcribe_task consumes them and builds the result. Both report to the caller's sink and wait
 * for its answer, and a refused report ends the run. Decoding covers progress 1 to 15, the speech
 * stages report their own percentages through TaskStageReporter, and 98 marks the start of
 * building the result. Failures of the decoder, the models and the stages are turned into
 * transcription errors here, so the caller handles one error type.
 */
#include "task/transcription_service.h"

#include <algorithm>
#include <asio/post.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/uuid.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "tallisk/normalizer.h"
#include "task/media_decoder/ffmpeg.h"
#include "task/speech_stages.h"
#include "task/task_errors.h"
#include "transcribe_core/speech_ranges.h"

namespace kv {
namespace {

using task::TaskStage;

constexpr const char* kTarget = kTranscriptionServiceTarget;
// Labels 0..14 are stored as speakers 1..15.
constexpr std::size_t kSpeakerLabels = 15;

struct StageRow {
  TaskStage stage;
  const char* message;
};

// Diarization and speaker organisation share one stage and differ only in the message, so a
// listener that looks at the stage alone sees no change between them.
StageRow stage_row(ProgressKind kind) {
  switch (kind) {
    case ProgressKind::SpeechDetection:
      return {TaskStage::DetectingSpeech, "检测语音中"};
    case ProgressKind::Diarization:
      return {TaskStage::Diarizing, "区分说话人中"};
    case ProgressKind::SpeakerOrganisation:
      return {TaskStage::Diarizing, "整理说话人中"};
    case ProgressKind::Recognition:
      break;
  }
  return {TaskStage::Transcribing, "识别中"};
}

// The run's own reports; a sink error ends the run as Failed with its text.
Task<Status> report_stage(TaskProgressSink& sink, std::uint8_t progress, TaskStage stage,
                          const char* message) {
  auto r = co_await sink.report(progress, stage, std::string(message));
  if (!r) co_return transcription_errors::failed(std::move(r).error());
  co_return Status{};
}

// Whether the models the slot holds serve this task as they are; none while
// the slot is busy elsewhere.
bool models_reusable(const std::optional<model::TranscriberSlotPeek>& peek, bool diarization) {
  // The answer only picks which stage is shown before the slot is acquired; acquire_transcriber is
  // called either way.
  if (!peek || !peek->pipeline_loaded) return false;
  // With the pipeline loaded, no reload due and no speaker model, a task with diarization gets
  // false and one without it gets true.
  if (diarization && !peek->needs_reload) return peek->speaker_loaded;
  return !peek->needs_reload;
}

std::uint64_t wall_clock_ms() {
  // A negative clock reading becomes 0; cast directly, -1 would turn into 2^64 - 1.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock::now_ms(), 0));
}

}  // namespace

Task<CoreStatus> TaskStageReporter::report(StageProgress progress) {
  // Recorded before the sink is awaited, so the tracker names this stage even when the report is
  // refused. transcribe_task reads the tracker to choose the error of a failed run.
  tracker_.record(progress.kind);
  const StageRow row = stage_row(progress.kind);
  auto r = co_await sink_.report(stage_progress_percent(progress, diarization_enabled_), row.stage,
                                 std::string(row.message));
  if (!r) co_return TranscribeCoreError(std::move(r).error());
  co_return CoreStatus{};
}

std::uint8_t decode_task_progress(std::uint8_t percent) {
  // Integer division rounds down: 0 gives 1, 50 gives 8, 99 gives 14 and 100 gives 15. The cap
  // holds anything above 100 at 15, where transcribe_task takes over.
  return static_cast<std::uint8_t>(1 + std::min<unsigned>(percent, 100) * 14 / 100);
}

// Only a missing FFmpeg and a plain decoding failure carry the decoder's detail on; the other
// kinds have fixed texts.
CodedError transcription_error_of(const MediaDecodeError& error) {
  using K = MediaDecodeError::Kind;
  switch (error.kind) {
    case K::FfmpegMissing:
      return transcription_errors::ffmpeg_missing(error.detail);
    case K::NoAudioTrack:
      return transcription_errors::no_audio_track();
    case K::EmptyAudio:
      return transcription_errors::empty_audio();
    case K::Cancelled:
      return transcription_errors::decode_failed("cancelled");
    case K::DecodeFailed:
      break;
  }
  return transcription_errors::decode_failed(error.detail);
}

Task<Result<AudioBuffer>> decode_task_media(const TaskTranscriptionInput& input,
                                            TaskProgressSink& sink,
                                            const MediaDecoderOptions& decoder) {
  KV_INFO(kTarget, "[task][transcription_service] transcribe id={} file_name={}", input.id,
          log::cut(input.file_name));
  {
    // With the error code, a missing or unreadable path is reported through ec or the file type
    // instead of an exception.
    std::error_code ec;
    const auto st = std::filesystem::status(input.file_path, ec);
    if (ec || !std::filesystem::is_regular_file(st))
      co_return transcription_errors::file_not_found();
  }
  if (auto r = co_await sink.report(1, TaskStage::Decoding, "解码音频中"); !r)
    co_return transcription_errors::decode_failed(std::move(r).error());

  // Carries percentages from the pool thread to this coroutine. It holds just the latest value, so
  // a slow sink skips some percentages and never holds up the decoder.
  auto [sender, receiver] = watch_channel<std::uint8_t>(0);
  // Set on the blocking pool before the job's sender ends, which is what
  // ends the wait below.
  auto outcome = std::make_shared<std::optional<Result<AudioBuffer>>>();
  // The job owns copies of the path and options and a share of the outcome. It may outlive this
  // coroutine, which returns early on a refused report, so it must not refer to the coroutine's
  // locals or parameters.
  asio::post(Runtime::current().blocking_executor(),
             [path = input.file_path, decoder, tx = std::move(sender), outcome]() mutable {
               // Moved into a local so that the sender ends when the job's body ends, after the
               // outcome is set. Left in the closure, it would live as long as the handler object.
               auto progress = std::move(tx);
               try {
                 // The callback hands the result of send back to the decoder, which is how the
                 // decoder learns that the receiver is gone.
                 auto audio = decode_media(
                     path, [&progress](std::uint8_t p) { return progress.send(p); }, decoder);
                 if (audio)
                   outcome->emplace(std::move(audio).value());
                 else
                   outcome->emplace(transcription_error_of(audio.error()));
               } catch (const std::exception& e) {
                 // An exception must not leave the handler on the pool thread, so its text becomes
                 // the outcome.
                 outcome->emplace(transcription_errors::decode_failed(e.what()));
               }
             });
  // Yields none once the sender is gone, whether the job succeeded or failed; the outcome tells
  // which.
  while (std::optional<std::uint8_t> percent = co_await receiver.changed()) {
    auto r =
        co_await sink.report(decode_task_progress(*percent), TaskStage::Decoding, "解码音频中");
    if (!r) co_return transcription_errors::decode_failed(std::move(r).error());
  }
  // Still empty if the job was dropped before it ran, since destroying it ends the sender too.
  if (!*outcome)
    co_return transcription_errors::decode_failed("decoding job ended without a result");
  auto audio = std::move(**outcome);
  if (!audio) co_return std::move(audio).error();
  KV_INFO(kTarget,
          "[task][transcription_service] decoded id={} sample_rate={} channels={} duration_ms={}",
          input.id, audio->sample_rate(), audio->channels(), audio_duration_ms(*audio));
  co_return std::move(audio).value();
}

history::TranscriptSegment new_transcript_segment(std::uint64_t start_ms, std::uint64_t end_ms,
                                                  std::optional<std::uint8_t> speaker,
                                                  std::string text) {
  history::TranscriptSegment s;
  s.id = uuid_v7();
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  s.speaker = speaker;
  s.text = std::move(text);
  return s;
}

Task<Result<history::TranscriptionResult>> transcribe_task(AudioBuffer audio,
                                                           model::TranscriberSlot& slot,
                                                           const TaskTranscriptionInput& input,
                                                           TaskProgressSink& sink) {
  const bool diarization = input.speaker_diarization_enabled;
  if (auto r = co_await report_stage(sink, 15, TaskStage::Decoding, "音频解码完成"); !r)
    co_return std::move(r).error();

  // Models that are ready skip the loading stage and go straight to 18. Otherwise progress stays
  // at 15 under the loading message while the slot is acquired.
  if (models_reusable(slot.peek(), diarization)) {
    if (auto r = co_await report_stage(sink, 18, TaskStage::DetectingSpeech, "检测语音中"); !r)
      co_return std::move(r).error();
    KV_DEBUG(kTarget, "[task][transcription_service] model_reused");
  } else if (auto r = co_await report_stage(sink, 15, TaskStage::LoadingModel, "加载转录模型");
             !r) {
    co_return std::move(r).error();
  }

  // Awaited after the report above, so the stage is already visible during a long load.
  auto acquired = co_await slot.acquire_transcriber(diarization);
  if (!acquired) co_return transcription_errors::model(std::move(acquired).error());
  // Held for the speech stages, on every path, and dropped before the result is built.
  std::optional<model::TranscriberHandle> handle(std::move(acquired).value());

  // Kept outside the stages' call because its tracker is needed after they fail.
  TaskStageReporter reporter(sink, diarization);
  RecognizeOptions options;
  options.min_range_ms = 300;
  options.continue_on_asr_error = true;
  options.keep_raw_text_on_punctuation_error = true;
  options.language = input.transcription_language;
  auto lines = co_await run_speech_stages(handle->pipeline(), audio, options, reporter);
  {
    // The samples are not needed past the speech stages (10 minutes are 38 MB).
    std::vector<float> done = std::move(audio).take_samples();
  }

  // Checked apart from the result: with continue_on_asr_error set, a run can yield lines although
  // inference failed. It reads through the handle, so it comes before the reset.
  if (handle->asr()->needs_reload())
    KV_WARN(kTarget, "[task][transcription_service] inference_failed id={} action=reload_model",
            input.id);
  // Given back before the error check and the next report, so the models are not held while the
  // sink is awaited.
  handle.reset();
  // The same error can map to different codes depending on the stage the tracker saw last.
  if (!lines) co_return task_state_check(lines.error(), reporter.tracker());

  if (auto r = co_await report_stage(sink, 98, TaskStage::Finalizing, "整理转录结果"); !r)
    co_return std::move(r).error();

  const tallisk::Normalizer& normalizer = tallisk::NORMALIZER;
  std::vector<history::TranscriptSegment> segments;
  segments.reserve(lines->size());
  for (const TimedLine& line : *lines) {
    std::optional<std::uint8_t> speaker;
    if (line.speaker) {
      // Label 0 is stored as 1 and label 14 as 15; label 15 fails the whole transcript instead of
      // dropping one line. A line without a label keeps an empty speaker, so 0 is never stored.
      if (*line.speaker >= kSpeakerLabels)
        co_return transcription_errors::failed("说话人编号超出范围");
      speaker = static_cast<std::uint8_t>(*line.speaker + 1);
    }
    segments.push_back(new_transcript_segment(line.start_ms, line.end_ms, speaker,
                                              normalizer.normalize(line.text)));
  }

  history::TranscriptionResult result;
  result.task_id = input.id;
  result.file_path = input.file_path;
  result.file_name = input.file_name;
  result.file_kind = input.file_kind;
  result.file_size = input.file_size;
  result.segments = std::move(segments);
  result.created_at_ms = input.created_at_ms;
  // Marks the end of the transcription; the caller saves the result afterwards.
  result.completed_at_ms = wall_clock_ms();
  co_return result;
}

}  // namespace kv
