/*
 * Runs a login through an outside provider, binds an email to an account, and converts the login's
 * data to and from JSON. A login starts a session, whose state and poll secret are then used to
 * poll it; a Success poll stores the access token, while a bind token is redeemed by registering
 * or by binding an email. Each path that gains a token saves it before it reports a signed-in
 * status. The services share the API client and token store through AuthModuleState, and hand
 * failures back as AuthError.
 */
#include "auth/external_login.h"

#include <fmt/core.h>

#include "base/log.h"

namespace kv::auth {
namespace {
constexpr const char* kTarget = "kestrovale_lib::auth::external_login";

nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view login_provider_log_name(LoginProvider) { return "Wechat"; }
// Start, poll, register and email binding build their paths on this prefix, so changing it moves
// all four. The provider argument doesn't affect the result.
std::string_view login_provider_prefix(LoginProvider) { return "/v1/auth/wechat"; }

std::string_view external_login_status_log_name(ExternalLoginStatus s) {
  switch (s) {
    case ExternalLoginStatus::Pending:
      return "Pending";
    case ExternalLoginStatus::Success:
      return "Success";
    case ExternalLoginStatus::BindRequired:
      return "BindRequired";
    case ExternalLoginStatus::Failed:
      return "Failed";
    case ExternalLoginStatus::Expired:
      return "Expired";
  }
  // Reached only by a value outside the cases above. With no default label, a compiler can warn
  // when a new status has no case.
  return "Failed";
}

// The keys match those that the ExternalLoginStart decoder reads by name, so rename them together.
// The output includes the poll secret.
nlohmann::ordered_json external_login_start_json(const ExternalLoginStart& s) {
  nlohmann::ordered_json j;
  j["authorizeUrl"] = s.authorize_url;
  j["state"] = s.state;
  j["pollSecret"] = s.poll_secret;
  return j;
}

nlohmann::ordered_json external_login_poll_result_json(const ExternalLoginPollResult& r) {
  nlohmann::ordered_json j;
  j["status"] = std::string(ipc::enum_name(r.status));
  j["bindToken"] = nullable(r.bind_token);
  j["avatarUrl"] = nullable(r.avatar_url);
  return j;
}

// Escapes each byte outside the kept set, so a slash or question mark in the text can't end the
// path segment: "a/b?c" becomes "a%2Fb%3Fc". Text that is already escaped is escaped again, "%2F"
// giving "%252F", so pass it raw. A multi-byte character becomes one escape for each byte.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Parameters are taken by value because the coroutine's frame then owns them; references could
// dangle while the request is suspended.
Task<Result<ExternalLoginStart, AuthError>> external_login_start_service(AuthModuleState state,
                                                                         LoginProvider provider) {
  KV_INFO(kTarget, "[auth][service] external_login_start provider={}",
          login_provider_log_name(provider));
  auto r = co_await api_post_json<ExternalLoginStart>(
      state.api_client(), std::string(login_provider_prefix(provider)) + "/web/sessions",
      nlohmann::ordered_json::object());
  if (!r) co_return auth_remote_failed(std::move(r).error());
  co_return std::move(*r);
}

// Makes one request and doesn't loop: while the status is Pending, the caller has to poll again.
// An AuthError means that the request or the saving failed; a login that itself failed or expired
// is an ordinary outcome with that status in its result.
Task<Result<PollOutcome, AuthError>> external_login_poll_service(AuthModuleState state,
                                                                 LoginProvider provider,
                                                                 std::string login_state,
                                                                 std::string poll_secret) {
  nlohmann::ordered_json body;
  body["pollSecret"] = std::move(poll_secret);
  std::string path = std::string(login_provider_prefix(provider)) + "/web/sessions/" +
                     encode_path_segment(login_state) + "/poll";
  auto r =
      co_await api_post_json<PollResponse>(state.api_client(), std::move(path), std::move(body));
  if (!r) co_return auth_remote_failed(std::move(r).error());

  PollResponse& reply = *r;
  PollOutcome out;
  // Copied, not moved, because reply.avatar_url is needed again when the token is saved.
  out.result = {reply.status, reply.bind_token, reply.avatar_url};
  if (reply.status == ExternalLoginStatus::Success) {
    // Success without a token can't sign anyone in, so the caller gets Failed with no bind token,
    // as a result and not as an error.
    if (!reply.jwt) {
      KV_WARN(kTarget, "[auth][service] external_login_poll success_without_token provider={}",
              login_provider_log_name(provider));
      out.result = {ExternalLoginStatus::Failed, std::nullopt, std::nullopt};
      co_return out;
    }
    // Saving comes before signed_in is set, so a failed save returns its error and never a
    // signed-in outcome.
    auto saved = save_access_token(state, std::move(*reply.jwt), reply.avatar_url);
    if (!saved) co_return std::move(saved).error();
    out.signed_in = auth_status_from_stored(*saved);
  }
  // Pending writes no record here, so repeated polls don't fill the log with it.
  if (reply.status != ExternalLoginStatus::Pending)
    KV_INFO(kTarget, "[auth][service] external_login_poll provider={} status={}",
            login_provider_log_name(provider), external_login_status_log_name(reply.status));
  co_return out;
}

// Trades a bind token, such as a poll result can carry, for an access token. The registered flag
// is the service's own answer, passed on unchanged.
Task<Result<ExternalSignIn, AuthError>> external_login_register_service(
    AuthModuleState state, LoginProvider provider, std::string bind_token,
    std::optional<std::string> avatar_url) {
  KV_INFO(kTarget, "[auth][service] external_login_register provider={}",
          login_provider_log_name(provider));
  nlohmann::ordered_json body;
  body["bindToken"] = std::move(bind_token);
  body["source"] = "DESKTOP";
  auto r = co_await api_post_json<TokenResponse>(
      state.api_client(), std::string(login_provider_prefix(provider)) + "/register",
      std::move(body));
  if (!r) co_return auth_remote_failed(std::move(r).error());
  // Read first, because the next line moves the whole reply away.
  bool registered = r->registered;
  auto saved = save_access_token(state, std::move(*r), std::move(avatar_url));
  if (!saved) co_return std::move(saved).error();
  co_return ExternalSignIn{auth_status_from_stored(*saved), registered};
}

Task<Result<ExternalSignIn, AuthError>> external_login_bind_email_service(
    AuthModuleState state, LoginProvider provider, std::string bind_token, std::string email,
    std::string code, std::optional<std::string> avatar_url) {
  // Only the email's length is logged, not the email or the code. It is read here, before the
  // email is moved into the body.
  KV_INFO(kTarget, "[auth][service] external_login_bind_email provider={} email_len={}",
          login_provider_log_name(provider), email.size());
  nlohmann::ordered_json body;  // keys in ascending byte order
  body["bindToken"] = std::move(bind_token);
  body["code"] = std::move(code);
  body["email"] = std::move(email);
  body["source"] = "DESKTOP";
  auto r = co_await api_post_json<TokenResponse>(
      state.api_client(), std::string(login_provider_prefix(provider)) + "/bind/email",
      std::move(body));
  if (!r) co_return auth_remote_failed(std::move(r).error());
  bool registered = r->registered;
  auto saved = save_access_token(state, std::move(*r), std::move(avatar_url));
  if (!saved) co_return std::move(saved).error();
  co_return ExternalSignIn{auth_status_from_stored(*saved), registered};
}

// An error from protected_post is already an AuthError and goes back as it is; a reply that
// doesn't decode goes through auth_remote_failed. The reply brings a token, which is saved as
// after a login.
Task<Result<AuthStatus, AuthError>> bind_account_email_service(AuthModuleState state,
                                                               std::string email,
                                                               std::string code) {
  KV_INFO(kTarget, "[auth][service] bind_account_email email_len={}", email.size());
  nlohmann::ordered_json body;
  body["email"] = std::move(email);
  body["code"] = std::move(code);
  auto data = co_await protected_post(state, "/v1/users/email", std::move(body));
  if (!data) co_return std::move(data).error();
  auto reply = decode_envelope_data<TokenResponse>(*data);
  if (!reply) co_return auth_remote_failed(std::move(reply).error());
  // save_access_token takes the avatar separately from the reply, so the stored one is read first
  // and passed along; otherwise the new token would be saved without it. With nothing stored, the
  // avatar stays empty.
  auto stored = read_access_token(state.token_store());
  if (!stored) co_return std::move(stored).error();
  std::optional<std::string> avatar = *stored ? (*stored)->avatar_url : std::nullopt;
  auto saved = save_access_token(state, std::move(*reply), std::move(avatar));
  if (!saved) co_return std::move(saved).error();
  co_return auth_status_from_stored(*saved);
}

}  // namespace kv::auth

namespace kv::ipc {

// Accepts an array in the fixed order authorizeUrl, state, pollSecret, and leaves any other value
// to RecordReader, which reads by name. Requiring exactly 3 elements also keeps v[i] in range.
Result<kv::auth::ExternalLoginStart, std::string> ArgDecoder<kv::auth::ExternalLoginStart>::decode(
    const Json& v) {
  kv::auth::ExternalLoginStart s;
  if (v.is_array()) {
    if (v.size() != 3)
      return Err(fmt::format(
          "invalid length {}, expected struct ExternalLoginStart with 3 elements", v.size()));
    std::string* fields[] = {&s.authorize_url, &s.state, &s.poll_secret};
    for (std::size_t i = 0; i < 3; ++i) {
      auto f = ArgDecoder<std::string>::decode(v[i]);
      if (!f) return Err(std::move(f).error());
      *fields[i] = std::move(*f);
    }
    return s;
  }
  RecordReader r(v, "ExternalLoginStart");
  r.field("authorizeUrl", s.authorize_url)
      .field("state", s.state)
      .field("pollSecret", s.poll_secret);
  if (!r.ok()) return Err(r.error());
  return s;
}

// An array gives status, jwt, bindToken and avatarUrl by position, and the first element that
// fails to decode decides the error. Five elements yield "invalid length 5, expected struct
// PollResponse with 4 elements". A new field has to be added to both forms, the length check and
// its message.
Result<kv::auth::PollResponse, std::string> ArgDecoder<kv::auth::PollResponse>::decode(
    const Json& v) {
  kv::auth::PollResponse p;
  if (v.is_array()) {
    if (v.size() != 4)
      return Err(
          fmt::format("invalid length {}, expected struct PollResponse with 4 elements", v.size()));
    auto status = ArgDecoder<kv::auth::ExternalLoginStatus>::decode(v[0]);
    if (!status) return Err(std::move(status).error());
    auto jwt = ArgDecoder<std::optional<kv::auth::TokenResponse>>::decode(v[1]);
    if (!jwt) return Err(std::move(jwt).error());
    auto bind = ArgDecoder<std::optional<std::string>>::decode(v[2]);
    if (!bind) return Err(std::move(bind).error());
    auto avatar = ArgDecoder<std::optional<std::string>>::decode(v[3]);
    if (!avatar) return Err(std::move(avatar).error());
    p.status = *status;
    p.jwt = std::move(*jwt);
    p.bind_token = std::move(*bind);
    p.avatar_url = std::move(*avatar);
    return p;
  }
  RecordReader r(v, "PollResponse");
  r.field("status", p.status)
      .field("jwt", p.jwt)
      .field("bindToken", p.bind_token)
      .field("avatarUrl", p.avatar_url);
  if (!r.ok()) return Err(r.error());
  return p;
}

}  // namespace kv::ipc
