// ModelError: the one error of model management, as CodedError values. The
// transcription worker and live recording pass it through unchanged, so its
// code and message reach the user from their paths too.
//
//   411001 "未知模型"                                UnknownModel { model_id }
//   411002 "默认模型未准备好，请下载或修复模型"          DefaultNotReady
//   411003 "请先下载并校验该模型后再设为默认模型"        MustDownloadBeforeDefault
//   411006 "该模型暂不可用"                           ModelUnavailable
//   411004 "无法删除当前所选模型，请先切换默认模型"      DeleteCurrentDefaultForbidden
//   411005 "模型下载失败"                             DownloadFailed { detail }
//   411008 "无法连接模型服务器，请检查网络或代理后重试"  NetworkUnavailable { detail }
//   411009 "无法写入模型目录，请检查目录权限或更换位置"  DirectoryAccessDenied
//   411007 "磁盘空间不足，请清理后重试"                 DiskFull
//   412xxx the settings error's own                  Settings(<its debug form>)
//   411900 "模型操作失败"                             OperationFailed { detail }
//
// A detail reaches only the log. The constructors named model_* log the cause
// once, at Warn under kestrovale_lib::model::error; the bare ones log nothing
// (for errors whose cause was logged where it arose).
//
//   if (err) return model::model_error_from_io(errno, "open " + path.string());
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace kv::model {

inline constexpr const char* kErrorTarget = "kestrovale_lib::model::error";

namespace codes {
inline constexpr const char* kUnknownModel = "411001";
inline constexpr const char* kDefaultNotReady = "411002";
inline constexpr const char* kMustDownloadBeforeDefault = "411003";
inline constexpr const char* kDeleteCurrentDefaultForbidden = "411004";
inline constexpr const char* kDownloadFailed = "411005";
inline constexpr const char* kModelUnavailable = "411006";
inline constexpr const char* kDiskFull = "411007";
inline constexpr const char* kNetworkUnavailable = "411008";
inline constexpr const char* kDirectoryAccessDenied = "411009";
inline constexpr const char* kOperationFailed = "411900";
}  // namespace codes

CodedError unknown_model(std::string model_id);
CodedError default_not_ready();
CodedError must_download_before_default();
CodedError model_unavailable();
CodedError delete_current_default_forbidden();
CodedError download_failed(std::string detail);
CodedError network_unavailable(std::string detail);
CodedError directory_access_denied();
CodedError disk_full();
// Wraps a settings error: its code and message, debug "Settings(<inner debug>)".
CodedError settings_error(CodedError inner);
CodedError operation_failed(std::string detail);

// The detail of DownloadFailed, NetworkUnavailable or OperationFailed ("" else).
std::string error_detail(const CodedError& e);

// Logging constructors: "[model][service] failed error=<detail>",
// "[model][download] failed error=<detail>",
// "[model][download] network_unavailable error=<detail>".
CodedError model_operation_failed(std::string detail);
CodedError model_download_failed(std::string detail);
CodedError model_network_unavailable(std::string detail);

// An I/O error by its errno: ENOSPC, EDQUOT -> DiskFull ("[model][service]
// disk_full detail=<text>"); EACCES, EPERM -> DirectoryAccessDenied
// ("[model][service] access_denied detail=<text>"); anything else, ENOENT
// included -> OperationFailed with the text ("[model][service] failed
// error=<text>"). The text is `context` and ": " before the system's text of
// the error, or the system's text alone when `context` is empty.
CodedError model_error_from_io(int err, std::string_view context = {});
CodedError model_error_from_io(const std::error_code& ec, std::string_view context = {});

// The two views the frontend gets (the settings error's own for Settings).
inline const std::string& model_error_code(const CodedError& e) { return e.code(); }
inline const std::string& model_error_message(const CodedError& e) { return e.message(); }

}  // namespace kv::model
