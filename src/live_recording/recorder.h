// The recorder: the one consumer of a recording's audio, on its own thread
// "live-recording". For every chunk it writes the WAV file, keeps the samples
// in the audio window, measures the level, applies the no-sound rule, feeds the
// streaming detector and hands each completed speech range of at least the
// minimum length to the recogniser. It reports status, level and length to
// the board, and takes Resume, Pause and Stop between streams.
//
//   auto sink = create_wav_writer(path);                     // WriteFailed
//   LiveRecorder rec(runtime, board, vad, std::move(*sink), jobs_tx, 300);
//   Thread t("live-recording", 0, [&] { result = run_recorder(std::move(rec), first, cmds); });
//
// The detector's coroutines are run to completion with the runtime's block_on,
// so the recorder must never run on a runtime thread. It touches the board only
// through its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/result.h"
#include "live_recording/audio_window.h"
#include "live_recording/board.h"
#include "live_recording/wav_writer.h"
#include "recording/audio_item.h"
#include "runtime/blocking_channel.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "transcribe_core/vad_engine/vad_engine.h"

namespace kv::live_recording {

inline constexpr const char* kRecorderLogTarget = "kestrovale_lib::live_recording::recorder";
inline constexpr std::uint64_t kMinRangeMs = 300;
inline constexpr std::uint64_t kFlushEverySamples = 48000;  // 3 s
inline constexpr std::uint64_t kNoSoundSamples = 80000;     // 5 s
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// The level of the frontend's meter: 0 at -60 dBFS or quieter, 1 at full
// scale, from the mean square of the samples since the last report.
float live_level(double sum_of_squares, std::uint64_t count);

struct WavSink {
  WavWriter writer;
  std::uint64_t since_flush = 0;
};

// Creates the missing parent folders, then the file (never over an existing
// one). Failures are WriteFailed, logged once.
Result<WavSink> create_wav_writer(const std::filesystem::path& path, WavWriterOptions options = {});
// Deletes the file; a failure is only logged ("[recording][session] remove_wav_failed error=").
void remove_wav_file(const std::filesystem::path& path);

struct RecorderStream {
  recording::AudioReceiver audio;
  bool check_no_sound = true;  // every source but system audio alone
};

using Ack = std::monostate;
struct RecorderCommand {
  enum class Kind { Resume, Pause, Stop };
  Kind kind = Kind::Stop;
  std::optional<RecorderStream> stream;  // Resume
  // Resume, Pause: sent once carried out (awaited by the session's task).
  std::optional<Sender<Ack>> ack;
};

// One cut speech range for the recogniser, times on the recording's timeline.
struct RecognizerJob {
  std::vector<float> samples;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

class LiveRecorder {
 public:
  LiveRecorder(Runtime& runtime, std::shared_ptr<LiveRecordingBoard> board,
               std::shared_ptr<const VadEngine> vad, WavSink wav, Sender<RecognizerJob> jobs,
               std::uint64_t min_range_ms = kMinRangeMs);
  LiveRecorder(LiveRecorder&&) noexcept = default;

 private:
  friend Result<void> run_recorder(LiveRecorder recorder, RecorderStream first,
                                   BlockingReceiver<RecorderCommand> commands);
  enum class NoSound { Inactive, Checking, Reported };

  void start_stream(const RecorderStream& stream);
  // A WriteFailed ends the stream; nothing else does.
  Status process_chunk(const std::vector<float>& chunk);
  void flush_detector();
  void dispatch(const std::vector<SpeechRange>& ranges);
  void stop_stream_with(const CodedError& error);
  std::uint64_t recorded_ms() const { return window_.recorded_ms(); }

  Runtime* runtime_;
  std::shared_ptr<LiveRecordingBoard> board_;
  std::shared_ptr<const VadEngine> vad_;
  std::unique_ptr<VadStream> vad_stream_;
  WavSink wav_;
  std::optional<Sender<RecognizerJob>> jobs_;  // the recogniser task awaits the other end
  std::uint64_t min_range_ms_;
  AudioWindow window_;
  double level_sum_ = 0;
  std::uint64_t level_count_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
  std::uint64_t zero_samples_ = 0;
  bool heard_ = false;
  NoSound no_sound_ = NoSound::Inactive;
  bool stream_in_progress_ = true;
};

// The body of the recorder thread: begins with `first` (the board is already
// open with status recording), ends at Stop (or when the command channel
// closes) with the result of finalising the WAV file.
Result<void> run_recorder(LiveRecorder recorder, RecorderStream first,
                          BlockingReceiver<RecorderCommand> commands);

}  // namespace kv::live_recording
