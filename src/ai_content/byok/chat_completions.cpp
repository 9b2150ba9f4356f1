/*
 * Sends one conversation to a provider's chat completions address and turns the reply, streamed or
 * whole, into a ChatCompletion or a ByokError. The coroutine checks the address and builds the
 * body before anything is sent, then waits while ChatBodySink takes in the response on the network
 * thread. Stream events are passed to the caller's sink as they arrive and their text is also
 * collected; a whole body is only stored and parsed afterwards. Once the send is over, the
 * coroutine reads the sink's state in a fixed order to choose between error and answer.
 */
#include "ai_content/byok/chat_completions.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "ai_content/byok/config_json.h"
#include "ai_content/byok/validation.h"
#include "ai_content/event_stream/event_stream_parser.h"
#include "base/bounded_json.h"
#include "base/log.h"
#include "base/unicode_text.h"
#include "http/http_client.h"

namespace kv::byok {

using ai_content::ChatDelta;
using ai_content::ChatSink;
using ai_content::DeltaKind;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "kestrovale_lib::ai_content::byok::chat_completions";

// A non-empty string member, else none.
std::optional<std::string_view> non_empty_string(const json& object, const char* key) {
  // The check comes first because find with a key works only on objects, and a "delta" may be null
  // or another type. The returned view points into the JSON value and is valid only as long as
  // that value lives.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return std::string_view(s);
}

// The reply's "model" when it is a string that is not blank.
std::optional<std::string> reply_model(const json& reply) {
  auto it = reply.find("model");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (trim_unicode_white_space(s).empty()) return std::nullopt;
  return s;
}

// Reads the response as it arrives on the client's network thread: the head
// decides between a stream and a whole body, stream events go to the sink.
class ChatBodySink final : public http::BodySink {
 public:
  ChatBodySink(const ChatSink& sink, const ChatCallLimits& limits)
      : sink_(sink), limits_(limits), parser_(limits.max_event_bytes) {}

  bool on_head(const http::ResponseHead& head) override {
    status_ = head.status;
    // The status is kept although the body is refused: stream_chat_completions later turns it into
    // the error.
    if (status_ < 200 || status_ > 299) return false;  // the body is not read
    auto type = http::find_header(head.headers, "Content-Type");
    streaming_ = type && is_event_stream_type(*type);
    return true;
  }

  bool on_body(std::string_view chunk) override {
    if (!streaming_) {
      // A body of exactly max_answer_bytes still passes. The check comes before the append, so the
      // stored text never grows past the limit.
      if (whole_.size() + chunk.size() > limits_.max_answer_bytes) return fail(ByokError::Protocol);
      whole_.append(chunk);
      return true;
    }
    auto status = parser_.feed(chunk, [this](const sse::Event& e) { return on_event(e.data); });
    if (status == sse::FeedStatus::Failed) {
      // After a finish reason the answer is complete: a stream that breaks
      // now only ends the reading.
      if (finished_) {
        late_error_ = parser_.error() == sse::StreamError::NotUtf8 ? "bytes that are not UTF-8"
                                                                   : "an event over the size limit";
        return false;
      }
      return fail(ByokError::Protocol);
    }
    // Anything but More ends the reading, as after "[DONE]" or when on_event recorded an error.
    return status == sse::FeedStatus::More;
  }

  int status() const { return status_; }
  bool streaming() const { return streaming_; }
  bool finished() const { return finished_; }
  const std::optional<ByokError>& error() const { return error_; }
  // What broke the stream after its finish reason (the reading just ended).
  const std::optional<std::string>& late_error() const { return late_error_; }
  std::exception_ptr sink_exception() const { return sink_exception_; }
  std::string& whole() { return whole_; }
  std::string& answer() { return answer_; }
  std::optional<std::string>& model() { return model_; }

 private:
  bool fail(ByokError e) {
    // The first error is kept, so a later one cannot hide the cause.
    if (!error_) error_ = e;
    return false;
  }

  // One event's data; false stops reading.
  bool on_event(std::string_view data) {
    if (data == "[DONE]") {
      finished_ = true;
      return false;  // nothing after it is read
    }
    auto parsed = parse_json_bounded(data);
    if (!parsed) return fail(ByokError::Protocol);
    const json& v = *parsed;
    // JSON that is not an object is skipped and the stream goes on, while data that does not parse
    // ends the call with Protocol.
    if (!v.is_object()) return true;
    if (v.contains("error")) return fail(ByokError::Network);
    // A later event's model replaces an earlier one.
    if (auto m = reply_model(v)) model_ = std::move(*m);
    auto choices = v.find("choices");
    if (choices == v.end() || !choices->is_array() || choices->empty()) return true;
    const json& choice = choices->front();
    if (choice.is_object()) {
      auto delta = choice.find("delta");
      if (delta != choice.end()) {
        // An empty "content" counts as absent. A delta with "content" as "" and
        // "reasoning_content" as "Hm" therefore delivers "Hm" as Thinking. Thinking goes to the
        // sink but is not added to the answer.
        auto text = non_empty_string(*delta, "content");
        if (!text) text = non_empty_string(*delta, "refusal");
        if (text) {
          if (answer_.size() + text->size() > limits_.max_answer_bytes)
            return fail(ByokError::Protocol);
          answer_.append(*text);
          if (!deliver({DeltaKind::Text, *text})) return false;
        } else {
          auto thinking = non_empty_string(*delta, "reasoning_content");
          if (!thinking) thinking = non_empty_string(*delta, "reasoning");
          if (thinking && !deliver({DeltaKind::Thinking, *thinking})) return false;
        }
      }
    }
    // The finish reason is read after the delta, so text in the same event still reaches the sink
    // and the answer. A reason without an error does not stop the reading; later events are still
    // handled, and an error in one of them fails the call.
    FinishReason reason = finish_reason_error(choice);
    if (reason.error) return fail(*reason.error);
    if (reason.finished) finished_ = true;
    return true;
  }

  bool deliver(const ChatDelta& d) {
    try {
      sink_(d);
      return true;
    } catch (...) {
      // Rethrown on the awaiting coroutine; never across curl.
      sink_exception_ = std::current_exception();
      error_ = ByokError::Network;
      return false;
    }
  }

  // Both are references, so the caller's sink and the provider's limits must outlive the transfer.
  const ChatSink& sink_;
  const ChatCallLimits& limits_;
  sse::EventStreamParser parser_;
  int status_ = 0;
  bool streaming_ = false;
  bool finished_ = false;
  std::optional<ByokError> error_;
  std::optional<std::string> late_error_;
  std::exception_ptr sink_exception_;
  std::string whole_;
  std::string answer_;
  std::optional<std::string> model_;
};

}  // namespace

// A header value with control bytes other than tab, or with bytes above 0x7E, is refused. After
// leading blanks only the first 17 characters are compared, so "text/event-stream; charset=utf-8"
// is accepted with its parameter.
bool is_event_stream_type(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v.substr(0, 17) == "text/event-stream";
}

Result<std::string, ByokError> build_chat_request_body(std::string_view system_prompt,
                                                       const std::vector<ChatMessage>& messages,
                                                       const ByokChatProvider& provider) {
  // nlohmann::json keeps object keys sorted by their bytes.
  json body = json::object();
  const ProviderRequestConfig& config = provider.provider().config;
  // Without a configured limit the parameter is left out. When there is one, the settings also
  // choose the key's name, as providers differ in it.
  if (config.max_output_tokens)
    body[output_token_parameter_text(config.output_token_parameter)] = *config.max_output_tokens;
  json list = json::array();
  list.push_back({{"content", std::string(system_prompt)}, {"role", "system"}});
  for (const auto& m : messages)
    list.push_back(
        {{"content", m.content}, {"role", m.role == ChatRole::User ? "user" : "assistant"}});
  body["messages"] = std::move(list);
  body["model"] = provider.model_id();
  if (config.reasoning_effort != ReasoningEffort::Default)
    body["reasoning_effort"] = reasoning_effort_text(config.reasoning_effort);
  body["stream"] = true;
  try {
    return body.dump();
  } catch (const json::exception&) {
    return Err(ByokError::Protocol);  // text that is not UTF-8
  }
}

Result<std::unique_ptr<http::Client>, ByokError> new_byok_http_client() {
  try {
    http::ClientOptions options;
    options.thread_name = "byok-http";
    return std::make_unique<http::Client>(std::move(options));
  } catch (const std::exception&) {
    return Err(ByokError::Network);
  }
}

ByokError byok_transport_error(const http::Error& error) {
  // Either sign is enough: an error of another kind with timed_out set is a Timeout too.
  return error.kind == http::ErrorKind::Timeout || error.timed_out ? ByokError::Timeout
                                                                   : ByokError::Network;
}

// Meant for statuses outside 200 to 299. For example, 302 gives Protocol, while 402 and 503 fall
// through to Network.
ByokError byok_status_error(int status) {
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 422:
      return ByokError::Protocol;
    case 401:
      return ByokError::Authentication;
    case 403:
      return ByokError::Permission;
    case 429:
      return ByokError::RateLimit;
    default:
      return status >= 300 && status <= 399 ? ByokError::Protocol : ByokError::Network;
  }
}

// A missing, null or empty reason means the answer is still going on. Any other string finishes
// it, and only those named below add an error: "stop" gives finished alone, "length" gives
// finished with OutputTruncated.
FinishReason finish_reason_error(const json& choice) {
  FinishReason out;
  if (!choice.is_object()) return out;
  auto it = choice.find("finish_reason");
  if (it == choice.end() || !it->is_string()) return out;
  const auto& reason = it->get_ref<const std::string&>();
  if (reason.empty()) return out;
  out.finished = true;
  if (reason == "length") {
    out.error = ByokError::OutputTruncated;
  } else if (reason == "content_filter") {
    out.error = ByokError::InvalidOutput;
  } else if (reason == "aborted" || reason == "insufficient_system_resource") {
    out.error = ByokError::Network;
  }
  return out;
}

Result<ChatCompletion, ByokError> parse_chat_completion(std::string_view body,
                                                        const ByokChatProvider& provider) {
  auto parsed = parse_json_bounded(body);
  if (!parsed) return Err(ByokError::Protocol);
  const json& reply = *parsed;
  if (!reply.is_object()) return Err(ByokError::Protocol);
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty())
    return Err(ByokError::Protocol);
  const json& choice = choices->front();
  // This comes before the message is looked at, so a truncated reply reports OutputTruncated even
  // when its message is missing. A reply without a finish reason is accepted here, unlike a
  // stream.
  if (auto reason = finish_reason_error(choice); reason.error) return Err(*reason.error);
  if (!choice.is_object()) return Err(ByokError::Protocol);
  auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return Err(ByokError::Protocol);
  ChatCompletion out;
  auto content = message->find("content");
  auto refusal = message->find("refusal");
  // An empty string is a valid answer here; only when "content" is not a string, such as null, is
  // "refusal" tried.
  if (content != message->end() && content->is_string()) {
    out.text = content->get<std::string>();
  } else if (refusal != message->end() && refusal->is_string()) {
    out.text = refusal->get<std::string>();
  } else {
    return Err(ByokError::Protocol);
  }
  out.model = reply_model(reply).value_or(provider.model_id());
  out.provider_id = provider.provider().id;
  out.provider_name = provider.provider().name;
  return out;
}

Task<Result<ChatCompletion, ByokError>> stream_chat_completions(std::string system_prompt,
                                                                std::vector<ChatMessage> messages,
                                                                const ByokChatProvider& provider,
                                                                const ChatSink& sink) {
  auto base_url = normalize_api_base_url(provider.provider().api_base_url);
  if (!base_url) co_return Err(ByokError::InvalidConfig);
  auto body = build_chat_request_body(system_prompt, messages, provider);
  if (!body) co_return Err(body.error());
  auto client = new_byok_http_client();
  if (!client) co_return Err(client.error());

  http::Request request(*base_url + "/chat/completions", "POST");
  request.headers.push_back({"Authorization", "Bearer " + provider.api_key()});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(*body);
  request.idle_timeout = provider.limits().idle;
  request.total_timeout = provider.limits().total;

  // The reader lives in the coroutine frame across the wait. The network thread fills it during
  // the send, and it is read here only after the send has ended.
  ChatBodySink reader(sink, provider.limits());
  http::Outcome outcome = co_await (*client)->send(std::move(request), &reader);
  // An exception from the caller's sink goes first, ahead of the Network error recorded beside it.
  if (reader.sink_exception()) std::rethrow_exception(reader.sink_exception());

  // Moves the collected text out of the reader, so it may run only once; each path that calls it
  // returns at once.
  auto completion = [&]() -> Result<ChatCompletion, ByokError> {
    ChatCompletion out;
    out.text = std::move(reader.answer());
    out.model = reader.model() ? std::move(*reader.model()) : provider.model_id();
    out.provider_id = provider.provider().id;
    out.provider_name = provider.provider().name;
    return out;
  };

  // Status and reader errors are checked before the outcome, because a sink that refuses the head
  // or body also cuts the transfer short, and the outcome alone would hide the real cause. Status
  // 0 means that no head arrived.
  if (reader.status() != 0 && (reader.status() < 200 || reader.status() > 299))
    co_return Err(byok_status_error(reader.status()));
  if (reader.error()) co_return Err(*reader.error());
  if (!outcome) {
    // After "[DONE]" or a finish reason a broken stream changes nothing: the
    // finish reason decides, the late failure is only logged.
    if (reader.streaming() && reader.finished()) {
      if (reader.late_error()) {
        KV_WARN(kTarget, "[ai][byok] stream_broken_after_finish provider_id={} error={}",
                log::cut(provider.provider().id), log::cut(*reader.late_error()));
      } else if (outcome.error().kind != http::ErrorKind::Stopped) {
        KV_WARN(kTarget, "[ai][byok] stream_broken_after_finish provider_id={} error={}",
                log::cut(provider.provider().id), log::cut(outcome.error().text));
      }
      co_return completion();
    }
    co_return Err(byok_transport_error(outcome.error()));
  }
  // A whole body has sent nothing to the caller's sink; its text is found only in the returned
  // completion.
  if (!reader.streaming()) co_return parse_chat_completion(reader.whole(), provider);
  if (!reader.finished()) co_return Err(ByokError::Network);  // closed before the answer ended
  co_return completion();
}

}  // namespace kv::byok
