// External (WeChat) sign-in through a web session that the service runs, and
// the binding of an e-mail address to the signed-in account. The backend keeps
// nothing of a session between calls: the frontend holds its `state` and
// `pollSecret`. None of the sign-in calls sends the stored token.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/access_token_service.h"
#include "dispatcher/arg_decode.h"

namespace kv::auth {

enum class LoginProvider { Wechat };
std::string_view login_provider_log_name(LoginProvider p);  // "Wechat"
std::string_view login_provider_prefix(LoginProvider p);    // "/v1/auth/wechat"

enum class ExternalLoginStatus { Pending, Success, BindRequired, Failed, Expired };
std::string_view external_login_status_log_name(ExternalLoginStatus s);  // "Pending", ...

struct ExternalLoginStart {
  std::string authorize_url, state, poll_secret;
};
nlohmann::ordered_json external_login_start_json(const ExternalLoginStart& s);

struct PollResponse {
  ExternalLoginStatus status = ExternalLoginStatus::Pending;
  std::optional<TokenResponse> jwt;
  std::optional<std::string> bind_token, avatar_url;
};

struct ExternalLoginPollResult {
  ExternalLoginStatus status = ExternalLoginStatus::Pending;
  std::optional<std::string> bind_token, avatar_url;
};
nlohmann::ordered_json external_login_poll_result_json(const ExternalLoginPollResult& r);

// `loginState` as one path segment: everything but the unreserved and
// sub-delimiter characters, ":" and "@" is percent-encoded.
std::string encode_path_segment(std::string_view text);

// A sign-in outcome and the reply's `registered` flag.
struct ExternalSignIn {
  AuthStatus status;
  bool registered = false;
};

Task<Result<ExternalLoginStart, AuthError>> external_login_start_service(AuthModuleState state,
                                                                         LoginProvider provider);
// The poll result and, when the poll completed a sign-in, its status.
struct PollOutcome {
  ExternalLoginPollResult result;
  std::optional<AuthStatus> signed_in;
};
Task<Result<PollOutcome, AuthError>> external_login_poll_service(AuthModuleState state,
                                                                 LoginProvider provider,
                                                                 std::string login_state,
                                                                 std::string poll_secret);
Task<Result<ExternalSignIn, AuthError>> external_login_register_service(
    AuthModuleState state, LoginProvider provider, std::string bind_token,
    std::optional<std::string> avatar_url);
Task<Result<ExternalSignIn, AuthError>> external_login_bind_email_service(
    AuthModuleState state, LoginProvider provider, std::string bind_token, std::string email,
    std::string code, std::optional<std::string> avatar_url);
// The protected POST "/v1/users/email"; the new token keeps the stored avatar.
Task<Result<AuthStatus, AuthError>> bind_account_email_service(AuthModuleState state,
                                                               std::string email, std::string code);

}  // namespace kv::auth

namespace kv::ipc {
template <>
struct EnumNames<kv::auth::LoginProvider> {
  static constexpr std::array<std::pair<std::string_view, kv::auth::LoginProvider>, 1> entries{
      {{"wechat", kv::auth::LoginProvider::Wechat}}};
};
template <>
struct EnumNames<kv::auth::ExternalLoginStatus> {
  static constexpr std::array<std::pair<std::string_view, kv::auth::ExternalLoginStatus>, 5>
      entries{{{"PENDING", kv::auth::ExternalLoginStatus::Pending},
               {"SUCCESS", kv::auth::ExternalLoginStatus::Success},
               {"BIND_REQUIRED", kv::auth::ExternalLoginStatus::BindRequired},
               {"FAILED", kv::auth::ExternalLoginStatus::Failed},
               {"EXPIRED", kv::auth::ExternalLoginStatus::Expired}}};
};
template <>
struct ArgDecoder<kv::auth::ExternalLoginStart> {
  static Result<kv::auth::ExternalLoginStart, std::string> decode(const Json& v);
};
template <>
struct ArgDecoder<kv::auth::PollResponse> {
  static Result<kv::auth::PollResponse, std::string> decode(const Json& v);
};
}  // namespace kv::ipc
