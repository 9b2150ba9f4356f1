/*
 * Decodes base64url text strictly and uses that to read the `exp` claim out of a token's payload.
 * The token is cut at its dots, the second piece is decoded to bytes, and the bytes are parsed as
 * strict JSON. Each stage that fails ends in an invalid-token error with its own message. No
 * signature is looked at here.
 */
#include "auth/jwt.h"

#include <fmt/core.h>

#include "base/strict_json.h"

namespace kv::auth {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Each symbol adds six bits to `acc`, and a byte is taken off the top once eight are there. "TQ"
// is 19 and 16, so `acc` is 19 * 64 + 16 = 1232; 1232 >> 4 gives 77, "M", and the four bits left
// are zero. "TR" leaves a 1 there and is refused.
Result<std::string, std::string> decode_base64url(std::string_view text, bool padded) {
  std::size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return Err(std::string("Invalid padding"));
    std::size_t pads = 0;
    while (body > 0 && text[body - 1] == '=' && pads < 2) {
      --body;
      ++pads;
    }
  }
  // One symbol past a group of four carries six bits, too few for a byte.
  if (body % 4 == 1) return Err(std::string("Invalid input length"));
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = symbol_value(c);
    if (v < 0) {
      if (c == '=') return Err(std::string("Invalid padding"));
      return Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
    }
    // Old bits shifted out at the top do no harm: at most 12 low bits are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero, so that one text encodes one byte string.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = body - 1;
    return Err(fmt::format("Invalid last symbol {}, offset {}.",
                           static_cast<unsigned char>(text[last]), last));
  }
  if (padded && body != text.size()) {
    // Canonical padding: exactly what the data length needs.
    std::size_t need = (4 - body % 4) % 4;
    if (text.size() - body != need) return Err(std::string("Invalid padding"));
  }
  return out;
}

Result<std::int64_t, AuthError> parse_jwt_exp(std::string_view token) {
  std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return auth_invalid_token("token 格式无效");
  std::string_view rest = token.substr(dot + 1);
  // With no second dot `find` gives npos, and `substr` then takes all the rest.
  std::string_view payload = rest.substr(0, rest.find('.'));

  auto bytes = decode_base64url(payload, false);
  // Unpadded text is tried first, then padded; when both fail, the message is that of the second
  // try.
  if (!bytes) bytes = decode_base64url(payload, true);
  if (!bytes) return auth_invalid_token("解码 token payload 失败: " + bytes.error());

  auto root = parse_strict_json(*bytes);
  if (!root) return auth_invalid_token("解析 token exp 失败: " + root.error().message);
  try {
    JsonObjectReader r(*root, "struct JwtClaims", {"exp"});
    return expect_i64(r.required("exp"));
  } catch (const JsonReadError& e) {
    return auth_invalid_token(std::string("解析 token exp 失败: ") + e.what());
  }
}

}  // namespace kv::auth
