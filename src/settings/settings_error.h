// SettingsError: the settings store's errors. Each carries a detail (the
// failing step's prefix and the underlying error's text) that reaches only the
// log; making a ReadFailed or WriteFailed logs it once, at Warn, under
// `kestrovale_lib::settings::error`.
//
//   412001 "设置读取失败"  ReadFailed       the file cannot be read or parsed at load
//   412002 "设置写入失败"  WriteFailed      a folder, serialising, writing or the rename failed
//   412900 "设置操作失败"  OperationFailed  internal failure (the store never raises it)
#pragma once

#include <string>

#include "base/error.h"

namespace kv::settings_errors {

inline constexpr const char* kReadFailed = "412001";
inline constexpr const char* kWriteFailed = "412002";
inline constexpr const char* kOperationFailed = "412900";

CodedError read_failed(std::string detail);
CodedError write_failed(std::string detail);
CodedError operation_failed(std::string detail);

// The detail of a SettingsError (the text after "detail: " in its debug form).
std::string detail_of(const CodedError& e);

}  // namespace kv::settings_errors
