/*
 * Builds the recording errors that carry a technical detail. The plain constructors all go through
 * one helper, which stores the detail twice: quoted in the debug text and raw as the error's
 * source. The logging constructors sit on top: each writes its record first, then hands the same
 * text to its plain counterpart, so the caller receives an error that has already been logged.
 * Reading a detail back uses the raw copy.
 */
#include "live_recording/recording_error.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kv::recording_errors {

namespace {
CodedError with_detail(const char* code, const char* message, const char* variant,
                       std::string detail) {
  // `{:?}` quotes and escapes, so the detail a"b appears as "a\"b". This has to run before the
  // move below, which gives the string away.
  CodedError e(code, message, variant, fmt::format("detail: {:?}", detail));
  // The detail also travels as the source, so callers can read it back unquoted.
  e.with_source(plain_error(std::move(detail)));
  return e;
}
}  // namespace

CodedError microphone_unavailable(std::string detail) {
  return with_detail(kMicrophoneUnavailable, "无法打开麦克风，请检查麦克风权限",
                     "MicrophoneUnavailable", std::move(detail));
}
CodedError microphone_disconnected(std::string detail) {
  return with_detail(kMicrophoneDisconnected, "麦克风已断开，录音已停止", "MicrophoneDisconnected",
                     std::move(detail));
}
CodedError write_failed_unlogged(std::string detail) {
  return with_detail(kWriteFailed, "录音文件写入失败", "WriteFailed", std::move(detail));
}
CodedError system_audio_unavailable(std::string detail) {
  return with_detail(kSystemAudioUnavailable, "无法录制电脑播放的声音", "SystemAudioUnavailable",
                     std::move(detail));
}
CodedError system_audio_disconnected(std::string detail) {
  return with_detail(kSystemAudioDisconnected, "播放设备已断开，录音已停止",
                     "SystemAudioDisconnected", std::move(detail));
}

CodedError open_failed(std::string text) {
  // Logged while `text` is still intact, as the return moves it. What log::cut makes of it goes to
  // the log alone; the error keeps the full text.
  KV_ERROR(kErrorTarget, "[recording][capture] open_failed detail={}", log::cut(text));
  return microphone_unavailable(std::move(text));
}
CodedError stream_failed(std::string text) {
  KV_ERROR(kErrorTarget, "[recording][capture] stream_failed detail={}", log::cut(text));
  return microphone_disconnected(std::move(text));
}
CodedError system_audio_open_failed(std::string text) {
  KV_ERROR(kErrorTarget, "[recording][capture] system_audio_open_failed detail={}", log::cut(text));
  return system_audio_unavailable(std::move(text));
}
CodedError system_audio_stream_failed(std::string text) {
  KV_ERROR(kErrorTarget, "[recording][capture] system_audio_stream_failed detail={}",
           log::cut(text));
  return system_audio_disconnected(std::move(text));
}
CodedError write_failed(std::string text) {
  KV_ERROR(kErrorTarget, "[recording][wav] write_failed detail={}", log::cut(text));
  return write_failed_unlogged(std::move(text));
}

// An error without a source and one with an empty detail both give "", so the result cannot tell
// them apart.
std::string detail_of(const CodedError& e) {
  return e.source() ? e.source()->message() : std::string();
}

}  // namespace kv::recording_errors
