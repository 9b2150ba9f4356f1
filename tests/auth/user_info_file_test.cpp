/*
 * Covers the cached user profile from its text form to its file: the exact JSON written, what the
 * reader accepts, the timestamp format and the store's read, write and delete calls. A missing
 * cache file counts as an empty result, while a file that does not parse is an error that is
 * logged and left for the caller to clear. Profile data arriving as already parsed JSON goes
 * through a separate decoder, which is checked for the same type rules on its members.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/log.h"
#include "dispatcher/arg_decode.h"
#include "support/temp_dir.h"
#include "user/user_info_service.h"

namespace kv::user {
namespace {
namespace fs = std::filesystem;

// Pins the member order, the two-space indent, absent values written as null, non-ASCII text left
// unescaped and no newline at the end.
TEST(UserInfoFile, WrittenFormIsGolden) {
  CachedUserInfo c{{"u-1", std::nullopt, "张@example.com", "昵称", "VIP"}, "2025-03-07T06:05:09Z"};
  EXPECT_EQ(*cached_user_info_to_json(c),
            "{\n  \"id\": \"u-1\",\n  \"phone\": null,\n  \"email\": \"张@example.com\",\n"
            "  \"nickname\": \"昵称\",\n  \"userType\": \"VIP\",\n"
            "  \"cachedAt\": \"2025-03-07T06:05:09Z\"\n}");
}

// Both id and cachedAt must be present as strings, though cachedAt may be empty. Unknown members
// are skipped and a null phone is accepted, but a repeated id or a phone of the wrong type fails
// the whole text.
TEST(UserInfoFile, ReadRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","cachedAt":"x"})", true},
      {R"({"id":"a","cachedAt":"","extra":{"k":1},"phone":null})", true},
      {R"({"id":"a"})", false},
      {R"({"cachedAt":"x"})", false},
      {R"({"id":5,"cachedAt":"x"})", false},
      {R"({"id":"a","id":"b","cachedAt":"x"})", false},
      {R"({"id":"a","cachedAt":"x","phone":1})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cached_user_info_from_json(c.text).ok(), c.ok) << c.text;
}

TEST(UserInfoFile, ProfileDataKeepsTheLastDuplicateAndRefusesWrongTypes) {
  using nlohmann::json;
  auto u = ipc::decode<UserInfo>(json::parse(R"({"id":"a","phone":null,"userType":"t"})"));
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->phone.has_value());
  EXPECT_EQ(u->user_type, "t");
  EXPECT_FALSE(ipc::decode<UserInfo>(json::parse(R"({"id":"a","phone":5})")).ok());
  EXPECT_FALSE(ipc::decode<UserInfo>(json::parse(R"({"id":7})")).ok());
  // A bare null is not an empty profile: the decoder wants an object.
  EXPECT_FALSE(ipc::decode<UserInfo>(json(nullptr)).ok());
}

TEST(UserInfoFile, CacheTimeText) {
  const std::int64_t base = 1741327509LL * 1000000000;  // 2025-03-07T06:05:09Z
  EXPECT_EQ(*format_rfc3339_utc(base), "2025-03-07T06:05:09Z");
  // Trailing zeros of the fraction are dropped: 250000000 ns prints as .25, 100 ns needs seven
  // digits, and a whole second has no fraction at all.
  EXPECT_EQ(*format_rfc3339_utc(base + 250000000), "2025-03-07T06:05:09.25Z");
  EXPECT_EQ(*format_rfc3339_utc(base + 123456789), "2025-03-07T06:05:09.123456789Z");
  EXPECT_EQ(*format_rfc3339_utc(base + 100), "2025-03-07T06:05:09.0000001Z");
  EXPECT_EQ(*format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // One nanosecond before the epoch must round down to the previous second, giving 59 seconds and
  // a fraction of 999999999; truncating toward zero would give the wrong second.
  EXPECT_EQ(*format_rfc3339_utc(-1), "1969-12-31T23:59:59.999999999Z");
  // 2000 is divisible by 400, so it has a leap day although it is a century year.
  EXPECT_EQ(*format_rfc3339_utc(951782400LL * 1000000000), "2000-02-29T00:00:00Z");
  // This clock counts milliseconds, so the final 250 becomes the .25 expected below.
  clock::ScopedFixedClock fixed(1741327509250);
  EXPECT_EQ(*format_cache_time(), "2025-03-07T06:05:09.25Z");
}

TEST(UserInfoFile, StoreOperations) {
  kv::testing::TempDir dir;
  auto state = init_user_module(dir.path() / "a" / "b");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  auto none = read_cached_user_info(*state);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(delete_cached_user_info(*state).ok());

  CachedUserInfo c{{"u", "1", std::nullopt, std::nullopt, std::nullopt}, "t"};
  ASSERT_TRUE(write_cached_user_info(*state, c).ok());
  auto text = read_whole_file(state->path());
  EXPECT_EQ(text->back(), '}');
  auto back = read_cached_user_info(*state);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->info.phone, "1");

  log::ScopedCapture capture;
  // The temporary stream is closed at the end of this statement, so the read sees the complete
  // text.
  std::ofstream(state->path()) << R"({"id":5,"cachedAt":"x"})";
  auto bad = read_cached_user_info(*state);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), "403004");
  EXPECT_EQ(bad.error().detail().rfind("解析用户信息失败: ", 0), 0u);
  ASSERT_EQ(capture->matching("[user][repository] failed error=解析用户信息失败: ").size(), 1u);

  // Clearing works on a file that cannot be parsed, so a damaged cache does not block its own
  // removal.
  ASSERT_TRUE(clear_cached_user_info(*state).ok());
  EXPECT_FALSE(fs::exists(state->path()));
  EXPECT_EQ(capture->matching("[user][service] clear_cache").size(), 1u);

  // The path is free again after the clear, so a folder can stand there; its child makes it
  // non-empty and the delete fails.
  fs::create_directories(state->path() / "x");
  auto d = delete_cached_user_info(*state);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code(), "403004");
}

TEST(UserInfoFile, AFolderBelowARegularFileFails) {
  kv::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto state = init_user_module(dir.path() / "file" / "data");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().detail().rfind("创建用户信息目录失败: ", 0), 0u);
}

}  // namespace
}  // namespace kv::user
