/*
 * Builds the error values of model management and maps system errors onto them. Errors with a
 * variable part go through with_detail, which stores it quoted for the debug form and raw as the
 * source, where error_detail finds it again. The model_* functions log first and then call their
 * bare counterpart, so a caller picks one by whether the cause is already in the log. The code
 * decides how an error is treated later, for instance whether a download tries another source.
 */
#include "model/model_error.h"

#include <cerrno>

#include "base/debug_quoted.h"
#include "base/log.h"
#include "base/os_error.h"

namespace kv::model {
namespace {

// For field "model_id" and value abc the debug text is model_id: "abc", while the source's message
// is plain abc. The value is quoted before it is moved into the source; the order matters.
CodedError with_detail(const char* code, const char* message, const char* variant,
                       const char* field, std::string value) {
  CodedError e(code, message, variant, std::string(field) + ": " + debug_quoted(value));
  // The detail travels as the source too, so callers can read it back unquoted.
  e.with_source(plain_error(std::move(value)));
  return e;
}

std::string io_text(int err, std::string_view context) {
  if (context.empty()) return os_error_text(err);
  return std::string(context) + ": " + os_error_text(err);
}

}  // namespace

CodedError unknown_model(std::string model_id) {
  return with_detail(codes::kUnknownModel, "未知模型", "UnknownModel", "model_id",
                     std::move(model_id));
}

CodedError default_not_ready() {
  return CodedError(codes::kDefaultNotReady, "默认模型未准备好，请下载或修复模型",
                    "DefaultNotReady");
}

CodedError must_download_before_default() {
  return CodedError(codes::kMustDownloadBeforeDefault, "请先下载并校验该模型后再设为默认模型",
                    "MustDownloadBeforeDefault");
}

CodedError model_unavailable() {
  return CodedError(codes::kModelUnavailable, "该模型暂不可用", "ModelUnavailable");
}

CodedError delete_current_default_forbidden() {
  return CodedError(codes::kDeleteCurrentDefaultForbidden, "无法删除当前所选模型，请先切换默认模型",
                    "DeleteCurrentDefaultForbidden");
}

CodedError download_failed(std::string detail) {
  return with_detail(codes::kDownloadFailed, "模型下载失败", "DownloadFailed", "detail",
                     std::move(detail));
}

CodedError network_unavailable(std::string detail) {
  return with_detail(codes::kNetworkUnavailable, "无法连接模型服务器，请检查网络或代理后重试",
                     "NetworkUnavailable", "detail", std::move(detail));
}

CodedError directory_access_denied() {
  return CodedError(codes::kDirectoryAccessDenied, "无法写入模型目录，请检查目录权限或更换位置",
                    "DirectoryAccessDenied");
}

CodedError disk_full() {
  return CodedError(codes::kDiskFull, "磁盘空间不足，请清理后重试", "DiskFull");
}

CodedError settings_error(CodedError inner) {
  // The whole debug form is the variant: "Settings(WriteFailed { detail: "…" })".
  CodedError e(inner.code(), inner.message(), "Settings(" + inner.debug() + ")");
  // Comes last because code, message and debug form are read from inner before it is moved away.
  e.with_source(std::move(inner));
  return e;
}

CodedError operation_failed(std::string detail) {
  return with_detail(codes::kOperationFailed, "模型操作失败", "OperationFailed", "detail",
                     std::move(detail));
}

// The codes listed are those whose source is a plain detail. An unknown model also has a source,
// its id, and a settings error has the inner error; both give "" here. The null test covers an
// error with a listed code but no source.
std::string error_detail(const CodedError& e) {
  if (e.is(codes::kDownloadFailed) || e.is(codes::kNetworkUnavailable) ||
      e.is(codes::kOperationFailed))
    return e.source() ? e.source()->message() : std::string();
  return {};
}

// The log gets the text through log::cut, while the error keeps the full detail.
CodedError model_operation_failed(std::string detail) {
  KV_WARN(kErrorTarget, "[model][service] failed error={}", log::cut(detail));
  return operation_failed(std::move(detail));
}

CodedError model_download_failed(std::string detail) {
  KV_WARN(kErrorTarget, "[model][download] failed error={}", log::cut(detail));
  return download_failed(std::move(detail));
}

CodedError model_network_unavailable(std::string detail) {
  KV_WARN(kErrorTarget, "[model][download] network_unavailable error={}", log::cut(detail));
  return network_unavailable(std::move(detail));
}

// The text is built first because every branch logs it. For a full disk or denied access the log
// is its only destination, as those errors carry no detail. ENOSPC with context "create /m" thus
// returns a bare 411007, whereas EIO returns 411900 with "create /m: " and the system's text as
// detail.
CodedError model_error_from_io(int err, std::string_view context) {
  std::string text = io_text(err, context);
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      KV_WARN(kErrorTarget, "[model][service] disk_full detail={}", log::cut(text));
      return disk_full();
    case EACCES:
    case EPERM:
      KV_WARN(kErrorTarget, "[model][service] access_denied detail={}", log::cut(text));
      return directory_access_denied();
    default:
      return model_operation_failed(std::move(text));
  }
}

// On this platform values of the generic and system categories are errno numbers and can be
// mapped. In another category the same number may mean something else, so only its message is used
// and the result is OperationFailed.
CodedError model_error_from_io(const std::error_code& ec, std::string_view context) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return model_error_from_io(ec.value(), context);
  std::string text = context.empty() ? ec.message() : std::string(context) + ": " + ec.message();
  return model_operation_failed(std::move(text));
}

}  // namespace kv::model
