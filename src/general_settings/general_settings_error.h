// GeneralSettingsError: the start-at-login commands' errors. The detail (the
// message, ": " and the service's text) reaches only the debug form; the
// commands log the service's text at Warn before they build the error.
//
//   413001 "读取开机自启动状态失败"  AutostartReadFailed
//   413002 "启用开机自启动失败"      AutostartEnableFailed
//   413003 "关闭开机自启动失败"      AutostartDisableFailed
#pragma once

#include <string>

#include "base/error.h"

namespace kv::general_settings_errors {

CodedError autostart_read_failed(std::string detail);
CodedError autostart_enable_failed(std::string detail);
CodedError autostart_disable_failed(std::string detail);

}  // namespace kv::general_settings_errors
