// The media decoder's error and its progress report. The decoding itself, over
// the ffmpeg executable, is in media_decoder/ffmpeg.h.
//
//   auto audio = kv::decode_media(path, [tx](std::uint8_t p) { return tx.send(p); });
//   if (!audio) return to_transcription_error(audio.error());
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "base/result.h"

namespace kv {

inline constexpr const char* kMediaDecoderTarget = "kestrovale_lib::task::media_decoder";

struct MediaDecodeError {
  enum class Kind {
    FfmpegMissing,  // ffmpeg could not be found or started
    NoAudioTrack,   // the file has no audio stream
    DecodeFailed,   // probing or decoding failed; `detail` says why
    EmptyAudio,     // ffmpeg finished without a single sample
    Cancelled,      // the progress channel has no receiver any more
  };
  Kind kind = Kind::DecodeFailed;
  std::string detail;  // FfmpegMissing and DecodeFailed only

  static MediaDecodeError ffmpeg_missing(std::string detail) {
    return {Kind::FfmpegMissing, std::move(detail)};
  }
  static MediaDecodeError no_audio_track() { return {Kind::NoAudioTrack, {}}; }
  static MediaDecodeError decode_failed(std::string detail) {
    return {Kind::DecodeFailed, std::move(detail)};
  }
  static MediaDecodeError empty_audio() { return {Kind::EmptyAudio, {}}; }
  static MediaDecodeError cancelled() { return {Kind::Cancelled, {}}; }

  // `FfmpegMissing { detail: "…" }`, `NoAudioTrack`, ...
  std::string debug() const;
  friend bool operator==(const MediaDecodeError&, const MediaDecodeError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const MediaDecodeError& e) {
    return os << e.debug();
  }
};

template <class T>
using DecodeResult = Result<T, MediaDecodeError>;

// The sending end of the decoding's progress channel: publishes a percentage
// and answers false once no receiver is left. The decoder holds it for one
// decoding and drops it when the decoding returns.
using DecodeProgressSender = std::function<bool(std::uint8_t)>;

// What a decoding may use besides its file and its progress channel; the
// defaults are the program's.
struct MediaDecoderOptions {
  // Requested at the program's shutdown: every ffmpeg run of a decoding (the
  // probe, the scan and the decoding run) is killed at its next look, at
  // most 250 ms later, and the decoding ends with Cancelled.
  std::stop_token stop;
  // The memory available to the program, in bytes; none: MemAvailable of
  // /proc/meminfo, read at each decoding (no bound when it cannot be read).
  // The decoded samples may take half of it.
  std::optional<std::uint64_t> memory_available;
};

// Sends `percent`; with no receiver left logs "[task][media_decoder] cancelled
// reason=…" at debug level and fails with Cancelled.
Result<void, MediaDecodeError> report_decode_progress(const DecodeProgressSender& sender,
                                                      std::uint8_t percent);

}  // namespace kv
