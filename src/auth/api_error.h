// The one error of every call to the vendor's cloud service, shared by the
// account, analytics and AI document clients. Each variant has a fixed code and
// a fixed user message; the fields only reach logs and callers that match
// server codes.
//
//   ApiError e = ApiError::transport("请求服务端失败: dns error: ...", TransportCause::Dns);
//   e.code();     // "401003"
//   e.debug();    // Transport { detail: "请求服务端失败: ...", cause: Dns }
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kv::auth {

// Why a transport failed, in declaration order.
enum class TransportCause { Dns, Connect, Tls, Request, Timeout, Body, HttpStatus, Init };

// "dns", "connect", "tls", "request", "timeout", "body", "http_status", "init".
std::string_view transport_cause_name(TransportCause cause);
// "Dns", "Connect", ... as the debug form writes it.
std::string_view transport_cause_variant(TransportCause cause);

class ApiError {
 public:
  enum class Kind { Unauthorized, Server, Transport, Decode };

  static ApiError unauthorized();
  static ApiError server(std::string code, std::string message);
  static ApiError transport(std::string detail, TransportCause cause);
  static ApiError decode(std::string detail);

  Kind kind() const { return kind_; }
  bool is_unauthorized() const { return kind_ == Kind::Unauthorized; }
  // Server: the trimmed envelope code and its message ("" when none).
  const std::string& server_code() const { return code_; }
  const std::string& server_message() const { return message_; }
  // Transport and Decode.
  const std::string& detail() const { return detail_; }
  TransportCause cause() const { return cause_; }  // Transport only

  // "401001" to "401004".
  std::string_view code() const;
  // The fixed user message; also the display text.
  std::string_view message() const;
  // "Unauthorized", or "Server { code: \"..\", message: \"..\" }" and so on.
  std::string debug() const;

  // The module-error form the dispatcher answers with.
  CodedError to_coded() const;
  operator CodedError() const { return to_coded(); }  // NOLINT

 private:
  Kind kind_ = Kind::Unauthorized;
  std::string code_, message_, detail_;
  TransportCause cause_ = TransportCause::Request;
};

}  // namespace kv::auth
