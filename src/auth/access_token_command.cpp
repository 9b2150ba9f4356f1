/*
 * Handles the account commands: each handler passes its work to the token or user services and
 * turns the outcome into a command result. Sign-in and code sending also report an analytics
 * event, and the log lines carry the lengths of e-mail and code, not their text. After a sign-in
 * has stored its token, a detached worker syncs the user's profile. Sign-out and account deletion
 * both end in logout_service, which removes the token file before it clears the profile cache.
 */
#include "auth/access_token_command.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "analytics/events.h"
#include "base/log.h"
#include "user/user_info_service.h"

namespace kv::auth {
namespace {

constexpr const char* kTarget = "kestrovale_lib::auth::access_token_command";

void track(const ipc::AppHandle& app, const analytics::AnalyticsEvent& event) {
  // Analytics may be unregistered; the event is then dropped and the command's result stays the
  // same.
  if (auto* a = app.services().get<analytics::Analytics>())
    analytics::track_analytics_event(*a, event);
}

// Takes both states by value, because the detached coroutine can outlive the command that started
// it. With nobody waiting for the result, a failure ends in the Warn line.
Task<void> account_sync_worker(AuthModuleState auth, user::UserModuleState user,
                               std::string reason) {
  auto r = co_await user::sync_user_info_service(auth, user);
  if (!r)
    KV_WARN(kTarget, "[user][worker] account_sync_user_failed reason={} error_code={} error={}",
            reason, r.error().code(), r.error().message());
}

Task<Result<void, AuthError>> send_email_code(std::string email, std::string locale,
                                              AuthModuleState& state, ipc::AppHandle app) {
  KV_INFO(kTarget, "[auth][command] send_email_code email_len={}", email.size());
  auto r = co_await send_email_code_service(state, std::move(email), std::move(locale));
  if (r) {
    track(app, analytics::LoginCodeSend{});
    co_return r;
  }
  const AuthError& e = r.error();
  // Filled just for a remote failure of kind Transport, so a rejected address or a server error
  // reports no cause. The null check on api_error() must precede the dereference.
  std::optional<std::string> cause;
  if (e.is(AuthError::Kind::Remote) && e.api_error() &&
      e.api_error()->kind() == ApiError::Kind::Transport)
    cause = std::string(transport_cause_name(e.api_error()->cause()));
  track(app, analytics::LoginCodeFail{std::string(e.code()), std::move(cause)});
  co_return r;
}

Task<Result<AuthStatus, AuthError>> email_login(ipc::AppHandle app, std::string email,
                                                std::string code, AuthModuleState& state) {
  KV_INFO(kTarget, "[auth][command] email_login email_len={} code_len={}", email.size(),
          code.size());
  auto r = co_await email_login_service(state, std::move(email), std::move(code));
  if (!r) {
    track(app, analytics::LoginFail{std::string(r.error().code())});
    // The success type differs from the service's, so the error is moved out and wrapped anew.
    co_return std::move(r).error();
  }
  track(app, analytics::LoginSuccess{r->registered, analytics::LoginMethod::Email});
  // The token is on disk by now, which the worker needs. It runs on this command's executor, and
  // the sign-in returns without waiting for it, so a failed sync cannot fail the sign-in.
  spawn_account_sync(app, "login_sync", co_await asio::this_coro::executor);
  co_return std::move(r->status);
}

Result<bool, AuthError> has_access_token(AuthModuleState& state) {
  return has_valid_access_token(state);
}

// Signed out and signed in without an avatar both give an empty optional; only an unreadable token
// file is an error.
Result<std::optional<std::string>, AuthError> account_avatar(AuthModuleState& state) {
  auto t = read_access_token(state.token_store());
  if (!t) return std::move(t).error();
  if (!*t) return std::optional<std::string>{};
  return std::move((*t)->avatar_url);
}

Task<Result<void, CodedError>> logout(ipc::AppHandle app, AuthModuleState& state) {
  KV_INFO(kTarget, "[auth][command] logout");
  co_return logout_service(app, state);
}

Task<Result<void, CodedError>> delete_account(ipc::AppHandle app, std::string code,
                                              AuthModuleState& state) {
  KV_INFO(kTarget, "[auth][command] delete_account code_len={}", code.size());
  auto r = co_await delete_account_service(state, std::move(code));
  // A refused deletion returns before the local sign-out, so a wrong code does not by itself sign
  // the user out.
  if (!r) co_return CodedError(std::move(r).error());
  co_return logout_service(app, state);
}

}  // namespace

void spawn_account_sync(const ipc::AppHandle& app, std::string reason,
                        asio::any_io_executor executor) {
  auto auth = app.states().get_shared<AuthModuleState>();
  auto user = app.states().get_shared<user::UserModuleState>();
  // A missing state is logged and not reported to the caller, whose token is already stored.
  if (!auth || !user) {
    KV_ERROR(kTarget,
             "[user][worker] account_sync_not_started reason={} error=module state not registered",
             reason);
    return;
  }
  // Dereferencing copies the states into the coroutine's frame, so the local pointers may go when
  // this function returns.
  asio::co_spawn(executor, account_sync_worker(*auth, *user, std::move(reason)), asio::detached);
}

Result<void, CodedError> logout_service(const ipc::AppHandle& app, const AuthModuleState& state) {
  KV_INFO("kestrovale_lib::auth::access_token_service", "[auth][service] clear_token");
  // The token goes first: if clearing the cache fails afterwards, the caller gets an error but the
  // user is already signed out. If the removal itself fails, the cache is left alone.
  if (auto d = delete_access_token(state.token_store()); !d)
    return CodedError(std::move(d).error());
  auto* user = app.states().get<user::UserModuleState>();
  if (!user) return CodedError(internal_error("UserModuleState is not registered"));
  if (auto c = user::clear_cached_user_info(*user); !c) return CodedError(std::move(c).error());
  return {};
}

// The descriptors after each handler stand in the order of its parameters, so reordering a
// signature means reordering its line here too.
void register_access_token_commands(ipc::CommandTable& t) {
  t.async("send_email_code", &send_email_code, ipc::arg<std::string>("email"),
          ipc::arg<std::string>("locale"), ipc::state<AuthModuleState>("state"), ipc::app_param());
  t.async("email_login", &email_login, ipc::app_param(), ipc::arg<std::string>("email"),
          ipc::arg<std::string>("code"), ipc::state<AuthModuleState>("authState"));
  t.sync("has_access_token", &has_access_token, ipc::state<AuthModuleState>("state"));
  t.sync("account_avatar", &account_avatar, ipc::state<AuthModuleState>("state"));
  t.async("logout", &logout, ipc::app_param(), ipc::state<AuthModuleState>("authState"));
  t.async("delete_account", &delete_account, ipc::app_param(), ipc::arg<std::string>("code"),
          ipc::state<AuthModuleState>("authState"));
}

}  // namespace kv::auth
