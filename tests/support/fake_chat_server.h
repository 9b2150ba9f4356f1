// A fake OpenAI-compatible chat-completions provider for tests: a scripted
// HTTP server on 127.0.0.1 (port 0) whose Bearer token is the test's random
// API key, checking Host, recording every request (method, path, headers,
// body), with replies scripted per request: status, content type, a body
// written in pieces with pauses, held open, cut off mid-body, a redirect, and
// the model list.
//
//   kv::testing::FakeChatServer provider;
//   provider.on_chat(FakeChatServer::stream({FakeChatServer::content("Hi"),
//   FakeChatServer::done()})); ByokChatProvider p(config_for(provider.base_url()), "m", "m",
//   provider.api_key());
//   ... provider.http().requests()[0].body ...
//
// A request without "Authorization: Bearer <api_key()>" gets 401.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace kv::testing {

class FakeChatServer {
 public:
  // `prefix` is the path of the base URL ("" or "/v1", say).
  explicit FakeChatServer(std::string prefix = "");

  const std::string& api_key() const { return http_.token(); }
  // "http://127.0.0.1:<port>" plus the prefix: what a provider's settings hold.
  std::string base_url() const;
  FakeHttpServer& http() { return http_; }
  std::vector<FakeRequest> chat_requests() const;  // POST <prefix>/chat/completions

  void on_chat(Reply reply);
  void on_chat(ReplyFn reply);
  void on_chat_sequence(std::vector<Reply> replies);
  void on_models(Reply reply);

  // --- replies ---
  // "text/event-stream" with one "data: <event>\n\n" per event, whole.
  static Reply stream(const std::vector<std::string>& events,
                      std::string content_type = "text/event-stream");
  // The same events written one by one with `gap` between them, then the
  // steps in `after` (a hold, a close, ...).
  static Reply stream_paced(const std::vector<std::string>& events, std::chrono::milliseconds gap,
                            std::vector<BodyStep> after = {});
  // One frame of the stream: "data: <json>\n\n".
  static std::string frame(const std::string& data);
  // Event data of a content delta, a reasoning delta, a finish reason, "[DONE]".
  static std::string content(const std::string& text, const std::string& model = "");
  static std::string reasoning(const std::string& text);
  static std::string finish(const std::string& reason);
  static std::string done() { return "[DONE]"; }
  // A whole JSON reply with one choice whose message has this content.
  static Reply whole(const std::string& content, const std::string& model = "fake-model");
  // {"data": [{"id": ...}, ...]} as the model list.
  static Reply models(const std::vector<std::string>& ids);

 private:
  std::string prefix_;
  FakeHttpServer http_;
};

}  // namespace kv::testing
