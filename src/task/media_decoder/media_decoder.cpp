/*
 * Turns decoder errors into readable text and passes decoding percentages to the sender, where a
 * report that cannot be delivered becomes the Cancelled error that ends a decoding.
 */
#include "task/media_decoder/media_decoder.h"

#include "base/debug_quoted.h"
#include "base/log.h"

namespace kv {

std::string MediaDecodeError::debug() const {
  switch (kind) {
    case Kind::FfmpegMissing:
      return "FfmpegMissing { detail: " + debug_quoted(detail) + " }";
    case Kind::NoAudioTrack:
      return "NoAudioTrack";
    case Kind::DecodeFailed:
      return "DecodeFailed { detail: " + debug_quoted(detail) + " }";
    case Kind::EmptyAudio:
      return "EmptyAudio";
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "DecodeFailed";
}

Result<void, MediaDecodeError> report_decode_progress(const DecodeProgressSender& sender,
                                                      std::uint8_t percent) {
  // An empty sender counts as a lost receiver; testing it first avoids the exception an empty
  // std::function throws.
  if (sender && sender(percent)) return {};
  KV_DEBUG(kMediaDecoderTarget, "[task][media_decoder] cancelled reason=音频解码进度接收已结束");
  return MediaDecodeError::cancelled();
}

}  // namespace kv
