/*
 * Turns one parsed JSON-RPC message into an HTTP status and a finished reply text.
 * handle_mcp_message has read_request take the message apart, then picks the answer by method
 * name: tool calls are awaited in handle_mcp_tool_call, and everything else is answered here from
 * constants and freshly built JSON. Nothing is remembered between messages, so tools/list is
 * answered whether or not initialize came before it. The tool list is put together from small
 * schema helpers and tells clients what to send, while a call's params are passed on as they came.
 */
#include "mcp/protocol.h"

#include "base/app_info.h"
#include "base/log.h"
#include "dispatcher/arg_decode.h"
#include "mcp/tools.h"
#include "settings/settings_types.h"

namespace kv::mcp {
namespace {

using nlohmann::json;

// Clients receive this text in the initialize reply. It names tools literally, so renaming one in
// mcp_tools_catalogue means editing this text and the descriptions below too.
constexpr std::string_view kInstructions =
    "Kestrovale transcribes local audio and video files to text on this computer. Use "
    "transcribe_files to start transcriptions, get_transcript to wait for and read the "
    "text, save_transcript to write it to a .txt, .md or .srt file, and "
    "cancel_transcription to stop a task submitted by mistake. list_transcripts searches "
    "past transcripts, including ones made in the desktop app where the user may have "
    "renamed speakers or corrected the text; when the user refers to a file that may "
    "already have been transcribed, check it first. Whether to reuse a past transcript or "
    "transcribe again is your decision based on what the user asked.";
constexpr std::string_view kTranscribeFilesDescription =
    "Transcribe one or more local audio/video files to text (speech to text). Returns one "
    "task_id per file. Files are transcribed in the background one at a time, in "
    "submission order, taking from seconds to several minutes each depending on length; "
    "every call starts new transcriptions, even for files transcribed before. If the file "
    "may already have been transcribed, list_transcripts finds the past transcript. Then "
    "call get_transcript with each task_id; it waits for the transcription to finish.";
// The 20000 characters and the 0-100 range are prose here; changing them alters only what clients
// are told.
constexpr std::string_view kGetTranscriptDescription =
    "Get the transcript text of one transcription task, waiting up to wait_seconds for it "
    "to finish. The text has one segment per line in spoken order. When speakers were "
    "identified, each speaker turn starts with a \"Speaker 1:\" (or custom name) line and "
    "turns are separated by a blank line. No timestamps; use save_transcript with a .srt "
    "path when you need timing. If the task is still queued or processing when the wait "
    "ends, returns its status and progress (0-100) instead; call get_transcript again, "
    "with no need to sleep in between. Fails if the task failed or is unknown. Transcripts "
    "longer than 20000 characters are not returned inline; use save_transcript for them.";
constexpr std::string_view kSaveTranscriptDescription =
    "Save the transcript of one completed transcription task to a new local file, so you "
    "can read, search or edit it as a file. The format follows the extension: .txt or .md "
    "is the same text as get_transcript, for long transcripts; .srt is subtitles with "
    "start and end times per sentence, without speaker names, for subtitles or finding "
    "when something was said. The file is a snapshot; later edits in the app are not "
    "reflected.";
constexpr std::string_view kListTranscriptsDescription =
    "List or search past transcripts in the app history, newest first, including ones made "
    "in the desktop app or in earlier conversations. Use it to find the task_id of a past "
    "transcript, then call get_transcript. Each item has the file name and path, file_size "
    "in bytes, completion time, duration_seconds, speaker_count (0 when speakers were not "
    "identified), speakers_renamed (the user named speakers in the app) and a short "
    "preview. Returns total, the items of this page, and next_offset when more items exist.";
constexpr std::string_view kCancelTranscriptionDescription =
    "Cancel one queued or processing transcription task, for example one submitted by "
    "mistake. Completed transcripts are not affected.";

// The order matters: the first entry is the answer to a client that asks for an unknown version or
// for none, while the others are used only when asked for by name.
constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                             "2024-11-05"};

json arg_schema(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}

// An empty optional leaves its key out, which is not the same as sending false. The read-only
// tools pass nullopt for both, since destructive and idempotent say something only about a tool
// that changes things.
json annotations(bool read_only, std::optional<bool> destructive, std::optional<bool> idempotent) {
  json a = json::object();
  a["readOnlyHint"] = read_only;
  if (destructive) a["destructiveHint"] = *destructive;
  if (idempotent) a["idempotentHint"] = *idempotent;
  a["openWorldHint"] = false;
  return a;
}

// With `required` empty the schema has no "required" key at all, so each property is optional. The
// order of the assignments does not show in the output, because nlohmann::json keeps object keys
// sorted.
json tool(std::string_view name, std::string_view description, json hints, json properties,
          std::optional<json> required) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) schema["required"] = std::move(*required);
  json t = json::object();
  t["name"] = name;
  t["description"] = description;
  t["annotations"] = std::move(hints);
  t["inputSchema"] = std::move(schema);
  return t;
}

json language_schema() {
  // The cast needs the enum's values to run from 0 to kTranscribeLanguageCount - 1 without gaps; a
  // language beyond the count would be missing from the list clients see.
  json codes = json::array();
  for (int i = 0; i < kTranscribeLanguageCount; ++i)
    codes.push_back(transcribe_language_text(static_cast<TranscribeLanguage>(i)));
  json s = arg_schema("string",
                      "Spoken language as an ISO code. Set it only when the user states the "
                      "language; otherwise keep auto. Falls back to auto if the current model "
                      "does not support it. Independent of the desktop preference.");
  s["enum"] = std::move(codes);
  s["default"] = "auto";
  return s;
}

json task_id_schema() { return arg_schema("string", "Task ID"); }

// Reads the body value as a request; the reader's description on failure.
struct JsonRpcRequest {
  std::string jsonrpc;
  // Empty both when the key is absent and when it is null. The type is not checked, so a number, a
  // string or any other value is echoed back as it came.
  std::optional<json> id;
  std::string method;
  // Any JSON type; whoever uses it must check that it is an object.
  std::optional<json> params;
};

// Takes `v` by mutable reference because it moves the id and params out; the caller must read them
// from the result afterwards. Both required fields are checked before anything is moved, so a
// failure leaves `v` intact. Unknown fields are ignored.
Result<JsonRpcRequest, std::string> read_request(json& v) {
  if (!v.is_object()) return Err(ipc::invalid_type(v, "struct JsonRpcRequest"));
  JsonRpcRequest r;
  for (const char* key : {"jsonrpc", "method"}) {
    auto it = v.find(key);
    if (it == v.end()) return Err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return Err(ipc::invalid_type(*it, "a string"));
  }
  // operator[] on a mutable object would insert a null for a missing key; the loop above has
  // proved that both keys exist and hold strings.
  r.jsonrpc = v["jsonrpc"].get<std::string>();
  r.method = v["method"].get<std::string>();
  // A null id counts as no id, so {"jsonrpc":"2.0","method":"ping","id":null} is handled as a
  // notification and gets no result.
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) r.id = std::move(*it);
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) r.params = std::move(*it);
  return r;
}

}  // namespace

std::string_view mcp_instructions() { return kInstructions; }

// Writes one line and keeps non-ASCII text as UTF-8. With the replace handler, invalid UTF-8, as a
// file name may contain, becomes U+FFFD; the default handler would throw and the reply would be
// lost.
std::string dump_json(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Joined as text so that the members keep this order; a json object would sort "id" before
// "jsonrpc". Id 7 with an empty object gives {"jsonrpc":"2.0","id":7,"result":{}}.
std::string jsonrpc_success(const json& id, const json& result) {
  return R"({"jsonrpc":"2.0","id":)" + dump_json(id) + R"(,"result":)" + dump_json(result) + "}";
}

// The message goes through json so that quotes and control characters in it are escaped. A nullptr
// id is written as null.
std::string jsonrpc_error(const json& id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + dump_json(id) + R"(,"error":{"code":)" +
         std::to_string(code) + R"(,"message":)" + dump_json(json(message)) + "}}";
}

// Never fails over the version: a known one is echoed, anything else gets the first in the table.
// "2025-03-26" is answered with "2025-03-26"; "2020-01-01", a number or missing params with
// "2025-11-25". `params` may be null.
json mcp_initialize_result(const json* params) {
  std::string version = kProtocolVersions[0];
  if (params && params->is_object()) {
    auto it = params->find("protocolVersion");
    if (it != params->end() && it->is_string()) {
      for (const char* known : kProtocolVersions)
        if (it->get_ref<const std::string&>() == known) version = known;
    }
  }
  json result = json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = json{{"tools", json::object()}};
  result["serverInfo"] = json{{"name", "kestrovale"}, {"version", app_info::kVersion}};
  result["instructions"] = kInstructions;
  return result;
}

// Built anew on each call, in the order clients will see. The bounds and defaults are only
// declared here; changing one does not change how a tool reads its arguments.
json mcp_tools_catalogue() {
  json tools = json::array();

  json transcribe = json::object();
  json file_paths = arg_schema("array", "Absolute local file paths to transcribe");
  file_paths["items"] = json{{"type", "string"}};
  transcribe["file_paths"] = std::move(file_paths);
  json diarization = arg_schema("boolean",
                                "Identify speakers when the user needs speaker labels. Defaults "
                                "to false, independent of the desktop preference.");
  diarization["default"] = false;
  transcribe["speaker_diarization_enabled"] = std::move(diarization);
  transcribe["language"] = language_schema();
  tools.push_back(tool("transcribe_files", kTranscribeFilesDescription,
                       annotations(false, false, false), std::move(transcribe),
                       json::array({"file_paths"})));

  // The default equals the maximum, so a client that leaves wait_seconds out is told to expect the
  // longest wait, and 0 turns the call into a plain status query.
  json wait =
      arg_schema("integer", "Longest time to wait for an unfinished task. 0 returns immediately.");
  wait["minimum"] = 0;
  wait["maximum"] = 50;
  wait["default"] = 50;
  tools.push_back(tool("get_transcript", kGetTranscriptDescription,
                       annotations(true, std::nullopt, std::nullopt),
                       json{{"task_id", task_id_schema()}, {"wait_seconds", std::move(wait)}},
                       json::array({"task_id"})));

  json output = arg_schema("string",
                           "Absolute path of a new .txt, .md or .srt file. The parent directory "
                           "must exist; existing files are never overwritten.");
  // Marked as not destructive because the tool promises to write only new files.
  tools.push_back(tool("save_transcript", kSaveTranscriptDescription,
                       annotations(false, false, false),
                       json{{"task_id", task_id_schema()}, {"output_path", std::move(output)}},
                       json::array({"task_id", "output_path"})));

  json query = arg_schema("string",
                          "Only list results whose file name or transcript contains this text, "
                          "case-insensitive");
  json limit = arg_schema("integer", "Items per page");
  limit["minimum"] = 1;
  limit["maximum"] = 50;
  limit["default"] = 10;
  json offset =
      arg_schema("integer", "Number of items to skip; pass next_offset to get the next page");
  offset["minimum"] = 0;
  offset["default"] = 0;
  // No argument is required: an empty object asks for the first 10 items without a filter, going
  // by the declared defaults.
  tools.push_back(tool(
      "list_transcripts", kListTranscriptsDescription,
      annotations(true, std::nullopt, std::nullopt),
      json{{"query", std::move(query)}, {"limit", std::move(limit)}, {"offset", std::move(offset)}},
      std::nullopt));

  // The only tool marked destructive, as it ends work in progress; idempotent tells clients that
  // repeating the call does no further harm.
  tools.push_back(tool("cancel_transcription", kCancelTranscriptionDescription,
                       annotations(false, true, true), json{{"task_id", task_id_schema()}},
                       json::array({"task_id"})));
  // The double braces make an object with one member; single braces would make a two-element
  // array.
  return json{{"tools", std::move(tools)}};
}

// Both parameters are taken by value so that they live in the coroutine's frame across the
// co_await. The checks run in a fixed order: shape, id, version, method. JSON-RPC errors still
// travel with HTTP 200.
Task<McpReply> handle_mcp_message(McpServerState state, json message) {
  auto request = read_request(message);
  if (!request) {
    KV_WARN(kServerTarget, "[mcp][server] parse request failed: {}", log::cut(request.error()));
    // The id is null even if the body had one, because reading stopped before it. For {"id":5} the
    // log names the missing field `jsonrpc`, while the client sees only -32700.
    co_return McpReply{200, jsonrpc_error(nullptr, -32700, "Parse error")};
  }
  // Comes before the version check and the dispatch, so a message without an id is accepted with
  // an empty body and never run, even when its method is tools/call.
  if (!request->id) co_return McpReply{202, {}};
  const json& id = *request->id;
  if (request->jsonrpc != "2.0")
    co_return McpReply{200, jsonrpc_error(id, -32600, "jsonrpc must be 2.0")};
  const std::string& method = request->method;
  if (method == "ping") co_return McpReply{200, jsonrpc_success(id, json::object())};
  if (method == "initialize") {
    const json* params = request->params ? &*request->params : nullptr;
    co_return McpReply{200, jsonrpc_success(id, mcp_initialize_result(params))};
  }
  if (method == "tools/list") co_return McpReply{200, jsonrpc_success(id, mcp_tools_catalogue())};
  if (method == "tools/call") {
    // The id is copied because `id` is a const reference into the request; the params are moved,
    // as nothing reads them later. They may be empty, which is left to the tool handler. Its text
    // becomes the body unchanged, so it must already be a whole JSON-RPC reply.
    json call_id = id;
    std::optional<json> params = std::move(request->params);
    std::string body = co_await handle_mcp_tool_call(state, std::move(call_id), std::move(params));
    co_return McpReply{200, std::move(body)};
  }
  // Method names are compared exactly, so "Ping" ends up here too.
  co_return McpReply{200, jsonrpc_error(id, -32601, "Method not found")};
}

}  // namespace kv::mcp
