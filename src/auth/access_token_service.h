// The account module's state and the operations on the stored token: saving
// a sign-in's token, the signed-in check, and the start of every protected
// call (the stored token, refreshed through the service first when seven days
// or less remain, one refresh at a time), plus the e-mail and deletion calls
// of the service.
//
//   auto token = co_await get_valid_access_token(state);        // LoginRequired when none
//   auto r = co_await api_post_json_with_token<T>(state.api_client(), path,
//                                                token->token_type, token->token, body);
//   if (!r) clear_token_if_current(state, token->token, r.error());
//
// File operations block briefly on the calling thread (the file is small);
// only get_valid_access_token waits, without blocking a thread, on the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/access_token_store.h"
#include "auth/api_client.h"
#include "auth/auth_error.h"
#include "auth/types.h"
#include "runtime/async_lock.h"

namespace kv::auth {

// A cheap shared handle: copies refer to one token store, one client and one
// refresh lock.
class AuthModuleState {
 public:
  AuthModuleState(AccessTokenStore store, ApiClient client);
  const AccessTokenStore& token_store() const { return inner_->store; }
  const ApiClient& api_client() const { return inner_->client; }
  AsyncMutex& refresh_lock() const { return inner_->refresh_lock; }

 private:
  struct Inner {
    Inner(AccessTokenStore s, ApiClient c) : store(std::move(s)), client(std::move(c)) {}
    AccessTokenStore store;
    ApiClient client;
    AsyncMutex refresh_lock;
  };
  std::shared_ptr<Inner> inner_;
};

struct AuthModuleOptions {
  std::string api_base_url = kDefaultApiBaseUrl;
  std::shared_ptr<platform::DataProtection> protection;
  ApiClientOptions client;
};

// Opens the token store in the folder and builds the account's client; the
// token file is not read here.
Result<AuthModuleState, AuthError> init_auth_module(std::filesystem::path data_dir,
                                                    AuthModuleOptions options);

// Whole Unix seconds of the (seam) clock.
std::int64_t now_epoch_seconds();

// Stores the reply's token with its expiry from `exp`; nothing is written
// when the expiry cannot be read.
Result<StoredAccessToken, AuthError> save_access_token(const AuthModuleState& state,
                                                       TokenResponse reply,
                                                       std::optional<std::string> avatar_url);
// A token is stored and its expiry lies strictly after the current second.
Result<bool, AuthError> has_valid_access_token(const AuthModuleState& state);
// The stored token, refreshed first when 604800 seconds or less remain.
Task<Result<StoredAccessToken, AuthError>> get_valid_access_token(AuthModuleState state);
// After a failed protected call: on Unauthorized, removes the file while it
// still holds `sent_token`. Never fails.
void clear_token_if_current(const AuthModuleState& state, const std::string& sent_token,
                            const ApiError& error);
// The protected call's handling of a failed request: on Unauthorized, the
// "protected_auth_failed path=" Warn line; then clear_token_if_current.
void handle_protected_failure(const AuthModuleState& state, std::string_view path,
                              const std::string& sent_token, const ApiError& error);

// POST "/v1/auth/send-email-code"; the service code "100000" is EmailInvalid.
Task<Result<void, AuthError>> send_email_code_service(AuthModuleState state, std::string email,
                                                      std::string locale);
struct EmailLoginOutcome {
  AuthStatus status;
  bool registered = false;
};
// POST "/v1/auth/email-login" and store its token.
Task<Result<EmailLoginOutcome, AuthError>> email_login_service(AuthModuleState state,
                                                               std::string email, std::string code);
// The protected POST "/v1/users/delete"; its data must be absent or null.
Task<Result<void, AuthError>> delete_account_service(AuthModuleState state, std::string code);

// A protected POST with the stored token, as every protected call does it:
// LoginRequired when no token, the Unauthorized handling, then
// auth_remote_failed for every other failure.
Task<Result<nlohmann::json, AuthError>> protected_post(AuthModuleState state, std::string path,
                                                       nlohmann::ordered_json body);

}  // namespace kv::auth
