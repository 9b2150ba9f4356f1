/*
 * Drives auth::get_valid_access_token against a fake vendor with the clock pinned, so that token
 * lifetimes are exact numbers of seconds. The tests store a token with a chosen expiry, ask for a
 * valid one, then compare the result, the token file and the requests the vendor received. A token
 * with seven days or less left is exchanged at the refresh endpoint, and a reply may touch the
 * file only while the token that was sent is still the stored one. The last test calls the
 * clearing step directly.
 */
#include <filesystem>
#include <future>

#include "account_test_support.h"
#include "auth/access_token_service.h"
#include "base/clock.h"

namespace kv::testing {
namespace {
namespace fs = std::filesystem;

struct Refresh : AccountFixture {
  static constexpr std::int64_t kNow = 1741327509;
  // The clock is set in milliseconds while token expiries are in seconds, hence the factor of
  // 1000.
  clock::ScopedFixedClock fixed{kNow * 1000};
  Result<auth::StoredAccessToken, auth::AuthError> get() {
    return core().runtime().block_on(auth::get_valid_access_token(core().auth()));
  }
  // Counts since the start of the test, so later expectations include the earlier refreshes.
  std::size_t refreshes() { return vendor.requests("/v1/auth/token/refresh").size(); }
};

TEST_F(Refresh, SevenDaysIsTheLine) {
  EXPECT_TRUE(get().error().is(auth::AuthError::Kind::LoginRequired));
  // 604800 seconds are seven days: one second more is returned as it is, while exactly seven days,
  // below, is refreshed.
  auto t = store_token(kNow + 604801);
  EXPECT_EQ(get()->token, t.token);
  EXPECT_EQ(refreshes(), 0u);

  auto old = store_token(kNow + 604800, "https://img/keep.png");
  vendor.set_token_exp(kNow + 30 * 86400);
  auto fresh = get();
  ASSERT_TRUE(fresh.ok()) << fresh.error().debug();
  EXPECT_EQ(refreshes(), 1u);
  auto sent = vendor.requests("/v1/auth/token/refresh")[0];
  EXPECT_EQ(sent.body, "{}");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + old.token);
  EXPECT_EQ(fresh->token, vendor.last_minted_token());
  EXPECT_EQ(fresh->avatar_url, "https://img/keep.png");
  EXPECT_EQ(*stored(), *fresh);
  EXPECT_EQ(lines("[auth][service] refresh_token"), 1u);

  // A token issued with seven days or less is refreshed on every call.
  vendor.set_token_exp(kNow + 86400);
  // The vendor now mints one-day tokens, so the first call's replacement is itself due and the
  // second call refreshes again: 1 from above plus 2 makes 3.
  store_token(kNow + 86400);
  ASSERT_TRUE(get().ok());
  ASSERT_TRUE(get().ok());
  EXPECT_EQ(refreshes(), 3u);
}

TEST_F(Refresh, RefusedAndFailedRefreshes) {
  store_token(kNow - 10);  // expired: still sent
  vendor.server().on("POST", "/v1/auth/token/refresh", FakeVendor::json("", 401));
  EXPECT_EQ(get().error().code(), "402001");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(lines("[auth][service] clear_token"), 1u);
  EXPECT_EQ(lines("protected_auth_failed"), 0u);

  auto t = store_token(kNow + 86400);
  // The restarted core is given the same key source so that it can still open the token file
  // written before the restart.
  test->restart([this](AppCoreOptions& o) {
    o.api_base_url = "http://127.0.0.1:1";  // nothing listens there
    o.protection_keys = keys;
  });
  // A failed connection says nothing about the token itself, so the file stays, unlike after the
  // 401 above.
  EXPECT_EQ(get().error().code(), "401003");
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->token, t.token);
}

TEST_F(Refresh, AReplyForAReplacedTokenIsDropped) {
  const Reply refreshed =
      FakeVendor::json(FakeVendor::ok(FakeVendor::token_data(mint_jwt(kNow + 90 * 86400, "new"))));
  {
    Gate gate;
    vendor.server().on("POST", "/v1/auth/token/refresh", gate.hold(refreshed));
    store_token(kNow + 3600, std::nullopt, "old");
    auto pending = core().runtime().spawn_future(auth::get_valid_access_token(core().auth()));
    // The old token must already be on its way before the file changes; otherwise the call could
    // pick up the other token, which has 60 days left and needs no refresh.
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }));
    auto other = store_token(kNow + 60 * 86400, std::nullopt, "other sign-in");
    gate.open();
    EXPECT_EQ(pending.get().error().code(), "402001");
    EXPECT_EQ(stored()->token, other.token);
  }
  {
    Gate gate;
    vendor.server().on("POST", "/v1/auth/token/refresh", gate.hold(refreshed));
    store_token(kNow + 3600, std::nullopt, "old");
    auto pending = core().runtime().spawn_future(auth::get_valid_access_token(core().auth()));
    ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }));
    fs::remove(token_file());  // signed out meanwhile
    gate.open();
    EXPECT_EQ(pending.get().error().code(), "402001");
    EXPECT_FALSE(fs::exists(token_file()));
  }
}

TEST_F(Refresh, TwoCallersShareOneRefresh) {
  store_token(kNow + 3600);
  const std::string fresh = mint_jwt(kNow + 90 * 86400, "one");
  Gate gate;
  vendor.server().on("POST", "/v1/auth/token/refresh",
                     gate.hold(FakeVendor::json(FakeVendor::ok(FakeVendor::token_data(fresh)))));
  auto a = core().runtime().spawn_future(auth::get_valid_access_token(core().auth()));
  auto b = core().runtime().spawn_future(auth::get_valid_access_token(core().auth()));
  // One caller is at the service, the other waits for the lock.
  ASSERT_TRUE(wait_until([&] { return gate.arrived() == 1; }));
  // Without this wait the second caller might start only after the new token was stored, and the
  // lock would go untested. Once it gets the lock it finds a token with 90 days left and sends no
  // request of its own.
  ASSERT_TRUE(wait_until([&] { return core().auth().refresh_lock().waiting() == 1; }));
  gate.open();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->token, fresh);
  EXPECT_EQ(rb->token, fresh);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Refresh, ClearOnlyOnUnauthorizedAndOnlyTheSentToken) {
  auto t = store_token(kNow + 86400 * 30);
  auth::clear_token_if_current(core().auth(), t.token,
                               auth::ApiError::transport("x", auth::TransportCause::Dns));
  EXPECT_TRUE(fs::exists(token_file()));
  // An unauthorized answer about a token that is no longer stored must not sign out the newer one.
  auth::clear_token_if_current(core().auth(), "older", auth::ApiError::unauthorized());
  EXPECT_TRUE(fs::exists(token_file()));
  auth::clear_token_if_current(core().auth(), t.token, auth::ApiError::unauthorized());
  EXPECT_FALSE(fs::exists(token_file()));
  auth::clear_token_if_current(core().auth(), t.token, auth::ApiError::unauthorized());
}

}  // namespace
}  // namespace kv::testing
