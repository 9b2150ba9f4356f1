/*
 * Turns a status and a received body into the envelope's data or an ApiError. The status is judged
 * first; then the text is parsed strictly into a node tree, the envelope is read from that tree,
 * and its code decides between data and error. Readers of the tree signal a wrong shape by
 * exception, which parse_server_envelope turns into an error text, so callers see only a Result. A
 * failed status goes through the same parser before falling back to a text built from the status
 * and body.
 */
#include "auth/api_envelope.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"
#include "transcribe_core/punctuation_engine/char_props.h"

namespace kv::auth {
namespace {

// A numeric code keeps its text, so 0 and "0" meet the same comparison later. Null, booleans,
// arrays and objects fail.
std::string envelope_code(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::String) return n.text;
  if (n.kind == JsonNode::Kind::Number) return n.text;
  json_fail_at("服务端响应 code 类型无效", n);
}

std::optional<std::string> envelope_message(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Null) return std::nullopt;
  return expect_string(n);
}

ServerEnvelope read_server_envelope(const JsonNode& root) {
  ServerEnvelope env;
  if (root.kind == JsonNode::Kind::Array) {
    // The array form is positional, so a missing message or data must be written as null:
    // ["0",null,null] passes, ["0"] fails.
    if (root.items.size() != 3)
      json_fail_at(fmt::format("invalid length {}, expected struct ServerEnvelope with 3 elements",
                               root.items.size()),
                   root);
    env.code = envelope_code(root.items[0]);
    env.message = envelope_message(root.items[1]);
    env.data = json_from_node(root.items[2]);
    return env;
  }
  JsonObjectReader r(root, "struct ServerEnvelope", {"code", "message", "data"});
  env.code = envelope_code(r.required("code"));
  if (const JsonNode* m = r.optional("message")) env.message = envelope_message(*m);
  if (const JsonNode* d = r.optional("data")) env.data = json_from_node(*d);
  return env;
}

nlohmann::json number_from_node(const JsonNode& n) {
  if (n.integral) {
    // strtoll and strtoull report overflow only through errno and never clear it, so a stale
    // ERANGE would spoil a good value. 18446744073709551615 stays an unsigned integer;
    // 18446744073709551616 sets ERANGE and falls through to a double.
    errno = 0;
    if (n.text[0] == '-') {
      long long v = std::strtoll(n.text.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<std::int64_t>(v);
    } else {
      unsigned long long v = std::strtoull(n.text.c_str(), nullptr, 10);
      if (errno != ERANGE) return static_cast<std::uint64_t>(v);
    }
  }
  return std::strtod(n.text.c_str(), nullptr);
}

// The last member named `key` (a generic value keeps the last duplicate).
const JsonNode* last_member(const JsonNode& n, std::string_view key) {
  // A body that is an array or a bare value has no members, so http_status_detail ends up quoting
  // its raw text.
  if (n.kind != JsonNode::Kind::Object) return nullptr;
  for (auto it = n.members.rbegin(); it != n.members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Counts code points, not bytes, so a multi-byte character is not split: one character of "错误"
// moves i to 3.
std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < count; ++taken) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

nlohmann::json json_from_node(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::Null:
      return nullptr;
    case JsonNode::Kind::Bool:
      return n.boolean;
    case JsonNode::Kind::Number:
      return number_from_node(n);
    case JsonNode::Kind::String:
      return n.text;
    case JsonNode::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : n.items) out.push_back(json_from_node(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      auto out = nlohmann::json::object();
      // Assignment, unlike insert or emplace, overwrites, which is what lets the last duplicate
      // win.
      for (const auto& [k, v] : n.members) out[k] = json_from_node(v);
      return out;
    }
  }
  return nullptr;
}

Result<ServerEnvelope, std::string> parse_server_envelope(std::string_view body) {
  auto root = parse_strict_json(body);
  if (!root) return Err(std::move(root).error().message);
  try {
    return read_server_envelope(*root);
  } catch (const JsonReadError& e) {
    return Err(std::string(e.what()));
  }
}

bool is_success_code(std::string_view code) {
  std::string_view c = text::trim(code);
  return c == "000000" || c == "0";
}

ApiError server_error_from_envelope(std::string_view code,
                                    const std::optional<std::string>& message) {
  std::string_view c = text::trim(code);
  // The code and message are dropped here, since Unauthorized carries no fields.
  if (c == "120003" || c == "110003") return ApiError::unauthorized();
  return ApiError::server(std::string(c), message.value_or(std::string()));
}

std::optional<ApiError> parse_error_envelope(std::string_view body) {
  auto env = parse_server_envelope(body);
  // A success code under a failed status gives none, so read_envelope reports the HTTP status
  // instead of a server error with a success code.
  if (!env || is_success_code(env->code)) return std::nullopt;
  return server_error_from_envelope(env->code, env->message);
}

std::string http_status_detail(std::uint16_t status, std::string_view body) {
  std::string_view trimmed = text::trim(body);
  std::string message;
  if (!trimmed.empty()) {
    if (auto root = parse_strict_json(trimmed)) {
      // The order is a priority, and a blank or non-string member is passed over:
      // {"message":"","error":"quota"} yields "quota".
      for (const char* key : {"message", "error", "detail", "title"}) {
        const JsonNode* v = last_member(*root, key);
        if (v && v->kind == JsonNode::Kind::String && !text::trim(v->text).empty()) {
          message = std::string(text::trim(v->text));
          break;
        }
      }
    }
    // Only this raw-text fallback is cut to 300 characters; a text found under one of the keys is
    // kept whole.
    if (message.empty()) message = first_chars(trimmed, 300);
  }
  if (text::trim(message).empty()) return fmt::format("服务端 HTTP 状态异常 status={}", status);
  return fmt::format("服务端 HTTP 状态异常 status={} message={}", status, message);
}

ApiError response_too_large() { return ApiError::decode("AI response too large"); }
ApiError limited_body_read_failed() {
  return ApiError::transport("AI response read failed", TransportCause::Body);
}

Result<std::string, ApiError> envelope_body_text(std::string bytes,
                                                 std::optional<std::size_t> response_limit) {
  if (!response_limit) return utf8_lossy(bytes);
  // The limit is inclusive: with 4096, a body of 4096 bytes passes and 4097 fails. Size is tested
  // before encoding, so an oversized body is reported as too large even when its UTF-8 is also
  // broken.
  if (bytes.size() > *response_limit) return response_too_large();
  if (!is_valid_utf8(bytes)) return ApiError::decode("Invalid AI response encoding");
  return bytes;
}

Result<nlohmann::json, ApiError> read_envelope(std::uint16_t status, std::string_view body_text) {
  // Must precede the general status test: a 401 is Unauthorized whatever its body says, even if
  // that holds an envelope with another code.
  if (status == 401) return ApiError::unauthorized();
  if (status < 200 || status > 299) {
    if (auto e = parse_error_envelope(body_text)) return std::move(*e);
    return ApiError::transport(http_status_detail(status, body_text), TransportCause::HttpStatus);
  }
  auto env = parse_server_envelope(body_text);
  if (!env) return ApiError::decode("解析服务端响应失败: " + env.error());
  if (is_success_code(env->code)) return std::move(env->data);
  // A 2xx reply can still end as Unauthorized, when its envelope code is one of the two login
  // codes.
  return server_error_from_envelope(env->code, env->message);
}

bool is_event_stream_reply(std::uint16_t status, const std::optional<std::string>& content_type) {
  if (status < 200 || status > 299 || !content_type) return false;
  // The whole value is checked, so a control or non-ASCII byte after a matching prefix also
  // refuses the stream.
  for (unsigned char c : *content_type)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  std::string_view v = *content_type;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v.rfind("text/event-stream", 0) == 0;
}

}  // namespace kv::auth

namespace kv::ipc {
Result<kv::auth::ApiUnit, std::string> ArgDecoder<kv::auth::ApiUnit>::decode(const Json& v) {
  // An absent data member has already become null by now, so both forms pass; an empty object {}
  // is an error.
  if (v.is_null()) return kv::auth::ApiUnit{};
  return Err(invalid_type(v, "unit"));
}
}  // namespace kv::ipc
