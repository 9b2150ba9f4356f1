/*
 * Runs the email sign-in commands through the dispatcher against a fake vendor server. A test
 * usually sets the vendor's reply, invokes a command, and then compares the command's result, the
 * request the vendor received, the log lines and the recorded events. Vendor replies, events and
 * captured logs last for the whole test, so loops clear the log or count from a saved position. A
 * successful sign-in also starts a profile sync in the background, which has to be waited for
 * before its effects are checked.
 */
#include <filesystem>

#include "account_test_support.h"
#include "auth/access_token_service.h"
#include "base/clock.h"

namespace kv::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using EmailSignIn = AccountFixture;

// The logged length counts UTF-8 bytes, blanks included: 1 + 3 for the Chinese character + 1 for
// the at sign + 11 for the domain + 1 = 17. Trimming the address would change both this number and
// the request body.
TEST_F(EmailSignIn, CodeRequestSendsTheTextsUnchangedAndLogsLengths) {
  auto out = invoke("send_email_code", {{"email", " 张@example.com "}, {"locale", "zh-CN"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_TRUE(out.value.is_null());
  auto seen = vendor.requests("/v1/auth/send-email-code");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":" 张@example.com ","locale":"zh-CN"})");
  EXPECT_EQ(lines("[auth][command] send_email_code email_len=17"), 1u);
  EXPECT_EQ(lines("[auth][service] send_email_code email_len=17"), 1u);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].name, "login_code_send");
  EXPECT_EQ(events()[0].props, json::object());
  expect_no_secret_in_logs({"example.com"});
}

// Vendor codes with a meaning for this command become 4020xx errors and log no remote warning. The
// unknown code 999999 and the unreadable page keep their general codes and log one warning each.
// Code 200004 is still recognised under HTTP status 500.
TEST_F(EmailSignIn, CodeRequestFailures) {
  struct Case {
    std::string reply;
    int status;
    std::string code;
    std::size_t remote_warns;
  };
  const std::vector<Case> cases = {
      {FakeVendor::fail("100000"), 200, "402011", 0},
      {FakeVendor::fail("200003"), 200, "402002", 0},
      {FakeVendor::fail("200004"), 500, "402003", 0},
      {"", 401, "402001", 0},
      {FakeVendor::fail("999999"), 200, "401002", 1},
      {"<html>", 200, "401004", 1},
  };
  for (const auto& c : cases) {
    // Without this the warning count below would include those of earlier rows.
    capture->clear();
    vendor.server().on("POST", "/v1/auth/send-email-code", FakeVendor::json(c.reply, c.status));
    // Events are not cleared between rows, so the row is judged by the one event it adds.
    auto before = events().size();
    auto out = invoke("send_email_code", {{"email", "a@b.c"}, {"locale", "en"}});
    ASSERT_TRUE(out.rejected()) << c.reply;
    EXPECT_EQ(out.code(), c.code) << c.reply;
    EXPECT_EQ(lines("[api][remote] failed error="), c.remote_warns) << c.reply;
    auto ev = events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().name, "login_code_fail");
    EXPECT_EQ(ev.back().props, json({{"error_code", c.code}})) << "no cause";
  }
  // The vendor still gives the last row's reply, the HTML page, which is why a decode error is
  // expected here.
  auto wire = invoke("send_email_code", {{"email", "a@b.c"}, {"locale", "en"}}).value;
  EXPECT_EQ(wire.dump(), R"({"code":"401004","message":"服务器响应异常，请稍后重试"})");
}

TEST_F(EmailSignIn, CodeRequestTransportFailureCarriesItsCause) {
  // The .invalid domain is reserved and never resolves, so the request fails at name lookup and
  // the event's cause is dns.
  test->restart([](AppCoreOptions& o) { o.api_base_url = "https://no-such-host.invalid"; });
  auto out = invoke("send_email_code", {{"email", "a@b.c"}, {"locale", "en"}});
  EXPECT_EQ(out.code(), "401003");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].props.dump(), R"({"cause":"dns","error_code":"401003"})");
}

// The expiry in the reply is the one minted into the token: 4102444800 goes into mint_jwt and
// comes back as expiresAtEpochSeconds. The token itself is not part of the reply.
TEST_F(EmailSignIn, SignInStoresTheTokenAndSyncsTheProfile) {
  vendor.server().on("POST", "/v1/auth/email-login", [this](const FakeRequest&) {
    return FakeVendor::json(
        FakeVendor::ok(FakeVendor::token_data(mint_jwt(4102444800, "new"), true)));
  });
  auto out = invoke("email_login", {{"email", "é@x.io"}, {"code", "123456"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value.dump(),
            R"({"isLoggedIn":true,"tokenType":"Bearer","expiresAtEpochSeconds":4102444800})");
  auto seen = vendor.requests("/v1/auth/email-login");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"é@x.io","code":"123456","source":"DESKTOP"})");
  // Bytes again: 2 for the accented letter, 1 for the at sign and 4 for x.io make 7.
  EXPECT_EQ(lines("[auth][command] email_login email_len=7 code_len=6"), 1u);
  EXPECT_EQ(lines("[auth][service] email_login email_len=7 code_len=6"), 1u);
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events()[0].name, "login_success");
  // is_new follows the true passed to token_data in the vendor's reply.
  EXPECT_EQ(events()[0].props.dump(), R"({"is_new":true,"method":"email"})");

  EXPECT_EQ(invoke("has_access_token").value, true);
  EXPECT_TRUE(invoke("account_avatar").value.is_null());
  // The sync started by the sign-in writes the profile.
  ASSERT_TRUE(wait_until([&] { return fs::exists(user_file()); }));
  ASSERT_TRUE(vendor.requests("/v1/users/info").size() >= 1);
  // The profile file exists by now, so its request has been sent. The header shows that the sync
  // used the token this sign-in had just stored.
  EXPECT_EQ(vendor.requests("/v1/users/info")[0].header("Authorization"),
            "Bearer " + mint_jwt(4102444800, "new"));
  expect_no_secret_in_logs({"é@x.io", "123456", mint_jwt(4102444800, "new")});
}

// Code 100000 stays a general server error here, although send_email_code maps it to 402011, so
// the mapping belongs to the command. The last row decodes as a token record and fails later, when
// the expiry is read from the token.
TEST_F(EmailSignIn, SignInFailuresStoreNothing) {
  struct Case {
    std::string data;  // the reply's data, or a whole failure envelope
    bool envelope;
    std::string code;
  };
  const std::vector<Case> cases = {
      {FakeVendor::fail("100000"), true, "401002"},
      {FakeVendor::fail("200017"), true, "402006"},
      {"null", false, "401004"},
      {R"({"token":"a.b.c"})", false, "401004"},
      {R"({"token":"not-a-jwt","tokenType":"Bearer"})", false, "402009"},
  };
  for (const auto& c : cases) {
    capture->clear();
    vendor.server().on("POST", "/v1/auth/email-login",
                       FakeVendor::json(c.envelope ? c.data : FakeVendor::ok(c.data)));
    auto out = invoke("email_login", {{"email", "a@b.c"}, {"code", "1"}});
    EXPECT_EQ(out.code(), c.code) << c.data;
    EXPECT_FALSE(fs::exists(token_file())) << c.data;
    EXPECT_EQ(events().back().name, "login_fail");
    EXPECT_EQ(events().back().props, json({{"error_code", c.code}}));
  }
  // The log was cleared at the start of the last row, so this counts that row's malformed token.
  EXPECT_EQ(lines("[auth][service] invalid_token error=token 格式无效"), 1u);
  // No sync was started: a later explicit sync is the only profile request.
  EXPECT_TRUE(invoke("sync_user_info").resolved);
  // With no token stored the sync resolves without asking the vendor, hence zero requests.
  EXPECT_EQ(vendor.requests("/v1/users/info").size(), 0u);
  EXPECT_EQ(lines("[user][service] sync_user_info"), 1u);
}

TEST_F(EmailSignIn, TokenChecksWithoutTheService) {
  EXPECT_EQ(invoke("has_access_token").value, false);
  EXPECT_TRUE(invoke("account_avatar").value.is_null());
  // The clock is in milliseconds and the token expiry in seconds, so 1741327509000 is exactly
  // second 1741327509. A token expiring in the current second already counts as expired, and one
  // second more makes it valid. The avatar is returned even for the expired token.
  clock::ScopedFixedClock fixed(1741327509000);
  store_token(1741327509, "https://img/a.png");  // expires this very second
  EXPECT_EQ(invoke("has_access_token").value, false);
  EXPECT_EQ(invoke("account_avatar").value, "https://img/a.png");
  store_token(1741327510);
  EXPECT_EQ(invoke("has_access_token").value, true);
  EXPECT_EQ(vendor.server().request_count(), 0u);

  fs::remove(token_file());
  // A directory in place of the file makes the read fail. The file has to be removed first, or the
  // directory could not be created. A missing file means signed out, while an unreadable one is an
  // error.
  fs::create_directories(token_file() / "x");
  EXPECT_EQ(invoke("has_access_token").code(), "402010");
  EXPECT_EQ(invoke("account_avatar").code(), "402010");
}

TEST_F(EmailSignIn, MissingArgumentsAreRefusedByTheDispatcher) {
  auto out = invoke("email_login", {{"email", "a@b.c"}});
  // This rejection is plain text and not an object with a code, and it happens before the vendor
  // is contacted.
  EXPECT_EQ(out.text(),
            "invalid args `code` for command `email_login`: command email_login missing required "
            "key code");
  EXPECT_EQ(vendor.server().request_count(), 0u);
}

}  // namespace
}  // namespace kv::testing
