// The profile commands: the cached profile, and a sync that fetches first.
#pragma once

#include "dispatcher/command_table.h"
#include "user/user_info_service.h"

namespace kv::user {

void register_user_info_commands(ipc::CommandTable& t);

}  // namespace kv::user

namespace kv::ipc {
template <>
struct ToJson<kv::user::CachedUserInfo> {
  static nlohmann::ordered_json encode(const kv::user::CachedUserInfo& c) {
    return kv::user::cached_user_info_json(c);
  }
};
}  // namespace kv::ipc
