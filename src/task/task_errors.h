// The task module's two error families as CodedError values: what the task
// commands and submission answer (408xxx), and what a failed transcription
// run stores on its task (409xxx, or the model error it carries). The display
// text is the fixed message; `task_id` and `detail` reach only the debug form.
// A library of its own, so that the speech stages below the task module can
// make these errors too.
//
//   408001 "请至少选择一个文件"               EmptyFiles
//   408002 "文件路径不能为空"                 FilePathRequired
//   408003 "任务不存在"                       TaskNotFound { task_id }
//   408004 "当前任务状态不允许执行该操作"       InvalidState { detail }
//   408005 "任务队列不可用"                   QueueUnavailable { detail }
//   408006 "排队任务不能超过 512 个"            QueueFull
//   408008 "不支持该文件格式"                 UnsupportedFile
//   408900 "任务操作失败"                     OperationFailed { detail }
//
//   409001 "文件不存在或已被移动"             FileNotFound
//   409002 "缺少音频组件"                     FfmpegMissing { detail }
//   409003 "文件中没有音频轨道"               NoAudioTrack
//   409004 "文件中没有可转写的音频内容"         EmptyAudio
//   409005 "音频解码失败，文件可能已损坏或格式不受支持"  DecodeFailed { detail }
//   409006 "没有检测到人声"                   NoSpeech
//   409007 "语音检测失败"                     SpeechDetectionFailed { detail }
//   409008 "说话人区分失败"                   SpeakerDiarizationFailed { detail }
//   409009 "语音识别失败"                     RecognitionFailed { detail }
//   409010 "语音识别失败"                     InferenceFailed { detail }
//   409011 "转录结果保存失败"                 ResultSaveFailed { detail }
//   409012 "当前任务状态无效"                 InvalidState { detail }
//   409900 "转录失败"                         Failed { detail }
//   the model error's own code and message   Model(<its debug form>)
//
//   return task_errors::task_invalid_state(std::move(refusal));   // logs once
#pragma once

#include <string>

#include "base/error.h"

namespace kv::task_errors {

inline constexpr const char* kErrorTarget = "kestrovale_lib::task::error";

inline constexpr const char* kEmptyFiles = "408001";
inline constexpr const char* kFilePathRequired = "408002";
inline constexpr const char* kTaskNotFound = "408003";
inline constexpr const char* kInvalidState = "408004";
inline constexpr const char* kQueueUnavailable = "408005";
inline constexpr const char* kQueueFull = "408006";
inline constexpr const char* kUnsupportedFile = "408008";
inline constexpr const char* kOperationFailed = "408900";

CodedError empty_files();
CodedError file_path_required();
CodedError task_not_found(std::string task_id);
CodedError invalid_state(std::string detail);
CodedError queue_unavailable(std::string detail);
CodedError queue_full();
CodedError unsupported_file();
CodedError operation_failed(std::string detail);

// Log "[task][service] invalid_state error=<detail>" / "[task][service] failed
// error=<detail>" at Warn under kErrorTarget, and return the variant.
CodedError task_invalid_state(std::string detail);
CodedError task_operation_failed(std::string detail);

// The detail of a variant that carries one ("" for the others).
std::string detail_of(const CodedError& e);

}  // namespace kv::task_errors

namespace kv::transcription_errors {

inline constexpr const char* kFileNotFound = "409001";
inline constexpr const char* kFfmpegMissing = "409002";
inline constexpr const char* kNoAudioTrack = "409003";
inline constexpr const char* kEmptyAudio = "409004";
inline constexpr const char* kDecodeFailed = "409005";
inline constexpr const char* kNoSpeech = "409006";
inline constexpr const char* kSpeechDetectionFailed = "409007";
inline constexpr const char* kSpeakerDiarizationFailed = "409008";
inline constexpr const char* kRecognitionFailed = "409009";
inline constexpr const char* kInferenceFailed = "409010";
inline constexpr const char* kResultSaveFailed = "409011";
inline constexpr const char* kInvalidState = "409012";
inline constexpr const char* kFailed = "409900";

CodedError file_not_found();
CodedError ffmpeg_missing(std::string detail);
CodedError no_audio_track();
CodedError empty_audio();
CodedError decode_failed(std::string detail);
CodedError no_speech();
CodedError speech_detection_failed(std::string detail);
CodedError speaker_diarization_failed(std::string detail);
CodedError recognition_failed(std::string detail);
CodedError inference_failed(std::string detail);
CodedError result_save_failed(std::string detail);
CodedError invalid_state(std::string detail);
CodedError failed(std::string detail);
// A model error (411xxx, or the 412xxx settings error it wraps): its code and
// message, debug "Model(<its debug form>)".
CodedError model(CodedError model_error);

// The detail of a variant that carries one ("" for the others).
std::string detail_of(const CodedError& e);

}  // namespace kv::transcription_errors
