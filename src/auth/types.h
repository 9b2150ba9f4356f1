// The account's records: the stored token ("access_token.json"), the data of
// every sign-in, binding and refresh reply, and the sign-in status answered
// to the frontend. Keys are camelCase, unlike most of the system.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/arg_decode.h"

namespace kv::auth {

struct StoredAccessToken {
  std::string token;  // as the service issued it; never logged
  std::string token_type;
  std::int64_t expires_at_epoch_seconds = 0;
  std::optional<std::string> avatar_url;

  bool operator==(const StoredAccessToken&) const = default;
};

// The written form: pretty JSON with two-space indentation, keys in the
// order token, tokenType, expiresAtEpochSeconds, avatarUrl (only when set),
// no line break after the closing brace. Fails only on text that is not UTF-8.
Result<std::string, std::string> stored_token_to_json(const StoredAccessToken& t);
// Keys in any order, others skipped; avatarUrl missing or null is none. The
// reader's message on failure.
Result<StoredAccessToken, std::string> stored_token_from_json(std::string_view text);
// The debug form, without the token itself.
std::string stored_token_debug(const StoredAccessToken& t);

struct TokenResponse {
  std::string token;
  std::string token_type;
  bool registered = false;  // absent: false
};
std::string token_response_debug(const TokenResponse& t);

struct AuthStatus {
  bool is_logged_in = true;
  std::string token_type;
  std::int64_t expires_at_epoch_seconds = 0;
};
AuthStatus auth_status_from_stored(const StoredAccessToken& t);
// {"isLoggedIn":true,"tokenType":"..","expiresAtEpochSeconds":..}
nlohmann::ordered_json auth_status_json(const AuthStatus& s);

}  // namespace kv::auth

namespace kv::ipc {
// An object {token, tokenType, registered?} or an array of two or three values.
template <>
struct ArgDecoder<kv::auth::TokenResponse> {
  static Result<kv::auth::TokenResponse, std::string> decode(const Json& v);
};
}  // namespace kv::ipc
