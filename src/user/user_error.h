// The profile module's errors: UserError (family 403, and Auth wrapping an
// AuthError). The constructors that log write one Warn record under
// `kestrovale_lib::user::error` where the error is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.h"

namespace kv::user {

class UserError {
 public:
  enum class Kind { Auth, UserNotFound, RepositoryFailed, OperationFailed };

  UserError() : kind_(Kind::OperationFailed) {}  // for Result's storage
  // Plain wrapping, with no log record.
  UserError(auth::AuthError e) : kind_(Kind::Auth), auth_(std::move(e)) {}  // NOLINT
  static UserError user_not_found() { return UserError(Kind::UserNotFound, {}); }
  static UserError with_detail(Kind kind, std::string detail) {
    return UserError(kind, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::optional<auth::AuthError>& auth_error() const { return auth_; }
  // Auth holding LoginRequired.
  bool is_login_required() const {
    return kind_ == Kind::Auth && auth_ && auth_->is(auth::AuthError::Kind::LoginRequired);
  }

  std::string_view code() const;
  std::string_view message() const;
  std::string debug() const;

  CodedError to_coded() const;
  operator CodedError() const { return to_coded(); }  // NOLINT

 private:
  UserError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<auth::AuthError> auth_;
};

std::string_view user_error_code(const UserError& e);
std::string_view user_error_message(const UserError& e);

UserError user_repository_failed(std::string_view detail);
UserError user_operation_failed(std::string_view detail);
// Server "200130": UserNotFound, unlogged; anything else through auth_remote_failed.
UserError user_remote_failed(auth::ApiError error);

}  // namespace kv::user
