/*
 * Exposes the profile service as two asynchronous commands. One reads the stored profile without
 * any request, the other runs the full sync; both log the call and pass the service's result on
 * unchanged.
 */
#include "user/user_info_command.h"

#include "base/log.h"

namespace kv::user {
namespace {

constexpr const char* kTarget = "kestrovale_lib::user::user_info_command";

Task<Result<std::optional<CachedUserInfo>, UserError>> get_user_info(UserModuleState& state) {
  KV_INFO(kTarget, "[user][command] get_user_info");
  co_return read_cached_user_info(state);
}

Task<Result<std::optional<CachedUserInfo>, UserError>> sync_user_info(
    auth::AuthModuleState& auth_state, UserModuleState& user_state) {
  KV_INFO(kTarget, "[user][command] sync_user_info");
  co_return co_await sync_user_info_service(auth_state, user_state);
}

}  // namespace

void register_user_info_commands(ipc::CommandTable& t) {
  // Each state binding must stand in the order of the handler's parameters, as with authState
  // before userState below.
  t.async("get_user_info", &get_user_info, ipc::state<UserModuleState>("state"));
  t.async("sync_user_info", &sync_user_info, ipc::state<auth::AuthModuleState>("authState"),
          ipc::state<UserModuleState>("userState"));
}

}  // namespace kv::user
