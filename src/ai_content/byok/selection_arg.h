// A ModelSelection as a command argument ("selection"), read by the same
// strict reader as settings.json. Shared by every command that takes one.
#pragma once

#include <string>

#include "ai_content/byok/config.h"
#include "ai_content/byok/config_json.h"
#include "base/strict_json.h"
#include "dispatcher/arg_decode.h"

namespace kv::ipc {

template <>
struct ArgDecoder<ModelSelection> {
  static Result<ModelSelection, std::string> decode(const Json& v) {
    auto r = read_json_value<ModelSelection>(v, byok::read_model_selection);
    if (!r) return Err(std::move(r).error().message);
    return std::move(*r);
  }
};

}  // namespace kv::ipc
