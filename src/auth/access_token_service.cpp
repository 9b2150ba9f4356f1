/*
 * Keeps the stored sign-in token usable and makes the account's calls to the service. Protected
 * calls pass through get_valid_access_token, which reads the file and, near expiry, trades the
 * token for a new one under the shared refresh lock. Since sign-in and sign-out do not take that
 * lock, the code compares the token it sent with the one now in the file before it replaces or
 * deletes anything. An Unauthorized reply removes the token; other failures leave it stored.
 */
#include "auth/access_token_service.h"

#include "auth/jwt.h"
#include "base/clock.h"
#include "base/log.h"

namespace kv::auth {
namespace {

constexpr const char* kTarget = "kestrovale_lib::auth::access_token_service";
constexpr std::int64_t kRefreshWindowSeconds = 604800;  // seven days

// C++ division rounds toward zero, so the quotient drops by one when there is a remainder and the
// signs differ: -1 / 1000 gives 0 with remainder -1, corrected to -1. The divisor must not be
// zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The bound is inclusive: 604800 seconds left means refresh, 604801 does not. An expired token has
// a negative remainder and is refreshed as well.
bool needs_refresh(const StoredAccessToken& t) {
  // Subtraction in 128 bits: an expiry near the ends of the range must not wrap.
  __int128 left = static_cast<__int128>(t.expires_at_epoch_seconds) - now_epoch_seconds();
  return left <= kRefreshWindowSeconds;
}

}  // namespace

AuthModuleState::AuthModuleState(AccessTokenStore store, ApiClient client)
    : inner_(std::make_shared<Inner>(std::move(store), std::move(client))) {}

std::int64_t now_epoch_seconds() { return floor_div(clock::now_ms(), 1000); }

// The store is opened first, so the data folder exists even when building the client then fails. A
// null protection is accepted here; writes then fall back to plain JSON.
Result<AuthModuleState, AuthError> init_auth_module(std::filesystem::path data_dir,
                                                    AuthModuleOptions options) {
  auto store = open_token_store(std::move(data_dir), std::move(options.protection));
  if (!store) return std::move(store).error();
  auto client = build_http_client(options.api_base_url, options.client);
  if (!client) return auth_remote_failed(std::move(client).error());
  return AuthModuleState(std::move(*store), std::move(*client));
}

Result<StoredAccessToken, AuthError> save_access_token(const AuthModuleState& state,
                                                       TokenResponse reply,
                                                       std::optional<std::string> avatar_url) {
  // The expiry is read out of the token itself, and before the token is moved into the record
  // below.
  auto exp = parse_jwt_exp(reply.token);
  if (!exp) return std::move(exp).error();
  StoredAccessToken t{std::move(reply.token), std::move(reply.token_type), *exp,
                      std::move(avatar_url)};
  // The record is returned only once it is on disk, so a failed write also fails the sign-in or
  // refresh that asked for it.
  if (auto w = write_access_token(state.token_store(), t); !w) return std::move(w).error();
  return t;
}

Result<bool, AuthError> has_valid_access_token(const AuthModuleState& state) {
  auto t = read_access_token(state.token_store());
  if (!t) return std::move(t).error();
  if (!*t) return false;
  // Compares times without contacting the service. An expired token gives false here, although
  // get_valid_access_token would still try to refresh it.
  return now_epoch_seconds() < (*t)->expires_at_epoch_seconds;
}

Task<Result<StoredAccessToken, AuthError>> get_valid_access_token(AuthModuleState state) {
  {
    // This first look takes no lock, so callers with a fresh token do not queue behind a running
    // refresh.
    auto first = read_access_token(state.token_store());
    if (!first) co_return std::move(first).error();
    if (!*first) co_return AuthError::login_required();
    if (!needs_refresh(**first)) co_return std::move(**first);
  }

  // Held until the function returns, across the request and the save, so callers sharing this
  // state refresh one at a time. The file is read again below because it may have changed during
  // the wait.
  auto guard = co_await state.refresh_lock().lock();
  auto current = read_access_token(state.token_store());
  if (!current) co_return std::move(current).error();
  if (!*current) co_return AuthError::login_required();
  // A refresh that ran while we waited has stored a fresh token.
  if (!needs_refresh(**current)) co_return std::move(**current);
  // Kept unchanged through the request, as the later checks compare the file with exactly this
  // token.
  StoredAccessToken sent = std::move(**current);

  KV_INFO(kTarget, "[auth][service] refresh_token");
  auto reply = co_await api_post_json_with_token<TokenResponse>(
      state.api_client(), "/v1/auth/token/refresh", sent.token_type, sent.token,
      nlohmann::ordered_json::object());
  if (!reply) {
    // Must run before the error is moved out in the next statement. A failed refresh fails the
    // call even if the old token has days left, but without Unauthorized that token stays stored
    // for the next attempt.
    clear_token_if_current(state, sent.token, reply.error());
    co_return auth_remote_failed(std::move(reply).error());
  }

  // Another sign-in or a sign-out replaced the file meanwhile: theirs wins.
  auto after = read_access_token(state.token_store());
  if (!after) co_return std::move(after).error();
  // The refreshed token is discarded and this caller gets LoginRequired, even when a newer sign-in
  // has stored a valid token.
  if (!*after || (*after)->token != sent.token) co_return AuthError::login_required();

  // Saving rewrites the whole record, so the avatar is carried over from the old one; otherwise a
  // refresh would lose it.
  co_return save_access_token(state, std::move(*reply), std::move(sent.avatar_url));
}

void clear_token_if_current(const AuthModuleState& state, const std::string& sent_token,
                            const ApiError& error) {
  if (!error.is_unauthorized()) return;
  auto stored = read_access_token(state.token_store());
  if (!stored || !*stored) return;
  // If a call was sent with token A and a new sign-in stored B before the Unauthorized reply came,
  // B stays.
  if ((*stored)->token != sent_token) return;
  KV_INFO(kTarget, "[auth][service] clear_token");
  (void)delete_access_token(state.token_store());
}

void handle_protected_failure(const AuthModuleState& state, std::string_view path,
                              const std::string& sent_token, const ApiError& error) {
  // The warning appears even when the token is not removed because the file already holds another
  // one.
  if (error.is_unauthorized())
    KV_WARN(kTarget, "[auth][service] protected_auth_failed path={}", log::cut(path));
  clear_token_if_current(state, sent_token, error);
}

Task<Result<void, AuthError>> send_email_code_service(AuthModuleState state, std::string email,
                                                      std::string locale) {
  KV_INFO(kTarget, "[auth][service] send_email_code email_len={}", email.size());
  nlohmann::ordered_json body;
  body["email"] = std::move(email);
  body["locale"] = std::move(locale);
  auto r = co_await api_post_json<nlohmann::json>(state.api_client(), "/v1/auth/send-email-code",
                                                  std::move(body));
  // The reply's data is dropped; success alone counts.
  if (r) co_return Result<void, AuthError>();
  ApiError e = std::move(r).error();
  if (e.kind() == ApiError::Kind::Server && e.server_code() == "100000")
    co_return AuthError(AuthError::Kind::EmailInvalid);
  co_return auth_remote_failed(std::move(e));
}

Task<Result<EmailLoginOutcome, AuthError>> email_login_service(AuthModuleState state,
                                                               std::string email,
                                                               std::string code) {
  KV_INFO(kTarget, "[auth][service] email_login email_len={} code_len={}", email.size(),
          code.size());
  nlohmann::ordered_json body;
  body["email"] = std::move(email);
  body["code"] = std::move(code);
  body["source"] = "DESKTOP";
  auto reply = co_await api_post_json<TokenResponse>(state.api_client(), "/v1/auth/email-login",
                                                     std::move(body));
  if (!reply) co_return auth_remote_failed(std::move(reply).error());
  // Copied out first, because the reply is moved into save_access_token on the next line.
  bool registered = reply->registered;
  // Saved without the refresh lock: a refresh still waiting for its reply will find a different
  // token in the file and drop its own.
  auto saved = save_access_token(state, std::move(*reply), std::nullopt);
  if (!saved) co_return std::move(saved).error();
  co_return EmailLoginOutcome{auth_status_from_stored(*saved), registered};
}

Task<Result<nlohmann::json, AuthError>> protected_post(AuthModuleState state, std::string path,
                                                       nlohmann::ordered_json body) {
  auto token = co_await get_valid_access_token(state);
  if (!token) co_return std::move(token).error();
  // The path is copied, not moved, since the failure handling below still needs it.
  auto r = co_await api_post_json_with_token_value(state.api_client(), path, token->token_type,
                                                   token->token, std::move(body));
  if (r) co_return std::move(*r);
  handle_protected_failure(state, path, token->token, r.error());
  co_return auth_remote_failed(std::move(r).error());
}

Task<Result<void, AuthError>> delete_account_service(AuthModuleState state, std::string code) {
  KV_INFO(kTarget, "[auth][service] delete_account code_len={}", code.size());
  nlohmann::ordered_json body;
  body["code"] = std::move(code);
  auto data = co_await protected_post(state, "/v1/users/delete", std::move(body));
  if (!data) co_return std::move(data).error();
  // A reply with unexpected data counts as a failure, and the delete command then skips the local
  // sign-out.
  auto unit = decode_envelope_data<ApiUnit>(*data);
  if (!unit) co_return auth_remote_failed(std::move(unit).error());
  co_return Result<void, AuthError>();
}

}  // namespace kv::auth
