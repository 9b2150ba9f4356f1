/*
 * Builds the four kinds of ApiError and renders them as a fixed code, a fixed user message and a
 * debug text. Each factory sets the kind and the fields that kind uses, leaving the others at
 * their defaults, so the kind decides which fields mean anything. to_coded joins the three
 * renderings into the dispatcher's error.
 */
#include "auth/api_error.h"

#include <fmt/core.h>

#include "base/debug_quoted.h"

namespace kv::auth {

std::string_view transport_cause_name(TransportCause cause) {
  switch (cause) {
    case TransportCause::Dns:
      return "dns";
    case TransportCause::Connect:
      return "connect";
    case TransportCause::Tls:
      return "tls";
    case TransportCause::Request:
      return "request";
    case TransportCause::Timeout:
      return "timeout";
    case TransportCause::Body:
      return "body";
    case TransportCause::HttpStatus:
      return "http_status";
    case TransportCause::Init:
      return "init";
  }
  // Reached only by a value outside the enumerators; the switch has no default label, so compilers
  // can warn when a new cause is not handled.
  return "request";
}

std::string_view transport_cause_variant(TransportCause cause) {
  switch (cause) {
    case TransportCause::Dns:
      return "Dns";
    case TransportCause::Connect:
      return "Connect";
    case TransportCause::Tls:
      return "Tls";
    case TransportCause::Request:
      return "Request";
    case TransportCause::Timeout:
      return "Timeout";
    case TransportCause::Body:
      return "Body";
    case TransportCause::HttpStatus:
      return "HttpStatus";
    case TransportCause::Init:
      return "Init";
  }
  return "Request";
}

// Relies on the member initialiser of kind_ being Unauthorized; changing that default would change
// this error.
ApiError ApiError::unauthorized() { return ApiError(); }

ApiError ApiError::server(std::string code, std::string message) {
  ApiError e;
  e.kind_ = Kind::Server;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

ApiError ApiError::transport(std::string detail, TransportCause cause) {
  ApiError e;
  e.kind_ = Kind::Transport;
  e.detail_ = std::move(detail);
  e.cause_ = cause;
  return e;
}

// cause_ stays at its default Request here and says nothing about a decode failure.
ApiError ApiError::decode(std::string detail) {
  ApiError e;
  e.kind_ = Kind::Decode;
  e.detail_ = std::move(detail);
  return e;
}

// Depends on the kind alone. A Server error gives "401002" whatever code the service sent; that
// one is read through server_code().
std::string_view ApiError::code() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "401001";
    case Kind::Server:
      return "401002";
    case Kind::Transport:
      return "401003";
    case Kind::Decode:
      return "401004";
  }
  return "401004";
}

std::string_view ApiError::message() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "登录已失效，请重新登录";
    case Kind::Server:
      return "服务暂时不可用，请稍后重试";
    case Kind::Transport:
      return "无法连接服务器，请检查网络后重试";
    case Kind::Decode:
      return "服务器响应异常，请稍后重试";
  }
  return "服务器响应异常，请稍后重试";
}

std::string ApiError::debug() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "Unauthorized";
    case Kind::Server:
      // Doubled braces are fmt's escape for a literal brace, so code 42 with message busy prints
      // as Server { code: "42", message: "busy" }.
      return fmt::format("Server {{ code: {}, message: {} }}", debug_quoted(code_),
                         debug_quoted(message_));
    case Kind::Transport:
      return fmt::format("Transport {{ detail: {}, cause: {} }}", debug_quoted(detail_),
                         transport_cause_variant(cause_));
    case Kind::Decode:
      return fmt::format("Decode {{ detail: {} }}", debug_quoted(detail_));
  }
  return {};
}

// Also runs on every implicit conversion to CodedError, so the detail or server message travels
// along inside the debug text, while the user message stays fixed.
CodedError ApiError::to_coded() const {
  std::string d = debug();
  // The debug form is whole already: keep it as the variant text.
  return CodedError(std::string(code()), std::string(message()), std::move(d), {});
}

}  // namespace kv::auth
