/*
 * Fetches a provider's model list over HTTP and turns the JSON reply into sorted ModelConfig
 * entries. fetch_model_list sends the request with a sink that collects the body, sorts out status
 * and transport failures, then hands the collected text to parse_model_list. The sink keeps the
 * status after the transfer ends, which is how a refused status is told from a broken connection.
 */
#include "ai_content/byok/models.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "ai_content/byok/chat_completions.h"
#include "base/strict_json.h"
#include "base/unicode_text.h"
#include "http/http_client.h"

namespace kv::byok {

Result<std::vector<ModelConfig>, ByokError> parse_model_list(std::string_view body) {
  // The strict reader: it sees a member given twice and is depth-limited.
  auto root = parse_strict_json(body);
  if (!root) return Err(ByokError::Protocol);
  std::vector<std::string> ids;
  try {
    JsonObjectReader reply(*root, "struct ModelsResponse", {"data"});
    std::unordered_set<std::string_view> seen;
    for (const JsonNode& item : expect_array(reply.required("data"), "a sequence").items) {
      JsonObjectReader model(item, "struct ListedModel", {"id"});
      const std::string_view id = trim_unicode_white_space(expect_string(model.required("id")));
      // seen holds views, so the text they point at must outlive the loop, while ids takes its own
      // copies. The ids " b", "a", "b" and "" leave "b" and "a", which then sort to "a", "b".
      if (id.empty() || !seen.insert(id).second) continue;
      ids.emplace_back(id);
    }
  } catch (const JsonReadError&) {
    return Err(ByokError::Protocol);
  }
  std::stable_sort(ids.begin(), ids.end());
  std::vector<ModelConfig> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back({id, id});
  return out;
}

namespace {
// Keeps the body of a successful reply; any other status ends the transfer at
// its head.
class ModelListSink final : public http::BodySink {
 public:
  bool on_head(const http::ResponseHead& head) override {
    status = head.status;
    return status >= 200 && status <= 299;
  }
  bool on_body(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  int status = 0;
  std::string body;
};
}  // namespace

Task<Result<std::vector<ModelConfig>, ByokError>> fetch_model_list(http::Client& client,
                                                                   std::string base_url,
                                                                   std::string api_key,
                                                                   std::chrono::milliseconds limit,
                                                                   std::size_t max_bytes) {
  http::Request request(base_url + "/models");
  request.headers.push_back({"Authorization", "Bearer " + api_key});
  request.total_timeout = limit;
  request.response_limit = max_bytes;
  ModelListSink sink;
  http::Outcome outcome = co_await client.send(std::move(request), &sink);
  // Tested before the outcome because on_head also ends the transfer by returning false: a 404 is
  // reported by its status, not as a transport failure. Status 0 means that no head came, so the
  // outcome decides. It also decides for a 200 that breaks off midway, whose partial body is not
  // parsed.
  if (sink.status != 0 && (sink.status < 200 || sink.status > 299))
    co_return Err(byok_status_error(sink.status));
  if (!outcome) {
    if (outcome.error().kind == http::ErrorKind::TooLarge) co_return Err(ByokError::Protocol);
    co_return Err(byok_transport_error(outcome.error()));
  }
  co_return parse_model_list(sink.body);
}

}  // namespace kv::byok
