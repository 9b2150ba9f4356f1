// What the loopback bridge harness needs of the core: a blocking command call and a
// subscription to the core's events. The binding to the headless core lives in
// core_backend.cpp; the HTTP side never sees the core's own types.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace kv::app {
class PathOpener;
class PathScope;
class SaveTargets;
}  // namespace kv::app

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
  // Blocks until the core answers (at most 30 s) or end_waits() is called.
  virtual CoreReply invoke(const std::string& command, const nlohmann::json& args) = 0;
  // Answers every call still waiting, and every later one, at once with an error: a
  // command still running (a model download retrying an unreachable hub) must not hold
  // the server's workers, and so the harness's stop, for its whole run.
  virtual void end_waits() = 0;
  // Every event the core sends from now on reaches `sink` (on any thread).
  virtual void set_event_sink(PageEventSink sink) = 0;
  // Sends an event through the core's own event channel, as a module would.
  virtual bool emit(const std::string& name, const nlohmann::json& payload) = 0;
  // The core's folders for this run: {"data", "config", "logs", "documents"} (settings.json
  // lies in "data", the autostart entry under "config").
  virtual nlohmann::json folders() const = 0;
  // Stores transcription results (the form get_transcription_result answers; segment ids
  // may be numbers) through the real history repository. "" when every one was stored,
  // else what was wrong; nothing is stored then.
  virtual std::string seed_history(const nlohmann::json& results) = 0;
  // The fake model hub (--model-hub): {"script": [{repository, file, steps: [behaviour]}]}
  // scripts answers (behaviour: status, status_times, cut_after, stall, bytes_per_second;
  // the k-th request gets the k-th step, the last repeats), {"release": true} lets held
  // answers go on. Answers the hub's files and request count, or null without a hub.
  virtual nlohmann::json hub(const nlohmann::json& command) = 0;
  // An exit request through the program's exit hold with the core's recording presence:
  // true when it was held (a recording is open; the page got "recording://exit-requested").
  virtual bool request_exit() = 0;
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
  // Provider keys are kept in memory, off the session's keyring.
  bool memory_keys = false;
  // A fake model hub on 127.0.0.1 serves the generated models' repositories, and the
  // catalogue downloads them from it. Without test_models the model root starts empty.
  bool model_hub = false;
  // With model_hub: every source of those repositories is a port where nothing listens.
  bool offline_hub = false;
  // With model_hub: the hub also serves the generated Qwen3-ASR 0.6B pair (llama.cpp's
  // layout, which the product speech library runs) under the catalogue's file names
  // (never on disk at the start).
  bool qwen_pair = false;
  // With test_models: the generated Whisper file laid out as Whisper Small and the
  // generated Qwen3-ASR pair as Qwen3-ASR 0.6B, both ready (SenseVoice stays the default).
  // Whenever there are models, the speech library's engine runs them over the product
  // library, as the program's setup registers it.
  bool speech_models = false;
  // Where allow_source_playback admits files (the harness's local-file route).
  app::PathScope* playable = nullptr;
  // The save targets the log export may write (the harness's save dialog admits them).
  const app::SaveTargets* save_targets = nullptr;
  // What the core shows folders with (open_recording_dir, open_model_root).
  std::shared_ptr<app::PathOpener> opener;
};

std::unique_ptr<CoreBackend> make_core_backend(const CoreOptions& options);

}  // namespace kv::bridge_harness
