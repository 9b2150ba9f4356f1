/*
 * Maps each kind of profile error to a fixed code, a user-facing message and a debug text, and
 * builds the errors raised by storage, the service and the remote call. An Auth error hands all
 * three questions to the AuthError it wraps. The detail text of the other kinds appears in debug()
 * alone, so to_coded() carries it there while the message stays general.
 */
#include "user/user_error.h"

#include <fmt/core.h>

#include "base/debug_quoted.h"
#include "base/log.h"

namespace kv::user {
namespace {
constexpr const char* kTarget = "kestrovale_lib::user::error";
}

std::string_view UserError::code() const {
  switch (kind_) {
    case Kind::Auth:
      // Kind Auth requires auth_ to be filled; the constructor from AuthError sets both together.
      return auth_->code();
    case Kind::UserNotFound:
      return "403001";
    case Kind::RepositoryFailed:
      return "403004";
    case Kind::OperationFailed:
      return "403900";
  }
  return "403900";
}

std::string_view UserError::message() const {
  switch (kind_) {
    case Kind::Auth:
      return auth_->message();
    case Kind::UserNotFound:
      return "用户不存在";
    case Kind::RepositoryFailed:
      return "用户数据读写失败";
    case Kind::OperationFailed:
      return "用户信息操作失败";
  }
  return "用户信息操作失败";
}

std::string UserError::debug() const {
  switch (kind_) {
    case Kind::Auth:
      return fmt::format("Auth({})", auth_->debug());
    case Kind::UserNotFound:
      return "UserNotFound";
    case Kind::RepositoryFailed:
      // Doubled braces are fmt's escape for a literal brace, so the text reads RepositoryFailed {
      // detail: ... }.
      return fmt::format("RepositoryFailed {{ detail: {} }}", debug_quoted(detail_));
    case Kind::OperationFailed:
      return fmt::format("OperationFailed {{ detail: {} }}", debug_quoted(detail_));
  }
  return {};
}

CodedError UserError::to_coded() const {
  return CodedError(std::string(code()), std::string(message()), debug(), {});
}

std::string_view user_error_code(const UserError& e) { return e.code(); }
std::string_view user_error_message(const UserError& e) { return e.message(); }

UserError user_repository_failed(std::string_view detail) {
  // The record gets the cut text, while the error keeps the detail whole.
  KV_WARN(kTarget, "[user][repository] failed error={}", log::cut(detail));
  return UserError::with_detail(UserError::Kind::RepositoryFailed, std::string(detail));
}

UserError user_operation_failed(std::string_view detail) {
  KV_WARN(kTarget, "[user][service] failed error={}", log::cut(detail));
  return UserError::with_detail(UserError::Kind::OperationFailed, std::string(detail));
}

UserError user_remote_failed(auth::ApiError error) {
  // Checked before the wrapping below, so this one server code surfaces as 403001 instead of the
  // wrapped AuthError's code.
  if (error.kind() == auth::ApiError::Kind::Server && error.server_code() == "200130")
    return UserError::user_not_found();
  return UserError(auth::auth_remote_failed(std::move(error)));
}

}  // namespace kv::user
