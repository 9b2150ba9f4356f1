/*
 * Runs the sign-in through an outside provider against a fake vendor. Start returns an authorize
 * URL, a state and a poll secret, and poll sends the state and secret back to learn the outcome. A
 * successful poll stores the token at once, whereas BIND_REQUIRED hands out a bind token, the kind
 * of value that the register and bind-email commands take to finish the sign-in. Each step is
 * checked through its reply, the request sent, the stored token, the logs and the events.
 */
#include <filesystem>

#include "account_test_support.h"

namespace kv::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using ExternalSignIn = AccountFixture;

TEST_F(ExternalSignIn, ProviderIsReadBeforeAnyRequest) {
  // The provider name is case-sensitive, and the object form is valid only with a null value, so
  // {"wechat":1} is refused here while {"wechat":null} is accepted further down.
  for (json provider :
       {json("Wechat"), json("WECHAT"), json("github"), json(1), json({{"wechat", 1}})}) {
    auto out = invoke("external_login_start", {{"provider", provider}});
    ASSERT_TRUE(out.rejected()) << provider.dump();
    EXPECT_EQ(out.text().rfind("invalid args `provider` for command `external_login_start`: ", 0),
              0u)
        << out.text();
  }
  EXPECT_EQ(vendor.server().request_count(), 0u);
  auto out = invoke("external_login_start", {{"provider", {{"wechat", nullptr}}}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(
      out.value.dump(),
      R"({"authorizeUrl":"https://open.example/qr?s=abc","state":"st-1","pollSecret":"ps-1"})");
  auto sent = vendor.requests("/v1/auth/wechat/web/sessions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
  // The log prints the provider as Wechat, although the argument must be spelled wechat.
  EXPECT_EQ(lines("[auth][service] external_login_start provider=Wechat"), 1u);
  EXPECT_TRUE(events().empty());

  // This reply lacks pollSecret. The later polls could not work without it, so start fails with a
  // decode error instead of returning a partial result.
  vendor.server().on("POST", "/v1/auth/wechat/web/sessions",
                     FakeVendor::json(FakeVendor::ok(R"({"authorizeUrl":"u","state":"s"})")));
  EXPECT_EQ(invoke("external_login_start", {{"provider", "wechat"}}).code(), "401004");
}

TEST_F(ExternalSignIn, PollStatuses) {
  // The secret is the same for each poll, so one search of the logs at the end covers them all.
  auto poll = [&](const std::string& state) {
    return invoke("external_login_poll",
                  {{"provider", "wechat"}, {"loginState", state}, {"pollSecret", "sec ret"}});
  };
  // The state stays one path segment (the server decodes it).
  vendor.set_poll_data("a/b?c", R"({"status":"PENDING"})");
  auto pending = poll("a/b?c");
  ASSERT_TRUE(pending.resolved) << pending.value.dump();
  // Members absent from the vendor's reply appear as explicit nulls.
  EXPECT_EQ(pending.value.dump(), R"({"status":"PENDING","bindToken":null,"avatarUrl":null})");
  auto all = vendor.server().requests();
  ASSERT_EQ(all.size(), 1u);
  // The slash and question mark must be escaped. Left as they are, the slash would split the state
  // into two path segments and the question mark would begin a query.
  EXPECT_NE(all[0].target.find("/v1/auth/wechat/web/sessions/a%2Fb%3Fc/poll"), std::string::npos)
      << all[0].target;
  EXPECT_EQ(all[0].body, R"({"pollSecret":"sec ret"})");
  // A pending poll writes no log line, which keeps repeated polling from filling the log.
  EXPECT_EQ(lines("[auth][service] external_login_poll"), 0u);

  // The reply carries a usable token along with BIND_REQUIRED. The status decides: the token is
  // neither returned nor stored.
  vendor.set_poll_data("s1", R"({"status":"BIND_REQUIRED","bindToken":"bt","avatarUrl":"av",)"
                             R"("jwt":{"token":")" +
                                 mint_jwt(4102444800) + R"(","tokenType":"Bearer"}})");
  EXPECT_EQ(poll("s1").value.dump(),
            R"({"status":"BIND_REQUIRED","bindToken":"bt","avatarUrl":"av"})");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(lines("[auth][service] external_login_poll provider=Wechat status=BindRequired"), 1u);

  // Success without a token cannot sign anyone in, so it is reported as FAILED, with its own log
  // line in place of the usual status line.
  vendor.set_poll_data("s2", R"({"status":"SUCCESS"})");
  EXPECT_EQ(poll("s2").value.dump(), R"({"status":"FAILED","bindToken":null,"avatarUrl":null})");
  EXPECT_EQ(lines("[auth][service] external_login_poll success_without_token provider=Wechat"), 1u);
  EXPECT_EQ(lines("status=Success"), 0u);
  EXPECT_FALSE(fs::exists(token_file()));

  // Status names are case-sensitive, and an unknown one is a decode error.
  vendor.set_poll_data("s3", R"({"status":"success"})");
  EXPECT_EQ(poll("s3").code(), "401004");
  // Neither the pending, bind-required and failed polls nor the decode error has recorded an event
  // up to this point.
  EXPECT_TRUE(events().empty());

  const std::string jwt = mint_jwt(4102444800, "wx");
  vendor.set_poll_data(
      "s4", R"({"status":"SUCCESS","avatarUrl":"https://img/w.png","jwt":{"token":")" + jwt +
                R"(","tokenType":"Bearer"}})");
  auto done = poll("s4");
  // The reply leaves the token out, so the checks that follow read it from the store.
  EXPECT_EQ(done.value.dump(),
            R"({"status":"SUCCESS","bindToken":null,"avatarUrl":"https://img/w.png"})");
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->token, jwt);
  EXPECT_EQ(stored()->avatar_url, "https://img/w.png");
  EXPECT_EQ(invoke("account_avatar").value, "https://img/w.png");
  EXPECT_EQ(lines("[auth][service] external_login_poll provider=Wechat status=Success"), 1u);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].props.dump(), R"({"is_new":false,"method":"wechat"})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(user_file()); }));
  // The quotes around bt narrow the search to the JSON value, since two bare letters could turn up
  // in ordinary log text.
  expect_no_secret_in_logs({jwt, "sec ret", "\"bt\""});
}

TEST_F(ExternalSignIn, RegisterAndBindEmail) {
  auto reg = invoke("external_login_register", {{"provider", "wechat"}, {"bindToken", "bt-1"}});
  ASSERT_TRUE(reg.resolved) << reg.value.dump();
  EXPECT_EQ(vendor.requests("/v1/auth/wechat/register")[0].body,
            R"({"bindToken":"bt-1","source":"DESKTOP"})");
  // Register takes no avatar argument, so the stored token has none.
  EXPECT_FALSE(stored()->avatar_url.has_value());
  EXPECT_EQ(events().back().props.dump(), R"({"is_new":true,"method":"wechat"})");
  EXPECT_EQ(lines("[auth][service] external_login_register provider=Wechat"), 1u);

  vendor.server().on("POST", "/v1/auth/wechat/bind/email", [](const FakeRequest&) {
    return FakeVendor::json(
        FakeVendor::ok(FakeVendor::token_data(mint_jwt(4102444800, "b"), true)));
  });
  // The avatar address is not sent to the vendor, as the body below shows. It goes from the
  // argument into the stored token.
  auto bind = invoke("external_login_bind_email", {{"provider", "wechat"},
                                                   {"bindToken", "bt-2"},
                                                   {"email", "ø@x.y"},
                                                   {"code", "555"},
                                                   {"avatarUrl", "https://img/b.png"}});
  ASSERT_TRUE(bind.resolved) << bind.value.dump();
  EXPECT_EQ(vendor.requests("/v1/auth/wechat/bind/email")[0].body,
            R"({"bindToken":"bt-2","code":"555","email":"ø@x.y","source":"DESKTOP"})");
  EXPECT_EQ(stored()->avatar_url, "https://img/b.png");
  EXPECT_EQ(events().back().props.dump(), R"({"is_new":true,"method":"wechat"})");
  // 2 bytes for the first letter, 1 for the at sign and 3 for x.y make 6.
  EXPECT_EQ(lines("[auth][service] external_login_bind_email provider=Wechat email_len=6"), 1u);

  // Failures record login_fail with the error's code, the save's too.
  vendor.server().on("POST", "/v1/auth/wechat/register",
                     FakeVendor::json(FakeVendor::fail("200011")));
  EXPECT_EQ(invoke("external_login_register", {{"provider", "wechat"}, {"bindToken", "x"}}).code(),
            "402017");
  // Events pile up over the whole test, so the newest one is read from the back.
  EXPECT_EQ(events().back().name, "login_fail");
  EXPECT_EQ(events().back().props.dump(), R"({"error_code":"402017"})");
  // The vendor reports success here, but "opaque" has no dots and so no payload to read an expiry
  // from. The sign-in fails after the request, and the event still carries the error's code.
  vendor.server().on("POST", "/v1/auth/wechat/register",
                     FakeVendor::json(FakeVendor::ok(FakeVendor::token_data("opaque"))));
  EXPECT_EQ(invoke("external_login_register", {{"provider", "wechat"}, {"bindToken", "x"}}).code(),
            "402009");
  EXPECT_EQ(events().back().props.dump(), R"({"error_code":"402009"})");
  expect_no_secret_in_logs({"bt-1", "bt-2", "555", "ø@x.y"});
}

}  // namespace
}  // namespace kv::testing
