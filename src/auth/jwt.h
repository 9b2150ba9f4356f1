// The expiry of an access token, read from its payload. The token is not
// verified: the service issued it and checks it; we only need `exp` to know
// when to refresh.
//
//   auto exp = parse_jwt_exp("eyJhbGciOi.eyJleHAiOjE3MDAwMDAwMDB9.sig");  // 1700000000
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/auth_error.h"
#include "base/result.h"

namespace kv::auth {

// base64url (RFC 4648 "-" and "_"). `padded`: canonical "=" padding
// required; otherwise no padding allowed. Non-zero trailing bits are refused.
// The error text names the offending symbol and offset.
Result<std::string, std::string> decode_base64url(std::string_view text, bool padded);

// `exp` of the second dot-separated piece; InvalidToken (logged) otherwise.
Result<std::int64_t, AuthError> parse_jwt_exp(std::string_view token);

}  // namespace kv::auth
