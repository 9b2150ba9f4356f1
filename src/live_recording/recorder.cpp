/*
 * Drives one recording on its own thread, alternating between draining an audio stream and waiting
 * for a command. Each chunk goes to the WAV file, then the window, then the detector, whose
 * finished ranges are cut from the window and sent to the recogniser. Commands are read only after
 * the current stream has ended or failed, so a Pause or Stop takes effect once the sender has
 * closed the audio channel. The window and WAV file last across pauses; the detector stream is new
 * for each audio stream.
 */
#include "live_recording/recorder.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/os_error.h"
#include "live_recording/recording_error.h"

namespace kv::live_recording {

namespace errs = recording_errors;

// A steady amplitude of 0.1 has a mean square of 0.01, which is -20 dB and gives (-20 + 60) / 60,
// about 0.67. With no samples the divisor becomes 1 and the floor gives -180 dB, clamped to 0.
float live_level(double sum_of_squares, std::uint64_t count) {
  const double rms =
      std::sqrt(sum_of_squares / static_cast<double>(std::max<std::uint64_t>(count, 1)));
  // fmax: a NaN mean (a NaN sample) reads as silence.
  const double db = 20.0 * std::log10(std::fmax(rms, 0.000000001));
  return static_cast<float>(std::clamp((db + 60.0) / 60.0, 0.0, 1.0));
}

Result<WavSink> create_wav_writer(const std::filesystem::path& path, WavWriterOptions options) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return errs::write_failed(os_error_text(ec));
  }
  auto w = WavWriter::create(path, options);
  if (!w) return errs::write_failed(w.error().text);
  return WavSink{std::move(*w), 0};
}

void remove_wav_file(const std::filesystem::path& path) {
  std::error_code ec;
  // For a missing file, remove returns false without setting an error, so that case is logged as
  // ENOENT.
  if (!std::filesystem::remove(path, ec) || ec) {
    KV_WARN("kestrovale_lib::live_recording::session",
            "[recording][session] remove_wav_failed error={}",
            ec ? os_error_text(ec) : os_error_text(ENOENT));
  }
}

LiveRecorder::LiveRecorder(Runtime& runtime, std::shared_ptr<LiveRecordingBoard> board,
                           std::shared_ptr<const VadEngine> vad, WavSink wav,
                           Sender<RecognizerJob> jobs, std::uint64_t min_range_ms)
    : runtime_(&runtime),
      board_(std::move(board)),
      vad_(std::move(vad)),
      wav_(std::move(wav)),
      jobs_(std::move(jobs)),
      min_range_ms_(min_range_ms),
      last_progress_(std::chrono::steady_clock::now()) {}

void LiveRecorder::start_stream(const RecorderStream& stream) {
  // Detector times count from the stream's first sample, so the origin must be set before the
  // first chunk is appended. After a pause, cut would otherwise look in the wrong place.
  window_.begin_stream();
  zero_samples_ = 0;
  heard_ = false;
  no_sound_ = stream.check_no_sound ? NoSound::Checking : NoSound::Inactive;
  vad_stream_.reset();  // one still held is dropped unflushed
  // Without an engine the recording goes on with no ranges and no failure reported.
  if (!vad_) return;
  auto s = vad_->create_stream();
  if (!s) {
    KV_ERROR(kRecorderLogTarget, "[recording][recorder] vad_start_failed error={}",
             s.error().message);
    board_->mark_transcription_failed();
    return;
  }
  vad_stream_ = std::move(*s);
}

// The file comes first: when a write or flush fails, the chunk never enters the window and the
// recorded length does not count it.
Status LiveRecorder::process_chunk(const std::vector<float>& chunk) {
  // 1. The WAV file.
  if (auto r = wav_.writer.write(chunk); !r) return errs::write_failed(r.error());
  wav_.since_flush += chunk.size();
  if (wav_.since_flush >= kFlushEverySamples) {
    if (auto r = wav_.writer.flush(); !r) return errs::write_failed(r.error());
    wav_.since_flush = 0;
  }
  // 2. The window.
  window_.append(chunk);
  // 3. The level.
  for (float x : chunk) level_sum_ += static_cast<double>(x) * static_cast<double>(x);
  level_count_ += chunk.size();
  // 4. No sound: exact zeros only; a NaN counts as heard.
  if (no_sound_ == NoSound::Checking && !heard_) {
    const bool heard = std::any_of(chunk.begin(), chunk.end(), [](float x) { return x != 0.0f; });
    // Counts samples only until the first non-zero one. With silent chunks of 1600, the 50th
    // reaches 80000 and the error is sent once for this stream; recording continues.
    zero_samples_ += chunk.size();
    if (heard) {
      heard_ = true;
    } else if (zero_samples_ >= kNoSoundSamples) {
      no_sound_ = NoSound::Reported;
      board_->report_live_error(errs::no_sound());
    }
  }
  // 5. The detector.
  if (vad_stream_) {
    // The window already holds this chunk, so a range ending inside it can be cut at once. After a
    // failed push the detector stream is kept and gets the next chunk.
    auto ranges = runtime_->block_on(vad_stream_->push_audio(chunk));
    if (!ranges) {
      KV_WARN(kRecorderLogTarget, "[recording][recorder] vad_failed error={}",
              ranges.error().message);
      board_->mark_transcription_failed();
    } else {
      dispatch(*ranges);
    }
  }
  // 6. Progress, at most every 100 ms.
  const auto now = std::chrono::steady_clock::now();
  if (now - last_progress_ >= kProgressInterval) {
    const float level = live_level(level_sum_, level_count_);
    // Cleared only when a report goes out, so the level covers every sample since the previous one
    // rather than the latest chunk.
    level_sum_ = 0;
    level_count_ = 0;
    last_progress_ = now;
    board_->report_live_progress(recorded_ms(), level);
  }
  return {};
}

void LiveRecorder::dispatch(const std::vector<SpeechRange>& ranges) {
  for (const auto& range : ranges) {
    // Cut even when the range proves too short, because cutting also discards the audio before it.
    // The length test uses the clipped times: 299 ms is skipped at the default minimum, 300 ms is
    // sent.
    auto cut = window_.cut(range.start_ms, range.end_ms);
    if (cut.end_ms - cut.start_ms < min_range_ms_) continue;
    // Counted before the send, since the recogniser may finish the job before this thread
    // continues. If the send fails, the empty completion below takes the count back.
    board_->note_range_dispatched();
    RecognizerJob job{std::move(cut.samples), cut.start_ms, cut.end_ms};
    if (!jobs_ || !jobs_->send(std::move(job))) {
      KV_ERROR(kRecorderLogTarget, "[recording][recorder] recognizer_gone action=drop_segment");
      board_->complete_live_segment({});
    }
  }
}

void LiveRecorder::flush_detector() {
  stream_in_progress_ = false;
  // Moving the stream out makes a second flush harmless: it finds nothing to finish. Speech still
  // open at the end of the audio comes out of finish_stream and is dispatched like any other
  // range.
  auto stream = std::move(vad_stream_);
  if (!stream) return;
  auto ranges = runtime_->block_on(stream->finish_stream());
  if (!ranges) {
    KV_WARN(kRecorderLogTarget, "[recording][recorder] vad_finish_failed error={}",
            ranges.error().message);
    board_->mark_transcription_failed();
    return;
  }
  dispatch(*ranges);
  if (!ranges->empty()) board_->report_live_progress(recorded_ms(), 0.0f);
}

// The last ranges are handed over before the frontend hears of the error and the pause. The thread
// then waits for a command, so the recording can still be resumed or stopped.
void LiveRecorder::stop_stream_with(const CodedError& error) {
  flush_detector();
  board_->report_live_error(error);
  board_->set_live_status(LiveRecordingStatus::Paused, recorded_ms());
}

Result<void> run_recorder(LiveRecorder r, RecorderStream first,
                          BlockingReceiver<RecorderCommand> commands) {
  std::optional<RecorderStream> waiting(std::move(first));
  for (;;) {
    if (waiting) {
      RecorderStream stream = std::move(*waiting);
      waiting.reset();
      r.start_stream(stream);
      while (auto item = stream.audio.recv()) {
        if (auto* error = std::get_if<CodedError>(&*item)) {
          r.stop_stream_with(*error);
          break;
        }
        if (auto s = r.process_chunk(std::get<std::vector<float>>(*item)); !s) {
          stream.audio.close();  // the capture ends at its next send
          r.stop_stream_with(s.error());
          break;
        }
      }
    }
    auto command = commands.recv();
    // A closed command channel counts as Stop, so the WAV file is finalised even when the sender
    // is gone.
    if (!command || command->kind == RecorderCommand::Kind::Stop) {
      r.board_->set_live_status(LiveRecordingStatus::Finishing, r.recorded_ms());
      // Must run before jobs_ is reset, or its last ranges would find no channel and be dropped.
      r.flush_detector();
      r.jobs_.reset();  // the recogniser still gets every job sent so far
      if (auto f = r.wav_.writer.finalize(); !f) return errs::write_failed(f.error());
      return {};
    }
    if (command->kind == RecorderCommand::Kind::Resume) {
      r.stream_in_progress_ = true;
      r.board_->set_live_status(LiveRecordingStatus::Recording, r.recorded_ms());
      // A Resume without a stream leaves this empty, and the loop goes straight on to the next
      // command.
      waiting = std::move(command->stream);
      // Sent after the board shows Recording but before any new audio is read.
      if (command->ack) command->ack->send(Ack{});
      continue;
    }
    // Pause.
    if (r.stream_in_progress_) {
      // Skipped when an error has already ended the stream and set Paused; such a Pause is only
      // acknowledged.
      r.flush_detector();
      r.board_->set_live_status(LiveRecordingStatus::Paused, r.recorded_ms());
    }
    if (command->ack) command->ack->send(Ack{});
  }
}

}  // namespace kv::live_recording
