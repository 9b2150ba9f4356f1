/*
 * Builds the coded errors of both families. Each factory fixes a code, a display text and a
 * variant name; a variable part goes through with_field, which keeps it twice, quoted in the debug
 * text and raw as the source error. The detail_of of each namespace reads the raw copy back, but
 * only for the codes it lists. The two logging factories write a warning and then delegate to the
 * silent factory of the same variant.
 */
#include "task/task_errors.h"

#include "base/debug_quoted.h"
#include "base/log.h"

namespace kv {

namespace {
CodedError unit(const char* code, const char* message, const char* variant) {
  return CodedError(code, message, variant);
}
// The detail travels as the source's message too, so that detail_of reads it
// back unquoted.
CodedError with_field(const char* code, const char* message, const char* variant, const char* field,
                      std::string value) {
  // The quoted copy has to be made before the next line moves `value` into the source. A task_id
  // of a1 gives the debug field task_id: "a1" and a source message of plain a1.
  CodedError e(code, message, variant, std::string(field) + ": " + debug_quoted(value));
  e.with_source(plain_error(std::move(value)));
  return e;
}
// An error without a source yields an empty string, so callers need no null check.
std::string source_text(const CodedError& e) { return e.source() ? e.source()->message() : ""; }
}  // namespace

namespace task_errors {

CodedError empty_files() { return unit(kEmptyFiles, "请至少选择一个文件", "EmptyFiles"); }
CodedError file_path_required() {
  return unit(kFilePathRequired, "文件路径不能为空", "FilePathRequired");
}
CodedError task_not_found(std::string task_id) {
  // The id is stored as the source like a detail, yet detail_of does not list this code and
  // answers "" for it.
  return with_field(kTaskNotFound, "任务不存在", "TaskNotFound", "task_id", std::move(task_id));
}
CodedError invalid_state(std::string detail) {
  return with_field(kInvalidState, "当前任务状态不允许执行该操作", "InvalidState", "detail",
                    std::move(detail));
}
CodedError queue_unavailable(std::string detail) {
  return with_field(kQueueUnavailable, "任务队列不可用", "QueueUnavailable", "detail",
                    std::move(detail));
}
// The 512 in the text is a literal that has to match kMaxUnfinishedTasks in task_service.h;
// changing the limit means changing both.
CodedError queue_full() { return unit(kQueueFull, "排队任务不能超过 512 个", "QueueFull"); }
CodedError unsupported_file() {
  return unit(kUnsupportedFile, "不支持该文件格式", "UnsupportedFile");
}
CodedError operation_failed(std::string detail) {
  return with_field(kOperationFailed, "任务操作失败", "OperationFailed", "detail",
                    std::move(detail));
}

CodedError task_invalid_state(std::string detail) {
  // Logged before the move below empties `detail`. Only the log argument passes through log::cut;
  // the error receives the whole text.
  KV_WARN(kErrorTarget, "[task][service] invalid_state error={}", log::cut(detail));
  return invalid_state(std::move(detail));
}
CodedError task_operation_failed(std::string detail) {
  KV_WARN(kErrorTarget, "[task][service] failed error={}", log::cut(detail));
  return operation_failed(std::move(detail));
}

std::string detail_of(const CodedError& e) {
  // A new variant built by with_field has to be added here, or its detail reads back as "".
  if (e.is(kInvalidState) || e.is(kQueueUnavailable) || e.is(kOperationFailed))
    return source_text(e);
  return {};
}

}  // namespace task_errors

namespace transcription_errors {

CodedError file_not_found() { return unit(kFileNotFound, "文件不存在或已被移动", "FileNotFound"); }
CodedError ffmpeg_missing(std::string detail) {
  return with_field(kFfmpegMissing, "缺少音频组件", "FfmpegMissing", "detail", std::move(detail));
}
CodedError no_audio_track() { return unit(kNoAudioTrack, "文件中没有音频轨道", "NoAudioTrack"); }
CodedError empty_audio() { return unit(kEmptyAudio, "文件中没有可转写的音频内容", "EmptyAudio"); }
CodedError decode_failed(std::string detail) {
  return with_field(kDecodeFailed, "音频解码失败，文件可能已损坏或格式不受支持", "DecodeFailed",
                    "detail", std::move(detail));
}
CodedError no_speech() { return unit(kNoSpeech, "没有检测到人声", "NoSpeech"); }
CodedError speech_detection_failed(std::string detail) {
  return with_field(kSpeechDetectionFailed, "语音检测失败", "SpeechDetectionFailed", "detail",
                    std::move(detail));
}
CodedError speaker_diarization_failed(std::string detail) {
  return with_field(kSpeakerDiarizationFailed, "说话人区分失败", "SpeakerDiarizationFailed",
                    "detail", std::move(detail));
}
CodedError recognition_failed(std::string detail) {
  return with_field(kRecognitionFailed, "语音识别失败", "RecognitionFailed", "detail",
                    std::move(detail));
}
// Shares its display text with recognition_failed, so only the code (409010 against 409009) and
// the debug form tell the two apart.
CodedError inference_failed(std::string detail) {
  return with_field(kInferenceFailed, "语音识别失败", "InferenceFailed", "detail",
                    std::move(detail));
}
CodedError result_save_failed(std::string detail) {
  return with_field(kResultSaveFailed, "转录结果保存失败", "ResultSaveFailed", "detail",
                    std::move(detail));
}
// kInvalidState resolves to 409012 in this namespace, not to the 408004 of task_errors, so the
// detail_of of the other family answers "" for this error.
CodedError invalid_state(std::string detail) {
  return with_field(kInvalidState, "当前任务状态无效", "InvalidState", "detail", std::move(detail));
}
CodedError failed(std::string detail) {
  return with_field(kFailed, "转录失败", "Failed", "detail", std::move(detail));
}
CodedError model(CodedError model_error) {
  // Code, message and debug text are read while `model_error` is intact; the next line moves it in
  // as the source.
  CodedError e(model_error.code(), model_error.message(), "Model(" + model_error.debug() + ")");
  e.with_source(std::move(model_error));
  return e;
}

std::string detail_of(const CodedError& e) {
  // The listed codes are distinct, so at most one matches. Variants without a detail, such as
  // FileNotFound, fall through to "", and so does a wrapped model error, since it keeps a code
  // outside this list.
  for (const char* code :
       {kFfmpegMissing, kDecodeFailed, kSpeechDetectionFailed, kSpeakerDiarizationFailed,
        kRecognitionFailed, kInferenceFailed, kResultSaveFailed, kInvalidState, kFailed})
    if (e.is(code)) return source_text(e);
  return {};
}

}  // namespace transcription_errors

}  // namespace kv
