// One chat request to a configured provider's OpenAI-compatible endpoint:
// POST <base URL>/chat/completions with the key as a Bearer token, the reply
// read as a server-sent event stream (each piece of answer and reasoning text
// handed to the sink as it arrives) or as one JSON document, and every
// failure mapped to one ByokError.
//
//   ChatSink sink = [](const ai_content::ChatDelta& d) { show(d.text); };
//   auto r = co_await stream_chat_completions(prompt, messages, provider, sink);
//
// Each call builds its own HTTP client (no redirects, no retries, no
// User-Agent, the system's certificates and proxies) and drops it at its end.
// The sink runs on that client's network thread, inline with reading; the
// awaiting coroutine resumes on its own executor. Dropping the awaiting task
// abandons the request and closes the connection.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/byok/byok_chat_provider.h"
#include "ai_content/byok/byok_error.h"
#include "ai_content/byok/config.h"
#include "ai_content/chat_provider.h"
#include "base/result.h"
#include "runtime/task.h"

namespace kv::http {
class Client;
struct Error;
}  // namespace kv::http

namespace kv::byok {

// The result of one chat request.
struct ChatCompletion {
  std::string text;   // the text pieces joined, or a whole reply's message; may be empty
  std::string model;  // the reply's non-blank "model" (the last one of a stream), else model_id
  std::string provider_id;
  std::string provider_name;
};

Task<Result<ChatCompletion, ByokError>> stream_chat_completions(std::string system_prompt,
                                                                std::vector<ChatMessage> messages,
                                                                const ByokChatProvider& provider,
                                                                const ai_content::ChatSink& sink);

// The request body, keys in byte order: the limit key (when set), "messages"
// (the system message first), "model", "reasoning_effort" (unless "default"),
// "stream": true.
Result<std::string, ByokError> build_chat_request_body(std::string_view system_prompt,
                                                       const std::vector<ChatMessage>& messages,
                                                       const ByokChatProvider& provider);

// A client for provider calls; Network when it cannot be built.
Result<std::unique_ptr<http::Client>, ByokError> new_byok_http_client();

// Timeout for every time-out (connect, idle, total), else Network.
ByokError byok_transport_error(const http::Error& error);
// A status outside 200..299: 400, 404, 405, 422 and 3xx Protocol, 401
// Authentication, 403 Permission, 429 RateLimit, any other Network.
ByokError byok_status_error(int status);

// The finish reason of one choice object: none (no reason), a value with no
// error (finished), or the error it means.
struct FinishReason {
  bool finished = false;
  std::optional<ByokError> error;
};
FinishReason finish_reason_error(const nlohmann::json& choice);

// A whole (not streamed) reply body.
Result<ChatCompletion, ByokError> parse_chat_completion(std::string_view body,
                                                        const ByokChatProvider& provider);

// Whether a Content-Type value names an event stream: visible ASCII and tabs
// only, and after leading white space it begins "text/event-stream" (exact case).
bool is_event_stream_type(std::string_view content_type);

}  // namespace kv::byok
