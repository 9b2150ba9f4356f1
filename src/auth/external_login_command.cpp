/*
 * Runs the external sign-in commands on top of the session services and adds what must follow a
 * sign-in: an analytics event and an account sync. Control goes from the command table into a
 * wrapper, on to its `*_service` coroutine, and back with the result or the error. Register and
 * bind-email share one ending; the poll has its own, because its answer is a poll result and not a
 * status. Binding an address to an account already signed in starts a sync but sends no event.
 */
#include "auth/external_login_command.h"

#include <asio/this_coro.hpp>

#include "analytics/events.h"
#include "auth/access_token_command.h"

namespace kv::auth {
namespace {

// Analytics is looked up at the time of the event. When the service is not registered the event is
// dropped, so a sign-in does not depend on it.
void track(const ipc::AppHandle& app, const analytics::AnalyticsEvent& event) {
  if (auto* a = app.services().get<analytics::Analytics>())
    analytics::track_analytics_event(*a, event);
}

// Every completed sign-in ends the same way: event, sync, answer.
Task<Result<AuthStatus, AuthError>> finish_sign_in(ipc::AppHandle app,
                                                   Result<ExternalSignIn, AuthError> r,
                                                   bool is_new) {
  // A failure sends its error code as the event and starts no sync; `is_new` plays no part on this
  // path.
  if (!r) {
    track(app, analytics::LoginFail{std::string(r.error().code())});
    co_return std::move(r).error();
  }
  // `LoginProvider` has the single value Wechat, so the login method is a constant here and in the
  // poll.
  track(app, analytics::LoginSuccess{is_new, analytics::LoginMethod::Wechat});
  // Only the executor is awaited, not the sync call itself. The sync gets the executor this
  // coroutine runs on.
  spawn_account_sync(app, "login_sync", co_await asio::this_coro::executor);
  co_return std::move(r->status);
}

Task<Result<ExternalLoginStart, AuthError>> external_login_start(LoginProvider provider,
                                                                 AuthModuleState& state) {
  // The service takes the state by value, so its coroutine frame holds its own copy and not this
  // reference.
  co_return co_await external_login_start_service(state, provider);
}

Task<Result<ExternalLoginPollResult, AuthError>> external_login_poll(ipc::AppHandle app,
                                                                     LoginProvider provider,
                                                                     std::string login_state,
                                                                     std::string poll_secret,
                                                                     AuthModuleState& state) {
  auto r = co_await external_login_poll_service(state, provider, std::move(login_state),
                                                std::move(poll_secret));
  // A failed poll goes back as an error without a LoginFail event, unlike register and bind-email.
  if (!r) co_return std::move(r).error();
  // `signed_in` is set when this poll completed a sign-in. Without it, for example while the
  // status is still Pending, the result goes back with no event and no sync.
  if (r->signed_in) {
    track(app, analytics::LoginSuccess{false, analytics::LoginMethod::Wechat});
    spawn_account_sync(app, "login_sync", co_await asio::this_coro::executor);
  }
  co_return std::move(r->result);
}

Task<Result<AuthStatus, AuthError>> external_login_register(ipc::AppHandle app,
                                                            LoginProvider provider,
                                                            std::string bind_token,
                                                            std::optional<std::string> avatar_url,
                                                            AuthModuleState& state) {
  auto r = co_await external_login_register_service(state, provider, std::move(bind_token),
                                                    std::move(avatar_url));
  // Registering from a bind token counts as a new account, hence the fixed true.
  co_return co_await finish_sign_in(app, std::move(r), true);
}

Task<Result<AuthStatus, AuthError>> external_login_bind_email(
    ipc::AppHandle app, LoginProvider provider, std::string bind_token, std::string email,
    std::string code, std::optional<std::string> avatar_url, AuthModuleState& state) {
  auto r = co_await external_login_bind_email_service(state, provider, std::move(bind_token),
                                                      std::move(email), std::move(code),
                                                      std::move(avatar_url));
  // Must be read before the next line moves `r` away. A failed call gives false, and a successful
  // one takes the reply's `registered` flag.
  bool is_new = r && r->registered;
  co_return co_await finish_sign_in(app, std::move(r), is_new);
}

Task<Result<AuthStatus, AuthError>> bind_account_email(ipc::AppHandle app, std::string email,
                                                       std::string code, AuthModuleState& state) {
  auto r = co_await bind_account_email_service(state, std::move(email), std::move(code));
  // On failure nothing was bound, so the error goes back before a sync is started.
  if (!r) co_return r;
  spawn_account_sync(app, "email_bound", co_await asio::this_coro::executor);
  co_return r;
}

}  // namespace

// The descriptors of each command stand in the order of its handler's parameters, so a change to a
// signature must be repeated here. `external_login_start` has no `app_param` because its handler
// takes no app handle.
void register_external_login_commands(ipc::CommandTable& t) {
  t.async("external_login_start", &external_login_start, ipc::arg<LoginProvider>("provider"),
          ipc::state<AuthModuleState>("state"));
  t.async("external_login_poll", &external_login_poll, ipc::app_param(),
          ipc::arg<LoginProvider>("provider"), ipc::arg<std::string>("loginState"),
          ipc::arg<std::string>("pollSecret"), ipc::state<AuthModuleState>("state"));
  t.async("external_login_register", &external_login_register, ipc::app_param(),
          ipc::arg<LoginProvider>("provider"), ipc::arg<std::string>("bindToken"),
          ipc::arg<std::optional<std::string>>("avatarUrl"), ipc::state<AuthModuleState>("state"));
  t.async("external_login_bind_email", &external_login_bind_email, ipc::app_param(),
          ipc::arg<LoginProvider>("provider"), ipc::arg<std::string>("bindToken"),
          ipc::arg<std::string>("email"), ipc::arg<std::string>("code"),
          ipc::arg<std::optional<std::string>>("avatarUrl"), ipc::state<AuthModuleState>("state"));
  t.async("bind_account_email", &bind_account_email, ipc::app_param(),
          ipc::arg<std::string>("email"), ipc::arg<std::string>("code"),
          ipc::state<AuthModuleState>("state"));
}

}  // namespace kv::auth
