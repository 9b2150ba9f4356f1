// ByokError: the failures of the providers the user configures with a key of
// their own (settings, key store, connection test, model list, chat calls).
// A value is only its variant: no detail travels with it, and the frontend
// sees the code and the fixed message alone.
//
//   return Err(ByokError::MissingKey);                       // inside the module
//   return to_coded_error(ByokError::MissingKey);            // at a command: {"code":"417003",...}
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kv::byok {

enum class ByokError {
  InvalidConfig,        // 417001
  NotFound,             // 417002
  MissingKey,           // 417003
  Credentials,          // 417004
  Settings,             // 417005
  Authentication,       // 417006
  Permission,           // 417007
  RateLimit,            // 417008
  Network,              // 417009
  Timeout,              // 417010
  Protocol,             // 417011
  OutputTruncated,      // 417012
  InvalidOutput,        // 417013
  BuiltinProvider,      // 417014
  DeletionIncomplete,   // 417015
  KeyUpdateIncomplete,  // 417016
};

std::string_view byok_error_code(ByokError e);
std::string_view byok_error_message(ByokError e);
std::string_view byok_error_variant(ByokError e);  // "InvalidConfig", ...
CodedError to_coded_error(ByokError e);

// A module result as a command's answer.
template <class T>
Result<T> to_command_result(Result<T, ByokError> r) {
  if (!r) return to_coded_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace kv::byok
