// A provider's model list: the reply of GET <base URL>/models read into the
// models the settings form offers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/byok/byok_error.h"
#include "ai_content/byok/config.h"
#include "base/result.h"
#include "runtime/task.h"

namespace kv::http {
class Client;
}

namespace kv::byok {

// Reads {"data": [{"id": "..."}, ...]} (other members ignored; "data" and each
// "id" required, once each; nothing after the value): the ids trimmed, blank
// ones and repeats dropped (the first kept), sorted by their bytes, each named
// by its id. Anything else is Protocol. An empty list is a result.
Result<std::vector<ModelConfig>, ByokError> parse_model_list(std::string_view body);

// GET <base_url>/models with "Authorization: Bearer <key>" and nothing else,
// `limit` over the whole exchange, no redirect followed. A status outside
// 200..299 is byok_status_error (its body is not read), a body over
// `max_bytes` Protocol, a transport failure byok_transport_error.
Task<Result<std::vector<ModelConfig>, ByokError>> fetch_model_list(http::Client& client,
                                                                   std::string base_url,
                                                                   std::string api_key,
                                                                   std::chrono::milliseconds limit,
                                                                   std::size_t max_bytes);

}  // namespace kv::byok
