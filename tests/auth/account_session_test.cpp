/*
 * Runs the account commands (logout, account deletion, email binding, profile sync and cached
 * profile reads) through a headless core that talks to a fake vendor. Results are judged from
 * outside: the command's outcome, the token and profile files on disk, the requests the vendor saw
 * and the captured log lines. The four suite names are aliases of one fixture, so each test starts
 * with its own core, vendor and capture. Binding and sign-in start a profile sync that outlives
 * the command, so tests on it wait for its traces instead of reading them at once.
 */
#include <filesystem>
#include <fstream>

#include "account_test_support.h"
#include "auth/access_token_service.h"
#include "base/clock.h"
#include "user/user_info_service.h"

namespace kv::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using SignOut = AccountFixture;
using Deletion = AccountFixture;
using Binding = AccountFixture;
using ProfileSync = AccountFixture;

// Leaves out the optional fields and adds an unknown one, which CachedProfileReads relies on. The
// temporary stream closes at the end of the statement, so the file is complete when the function
// returns.
void write_profile(const fs::path& p) {
  std::ofstream(p) << R"({"id":"u","cachedAt":"2025-01-01T00:00:00Z","extra":1})";
}

TEST_F(SignOut, RemovesTheTokenThenTheProfile) {
  // Nothing is stored in either round, so this also shows that logout succeeds with no files to
  // remove and can be repeated.
  for (int round = 0; round < 2; ++round) {
    capture->clear();
    auto out = invoke("logout");
    ASSERT_TRUE(out.resolved);
    EXPECT_TRUE(out.value.is_null());
    std::vector<std::string> seen;
    // Keeps only the three steps of interest, matched by prefix, so other records in between don't
    // disturb the check of their order.
    for (const auto& r : capture->records())
      if (r.message.find("[auth][command] logout") == 0 ||
          r.message.find("[auth][service] clear_token") == 0 ||
          r.message.find("[user][service] clear_cache") == 0)
        seen.push_back(r.message);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"[auth][command] logout", "[auth][service] clear_token",
                                        "[user][service] clear_cache"}));
  }
  store_token(4102444800);
  write_profile(user_file());
  ASSERT_TRUE(invoke("logout").resolved);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(SignOut, AFolderInPlaceOfTheTokenFileKeepsTheProfile) {
  // A folder with something in it can't be deleted as a plain file would be, which makes the token
  // step fail. As the token goes first, the command must stop there and leave the profile
  // readable.
  fs::create_directories(token_file() / "inside");
  write_profile(user_file());
  auto out = invoke("logout");
  EXPECT_EQ(out.code(), "402010");
  EXPECT_TRUE(fs::exists(user_file()));
  EXPECT_EQ(invoke("get_user_info").value["id"], "u");
}

TEST_F(Deletion, NeedsATokenAndAnEmptyReply) {
  EXPECT_EQ(invoke("delete_account", {{"code", ""}}).code(), "402001");
  // The missing token is noticed locally, before a request is made.
  EXPECT_EQ(vendor.server().request_count(), 0u);

  auto token = store_token(4102444800);
  write_profile(user_file());
  // A success code alone is not enough: the reply must carry no data. An empty object counts as
  // data, so the command ends in a decode error and removes neither file.
  vendor.server().on("POST", "/v1/users/delete", FakeVendor::json(FakeVendor::ok("{}")));
  EXPECT_EQ(invoke("delete_account", {{"code", "42"}}).code(), "401004");
  EXPECT_TRUE(fs::exists(token_file()));
  EXPECT_TRUE(fs::exists(user_file()));
  auto sent = vendor.requests("/v1/users/delete");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"code":"42"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token.token);
  // The code itself stays out of the log, only its length is written: "42" gives code_len=2.
  EXPECT_EQ(lines("[auth][command] delete_account code_len=2"), 1u);
  EXPECT_EQ(lines("[auth][service] delete_account code_len=2"), 1u);

  // An absent data field and a null one both count as empty. Each success deletes the two files,
  // so they are written again for the next reply.
  for (const char* reply : {R"({"code":"0"})", R"({"code":"0","data":null})"}) {
    store_token(4102444800);
    write_profile(user_file());
    vendor.server().on("POST", "/v1/users/delete", FakeVendor::json(reply));
    auto out = invoke("delete_account", {{"code", "42"}});
    ASSERT_TRUE(out.resolved) << reply;
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_FALSE(fs::exists(user_file()));
  }
  // The code is searched for with its quotes, as it would appear in a logged body; a bare 42 could
  // turn up inside unrelated numbers.
  expect_no_secret_in_logs({token.token, "\"42\""});
}

TEST_F(Deletion, ARefusedTokenIsRemovedOnlyWhileItIsStillStored) {
  auto token = store_token(4102444800);
  vendor.server().on("POST", "/v1/users/delete", FakeVendor::json("", 401));
  EXPECT_EQ(invoke("delete_account", {{"code", "1"}}).code(), "402001");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(lines("[auth][service] protected_auth_failed path=/v1/users/delete"), 1u);

  // A newer sign-in stored another token while the call was out: it stays.
  store_token(4102444800, std::nullopt, "first");
  // The handler runs while delete_account waits for its answer, so the stored token is no longer
  // the one that was sent when the refusal arrives. This refusal comes as a code in the envelope,
  // the one above as HTTP status 401; both end in 402001.
  vendor.server().on("POST", "/v1/users/delete", [this](const FakeRequest&) {
    store_token(4102444800, std::nullopt, "second");
    return FakeVendor::json(FakeVendor::fail("120003"));
  });
  EXPECT_EQ(invoke("delete_account", {{"code", "1"}}).code(), "402001");
  ASSERT_TRUE(stored().has_value());
  // Minting again with the same expiry and tag must give the same string, which is what makes this
  // comparison possible.
  EXPECT_EQ(stored()->token, mint_jwt(4102444800, "second"));
}

TEST_F(Binding, StoresTheNewTokenWithTheOldAvatarAndSyncs) {
  EXPECT_EQ(invoke("bind_account_email", {{"email", "b@c.d"}, {"code", "9"}}).code(), "402001");
  EXPECT_EQ(vendor.server().request_count(), 0u);

  store_token(4102444800, "https://img/old.png", "old");
  vendor.set_token_exp(4200000000);
  auto out = invoke("bind_account_email", {{"email", "ü@c.d"}, {"code", "987"}});
  ASSERT_TRUE(out.resolved) << out.value.dump();
  // The answer describes the new sign-in state, with the expiry set on the vendor above, but does
  // not contain the token.
  EXPECT_EQ(out.value.dump(),
            R"({"isLoggedIn":true,"tokenType":"Bearer","expiresAtEpochSeconds":4200000000})");
  auto sent = vendor.requests("/v1/users/email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"ü@c.d","code":"987"})");
  auto now = stored();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->token, vendor.last_minted_token());
  // The avatar is carried over from the token that was replaced.
  EXPECT_EQ(now->avatar_url, "https://img/old.png");
  EXPECT_EQ(lines("[auth][service] bind_account_email email_len=6"), 1u);
  EXPECT_EQ(lines("code_len"), 0u);
  EXPECT_TRUE(events().empty()) << "binding records no usage event";
  // The profile is fetched after the command has answered, so the file may appear a little later.
  ASSERT_TRUE(wait_until([&] { return fs::exists(user_file()); }));
}

TEST_F(Binding, AFailedSyncAfterBindingIsOnlyLogged) {
  store_token(4102444800);
  vendor.server().on("GET", "/v1/users/info", FakeVendor::json(FakeVendor::fail("200130")));
  ASSERT_TRUE(invoke("bind_account_email", {{"email", "b@c.d"}, {"code", "9"}}).resolved);
  // The command has already resolved by now; the failure of the later sync shows up only as this
  // log line.
  ASSERT_TRUE(wait_until([&] { return lines("account_sync_user_failed") == 1; }));
  auto w = capture->matching("account_sync_user_failed");
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].target, "kestrovale_lib::auth::access_token_command");
  EXPECT_EQ(w[0].message,
            "[user][worker] account_sync_user_failed reason=email_bound error_code=403001 "
            "error=用户不存在");
}

TEST_F(ProfileSync, Outcomes) {
  // No token: the file goes, twice in a row.
  write_profile(user_file());
  // On the second pass the file is already gone, and that must count as success too.
  for (int i = 0; i < 2; ++i) {
    auto out = invoke("sync_user_info");
    ASSERT_TRUE(out.resolved);
    EXPECT_TRUE(out.value.is_null());
    EXPECT_FALSE(fs::exists(user_file()));
  }
  EXPECT_EQ(vendor.server().request_count(), 0u);

  store_token(4102444800);
  // The id appears twice on purpose: the later value wins, so the profile is stored under "u-10".
  vendor.set_user_info(R"({"id":"u-9","nickname":"N","id":"u-10"})");
  // cachedAt comes from this clock, in milliseconds: 1741327509000 is 1741327509 seconds after the
  // epoch, or 2025-03-07T06:05:09Z.
  clock::ScopedFixedClock fixed(1741327509000);
  auto out = invoke("sync_user_info");
  ASSERT_TRUE(out.resolved) << out.value.dump();
  EXPECT_EQ(out.value.dump(),
            R"({"id":"u-10","phone":null,"email":null,"nickname":"N","userType":null,)"
            R"("cachedAt":"2025-03-07T06:05:09Z"})");
  EXPECT_EQ(invoke("get_user_info").value, out.value);

  // Failures that keep the file.
  for (const auto& [data, code] : std::vector<std::pair<std::string, std::string>>{
           {FakeVendor::fail("200130"), "403001"},
           {FakeVendor::ok(R"({"id":"u","phone":5})"), "401004"},
           {FakeVendor::ok(), "401004"}}) {
    // The file checked below is the one the successful sync wrote. No case may remove it, or the
    // cases after it would fail as well.
    vendor.server().on("GET", "/v1/users/info", FakeVendor::json(data));
    EXPECT_EQ(invoke("sync_user_info").code(), code) << data;
    EXPECT_TRUE(fs::exists(user_file()));
  }

  // A refused token: null, both files gone.
  vendor.server().on("GET", "/v1/users/info", FakeVendor::json("", 401));
  // Where delete_account reports a refused token as 402001, the sync resolves with null and clears
  // the local state.
  auto refused = invoke("sync_user_info");
  ASSERT_TRUE(refused.resolved);
  EXPECT_TRUE(refused.value.is_null());
  EXPECT_FALSE(fs::exists(user_file()));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(lines("[auth][service] protected_auth_failed path=/v1/users/info"), 1u);
}

TEST_F(ProfileSync, AProfileFileThatCannotBeRemoved) {
  fs::create_directories(user_file() / "x");
  // Without a token, removing the profile is all the command has to do, so its failure is the
  // outcome.
  EXPECT_EQ(invoke("sync_user_info").code(), "403004");
  store_token(4102444800);
  vendor.server().on("GET", "/v1/users/info", FakeVendor::json("", 401));
  // After a refused token the same failed removal does not surface, and the command still resolves
  // with null.
  auto out = invoke("sync_user_info");
  ASSERT_TRUE(out.resolved);
  EXPECT_TRUE(out.value.is_null());
}

TEST_F(ProfileSync, CachedProfileReads) {
  EXPECT_TRUE(invoke("get_user_info").value.is_null());
  write_profile(user_file());
  auto out = invoke("get_user_info");
  // Missing fields are filled in as null and the unknown "extra" is dropped.
  EXPECT_EQ(out.value.dump(),
            R"({"id":"u","phone":null,"email":null,"nickname":null,"userType":null,)"
            R"("cachedAt":"2025-01-01T00:00:00Z"})");
  // The id must be a string; a number makes the whole file unreadable, which is reported as an
  // error and not as an absent profile.
  std::ofstream(user_file()) << R"({"id":1,"cachedAt":"x"})";
  EXPECT_EQ(invoke("get_user_info").code(), "403004");
  EXPECT_EQ(lines("[user][repository] failed error=解析用户信息失败: "), 1u);
}

// The sync after a sign-in runs detached: a core stopping while it is at the
// server ends its request (the frame would otherwise outlive the runtime).
TEST_F(ProfileSync, ACoreStoppingDuringTheSyncEndsItsRequest) {
  Reply held = FakeVendor::json(FakeVendor::ok(R"({"id":"u"})"));
  // The server holds back even the response head, so the sync is certain to be waiting when the
  // core goes away.
  held.before_head = {hold()};
  vendor.server().on("GET", "/v1/users/info", held);
  ASSERT_TRUE(invoke("email_login", {{"email", "a@b.c"}, {"code", "1"}}).resolved);
  // The first request is the sign-in and the second the profile fetch, hence index 1 below.
  ASSERT_TRUE(vendor.server().wait_for_requests(2));
  const auto requests = vendor.server().requests();
  ASSERT_EQ(requests[1].path, "/v1/users/info");
  // Destroys the core with the request still open. TearDown resets the same pointer again, which
  // does nothing on an empty one.
  test.reset();
  // The hold is never released here, so the connection can only end from the client's side.
  EXPECT_TRUE(vendor.server().wait_for_peer_close(1));
}

}  // namespace
}  // namespace kv::testing
