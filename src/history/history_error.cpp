/*
 * Pairs every history error code with its fixed message and variant name. Variants without data go
 * through `unit`; ResultNotFound and RepositoryFailed add a debug text with the quoted value. A
 * repository failure also keeps its raw detail as the error's source, which is where detail_of
 * finds it again.
 */
#include "history/history_error.h"

#include <fmt/format.h>

#include "base/debug_quoted.h"
#include "base/log.h"

namespace kv::history_errors {

namespace {
CodedError unit(const char* code, const char* message, const char* variant) {
  return CodedError(code, message, variant);
}
}  // namespace

CodedError file_name_empty() { return unit(kFileNameEmpty, "文件名不能为空", "FileNameEmpty"); }
CodedError file_name_too_long() { return unit(kFileNameTooLong, "文件名过长", "FileNameTooLong"); }
CodedError file_name_invalid() {
  return unit(kFileNameInvalid, "文件名包含不支持的字符", "FileNameInvalid");
}
CodedError result_not_found(std::string task_id) {
  return CodedError(kResultNotFound, "转录结果不存在", "ResultNotFound",
                    "task_id: " + debug_quoted(task_id));
}
CodedError speaker_name_empty() {
  return unit(kSpeakerNameEmpty, "说话人名称不能为空", "SpeakerNameEmpty");
}
CodedError speaker_name_too_long() {
  return unit(kSpeakerNameTooLong, "说话人名称最多 32 个字符", "SpeakerNameTooLong");
}
CodedError speaker_name_invalid() {
  return unit(kSpeakerNameInvalid, "说话人名称包含不支持的字符", "SpeakerNameInvalid");
}
CodedError speaker_not_found() {
  return unit(kSpeakerNotFound, "该说话人不存在", "SpeakerNotFound");
}
CodedError source_file_missing() {
  return unit(kSourceFileMissing, "原文件不存在", "SourceFileMissing");
}
CodedError source_access_denied() {
  return unit(kSourceAccessDenied, "原文件授权已失效", "SourceAccessDenied");
}

CodedError history_repository_failed(std::string detail) {
  KV_WARN("kestrovale_lib::history::error", "[history][repository] failed error={}",
          log::cut(detail));
  // Quotes `detail` while it is still intact; with_source below moves it away, so the two steps
  // cannot be swapped.
  CodedError e(kRepositoryFailed, "历史记录操作失败", "RepositoryFailed",
               "detail: " + debug_quoted(detail));
  e.with_source(plain_error(std::move(detail)));
  return e;
}

// Returns the untouched source text instead of parsing the quoted debug form. Testing source() too
// means a RepositoryFailed built without one gives "" and no null is dereferenced.
std::string detail_of(const CodedError& e) {
  return e.is(kRepositoryFailed) && e.source() ? e.source()->message() : std::string();
}

}  // namespace kv::history_errors
