/*
 * Converts the account's records between their C++ form, JSON and debug text. The stored token
 * goes both ways as file text, the sign-in status goes out to the frontend, and a service reply is
 * decoded from an object or an array. Failures inside the JSON code arrive as exceptions and are
 * turned into error results here, so callers see only `Result`.
 */
#include "auth/types.h"

#include <fmt/core.h>

#include "base/debug_quoted.h"
#include "base/strict_json.h"

namespace kv::auth {

Result<std::string, std::string> stored_token_to_json(const StoredAccessToken& t) {
  // `ordered_json` keeps keys in the order they are inserted, so the order of these assignments is
  // the order in the file.
  nlohmann::ordered_json j;
  j["token"] = t.token;
  j["tokenType"] = t.token_type;
  j["expiresAtEpochSeconds"] = t.expires_at_epoch_seconds;
  if (t.avatar_url) j["avatarUrl"] = *t.avatar_url;
  // `dump` throws on a string that is not valid UTF-8.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
}

Result<StoredAccessToken, std::string> stored_token_from_json(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root) return Err(std::move(root).error().message);
  // The reader and the `expect_*` helpers report a missing key or a wrong type by throwing
  // `JsonReadError`; the half-filled `t` is then discarded.
  try {
    JsonObjectReader r(*root, "struct StoredAccessToken",
                       {"token", "tokenType", "expiresAtEpochSeconds", "avatarUrl"});
    StoredAccessToken t;
    t.token = expect_string(r.required("token"));
    t.token_type = expect_string(r.required("tokenType"));
    t.expires_at_epoch_seconds = expect_i64(r.required("expiresAtEpochSeconds"));
    if (const JsonNode* a = r.optional_non_null("avatarUrl")) t.avatar_url = expect_string(*a);
    return t;
  } catch (const JsonReadError& e) {
    return Err(std::string(e.what()));
  }
}

std::string stored_token_debug(const StoredAccessToken& t) {
  // Only the token's length is printed, so this text can go to a log. Doubled braces are fmt's
  // escape for a literal one.
  return fmt::format(
      "StoredAccessToken {{ token: <{} bytes>, token_type: {}, expires_at_epoch_seconds: {}, "
      "avatar_url: {} }}",
      t.token.size(), debug_quoted(t.token_type), t.expires_at_epoch_seconds,
      t.avatar_url ? "Some(" + debug_quoted(*t.avatar_url) + ")" : std::string("None"));
}

std::string token_response_debug(const TokenResponse& t) {
  return fmt::format("TokenResponse {{ token: <{} bytes>, token_type: {}, registered: {} }}",
                     t.token.size(), debug_quoted(t.token_type), t.registered);
}

AuthStatus auth_status_from_stored(const StoredAccessToken& t) {
  // Having a stored token is what counts as logged in: the expiry is passed on, not compared with
  // the clock.
  return AuthStatus{true, t.token_type, t.expires_at_epoch_seconds};
}

nlohmann::ordered_json auth_status_json(const AuthStatus& s) {
  nlohmann::ordered_json j;
  j["isLoggedIn"] = s.is_logged_in;
  j["tokenType"] = s.token_type;
  j["expiresAtEpochSeconds"] = s.expires_at_epoch_seconds;
  return j;
}

}  // namespace kv::auth

namespace kv::ipc {

Result<kv::auth::TokenResponse, std::string> ArgDecoder<kv::auth::TokenResponse>::decode(
    const Json& v) {
  kv::auth::TokenResponse t;
  // The array form goes by position: token, type, flag. A two-value array such as ["abc",
  // "Bearer"] leaves `registered` at false.
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3)
      return Err(fmt::format("invalid length {}, expected struct TokenResponse with 3 elements",
                             v.size()));
    auto token = ArgDecoder<std::string>::decode(v[0]);
    if (!token) return Err(std::move(token).error());
    auto type = ArgDecoder<std::string>::decode(v[1]);
    if (!type) return Err(std::move(type).error());
    t.token = std::move(*token);
    t.token_type = std::move(*type);
    if (v.size() == 3) {
      auto reg = ArgDecoder<std::optional<bool>>::decode(v[2]);
      if (!reg) return Err(std::move(reg).error());
      t.registered = reg->value_or(false);
    }
    return t;
  }
  if (!v.is_object()) return Err(invalid_type(v, "struct TokenResponse"));
  // Read into an optional so that a reply without the flag still decodes; it then becomes false.
  std::optional<bool> registered;
  RecordReader r(v, "TokenResponse");
  r.field("token", t.token).field("tokenType", t.token_type).field("registered", registered);
  // The field calls are chained without checks between them, and the reader is asked once here
  // whether they succeeded.
  if (!r.ok()) return Err(r.error());
  t.registered = registered.value_or(false);
  return t;
}

}  // namespace kv::ipc
