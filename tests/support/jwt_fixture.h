// Access tokens for tests: JWTs with a chosen payload or expiry. Unsigned (the
// client never checks a signature), so any test can mint them.
//
//   std::string t = kv::testing::mint_jwt(now + 30 * 86400);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::testing {

// base64url without padding.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

inline std::string jwt_with_payload(std::string_view payload_json) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload_json) + ".c2ln";
}

// `tag` makes two tokens with one expiry differ.
inline std::string mint_jwt(std::int64_t exp, std::string_view tag = "u1") {
  return jwt_with_payload("{\"sub\":\"" + std::string(tag) + "\",\"exp\":" + std::to_string(exp) +
                          "}");
}

}  // namespace kv::testing
