// The account's module errors: AuthError (family 402, and Remote wrapping an
// ApiError of family 401) and the one conversion of a service failure into
// an account error. Each constructor that logs writes exactly one Warn record
// where the error is made; callers never log the same failure again.
//
//   AuthError e = auth_remote_failed(ApiError::server("200003", "too often"));
//   e.code();  // "402002", nothing logged
//
// Values are plain owned data: move them between tasks and threads freely.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/api_error.h"
#include "base/error.h"

namespace kv::auth {

class AuthError {
 public:
  enum class Kind {
    LoginRequired,
    VerificationCodeTooFrequent,
    VerificationCodeNotFound,
    VerificationCodeUsed,
    VerificationCodeExpired,
    VerificationCodeIncorrect,
    EmailSendFailed,
    InvalidParameter,
    InvalidToken,
    RepositoryFailed,
    EmailInvalid,
    EmailRequired,
    EmailAlreadyBound,
    EmailAccountConflict,
    ExternalAccountAlreadyBound,
    LoginMethodUnavailable,
    LoginAuthorizationExpired,
    Remote,
  };

  // A variant without payload (not InvalidToken, RepositoryFailed or Remote),
  // made without a log record.
  explicit AuthError(Kind kind) : kind_(kind) {}
  AuthError() : AuthError(Kind::LoginRequired) {}  // for Result's storage
  static AuthError login_required() { return AuthError(Kind::LoginRequired); }
  // Without a log record; auth_invalid_token and auth_repository_failed log.
  static AuthError with_detail(Kind kind, std::string detail);
  static AuthError remote(ApiError error);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  const std::string& detail() const { return detail_; }
  // Remote only.
  const std::optional<ApiError>& api_error() const { return api_; }

  std::string_view code() const;
  std::string_view message() const;
  // "LoginRequired", "InvalidToken { detail: \"..\" }", "Remote(Transport { .. })".
  std::string debug() const;

  CodedError to_coded() const;
  operator CodedError() const { return to_coded(); }  // NOLINT

 private:
  Kind kind_;
  std::string detail_;
  std::optional<ApiError> api_;
};

std::string_view auth_error_code(const AuthError& e);
std::string_view auth_error_message(const AuthError& e);

// Log one Warn record under `kestrovale_lib::auth::error`, then return the error.
AuthError auth_invalid_token(std::string_view detail);
AuthError auth_repository_failed(std::string_view detail);
// Unauthorized: LoginRequired; a tabled service code: its variant (neither
// logs); anything else: Remote, with "[api][remote] failed error=<debug>".
AuthError auth_remote_failed(ApiError error);
// The variant of a service code of the table (exactly six bytes), if any.
std::optional<AuthError::Kind> auth_kind_for_service_code(std::string_view code);

}  // namespace kv::auth
