// The common error model: every module error is a CodedError value with a
// six-digit code, one fixed user message and a debug text that only reaches logs.
//
//   CodedError e = settings_errors::write_failed("创建设置目录失败: disk full");
//   reply_with(serialize_coded_error(e));   // {"code":"412002","message":"设置写入失败"}
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kv {

class CodedError {
 public:
  CodedError() = default;
  // `variant` is the variant's name for the debug form; `debug_fields` the named
  // fields in "name: value" form (may be empty).
  CodedError(std::string code, std::string message, std::string variant = {},
             std::string debug_fields = {});

  const std::string& code() const { return code_; }
  // The fixed user text (display form); never holds detail fields.
  const std::string& message() const { return message_; }
  const std::string& variant() const { return variant_; }
  // "Variant { field: value }" or "Variant".
  std::string debug() const;
  bool is(std::string_view code) const { return code_ == code; }

  // The underlying error, when there is one (AppError keeps its source).
  const std::shared_ptr<const CodedError>& source() const { return source_; }
  CodedError& with_source(CodedError src);

 private:
  std::string code_;
  std::string message_;
  std::string variant_;
  std::string debug_fields_;
  std::shared_ptr<const CodedError> source_;
};

// The wire form: {"code": ..., "message": ...}, in that order and nothing else.
nlohmann::ordered_json serialize_coded_error(const CodedError& e);
std::string serialize_coded_error_text(const CodedError& e);

// A plain error text without a code, for sources of AppError and the like.
CodedError plain_error(std::string text);

// The shell's common error, AppError. Both constructors log their source once
// at Error level under `kestrovale_lib::error`.
CodedError file_error(std::string_view source_text);
CodedError internal_error(std::string_view source_text);

}  // namespace kv
