/*
 * Stores the signed-in user's profile as one JSON file and refreshes it from the server. A sync
 * checks for a token, fetches the profile, stamps it with the current time and replaces the file;
 * the cached read only parses what the last sync left. Finding nobody signed in is a success with
 * no profile and removes the file, whereas other fetch failures are returned and leave the file as
 * it was. UserModuleState carries just the path, so every read goes to disk.
 */
#include "user/user_info_service.h"

#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/strict_json.h"

namespace kv::user {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "kestrovale_lib::user::user_info_service";

std::optional<std::string> optional_string(const JsonObjectReader& r, std::string_view key) {
  // A null written by nullable() reads back as none; a value of the wrong type raises the error
  // that cached_user_info_from_json catches.
  if (const JsonNode* v = r.optional_non_null(key)) return expect_string(*v);
  return std::nullopt;
}

nlohmann::ordered_json nullable(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<std::string, std::string> cached_user_info_to_json(const CachedUserInfo& c) {
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an error text.
    return cached_user_info_json(c).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
}

nlohmann::ordered_json cached_user_info_json(const CachedUserInfo& c) {
  nlohmann::ordered_json j;
  j["id"] = c.info.id;
  j["phone"] = nullable(c.info.phone);
  j["email"] = nullable(c.info.email);
  j["nickname"] = nullable(c.info.nickname);
  j["userType"] = nullable(c.info.user_type);
  j["cachedAt"] = c.cached_at;
  return j;
}

Result<CachedUserInfo, std::string> cached_user_info_from_json(std::string_view text) {
  auto root = parse_strict_json(text);
  if (!root) return Err(std::move(root).error().message);
  try {
    JsonObjectReader r(*root, "struct CachedUserInfo",
                       {"id", "phone", "email", "nickname", "userType", "cachedAt"});
    CachedUserInfo c;
    c.info.id = expect_string(r.required("id"));
    c.info.phone = optional_string(r, "phone");
    c.info.email = optional_string(r, "email");
    c.info.nickname = optional_string(r, "nickname");
    c.info.user_type = optional_string(r, "userType");
    c.cached_at = expect_string(r.required("cachedAt"));
    return c;
  } catch (const JsonReadError& e) {
    return Err(std::string(e.what()));
  }
}

Result<fs::path, UserError> open_user_info_store(fs::path data_dir) {
  // Prepares the directory only. The file itself first appears with a successful sync.
  if (std::error_code ec = make_private_dir(data_dir))
    return user_repository_failed("创建用户信息目录失败: " + os_error_text(ec));
  return data_dir / "user_info.json";
}

Result<UserModuleState, UserError> init_user_module(fs::path data_dir) {
  auto path = open_user_info_store(std::move(data_dir));
  if (!path) return std::move(path).error();
  return UserModuleState(std::move(*path));
}

Result<std::optional<CachedUserInfo>, UserError> read_cached_user_info(const UserModuleState& s) {
  struct stat st {};
  // No profile has been stored before the first sync or after a sign-out, so this is a success
  // with none and logs nothing.
  if (::stat(s.path().c_str(), &st) != 0) return std::optional<CachedUserInfo>{};
  auto bytes = read_whole_file(s.path());
  if (!bytes) return user_repository_failed("读取用户信息失败: " + bytes.error());
  // Tested ahead of parsing, so bad bytes are reported as a read failure and not as a parse
  // failure.
  if (!is_valid_utf8(*bytes))
    return user_repository_failed("读取用户信息失败: stream did not contain valid UTF-8");
  auto c = cached_user_info_from_json(*bytes);
  if (!c) return user_repository_failed("解析用户信息失败: " + c.error());
  return std::optional<CachedUserInfo>(std::move(*c));
}

Result<void, UserError> write_cached_user_info(const UserModuleState& s, const CachedUserInfo& c) {
  // The directory may have gone since the module was opened, so it is made again. A bare file name
  // has no parent and skips this.
  if (s.path().has_parent_path()) {
    if (std::error_code ec = make_private_dir(s.path().parent_path()))
      return user_repository_failed("创建用户信息目录失败: " + os_error_text(ec));
  }
  // Serialized in full before the file is touched, so a failure here leaves the old profile in
  // place.
  auto text = cached_user_info_to_json(c);
  if (!text) return user_repository_failed("序列化用户信息失败: " + text.error());
  // Mode 0600 limits the file to its owner, as it holds a phone number and an email address.
  if (auto w = replace_file(s.path(), *text, 0600); !w)
    return user_repository_failed("写入用户信息失败: " + w.error());
  return {};
}

Result<void, UserError> delete_cached_user_info(const UserModuleState& s) {
  // A file that is already absent counts as deleted, so clearing twice succeeds.
  if (::unlink(s.path().c_str()) == 0 || errno == ENOENT) return {};
  return user_repository_failed("删除用户信息失败: " + os_error_text(errno));
}

Result<void, UserError> clear_cached_user_info(const UserModuleState& s) {
  KV_INFO(kTarget, "[user][service] clear_cache");
  return delete_cached_user_info(s);
}

Result<std::string, UserError> format_cache_time() {
  if (auto t = format_rfc3339_utc(clock::now_ns())) return std::move(*t);
  return user_operation_failed("格式化用户信息缓存时间失败: year is outside 0 to 9999");
}

// Both states are taken by value: the copies live in the coroutine's frame and stay valid across
// each co_await, whatever happens to the caller's objects.
Task<Result<std::optional<CachedUserInfo>, UserError>> sync_user_info_service(
    auth::AuthModuleState auth, UserModuleState user) {
  using Out = Result<std::optional<CachedUserInfo>, UserError>;
  KV_INFO(kTarget, "[user][service] sync_user_info");
  auto valid = auth::has_valid_access_token(auth);
  if (!valid) co_return UserError(std::move(valid).error());
  if (!*valid) {
    // With no valid token the sync ends before any request. A failed removal is returned here,
    // unlike after a failed fetch.
    if (auto c = clear_cached_user_info(user); !c) co_return std::move(c).error();
    co_return Out(std::optional<CachedUserInfo>{});
  }

  // Exactly one of these two is set by the branches below, which lets the token failure and the
  // request failure share one exit.
  std::optional<UserError> failure;
  std::optional<UserInfo> fetched;
  auto token = co_await auth::get_valid_access_token(auth);
  if (!token) {
    failure = UserError(std::move(token).error());
  } else {
    const std::string path = "/v1/users/info";
    auto r = co_await auth::api_get_json_with_token<UserInfo>(auth.api_client(), path,
                                                              token->token_type, token->token);
    if (r) {
      fetched = std::move(*r);
    } else {
      // Must run before the error is moved into user_remote_failed further down, since it reads
      // the same object.
      auth::handle_protected_failure(auth, path, token->token, r.error());
      if (r.error().is_unauthorized())
        failure = UserError(auth::AuthError::login_required());
      else
        failure = user_remote_failed(std::move(r).error());
    }
  }
  if (failure) {
    // Covers a login requirement from the token step as well as an unauthorized reply, which was
    // turned into login_required above.
    if (failure->is_login_required()) {
      (void)clear_cached_user_info(user);  // a failed removal has logged its error
      co_return Out(std::optional<CachedUserInfo>{});
    }
    co_return std::move(*failure);
  }

  auto at = format_cache_time();
  if (!at) co_return std::move(at).error();
  // No failure means fetched holds a value, so dereferencing it is valid here.
  CachedUserInfo cached{std::move(*fetched), std::move(*at)};
  // The profile is returned only once it is stored; a failed write fails the whole sync.
  if (auto w = write_cached_user_info(user, cached); !w) co_return std::move(w).error();
  co_return Out(std::optional<CachedUserInfo>(std::move(cached)));
}

}  // namespace kv::user

namespace kv::ipc {

Result<kv::user::UserInfo, std::string> ArgDecoder<kv::user::UserInfo>::decode(const Json& v) {
  kv::user::UserInfo u;
  RecordReader r(v, "UserInfo");
  r.field("id", u.id)
      .field("phone", u.phone)
      .field("email", u.email)
      .field("nickname", u.nickname)
      .field("userType", u.user_type);
  // One check after the chain covers all five fields.
  if (!r.ok()) return Err(r.error());
  return u;
}

}  // namespace kv::ipc
