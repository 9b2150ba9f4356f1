// The detector's per-frame speech decision and its range state machine: a
// 20-frame decision window with hysteresis, a range that starts 40 frames before
// the window turns to speech and ends 10 frames before the end silence is over
// (550 ms, or 350 ms once the range holds 10 s of speech), and a 25 s limit at
// which a range is cut at the middle of its longest pause that starts at least
// 10 s into the range, or forced closed when there is none.
//
// Pure and single-threaded: one state per stream, fed one frame at a time.
//
//   VadSegmentState st(options);
//   for each frame t: vad_state_step(st, frame_is_silence(db, scores, noise, options), t, last);
//   std::vector<SpeechRange> done = st.take_ranges();
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transcribe_core/speech_range.h"

namespace kv::vad {

// Fixed when the detector loads; shared by every stream of the engine.
struct VadOptions {
  std::vector<std::uint64_t> sil_pdf_ids{0};  // classes whose scores count as silence
  std::uint64_t noise_frame_num = 100;
  std::uint32_t frame_ms = 10;
  float speech_noise_thres = 0.6f;
  float speech_2_noise_ratio = 1.0f;
  std::uint32_t window_size_ms = 200;
  std::uint32_t sil_to_speech_ms = 150;
  std::uint32_t speech_to_sil_ms = 150;
  float decibel_thres = -100.0f;
  float snr_thres = -100.0f;
};

// End silence before a range closes, and after how much speech it shortens.
inline constexpr std::uint32_t kEndSilenceMs = 700;
inline constexpr std::uint32_t kEndSilenceLongMs = 500;
inline constexpr std::uint32_t kLongSpeechMs = 10000;

// Silence or speech for one frame. `scores` are the frame's class scores; every
// entry of `options.sil_pdf_ids` must index into them (the caller checks). A
// frame below `decibel_thres` is silence whatever the scores say. May update the
// running noise level `noise_average_db`.
bool frame_is_silence(float energy_db, std::span<const float> scores, float& noise_average_db,
                      const VadOptions& options);

struct VadSegmentState {
  explicit VadSegmentState(const VadOptions& options);

  bool pause_found = false;
  std::uint64_t pause_start = 0;
  std::uint64_t pause_frames = 0;
  std::vector<std::uint8_t> window;  // ring of the last frames' flags: 1 speech, 0 silence
  std::uint64_t window_frames = 20;
  std::uint64_t sil_to_speech_frames = 15;
  std::uint64_t speech_to_sil_frames = 15;
  std::uint64_t window_speech_count = 0;
  std::uint64_t window_pos = 0;
  bool window_silent = true;
  std::vector<SpeechRange> ranges;  // finished, not yet handed out
  std::int64_t start_frame = -1;    // -1: no open range
  std::uint64_t silence_frames = 0;
  std::uint64_t last_speech_frame = 0;
  std::uint64_t silence_run = 0;
  std::uint32_t frame_ms = 10;
  std::uint32_t max_range_ms = 25000;
  std::uint32_t speech_to_sil_ms = 150;
  std::uint32_t lookback_ms = 200;
  std::uint32_t lookahead_ms = 100;
  bool in_range = false;

  // The finished ranges, leaving none behind.
  std::vector<SpeechRange> take_ranges();
};

// Advances the window and the state by frame `t`; may append ranges.
void vad_state_step(VadSegmentState& state, bool silence, std::uint64_t t, bool last_frame);
// Appends the open range ending at frame `end_frame` when it has a positive length.
void close_speech_range(VadSegmentState& state, std::uint64_t end_frame);
// Back to idle; `ranges` keeps its content.
void reset_segment_state(VadSegmentState& state);

}  // namespace kv::vad
