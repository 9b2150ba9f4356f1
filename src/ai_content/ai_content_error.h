// AiContentError: the failures of generating, storing and reading AI documents
// and of the vendor's AI service. Like ByokError a value is only its variant;
// the frontend sees its code and fixed message.
//
//   return Err(AiContentError::EmptySource);          // inside the module
//   AiErrorInfo info = ai_error_info(coded);           // {"code":"416003","message":...}
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::ai_content {

enum class AiContentError {
  RecordNotFound,            // 416001
  SourceReadFailed,          // 416002
  EmptySource,               // 416003
  InputTooLong,              // 416004
  InvalidSelection,          // 416005
  OfficialUnavailable,       // 416006
  InvalidOutput,             // 416007
  OutputTruncated,           // 416017
  ReadFailed,                // 416008
  SaveFailed,                // 416009
  OfficialBusy,              // 416013
  OfficialConcurrencyLimit,  // 416019
  OfficialFailed,            // 416014
  OfficialModelUnavailable,  // 416016
  Interrupted,               // 416010
  SceneUnavailable,          // 416020
};

std::string_view ai_content_error_code(AiContentError e);
std::string_view ai_content_error_message(AiContentError e);
std::string_view ai_content_error_variant(AiContentError e);  // "RecordNotFound", ...
CodedError to_coded_error(AiContentError e);

// The record of a failed run that the state commands show under "error".
struct AiErrorInfo {
  std::string code;
  std::string message;
  bool operator==(const AiErrorInfo&) const = default;
};
AiErrorInfo ai_error_info(const CodedError& e);
nlohmann::ordered_json to_json(const AiErrorInfo& info);  // {"code","message"}

}  // namespace kv::ai_content
