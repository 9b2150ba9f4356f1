/*
 * Builds errors as plain values and turns them into JSON for the caller or debug text for logs.
 * The two shell errors share one helper that logs the source text, puts it in the debug fields and
 * attaches it as a code-less source error. The user message stays fixed, so the detail never
 * enters the JSON object.
 */
#include "base/error.h"

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace kv {

CodedError::CodedError(std::string code, std::string message, std::string variant,
                       std::string debug_fields)
    : code_(std::move(code)),
      message_(std::move(message)),
      variant_(std::move(variant)),
      debug_fields_(std::move(debug_fields)) {}

std::string CodedError::debug() const {
  if (debug_fields_.empty()) return variant_;
  return variant_ + " { " + debug_fields_ + " }";
}

CodedError& CodedError::with_source(CodedError src) {
  // Copies of this error share one immutable source through the pointer; a second call replaces
  // the earlier source.
  source_ = std::make_shared<const CodedError>(std::move(src));
  return *this;
}

nlohmann::ordered_json serialize_coded_error(const CodedError& e) {
  nlohmann::ordered_json j;
  j["code"] = e.code();
  j["message"] = e.message();
  return j;
}

std::string serialize_coded_error_text(const CodedError& e) {
  try {
    // dump() throws on invalid UTF-8, so it has to run inside the try; the fallback is a bare JSON
    // string, not an object.
    return serialize_coded_error(e).dump();
  } catch (const std::exception& ex) {
    // Invalid UTF-8 in a message: the frontend treats a code-less rejection as 400900.
    return nlohmann::json(std::string(ex.what())).dump();
  }
}

CodedError plain_error(std::string text) {
  // No code: the display form is the text itself.
  return CodedError({}, std::move(text), "Error", {});
}

namespace {
CodedError app_error(const char* variant, const char* code, const char* message,
                     const char* log_prefix, std::string_view source_text) {
  // Only the logged text is shortened by cut(); the debug field and the attached source keep its
  // full length.
  KV_ERROR("kestrovale_lib::error", "{}{}", log_prefix, log::cut(source_text));
  CodedError e(code, message, variant, fmt::format("source: {:?}", std::string(source_text)));
  e.with_source(plain_error(std::string(source_text)));
  return e;
}
}  // namespace

CodedError file_error(std::string_view source_text) {
  return app_error("File", "400001", "文件读写失败", "[system][error] file source=", source_text);
}

CodedError internal_error(std::string_view source_text) {
  return app_error("Internal", "400900", "系统内部错误", "[system][error] internal source=",
                   source_text);
}

}  // namespace kv
