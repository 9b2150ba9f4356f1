// The cached profile of the signed-in user, "user_info.json": fetched with a
// protected GET of "/v1/users/info", stored whole with the time of the fetch,
// removed when a sync finds nobody signed in. Nothing is held in memory.
//
//   auto profile = co_await sync_user_info_service(auth, user);   // none: signed out
//
// File operations are short blocking calls on the calling thread or task.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_token_service.h"
#include "dispatcher/arg_decode.h"
#include "user/user_error.h"

namespace kv::user {

struct UserInfo {
  std::string id;
  std::optional<std::string> phone, email, nickname, user_type;
};

struct CachedUserInfo {
  UserInfo info;
  std::string cached_at;  // RFC 3339 UTC, as written at the fetch
};

// The written form: pretty JSON, two-space indentation, keys id, phone,
// email, nickname, userType (null for none), cachedAt; no final line break.
Result<std::string, std::string> cached_user_info_to_json(const CachedUserInfo& c);
// Strict: a key given twice, a missing id or cachedAt, a wrong type fail.
Result<CachedUserInfo, std::string> cached_user_info_from_json(std::string_view text);
// The frontend's form (camelCase keys as in the file).
nlohmann::ordered_json cached_user_info_json(const CachedUserInfo& c);

class UserModuleState {
 public:
  explicit UserModuleState(std::filesystem::path file)
      : path_(std::make_shared<const std::filesystem::path>(std::move(file))) {}
  const std::filesystem::path& path() const { return *path_; }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};

Result<std::filesystem::path, UserError> open_user_info_store(std::filesystem::path data_dir);
Result<UserModuleState, UserError> init_user_module(std::filesystem::path data_dir);

Result<std::optional<CachedUserInfo>, UserError> read_cached_user_info(const UserModuleState& s);
Result<void, UserError> write_cached_user_info(const UserModuleState& s, const CachedUserInfo& c);
Result<void, UserError> delete_cached_user_info(const UserModuleState& s);
// Logs "[user][service] clear_cache", then deletes.
Result<void, UserError> clear_cached_user_info(const UserModuleState& s);

// The current UTC time: "2025-03-07T06:05:09Z", or ".25Z" with a fraction.
Result<std::string, UserError> format_cache_time();

// Fetches and stores the profile; none when nobody is signed in (the file
// is then removed).
Task<Result<std::optional<CachedUserInfo>, UserError>> sync_user_info_service(
    auth::AuthModuleState auth, UserModuleState user);

}  // namespace kv::user

namespace kv::ipc {
template <>
struct ArgDecoder<kv::user::UserInfo> {
  static Result<kv::user::UserInfo, std::string> decode(const Json& v);
};
}  // namespace kv::ipc
