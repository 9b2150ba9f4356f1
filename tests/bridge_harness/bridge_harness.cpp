// Test-only executable: serves the core's command dispatcher and events to a page in
// Chromium over HTTP on 127.0.0.1. The shell's own services ("plugin:" commands) are the
// program's real ShellServices behind the same grant check as in the window, standing on
// scripted ports (scripted_shell.h). Never installed with the application.
//
//   kv_bridge_harness --dist DIR [--os-locale TAG|none] [--ffmpeg PATH] [--test-models]
//                     [--model-hub] [--offline-hub] [--fake-vendor] [--keyring] [--fake-chat]
//   stdout, one line once listening:  KV_BRIDGE_HARNESS port=<port> token=<hex>
//
// Every /bridge and /harness request must carry the token (header X-KV-Token, or the
// query parameter "token" for the event stream and media); Host must be
// 127.0.0.1:<port> and an Origin, when sent, http://127.0.0.1:<port>. Static files of
// DIR are served to any request with a valid Host. --test-models lays the generated
// test models out as the model root (SenseVoice, the default, and both Paraformer models
// ready; the other models not downloaded). --model-hub serves those models' repositories
// from a fake model hub on 127.0.0.1 and downloads them from there; without --test-models
// the model root starts empty (SenseVoice, the default, not downloaded). --offline-hub is
// --model-hub with every source on a port where nothing listens: a first run offline.
// --fake-vendor runs
// the fake of the vendor's service (tests/support/fake_vendor.h) and points the core's account
// module at it; it also serves a small PNG at "/avatar.png". --keyring starts a private
// session bus with an unlocked gnome-keyring before the core first talks to the bus, so the
// sign-in files are protected as in the program. --fake-chat runs a chat-completions provider
// on 127.0.0.1 (tests/support/fake_chat_server.h, base URL ending in "/v1", a random Bearer key,
// models "fake-model" and "fake-model-2", each answer streamed one delta per 100 ms) and keeps
// the core's provider keys in memory.
//
// Test routes (all token-guarded):
//   GET  /harness/calls          every call the page made, with its answer
//   GET  /harness/events         every event the core sent so far: [{event, payload}]
//   POST /harness/emit           {event, payload}: sent through the core's event channel
//   POST /harness/dialog         {"open": [paths]|null} | {"save": path|null} | {"message": bool}:
//                                the next answer of that dialog (none queued: cancelled)
//   POST /harness/window         {visible?, focused?}
//   GET  /harness/shell          what the dialogs were asked, notifications, clipboard
//                                texts, opened URLs, revealed paths, folders the core
//                                opened, process calls
//   GET  /harness/folders        the core's folders: {data, config, logs, documents}
//   POST /harness/updater        the scripted updater's answers (scripted_updater.h)
//   GET  /harness/asset/<path>   an admitted file, as the local-file scheme serves it
//                                (the same scope and Range rules, 206/416, 4 MiB at most);
//                                allow_source_playback and the open dialog admit files
//   POST /harness/history        [result]: stored through the history repository (the form
//                                get_transcription_result answers)
//   GET  /harness/hub            the fake hub's files {repository, file, size} and requests
//   POST /harness/hub            {script?: [{repository, file, steps}], release?: true}
//                                (core_backend.h)
//   GET  /harness/vendor         with --fake-vendor: {base, requests: [{method, path, body}]}
//   POST /harness/vendor/reply   {method, path, status?, body, type?}: the fake's answer to
//                                that request from now on
//   GET  /harness/chat           with --fake-chat: {base, key, requests} (chat requests so far)
//   POST /harness/chat/script    with --fake-chat: {replies?: [{reasoning?, content?, hold_after?}
//                                | {status}], release?: true}: the chat answers from now on
//   POST /harness/fail-next      {cmd, code, message}: the next call of that command is
//                                answered with that error instead of reaching the core
//                                (refusals the real backend cannot produce here)
//   POST /harness/exit-request   an exit request as the shell's quit makes it, held by the
//                                core's open recording: answers {"held": bool}
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application_context.h"
#include "app/path_scope.h"
#include "assets/asset_serving.h"
#include "base/bounded_json.h"
#include "base/log_output.h"
#include "core_backend.h"
#include "desktop/services/shell_services.h"
#include "platform/byte_range.h"
#include "scripted_shell.h"
#include "support/fake_chat_server.h"
#include "support/fake_vendor.h"
#include "support/httplib_loopback.h"
#include "support/keyring_session.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace kv::bridge_harness {
namespace {

std::string random_token() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    unsigned v = rd();
    out.push_back(hex[v & 15]);
    out.push_back(hex[(v >> 4) & 15]);
  }
  return out;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Events waiting for the page; every stream sees each event once.
class EventHub {
 public:
  void push(const std::string& name, const json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back(json{{"event", name}, {"payload", payload}}.dump());
    cv_.notify_all();
  }
  // Every event so far, as {"event", "payload"} records.
  json snapshot() {
    std::lock_guard lock(mu_);
    json out = json::array();
    for (const auto& e : events_) out.push_back(json::parse(e));
    return out;
  }
  // Waits up to `wait` for an event past `cursor`; returns the frames and advances it.
  std::vector<std::string> take(size_t& cursor, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return cursor < events_.size() || closed_; });
    std::vector<std::string> out(events_.begin() + static_cast<long>(cursor), events_.end());
    cursor = events_.size();
    return out;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
  bool closed_ = false;
};

// Every call the page made, with its reply, in arrival order.
class CallLog {
 public:
  size_t begin(const std::string& cmd, const json& args) {
    std::lock_guard lock(mu_);
    calls_.push_back(
        json{{"seq", calls_.size()}, {"cmd", cmd}, {"args", args}, {"at_ms", now_ms()}});
    return calls_.size() - 1;
  }
  void end(size_t index, bool ok, const json& value) {
    std::lock_guard lock(mu_);
    calls_[index]["ok"] = ok;
    calls_[index][ok ? "value" : "error"] = value;
    calls_[index]["done_ms"] = now_ms();
  }
  json snapshot() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
  }
  std::mutex mu_;
  json calls_ = json::array();
};

// The page's "plugin:" calls: the grant check of the window, then the real services.
class ShellGate {
 public:
  ShellGate(const app::ApplicationContext& context, platform::services::ShellServices& services)
      : context_(context), services_(services) {}

  CoreReply call(const std::string& cmd, const json& args) {
    if (Status s = context_.grant.check(cmd, "main", true); !s) return {false, s.error().message()};
    if (cmd == "plugin:log|log") {
      // Echoed as the shell's log service reads it: what is missing or of another type is left out.
      const json level = args.is_object() ? args.value("level", json(0)) : json(0);
      const json message = args.is_object() ? args.value("message", json("")) : json("");
      std::cerr << "[page][" << (level.is_number_integer() ? level.get<int>() : 0) << "] "
                << (message.is_string() ? message.get<std::string>() : "") << "\n";
    }
    const auto bar = cmd.find('|');
    const std::string service = cmd.substr(7, bar == std::string::npos ? 0 : bar - 7);
    const std::string command = bar == std::string::npos ? "" : cmd.substr(bar + 1);
    // Most ports answer at once; the updater answers later, from its own thread.
    struct Pending {
      std::mutex m;
      std::condition_variable cv;
      std::optional<platform::CommandReply> reply;
    };
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(mu_);
      services_.call(service, command, args, [pending](platform::CommandReply r) {
        std::lock_guard l(pending->m);
        pending->reply = std::move(r);
        pending->cv.notify_all();
      });
    }
    std::unique_lock l(pending->m);
    if (!pending->cv.wait_for(l, std::chrono::minutes(5),
                              [&] { return pending->reply.has_value(); }))
      return {false, "no answer from " + cmd};
    return {pending->reply->ok, pending->reply->value};
  }

 private:
  const app::ApplicationContext& context_;
  platform::services::ShellServices& services_;
  std::mutex mu_;  // the services expect one caller at a time, as on the main thread
};

std::string content_type_for(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// The file under `root` that a request path names, or none when it would leave `root`.
std::optional<fs::path> static_file(const fs::path& root, const std::string& request_path) {
  std::string rel = request_path == "/" ? "index.html" : request_path.substr(1);
  fs::path candidate = fs::weakly_canonical(root / rel);
  fs::path base = fs::weakly_canonical(root);
  auto [b, c] = std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  if (b != base.end()) return std::nullopt;
  if (!fs::is_regular_file(candidate)) return std::nullopt;
  return candidate;
}

// A 2x2 green PNG: the avatar the fake vendor serves.
std::string avatar_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
      0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60,
      0x3f, 0x98, 0x00, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f, 0x0a, 0x04, 0xa1, 0xc0, 0xb6, 0x65,
      0x65, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

int run(int argc, char** argv) {
  std::string dist;
  json os_locale = "en-US";
  std::string ffmpeg = "/usr/bin/ffmpeg";
  bool test_models = false;
  bool model_hub = false;
  bool offline_hub = false;
  bool qwen_pair = false;
  bool speech_models = false;
  bool fake_vendor = false;
  bool keyring = false;
  bool fake_chat = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dist" && i + 1 < argc)
      dist = argv[++i];
    else if (a == "--ffmpeg" && i + 1 < argc)
      ffmpeg = argv[++i];
    else if (a == "--os-locale" && i + 1 < argc) {
      std::string v = argv[++i];
      os_locale = v == "none" ? json(nullptr) : json(v);
    } else if (a == "--test-models") {
      test_models = true;
    } else if (a == "--model-hub") {
      model_hub = true;
    } else if (a == "--offline-hub") {
      model_hub = offline_hub = true;
    } else if (a == "--qwen-pair") {
      model_hub = qwen_pair = true;
    } else if (a == "--speech-models") {
      test_models = speech_models = true;
    } else if (a == "--fake-vendor") {
      fake_vendor = true;
    } else if (a == "--keyring") {
      keyring = true;
    } else if (a == "--fake-chat") {
      fake_chat = true;
    } else {
      std::cerr << "usage: kv_bridge_harness --dist DIR [--os-locale TAG|none] [--ffmpeg PATH] "
                   "[--test-models] [--speech-models] [--model-hub] [--offline-hub] [--qwen-pair] "
                   "[--fake-vendor] "
                   "[--keyring] "
                   "[--fake-chat]\n";
      return 2;
    }
  }
  if (dist.empty() || !fs::is_regular_file(fs::path(dist) / "index.html")) {
    std::cerr << "kv_bridge_harness: --dist must name a folder with index.html\n";
    return 2;
  }

  // The media decoder runs Debian's ffmpeg unless the test names another.
  setenv("KESTROVALE_FFMPEG", ffmpeg.c_str(), 1);

  // A fresh folder for the core's files; removed at exit.
  std::string templ = (fs::temp_directory_path() / "kv-bridge-harness.XXXXXX").string();
  if (!mkdtemp(templ.data())) {
    std::cerr << "kv_bridge_harness: cannot create a temporary folder\n";
    return 1;
  }
  const fs::path data_root = templ;

  const std::string token = random_token();
  EventHub hub;
  CallLog calls;
  // Scripted refusals of the next call of a command (/harness/fail-next).
  std::mutex failures_mu;
  std::map<std::string, json> failures;
  int port = 0;

  // Before anything talks to the session bus: GLib keeps its first connection.
  if (keyring) testing::KeyringSession::use();
  std::optional<testing::FakeChatServer> chat;
  if (fake_chat) {
    using testing::FakeChatServer;
    chat.emplace("/v1");
    chat->on_chat(FakeChatServer::stream_paced(
        {FakeChatServer::content("# Notes\n\n"), FakeChatServer::content("First point. "),
         FakeChatServer::content("Second point."), FakeChatServer::done()},
        std::chrono::milliseconds(100)));
    chat->on_models(FakeChatServer::models({"fake-model", "fake-model-2"}));
  }
  std::optional<testing::FakeVendor> vendor;
  if (fake_vendor) {
    vendor.emplace();
    vendor->server().on("GET", "/avatar.png", testing::Reply::text(avatar_png(), "image/png"));
  }

  std::optional<std::string> posix_locale;
  if (os_locale.is_string()) {
    // The ports speak POSIX names ("zh_TW.UTF-8"); the services turn them into tags.
    std::string tag = os_locale.get<std::string>();
    for (char& c : tag)
      if (c == '-') c = '_';
    posix_locale = tag + ".UTF-8";
  }
  ScriptedShell scripted(posix_locale);
  app::PathScope playable;  // what the local-file route serves
  const app::ApplicationContext context = app::generated_context(assets::AssetTable{});
  // Bound to its ports once the core exists; what its save dialog admits the log export may write.
  platform::services::ShellServices services(context);
  auto core =
      make_core_backend(CoreOptions{.data_root = data_root.string(),
                                    .test_models = test_models,
                                    .api_base_url = vendor ? vendor->base_url() : std::string(),
                                    .memory_keys = fake_chat,
                                    .model_hub = model_hub,
                                    .offline_hub = offline_hub,
                                    .qwen_pair = qwen_pair,
                                    .speech_models = speech_models,
                                    .playable = &playable,
                                    .save_targets = &services.file_scope(),
                                    .opener = scripted.path_opener()});
  // The core's records go to its log folder, as the program's do, so the log export has files.
  log::set_max_level(log::Level::Info);
  log::set_sink(std::make_shared<log::LogOutputSink>(log::LogOutputOptions{
      .dir = core->folders()["logs"].get<std::string>(), .to_stdout = false}));
  core->set_event_sink(
      [&](const std::string& name, const json& payload) { hub.push(name, payload); });

  {
    platform::services::ShellPorts ports = scripted.ports();
    ports.emit = [&](const std::string& name, const json& payload) -> Status {
      if (!core->emit(name, payload)) return plain_error("cannot send " + name);
      return {};
    };
    ports.admit_playback = [&](const std::string& path) { return playable.admit(path); };
    services.bind(std::move(ports));
  }
  ShellGate shell(context, services);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Idle keep-alive connections hold a worker; short waits let a stop finish quickly.
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(2, 0);
  // The head and the body go out in two writes: without this the body waits for the
  // browser's delayed ACK (~40 ms), which a page in the real window never pays.
  server.set_tcp_nodelay(true);

  auto host_ok = [&](const httplib::Request& req) {
    const std::string expected = "127.0.0.1:" + std::to_string(port);
    if (req.get_header_value("Host") != expected) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + expected)
      return false;
    return true;
  };
  auto token_ok = [&](const httplib::Request& req) {
    std::string given = req.has_header("X-KV-Token") ? req.get_header_value("X-KV-Token")
                                                     : req.get_param_value("token");
    return constant_time_equal(given, token);
  };

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) {
      res.status = 403;
      res.set_content("forbidden host or origin", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool guarded = req.path.rfind("/bridge/", 0) == 0 || req.path.rfind("/harness/", 0) == 0;
    if (guarded && !token_ok(req)) {
      res.status = 401;
      res.set_content("missing or wrong token", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Replies go out uncompressed, as the window's own bridge hands them over: the
    // library would compress every text reply the browser accepts in Brotli, which
    // took half a second for a transcript of 3,000 paragraphs (350 KB).
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/bridge/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    // Read with the nesting limit of every outside text: a value of unknown depth
    // is never copied.
    auto parsed = parse_json_bounded(req.body);
    if (!parsed) {
      res.status = 400;
      res.set_content(parsed.error().message, "text/plain");
      return;
    }
    json body = std::move(*parsed);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      res.status = 400;
      res.set_content("expected {\"cmd\": text, \"args\": object}", "text/plain");
      return;
    }
    const std::string cmd = body["cmd"];
    // As in the shell: the arguments go to the core as the page sent them, so a
    // command reading a key from a value that is not an object refuses the call.
    json args = body.value("args", json::object());
    const size_t index = calls.begin(cmd, args);
    std::optional<json> scripted_failure;
    {
      std::lock_guard lock(failures_mu);
      if (auto it = failures.find(cmd); it != failures.end()) {
        scripted_failure = std::move(it->second);
        failures.erase(it);
      }
    }
    CoreReply reply = scripted_failure               ? CoreReply{false, *scripted_failure}
                      : cmd.rfind("plugin:", 0) == 0 ? shell.call(cmd, args)
                                                     : core->invoke(cmd, args);
    calls.end(index, reply.ok, reply.value);
    json envelope = reply.ok ? json{{"ok", true}, {"value", reply.value}}
                             : json{{"ok", false}, {"error", reply.value}};
    res.set_content(envelope.dump(), "application/json");
  });

  server.Get("/bridge/events", [&](const httplib::Request&, httplib::Response& res) {
    auto cursor = std::make_shared<size_t>(hub.size());
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [&hub, cursor](size_t, httplib::DataSink& sink) {
          if (hub.closed()) return false;
          auto frames = hub.take(*cursor, std::chrono::milliseconds(500));
          std::string out = frames.empty() ? std::string(": keep-alive\n\n") : std::string();
          for (const auto& f : frames) out += "data: " + f + "\n\n";
          return sink.write(out.data(), out.size());
        });
  });

  server.Get("/harness/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(hub.snapshot().dump(), "application/json");
  });

  server.Get("/harness/calls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(calls.snapshot().dump(), "application/json");
  });

  server.Post("/harness/emit", [&](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json_bounded(req.body);
    if (!parsed) {
      res.status = 400;
      res.set_content(parsed.error().message, "text/plain");
      return;
    }
    json body = std::move(*parsed);
    if (!body.is_object() || !body.contains("event") || !body["event"].is_string()) {
      res.status = 400;
      return;
    }
    // Through the core's event channel, so the page sees it exactly as a module's event.
    if (!core->emit(body["event"], body.value("payload", json(nullptr)))) {
      res.status = 400;
      return;
    }
    res.set_content("{}", "application/json");
  });

  server.Post("/harness/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    if (!scripted.queue_dialog_answer(json::parse(req.body, nullptr, false))) {
      res.status = 400;
      res.set_content("expected {open: [paths]|null} | {save: path|null} | {message: bool}",
                      "text/plain");
      return;
    }
    res.set_content("{}", "application/json");
  });

  server.Post("/harness/window", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    scripted.set_window(body);
    res.set_content("{}", "application/json");
  });

  server.Post("/harness/updater", [&](const httplib::Request& req, httplib::Response& res) {
    if (!scripted.updater().apply(json::parse(req.body, nullptr, false))) {
      res.status = 400;
      res.set_content("expected {check?, download?, release?} (see scripted_updater.h)",
                      "text/plain");
      return;
    }
    res.set_content("{}", "application/json");
  });

  server.Get("/harness/shell", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(scripted.record().dump(), "application/json");
  });

  server.Post("/harness/history", [&](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_json_bounded(req.body);
    const std::string refused = !parsed               ? parsed.error().message
                                : !parsed->is_array() ? "expected [result]"
                                                      : core->seed_history(*parsed);
    if (!refused.empty()) {
      res.status = 400;
      res.set_content(refused, "text/plain");
      return;
    }
    res.set_content("{}", "application/json");
  });

  auto hub_route = [&](const httplib::Request& req, httplib::Response& res) {
    json answer = core->hub(req.method == "POST" ? json::parse(req.body, nullptr, false) : json());
    if (answer.is_null() || answer.contains("error")) {
      res.status = answer.is_null() ? 404 : 400;
      res.set_content(
          answer.is_null() ? "no hub (--model-hub)" : answer["error"].get<std::string>(),
          "text/plain");
      return;
    }
    res.set_content(answer.dump(), "application/json");
  };
  server.Get("/harness/hub", hub_route);

  server.Post("/harness/fail-next", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string() ||
        !body.contains("code") || !body["code"].is_string()) {
      res.status = 400;
      res.set_content("expected {cmd, code, message}", "text/plain");
      return;
    }
    std::lock_guard lock(failures_mu);
    failures[body["cmd"].get<std::string>()] =
        json{{"code", body["code"]}, {"message", body.value("message", std::string())}};
    res.set_content("{}", "application/json");
  });

  server.Post("/harness/exit-request", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"held", core->request_exit()}}.dump(), "application/json");
  });
  server.Post("/harness/hub", hub_route);

  server.Get("/harness/folders", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(core->folders().dump(), "application/json");
  });

  // The local-file scheme's rules for admitted files: exact canonical paths, one range.
  server.Get(R"(/harness/asset/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string raw = assets::percent_decode_lossy(req.matches[1].str());
    auto path = playable.resolve(raw);
    if (!path) {
      res.status = 403;
      res.set_content(path.error().message(), "text/plain");
      return;
    }
    std::ifstream in(*path, std::ios::binary | std::ios::ate);
    if (!in) {
      res.status = 404;
      return;
    }
    const auto size = static_cast<std::uint64_t>(in.tellg());
    auto range = platform::parse_byte_range(req.get_header_value("Range"), size,
                                            platform::kLocalFileMaxAnswerBytes);
    if (!range) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // The answer is already the slice: httplib must not cut it again by its own Range
    // reading (the request object is the server's own, not a constant one).
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::uint64_t len = size == 0 ? 0 : range->end - range->start + 1;
    std::string body(len, '\0');
    in.seekg(static_cast<std::streamoff>(range->start));
    in.read(body.data(), static_cast<std::streamsize>(len));
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    if (range->partial) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                          std::to_string(range->end) + "/" + std::to_string(size));
    }
    res.set_content(std::move(body), platform::local_file_media_type(path->string()));
  });

  server.Get("/harness/chat", [&](const httplib::Request&, httplib::Response& res) {
    if (!chat) {
      res.status = 404;
      res.set_content("start the harness with --fake-chat", "text/plain");
      return;
    }
    json requests = json::array();
    for (const auto& r : chat->chat_requests()) requests.push_back(r.body);
    res.set_content(
        json{{"base", chat->base_url()}, {"key", chat->api_key()}, {"requests", requests}}.dump(),
        "application/json");
  });
  // The chat answers from now on, one per request (the last repeats): each streams its
  // reasoning then its content deltas 100 ms apart; "hold_after": n holds the stream after
  // its n-th delta until {"release": true}; "status" answers that status with no stream.
  server.Post("/harness/chat/script", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!chat || !body.is_object()) {
      res.status = 400;
      res.set_content("expected {replies?: [...], release?: true} with --fake-chat", "text/plain");
      return;
    }
    using testing::FakeChatServer;
    if (body.value("release", false)) chat->http().release_holds();
    if (body.contains("replies") && body["replies"].is_array() && !body["replies"].empty()) {
      std::vector<testing::Reply> replies;
      for (const auto& r : body["replies"]) {
        if (r.contains("status")) {
          replies.push_back(testing::Reply::text("{\"error\":{\"message\":\"scripted failure\"}}",
                                                 "application/json"));
          replies.back().status = r["status"].get<int>();
          continue;
        }
        std::vector<std::string> events;
        for (const auto& t : r.value("reasoning", json::array()))
          events.push_back(FakeChatServer::reasoning(t.get<std::string>()));
        for (const auto& t : r.value("content", json::array()))
          events.push_back(FakeChatServer::content(t.get<std::string>()));
        events.push_back(FakeChatServer::done());
        const std::size_t hold_after = r.value("hold_after", std::size_t{0});
        testing::Reply reply;
        reply.header("Content-Type", "text/event-stream");
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (i > 0) reply.steps.push_back(testing::pause(std::chrono::milliseconds(100)));
          if (hold_after > 0 && i == hold_after) reply.steps.push_back(testing::hold());
          reply.steps.push_back(testing::write(FakeChatServer::frame(events[i])));
        }
        replies.push_back(std::move(reply));
      }
      chat->on_chat_sequence(std::move(replies));
    }
    res.set_content("{}", "application/json");
  });
  server.Get("/harness/vendor", [&](const httplib::Request&, httplib::Response& res) {
    if (!vendor) {
      res.status = 404;
      return;
    }
    json requests = json::array();
    for (const auto& r : vendor->server().requests())
      requests.push_back({{"method", r.method}, {"path", r.path}, {"body", r.body}});
    res.set_content(json{{"base", vendor->base_url()}, {"requests", requests}}.dump(),
                    "application/json");
  });

  server.Post("/harness/vendor/reply", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!vendor || !body.is_object() || !body.value("method", json()).is_string() ||
        !body.value("path", json()).is_string() || !body.value("body", json()).is_string()) {
      res.status = 400;
      res.set_content("expected {method, path, status?, body, type?} with --fake-vendor",
                      "text/plain");
      return;
    }
    testing::Reply reply = testing::Reply::text(
        body["body"].get<std::string>(), body.value("type", std::string("application/json")));
    reply.status = body.value("status", 200);
    vendor->server().on(body["method"].get<std::string>(), body["path"].get<std::string>(),
                        std::move(reply));
    res.set_content("{}", "application/json");
  });

  const fs::path dist_root = dist;
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto file = static_file(dist_root, req.path);
    if (!file) {
      res.status = 404;
      return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    res.set_header("Cache-Control", "no-store");
    res.set_content(ss.str(), content_type_for(*file));
  });

  port = kv::testing::bind_loopback(server);
  if (port <= 0) {
    std::cerr << "kv_bridge_harness: cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::cout << "KV_BRIDGE_HARNESS port=" << port << " token=" << token << std::endl;

  // Ends on SIGTERM/SIGINT or when the test closes our standard input.
  std::thread stdin_watch([] {
    char c;
    while (std::cin.get(c)) {
    }
    g_stop = true;
  });
  stdin_watch.detach();
  std::thread stopper([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scripted.updater().stop();  // a held download answers before the server joins its workers
    core->end_waits();          // so do commands still running in the core
    hub.close();                // lets open event streams end before the server joins its workers
    server.stop();
  });

  server.listen_after_bind();
  g_stop = true;
  stopper.join();
  core.reset();
  std::error_code ec;
  fs::remove_all(data_root, ec);
  return 0;
}

}  // namespace
}  // namespace kv::bridge_harness

int main(int argc, char** argv) { return kv::bridge_harness::run(argc, argv); }
