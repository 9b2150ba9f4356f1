/*
 * Scripts an OpenAI-style chat provider on top of the general fake HTTP server, which does the
 * listening, the token check and the request log. The instance methods put the URL prefix before
 * the endpoint paths and register replies there. The static ones build the JSON events and wrap
 * them into replies, either as one whole body or as timed steps. A test normally scripts its
 * replies first, then points the client at the base URL with the API key.
 */
#include "support/fake_chat_server.h"

#include <nlohmann/json.hpp>

namespace kv::testing {

namespace {
FakeServerOptions bearer_options() {
  FakeServerOptions o;
  o.token = FakeServerOptions::Token::Bearer;
  return o;
}
}  // namespace

FakeChatServer::FakeChatServer(std::string prefix)
    : prefix_(std::move(prefix)), http_(bearer_options()) {}

std::string FakeChatServer::base_url() const { return http_.origin() + prefix_; }

// Filters the server's log, which also holds requests that found no route. Requests refused for a
// wrong host or token are not in that log, so they are not returned here.
std::vector<FakeRequest> FakeChatServer::chat_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : http_.requests())
    if (r.method == "POST" && r.path == prefix_ + "/chat/completions") out.push_back(r);
  return out;
}

void FakeChatServer::on_chat(Reply reply) {
  http_.on("POST", prefix_ + "/chat/completions", std::move(reply));
}
void FakeChatServer::on_chat(ReplyFn reply) {
  http_.on("POST", prefix_ + "/chat/completions", std::move(reply));
}
// Each request takes the next reply, and the last one repeats once the list is used up.
void FakeChatServer::on_chat_sequence(std::vector<Reply> replies) {
  http_.on_sequence("POST", prefix_ + "/chat/completions", std::move(replies));
}
void FakeChatServer::on_models(Reply reply) {
  http_.on("GET", prefix_ + "/models", std::move(reply));
}

std::string FakeChatServer::frame(const std::string& data) { return "data: " + data + "\n\n"; }

Reply FakeChatServer::stream(const std::vector<std::string>& events, std::string content_type) {
  std::string body;
  for (const auto& e : events) body += frame(e);
  return Reply::text(std::move(body), std::move(content_type));
}

Reply FakeChatServer::stream_paced(const std::vector<std::string>& events,
                                   std::chrono::milliseconds gap, std::vector<BodyStep> after) {
  Reply r;
  r.header("Content-Type", "text/event-stream");
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The pause goes before every event but the first, so three events give write, pause, write,
    // pause, write, and the steps in after follow the last event without a gap.
    if (i > 0) r.steps.push_back(pause(gap));
    r.steps.push_back(write(frame(events[i])));
  }
  for (auto& step : after) r.steps.push_back(std::move(step));
  return r;
}

std::string FakeChatServer::content(const std::string& text, const std::string& model) {
  // The extra pair of braces around the choice makes it an array of one object.
  nlohmann::json e = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  // With an empty model name the key is left out altogether, not sent as an empty string.
  if (!model.empty()) e["model"] = model;
  return e.dump();
}

std::string FakeChatServer::reasoning(const std::string& text) {
  nlohmann::json e = {{"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}};
  return e.dump();
}

std::string FakeChatServer::finish(const std::string& reason) {
  // The delta is an explicit empty object, because empty braces would become null in this JSON
  // library.
  nlohmann::json e = {
      {"choices",
       {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}};
  return e.dump();
}

Reply FakeChatServer::whole(const std::string& content, const std::string& model) {
  nlohmann::json e = {{"model", model},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", content}}},
                         {"finish_reason", "stop"}}}}};
  return Reply::text(e.dump(), "application/json");
}

Reply FakeChatServer::models(const std::vector<std::string>& ids) {
  // Starting from an explicit array makes an empty id list come out as [] and not as null.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return Reply::text(nlohmann::json{{"object", "list"}, {"data", data}}.dump(), "application/json");
}

}  // namespace kv::testing
