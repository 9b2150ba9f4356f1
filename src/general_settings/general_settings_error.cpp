/*
 * Builds the start-at-login errors, pairing each code with its fixed message and variant name and
 * keeping the caller's text as a separate detail.
 */
#include "general_settings/general_settings_error.h"

#include <fmt/format.h>

namespace kv::general_settings_errors {

namespace {
CodedError make(const char* code, const char* message, const char* variant,
                const std::string& detail) {
  // The {:?} form quotes and escapes the text, so a detail of a"b becomes detail: "a\"b" and a
  // line break inside it stays on one line.
  return CodedError(code, message, variant, fmt::format("detail: {:?}", detail));
}
}  // namespace

CodedError autostart_read_failed(std::string detail) {
  return make("413001", "读取开机自启动状态失败", "AutostartReadFailed", detail);
}
CodedError autostart_enable_failed(std::string detail) {
  return make("413002", "启用开机自启动失败", "AutostartEnableFailed", detail);
}
CodedError autostart_disable_failed(std::string detail) {
  return make("413003", "关闭开机自启动失败", "AutostartDisableFailed", detail);
}

}  // namespace kv::general_settings_errors
