/*
 * Makes the settings store's coded errors through one helper, which puts the detail both into the
 * debug text and into an attached source error. detail_of reads only the source, so an error made
 * without the helper may yield an empty detail.
 */
#include "settings/settings_error.h"

#include <fmt/format.h>

#include "base/log.h"

namespace kv::settings_errors {

namespace {
constexpr const char* kErrorTarget = "kestrovale_lib::settings::error";

CodedError make(const char* code, const char* message, const char* variant, std::string detail) {
  // The detail is formatted, quoted and escaped, before the move below empties it.
  CodedError e(code, message, variant, fmt::format("detail: {:?}", detail));
  // The detail also travels as the source, so callers can read it back unquoted.
  e.with_source(plain_error(std::move(detail)));
  return e;
}
}  // namespace

CodedError read_failed(std::string detail) {
  // The log line has to come before detail is moved into make.
  KV_WARN(kErrorTarget, "[settings][repository] read_failed error={}", log::cut(detail));
  return make(kReadFailed, "设置读取失败", "ReadFailed", std::move(detail));
}

CodedError write_failed(std::string detail) {
  KV_WARN(kErrorTarget, "[settings][repository] write_failed error={}", log::cut(detail));
  return make(kWriteFailed, "设置写入失败", "WriteFailed", std::move(detail));
}

CodedError operation_failed(std::string detail) {
  return make(kOperationFailed, "设置操作失败", "OperationFailed", std::move(detail));
}

std::string detail_of(const CodedError& e) {
  return e.source() ? e.source()->message() : std::string();
}

}  // namespace kv::settings_errors
