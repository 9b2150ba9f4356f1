// What the loopback bridge harness needs of the core: a blocking command call and a
// subscription to the core's events. The binding to the headless core lives in
// core_backend.cpp; the HTTP side never sees the core's own types.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kv::bridge_harness {

struct CoreReply {
  bool ok = false;
  // The result when ok; else the rejection: an {"code","message"} object or a plain text.
  nlohmann::json value;
};

using PageEventSink = std::function<void(const std::string& name, const nlohmann::json& payload)>;

class CoreBackend {
 public:
  virtual ~CoreBackend() = default;
  virtual CoreReply invoke(const std::string& command, const nlohmann::json& args) = 0;
  // Every event the core sends from now on reaches `sink` (on any thread).
  virtual void set_event_sink(PageEventSink sink) = 0;
  // Sends an event through the core's own event channel, as a module would.
  virtual bool emit(const std::string& name, const nlohmann::json& payload) = 0;
  // The core's folders for this run: {"data", "config", "logs", "documents"} (settings.json
  // lies in "data", the autostart entry under "config").
  virtual nlohmann::json folders() const = 0;
};

struct CoreOptions {
  // Where the core keeps settings, database and logs for this run (a fresh folder).
  std::string data_root;
  // Lays the generated test models out under data_root/"models" (SenseVoice and both
  // Paraformer models ready, the others not downloaded), with the catalogue that pins
  // them, and makes SenseVoice the default.
  bool test_models = false;
  // The vendor's service the account module talks to; empty: the program's default.
  std::string api_base_url;
};

std::unique_ptr<CoreBackend> make_core_backend(const CoreOptions& options);

}  // namespace kv::bridge_harness
