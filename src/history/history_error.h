// HistoryError: the history's errors as CodedError values. The display text is
// the fixed message; `task_id` and `detail` reach only the debug form (logs).
//
//   410001 "文件名不能为空"              FileNameEmpty
//   410002 "文件名过长"                  FileNameTooLong
//   410003 "文件名包含不支持的字符"      FileNameInvalid
//   410004 "转录结果不存在"              ResultNotFound { task_id }
//   410005 "说话人名称不能为空"          SpeakerNameEmpty
//   410006 "说话人名称最多 32 个字符"    SpeakerNameTooLong
//   410007 "说话人名称包含不支持的字符"  SpeakerNameInvalid
//   410008 "该说话人不存在"              SpeakerNotFound
//   410009 "原文件不存在"                SourceFileMissing
//   410010 "原文件授权已失效"            SourceAccessDenied (assigned, never raised)
//   410900 "历史记录操作失败"            RepositoryFailed { detail }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::history_errors {

inline constexpr const char* kFileNameEmpty = "410001";
inline constexpr const char* kFileNameTooLong = "410002";
inline constexpr const char* kFileNameInvalid = "410003";
inline constexpr const char* kResultNotFound = "410004";
inline constexpr const char* kSpeakerNameEmpty = "410005";
inline constexpr const char* kSpeakerNameTooLong = "410006";
inline constexpr const char* kSpeakerNameInvalid = "410007";
inline constexpr const char* kSpeakerNotFound = "410008";
inline constexpr const char* kSourceFileMissing = "410009";
inline constexpr const char* kSourceAccessDenied = "410010";
inline constexpr const char* kRepositoryFailed = "410900";

CodedError file_name_empty();
CodedError file_name_too_long();
CodedError file_name_invalid();
CodedError result_not_found(std::string task_id);
CodedError speaker_name_empty();
CodedError speaker_name_too_long();
CodedError speaker_name_invalid();
CodedError speaker_not_found();
CodedError source_file_missing();
CodedError source_access_denied();

// The one way a database failure becomes a HistoryError: logs
// "[history][repository] failed error=<detail>" at Warn under
// `kestrovale_lib::history::error` and returns RepositoryFailed { detail }.
CodedError history_repository_failed(std::string detail);

// The detail of a RepositoryFailed, unquoted ("" for the other variants).
std::string detail_of(const CodedError& e);

}  // namespace kv::history_errors
