// The live-recording module's errors (codes 415001..415014): every failure of
// capture, mixing, WAV writing and the recording commands. The code is 415001
// plus the variant's index; the message is fixed. Five variants carry a
// `detail` (the technical cause) that only reaches the log and the debug form
// `Variant { detail: "..." }`; it is never part of the message.
//
//   return recording_errors::open_failed("thread exited");   // logs once, at Error
//   if (e.is(recording_errors::kNotActive)) ...
//
// The logging constructors write one Error record under
// `kestrovale_lib::recording::error`; the variants made directly log nothing.
// Code that passes an error on never logs it again.
#pragma once

#include <string>

#include "base/error.h"

namespace kv::recording_errors {

inline constexpr const char* kErrorTarget = "kestrovale_lib::recording::error";

inline constexpr const char* kNoMicrophone = "415001";
inline constexpr const char* kMicrophoneUnavailable = "415002";
inline constexpr const char* kMicrophoneDisconnected = "415003";
inline constexpr const char* kWriteFailed = "415004";
inline constexpr const char* kUnsupported = "415005";
inline constexpr const char* kNoSpeech = "415006";
inline constexpr const char* kAlreadyActive = "415007";
inline constexpr const char* kNotActive = "415008";
inline constexpr const char* kSystemAudioUnavailable = "415009";
inline constexpr const char* kSystemAudioDisconnected = "415010";
inline constexpr const char* kNoSound = "415011";
inline constexpr const char* kMicrophonePermissionRefused = "415012";
inline constexpr const char* kSystemAudioPermissionRefused = "415013";
inline constexpr const char* kTranscriptionFailed = "415014";

// The variants without a detail.
inline CodedError no_microphone() {
  return CodedError(kNoMicrophone, "没有可用的麦克风", "NoMicrophone");
}
inline CodedError unsupported() {
  return CodedError(kUnsupported, "当前设备暂不支持录音", "Unsupported");
}
inline CodedError no_speech() { return CodedError(kNoSpeech, "没有识别到语音", "NoSpeech"); }
inline CodedError already_active() {
  return CodedError(kAlreadyActive, "已有录音正在进行", "AlreadyActive");
}
inline CodedError not_active() { return CodedError(kNotActive, "没有正在进行的录音", "NotActive"); }
inline CodedError no_sound() { return CodedError(kNoSound, "没有收到声音", "NoSound"); }
inline CodedError microphone_permission_refused() {
  return CodedError(kMicrophonePermissionRefused, "没有麦克风权限", "MicrophonePermissionRefused");
}
inline CodedError system_audio_permission_refused() {
  return CodedError(kSystemAudioPermissionRefused, "没有录制系统声音的权限",
                    "SystemAudioPermissionRefused");
}
inline CodedError transcription_failed() {
  return CodedError(kTranscriptionFailed, "部分内容未能转写，录音会保留", "TranscriptionFailed");
}

// The variants with a detail, made without a log record (a copy of an error
// already logged, or a test).
CodedError microphone_unavailable(std::string detail);
CodedError microphone_disconnected(std::string detail);
CodedError write_failed_unlogged(std::string detail);
CodedError system_audio_unavailable(std::string detail);
CodedError system_audio_disconnected(std::string detail);

// The logging constructors: one Error record, the fixed prefix followed by
// `text`, then the variant with `text` as its detail.
//   open_failed                 MicrophoneUnavailable    "[recording][capture] open_failed detail="
//   stream_failed               MicrophoneDisconnected   "[recording][capture] stream_failed
//   detail=" system_audio_open_failed    SystemAudioUnavailable   "[recording][capture]
//   system_audio_open_failed detail=" system_audio_stream_failed  SystemAudioDisconnected
//   "[recording][capture] system_audio_stream_failed detail=" write_failed WriteFailed
//   "[recording][wav] write_failed detail="
CodedError open_failed(std::string text);
CodedError stream_failed(std::string text);
CodedError system_audio_open_failed(std::string text);
CodedError system_audio_stream_failed(std::string text);
CodedError write_failed(std::string text);

// The detail of a variant that has one; "" otherwise.
std::string detail_of(const CodedError& e);

}  // namespace kv::recording_errors
