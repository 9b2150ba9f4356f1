/*
 * Checks the records that carry a token and the reading of its expiry. The stored form is compared
 * byte for byte when written and row by row when read, and the vendor's token record is decoded
 * from both objects and arrays. The JWT tests take a token's payload, decode it from base64url and
 * read exp from it, and bad tokens must also leave one log line. The functions are called
 * directly, without a server or any files.
 */
#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "auth/types.h"
#include "base/log.h"
#include "dispatcher/arg_decode.h"
#include "support/jwt_fixture.h"

namespace kv::auth {
namespace {

// The exact text is fixed: two-space indent, this member order and no final newline. A missing
// avatar is left out instead of being written as null, and in its value the quotes are escaped
// while the ampersand stays as it is.
TEST(StoredToken, WrittenFormIsGolden) {
  StoredAccessToken t{"h.p.s", "Bearer", 1741327509, std::nullopt};
  EXPECT_EQ(*stored_token_to_json(t),
            "{\n  \"token\": \"h.p.s\",\n  \"tokenType\": \"Bearer\",\n"
            "  \"expiresAtEpochSeconds\": 1741327509\n}");
  t.avatar_url = "https://img.example/a?b=1&c=\"2\"";
  EXPECT_EQ(*stored_token_to_json(t),
            "{\n  \"token\": \"h.p.s\",\n  \"tokenType\": \"Bearer\",\n"
            "  \"expiresAtEpochSeconds\": 1741327509,\n"
            "  \"avatarUrl\": \"https://img.example/a?b=1&c=\\\"2\\\"\"\n}");
}

// Reading is looser about layout than about values. Members may come in any order and unknown ones
// are ignored, but a repeated or missing member or text after the object fails. The expiry must be
// written as an integer, so 5.0 and 5e3 fail although both are whole numbers. 9223372036854775808
// is one above the largest 64-bit signed value, while the same number with a minus sign is the
// smallest and fits.
TEST(StoredToken, ReadForm) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> avatar;
  };
  const std::vector<Case> cases = {
      {R"({"expiresAtEpochSeconds":5,"tokenType":"B","token":"t"})", true, std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5,"avatarUrl":null})", true,
       std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5,"avatarUrl":"a","x":[1]})", true,
       "a"},
      {R"({"token":"t","expiresAtEpochSeconds":5})", false, std::nullopt},
      {R"({"token":"t","token":"u","tokenType":"B","expiresAtEpochSeconds":5})", false,
       std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5.0})", false, std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5e3})", false, std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":9223372036854775808})", false,
       std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":-9223372036854775808})", true,
       std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":"5"})", false, std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5} x)", false, std::nullopt},
      {R"({"token":"t","tokenType":"B","expiresAtEpochSeconds":5,"avatarUrl":1})", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = stored_token_from_json(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      // A null avatar and an absent one both read as no value.
      EXPECT_EQ(r->avatar_url, c.avatar) << c.text;
    }
  }
}

// Debug text may end up in logs, so neither record's form may contain the token.
TEST(StoredToken, DebugFormsLeaveTheTokenOut) {
  StoredAccessToken t{"secret.jwt.value", "Bearer", 1, "a"};
  EXPECT_EQ(stored_token_debug(t).find("secret"), std::string::npos);
  EXPECT_EQ(token_response_debug({"secret.jwt.value", "Bearer", true}).find("secret"),
            std::string::npos);
}

TEST(TokenResponseData, ObjectAndArrayForms) {
  using nlohmann::json;
  struct Case {
    json v;
    bool ok;
    bool registered;
  };
  // In an array the items stand for token, tokenType and registered, in that order. The third may
  // be left out, but one item is too few and four are too many. registered is false when it is
  // absent or null.
  const std::vector<Case> cases = {
      {json{{"token", "t"}, {"tokenType", "B"}}, true, false},
      {json{{"token", "t"}, {"tokenType", "B"}, {"registered", true}}, true, true},
      {json{{"token", "t"}, {"tokenType", "B"}, {"registered", nullptr}}, true, false},
      {json{{"token", "t"}}, false, false},
      {json{{"token", 1}, {"tokenType", "B"}}, false, false},
      {json::array({"t", "B"}), true, false},
      {json::array({"t", "B", true}), true, true},
      {json::array({"t"}), false, false},
      {json::array({"t", "B", true, 1}), false, false},
      {json(nullptr), false, false},
  };
  for (const auto& c : cases) {
    auto r = ipc::decode<TokenResponse>(c.v);
    EXPECT_EQ(r.ok(), c.ok) << c.v.dump();
    if (r.ok()) {
      EXPECT_EQ(r->registered, c.registered) << c.v.dump();
    }
  }
}

// The avatar is dropped from the status. An expiry of 42 lies far in the past, yet isLoggedIn is
// true, so this conversion does not look at the clock.
TEST(AuthStatusForm, CompactCamelCase) {
  EXPECT_EQ(auth_status_json(auth_status_from_stored({"t", "Bearer", 42, "a"})).dump(),
            R"({"isLoggedIn":true,"tokenType":"Bearer","expiresAtEpochSeconds":42})");
}

// The payload is the part after the first dot. The header may be any text, the signature may be
// absent, and further parts are ignored, so reading the expiry says nothing about whether the
// token is genuine.
TEST(Jwt, ExpiryFromThePayload) {
  struct Case {
    std::string token;
    std::optional<std::int64_t> exp;
    std::string detail_prefix;
  };
  using testing::jwt_with_payload;
  // Padding is accepted only where the length calls for it. The twelve-symbol payload makes nine
  // whole bytes, so adding two equals signs breaks it, while the fourteen-symbol one needs exactly
  // two. As in the stored form, 1.5, 1e9 and "5" are no valid expiry.
  const std::vector<Case> cases = {
      {jwt_with_payload(R"({"exp":1700000000,"sub":"u"})"), 1700000000, ""},
      {testing::base64url(R"({"alg":"none"})") + "." + testing::base64url(R"({"exp":5})"), 5, ""},
      {"x." + testing::base64url(R"({"exp":-3})") + ".s.t.u", -3, ""},
      {"nodots", std::nullopt, "token 格式无效"},
      {"h.eyJleHAiOjF9.s", 1, ""},
      {"h.eyJleHAiOjF9==.s", std::nullopt, "解码 token payload 失败: "},
      // {"exp":10} with its padding: the second attempt decodes it.
      {"h.eyJleHAiOjEwfQ==.s", 10, ""},
      {"h.e$J.s", std::nullopt, "解码 token payload 失败: "},
      // Non-zero trailing bits: the last symbol of "eyJleHAiOjEwfQ" bumped.
      {"h.eyJleHAiOjEwfR.s", std::nullopt, "解码 token payload 失败: "},
      {jwt_with_payload(R"({"exp":1.5})"), std::nullopt, "解析 token exp 失败: "},
      {jwt_with_payload(R"({"exp":1e9})"), std::nullopt, "解析 token exp 失败: "},
      {jwt_with_payload(R"({"exp":"5"})"), std::nullopt, "解析 token exp 失败: "},
      {jwt_with_payload(R"({"sub":"u"})"), std::nullopt, "解析 token exp 失败: "},
      {jwt_with_payload(R"({"exp":5} [])"), std::nullopt, "解析 token exp 失败: "},
      {jwt_with_payload("not json"), std::nullopt, "解析 token exp 失败: "},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the record counts below to that row alone.
    log::ScopedCapture capture;
    auto r = parse_jwt_exp(c.token);
    if (c.exp) {
      ASSERT_TRUE(r.ok()) << c.token << " " << r.error().debug();
      EXPECT_EQ(*r, *c.exp);
      // A good token must log nothing.
      EXPECT_TRUE(capture->records().empty());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.token;
    EXPECT_EQ(r.error().code(), "402009");
    EXPECT_EQ(r.error().detail().rfind(c.detail_prefix, 0), 0u) << r.error().detail();
    ASSERT_EQ(capture->records().size(), 1u);
    // The log line repeats the error's detail word for word.
    EXPECT_EQ(capture->records()[0].message,
              "[auth][service] invalid_token error=" + r.error().detail());
  }
}

// The second argument sets the padding rule: true requires padding and false refuses it. Three
// symbols hold 18 bits, of which "ab" uses 16, and the two left over must be zero. They are in
// YWI, but YWJ has its last bit set and is refused.
TEST(Jwt, Base64urlModes) {
  EXPECT_EQ(*decode_base64url("YWI", false), "ab");
  EXPECT_FALSE(decode_base64url("YWI=", false).ok());
  EXPECT_EQ(*decode_base64url("YWI=", true), "ab");
  EXPECT_FALSE(decode_base64url("YWI", true).ok());
  EXPECT_FALSE(decode_base64url("YWJ", false).ok()) << "trailing bits";
  // A single symbol holds 6 bits, too few for one byte.
  EXPECT_FALSE(decode_base64url("Y", false).ok());
  // The minus sign and underscore are symbols 62 and 63 of the URL alphabet, so these 18 bits give
  // 0xFB, 0xFF and two zero bits. The plus sign and slash, which have those places in standard
  // base64, are refused.
  EXPECT_EQ(*decode_base64url("-_8", false), "\xfb\xff");
  EXPECT_FALSE(decode_base64url("+/8", false).ok()) << "standard alphabet";
}

}  // namespace
}  // namespace kv::auth
