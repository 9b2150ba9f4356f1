/*
 * Decides speech or silence for each frame and turns those decisions into time ranges.
 * frame_is_silence weighs the class scores and energy and keeps a running noise level;
 * vad_state_step feeds the result into a sliding window, whose changes open and close ranges.
 * Finished ranges queue in the state until take_ranges collects them. Frames must be stepped in
 * order, one at a time, because the pause search derives positions from consecutive frame numbers.
 */
#include "transcribe_core/vad_engine/vad_segment_state.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace kv::vad {
namespace {
constexpr const char* kTarget = "kestrovale_lib::transcribe_core::vad_engine::fsmn";
}

bool frame_is_silence(float energy_db, std::span<const float> scores, float& noise_average_db,
                      const VadOptions& o) {
  if (energy_db < o.decibel_thres) return true;
  float s = -0.0f;
  for (std::uint64_t id : o.sil_pdf_ids) s += scores[id];
  // NaN scores fail both comparisons below and count as silence.
  float p = std::exp(std::log(1.0f - s + 1e-10f));
  // p is in effect 1 - s, and q is s raised to the ratio. With a ratio of 1 and a threshold of
  // 0.6, s = 0.1 passes (0.9 against 0.7) while s = 0.3 does not (0.7 against 0.9). The 1e-10
  // avoids the logarithm of zero.
  float q = std::exp(o.speech_2_noise_ratio * std::log(s + 1e-10f));
  if (p >= q + o.speech_noise_thres) {
    return !(energy_db >= o.decibel_thres && energy_db - noise_average_db >= o.snr_thres);
  }
  // A level below -99.9 means no noise has been measured yet, so the first such frame sets it
  // outright. Later frames move it slowly: with n = 100, a level of -60 and a frame at -50 give
  // -59.9.
  if (noise_average_db < -99.9f) {
    noise_average_db = energy_db;
  } else {
    float n = static_cast<float>(o.noise_frame_num);
    noise_average_db = (energy_db + noise_average_db * (n - 1.0f)) / n;
  }
  return true;
}

VadSegmentState::VadSegmentState(const VadOptions& o)
    : window(o.window_size_ms / o.frame_ms, 0),
      window_frames(o.window_size_ms / o.frame_ms),
      sil_to_speech_frames(o.sil_to_speech_ms / o.frame_ms),
      speech_to_sil_frames(o.speech_to_sil_ms / o.frame_ms),
      frame_ms(o.frame_ms),
      speech_to_sil_ms(o.speech_to_sil_ms) {}

std::vector<SpeechRange> VadSegmentState::take_ranges() {
  std::vector<SpeechRange> out;
  out.swap(ranges);
  return out;
}

// `end` is exclusive: frames 10 to 60 at 10 ms become 100 to 600 ms. The range is not marked
// closed here, so callers must reset the state or move start_frame afterwards.
void close_speech_range(VadSegmentState& st, std::uint64_t end) {
  if (st.start_frame < 0) return;
  std::uint64_t start = static_cast<std::uint64_t>(st.start_frame);
  std::uint64_t start_ms = start * st.frame_ms;
  std::uint64_t end_ms = end * st.frame_ms;
  if (end_ms <= start_ms) return;
  st.ranges.push_back({start_ms, end_ms});
  KV_TRACE(kTarget, "VAD: 语音段结束于 {}ms (帧 {})，时长 {}ms", end_ms, end, end_ms - start_ms);
}

void reset_segment_state(VadSegmentState& st) {
  st.in_range = false;
  st.start_frame = -1;
  st.silence_frames = 0;
  st.last_speech_frame = 0;
  st.silence_run = 0;
  // pause_start and pause_frames may keep old values, as they are read only while pause_found is
  // set.
  st.pause_found = false;
  std::fill(st.window.begin(), st.window.end(), 0);
  st.window_speech_count = 0;
  st.window_pos = 0;
  st.window_silent = true;
}

namespace {

void length_cut(VadSegmentState& st, std::uint64_t t) {
  if (st.pause_found) {
    // A pause of 30 frames from frame 1200 is cut at 1215. The next range starts on that same
    // frame and stays open, so no audio is lost between the two; the pause is then forgotten
    // because it lies at the new range's start.
    std::uint64_t cut = st.pause_start + st.pause_frames / 2;
    KV_INFO(kTarget, "VAD: 语音段时长超过 {}ms 兜底限制，在 {}ms 的停顿处切割 pause_ms={}",
            st.max_range_ms, cut * st.frame_ms, st.pause_frames * st.frame_ms);
    close_speech_range(st, cut);
    st.start_frame = static_cast<std::int64_t>(cut);
    st.last_speech_frame = t;
    st.pause_found = false;
    return;
  }
  KV_INFO(kTarget, "VAD: 语音段时长超过 {}ms 兜底限制，强制切割", st.max_range_ms);
  close_speech_range(st, t);
  reset_segment_state(st);
}

}  // namespace

void vad_state_step(VadSegmentState& st, bool silence, std::uint64_t t, bool last) {
  // 1. The longest silent run that starts 10 s or more into the range.
  if (silence && st.in_range) {
    std::uint64_t r = st.silence_run;
    st.silence_run = r + 1;
    // p is the first frame of the current silent run: at t = 1205 with 5 silent frames before it,
    // p is 1200. The >= below lets a later pause of equal length replace the earlier one.
    std::uint64_t p = t - r;
    if (static_cast<std::int64_t>(p) - st.start_frame >=
            static_cast<std::int64_t>(kLongSpeechMs / st.frame_ms) &&
        (!st.pause_found || r + 1 >= st.pause_frames)) {
      st.pause_found = true;
      st.pause_start = p;
      st.pause_frames = r + 1;
    }
  } else {
    st.silence_run = 0;
  }

  // 2. The decision window.
  std::uint8_t v = silence ? 0 : 1;
  // The slot being overwritten holds the oldest flag, which is already in the count, so the
  // unsigned subtraction cannot go below zero.
  st.window_speech_count = st.window_speech_count + v - st.window[st.window_pos];
  st.window[st.window_pos] = v;
  st.window_pos = (st.window_pos + 1) % st.window_frames;

  // 3. Transitions.
  if (st.window_silent && st.window_speech_count >= st.sil_to_speech_frames) {
    st.window_silent = false;
    st.silence_frames = 0;
    if (!st.in_range) {
      std::uint64_t back = st.window_frames + st.lookback_ms / st.frame_ms;
      st.start_frame = static_cast<std::int64_t>(t < back ? 0 : t - back);
      KV_TRACE(kTarget, "VAD: 语音段开始于 {}ms (帧 {})",
               static_cast<std::uint64_t>(st.start_frame) * st.frame_ms, st.start_frame);
      st.in_range = true;
      st.last_speech_frame = t;
    } else if (st.last_speech_frame < t) {
      st.last_speech_frame = t;
    }
  } else if (!st.window_silent && st.window_speech_count <= st.speech_to_sil_frames) {
    st.window_silent = true;
    st.silence_frames = 0;
    if (st.in_range) st.last_speech_frame = t;
  } else if (st.window_silent) {
    st.silence_frames += 1;
    if (st.in_range) {
      std::int64_t speech_frames = static_cast<std::int64_t>(st.last_speech_frame) - st.start_frame;
      std::uint64_t speech_ms = speech_frames > 0 ? speech_frames * st.frame_ms : 0;
      // The default wait is 700 - 150 = 550 ms, or 55 frames. If the window turns silent at frame
      // 300, the range closes at frame 355 and ends at 345. speech_to_sil_ms must not exceed 500,
      // or the unsigned subtraction wraps.
      std::uint64_t wait_ms =
          (speech_ms >= kLongSpeechMs ? kEndSilenceLongMs : kEndSilenceMs) - st.speech_to_sil_ms;
      std::uint64_t ahead = st.lookahead_ms / st.frame_ms;
      if (st.silence_frames >= wait_ms / st.frame_ms) {
        close_speech_range(st, t <= ahead ? t : t - ahead);
        reset_segment_state(st);
      } else if (last) {
        close_speech_range(st, t);
        reset_segment_state(st);
      }
    }
  } else {
    st.silence_frames = 0;
    if (st.in_range) {
      std::uint64_t length_ms = (t - static_cast<std::uint64_t>(st.start_frame)) * st.frame_ms;
      if (length_ms >= st.max_range_ms) {
        length_cut(st, t);
      } else if (last) {
        close_speech_range(st, t);
        reset_segment_state(st);
      } else {
        st.last_speech_frame = t;
      }
    }
  }
}

}  // namespace kv::vad
