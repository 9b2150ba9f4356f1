// The harness's core: the real headless AppCore with every registered command, on the
// temporary folders of this run; its events go straight to the page's event stream.
#include "core_backend.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/path_scope.h"
#include "app/run_events.h"
#include "app_core.h"
#include "history/repository.h"
#include "support/fake_model_hub.h"
#include "support/memory_credential_store.h"
#include "support/model_layout.h"
#include "support/test_core.h"
#include "support/whisper_engine.h"
#include "test_models/test_models.h"

namespace kv::bridge_harness {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ForwardingSink final : public events::EventSink {
 public:
  explicit ForwardingSink(PageEventSink sink) : sink_(std::move(sink)) {}
  void deliver(const std::string& event, const std::string& payload_json) override {
    sink_(event, json::parse(payload_json, nullptr, false));
  }

 private:
  PageEventSink sink_;
};

// One stored result from its answer form; throws json errors on a wrong shape.
history::TranscriptionResult read_result(const json& j) {
  history::TranscriptionResult r;
  r.task_id = j.at("task_id").get<std::string>();
  r.file_path = j.at("file_path").get<std::string>();
  r.file_name = j.at("file_name").get<std::string>();
  r.file_kind = history::file_kind_from_text(j.value("file_kind", std::string("audio")));
  if (j.contains("file_size") && !j["file_size"].is_null())
    r.file_size = j["file_size"].get<std::uint64_t>();
  r.created_at_ms = j.at("created_at_ms").get<std::uint64_t>();
  r.completed_at_ms = j.at("completed_at_ms").get<std::uint64_t>();
  for (const json& s : j.at("segments")) {
    history::TranscriptSegment seg;
    const json& id = s.at("id");
    seg.id = id.is_string() ? id.get<std::string>() : id.dump();
    seg.start_ms = s.at("start_ms").get<std::uint64_t>();
    seg.end_ms = s.at("end_ms").get<std::uint64_t>();
    if (s.contains("speaker") && !s["speaker"].is_null())
      seg.speaker = static_cast<std::uint8_t>(s["speaker"].get<unsigned>());
    if (s.contains("speaker_name") && !s["speaker_name"].is_null())
      seg.speaker_name = s["speaker_name"].get<std::string>();
    seg.text = s.at("text").get<std::string>();
    r.segments.push_back(std::move(seg));
  }
  return r;
}

testing::HubBehaviour read_behaviour(const json& j) {
  testing::HubBehaviour b;
  b.status = j.value("status", 0);
  b.status_times = j.value("status_times", 0);
  if (j.contains("cut_after")) b.cut_after = j["cut_after"].get<std::size_t>();
  b.stall = j.value("stall", false);
  b.bytes_per_second = j.value("bytes_per_second", std::size_t{0});
  return b;
}

constexpr const char* kQwenRepository = "qwen3-asr-0.6b-q6-k";
constexpr const char* kWhisperRepository = "whisper-small-q5-1";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generated Qwen3-ASR pair whose reply is "hello world" whatever it hears, under
// the 0.6B pair's file names (text model first, as the catalogue lists them).
void add_qwen_pair(testing::ModelLayout& layout) {
  const fs::path pair = testing::test_model_dir("qwen3_asr") / "scripted";
  for (const char* file : {"Qwen3-ASR-0.6B-Q8_0.gguf", "mmproj-Qwen3-ASR-0.6B-Q8_0.gguf"})
    layout.add_file(kQwenRepository, file, read_bytes(pair / file));
}

// The generated models of the harness, the same on disk and on the fake hub.
void lay_out_test_models(testing::ModelLayout& layout) {
  layout.add_standard();
  // Speaker embeddings that tell two espeak-ng voices apart, for results with speakers.
  layout.add_repository(model::repos::kSpeaker, "campplus_spectral_shape");
}

// The speech library's models: the tiny Whisper file (it decodes
// testing::kTinyWhisperText) as Whisper Small, and the Qwen3-ASR pair.
void lay_out_speech_models(testing::ModelLayout& layout) {
  layout.add_file(kWhisperRepository, "ggml-small-q5_1.bin",
                  read_bytes(testing::tiny_whisper_file()));
  add_qwen_pair(layout);
}

// The generated models served by a fake hub: each standard repository with the files
// of the generated model it stands for, as the mirror alone (no probing of sources);
// with `qwen_pair`, the generated Qwen3-ASR 0.6B pair as well.
struct ServedModels {
  // `offline`: the catalogue's sources lead nowhere (nothing listens at them).
  ServedModels(const fs::path& staging, bool offline, bool qwen_pair) : layout(staging) {
    const std::string dead = offline ? testing::FakeModelHub::dead_url() : std::string();
    lay_out_test_models(layout);
    if (qwen_pair) add_qwen_pair(layout);
    const model::Catalogue staged = layout.catalogue();
    std::vector<model::RepositorySpec> repos = staged.repositories();
    for (auto& r : repos) {
      if (!fs::is_directory(staging / r.name)) continue;
      for (const auto& f : r.files)
        hub.add_file(r.name, f.file_name, read_bytes(staging / r.name / f.file_name));
      hub.without_hub_base(r.name);
      r = hub.repository(r.name);
      if (offline)
        for (auto& f : r.files) f.mirror_url = dead + "/" + f.file_name;
      names.push_back(r.name);
    }
    catalogue.emplace(staged.models(), std::move(repos));
  }
  testing::ModelLayout layout;
  testing::FakeModelHub hub;
  std::vector<std::string> names;
  std::optional<model::Catalogue> catalogue;
};

class HeadlessCore final : public CoreBackend {
 public:
  explicit HeadlessCore(const CoreOptions& options) {
    AppCoreOptions o;
    o.paths = testing::test_paths(options.data_root);
    o.runtime.workers = 2;
    o.runtime.blocking_threads = 2;
    o.analytics = std::make_shared<analytics::RecordingAnalytics>();  // nothing leaves the harness
    if (!options.api_base_url.empty()) o.api_base_url = options.api_base_url;
    o.opener = options.opener;
    if (options.memory_keys)
      o.credential_store = std::make_shared<testing::MemoryCredentialStore>();
    const fs::path root = fs::path(options.data_root) / "models";
    std::optional<testing::ModelLayout> layout;
    if (options.test_models) {
      layout.emplace(root);
      lay_out_test_models(*layout);
      if (options.speech_models) lay_out_speech_models(*layout);
      o.model_catalogue = layout->catalogue();
    }
    if (options.model_hub) {
      served_ = std::make_unique<ServedModels>(fs::path(options.data_root) / "hub-files",
                                               options.offline_hub, options.qwen_pair);
      o.model_catalogue = served_->catalogue;
      model::DownloaderOptions d;
      d.pause_unit = std::chrono::milliseconds(20);  // a held answer cut off resumes at once
      o.model_downloader = d;
      fs::create_directories(root);
    }
    // As the program's setup does before models run: the speech stages need ONNX Runtime,
    // and the Whisper and Qwen3-ASR models the speech library's engine.
    if (options.test_models || options.model_hub) {
      testing::install_test_onnx_runtime();
      speech_library_ = std::make_unique<testing::WhisperEngine>();
    }
    core_ = std::make_unique<AppCore>(std::move(o));
    if (auto s = core_->start(); !s) throw std::runtime_error("core start failed: " + s.error());
    if (options.test_models || options.model_hub)
      testing::set_model_settings(*core_, root, "sensevoice-small");
    if (options.playable) core_->shell_paths().attach_scope(options.playable);
    core_->shell_paths().attach_save_targets(options.save_targets);
    // As the program's setup does: imported files are transcribed.
    if (auto s = core_->start_transcription_worker(); !s)
      throw std::runtime_error("transcription worker: " + s.error().debug());
  }

  ~HeadlessCore() override {
    if (sink_id_) core_->app().events().remove_sink(*sink_id_);
    core_->shell_paths().attach_scope(nullptr);
    core_->shell_paths().attach_save_targets(nullptr);
  }

  CoreReply invoke(const std::string& command, const json& args) override {
    // The answer lands in a slot the responder shares, so a late answer after
    // end_waits (or after this core is gone) finds it still there.
    auto slot = std::make_shared<std::optional<ipc::Answer>>();
    std::shared_ptr<Waits> waits = waits_;
    core_->invoke_async(command, ipc::InvokeBody::json(args),
                        ipc::Responder([waits, slot](ipc::Answer a) {
                          {
                            std::lock_guard lock(waits->mu);
                            *slot = std::move(a);
                          }
                          waits->cv.notify_all();
                        }));
    std::unique_lock lock(waits->mu);
    waits->cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return slot->has_value() || waits->ended; });
    if (!slot->has_value())
      return {false,
              (waits->ended ? "harness stopping: no answer from " : "no answer from ") + command};
    return {(*slot)->resolved, json((*slot)->value)};
  }

  void end_waits() override {
    {
      std::lock_guard lock(waits_->mu);
      waits_->ended = true;
    }
    waits_->cv.notify_all();
  }

  bool emit(const std::string& name, const json& payload) override {
    return core_->app().events().emit(name, nlohmann::ordered_json(payload)).ok();
  }

  json folders() const override {
    const Paths& p = core_->paths();
    return {{"data", p.data_dir.string()},
            {"config", p.config_dir.string()},
            {"logs", p.log_dir.string()},
            {"documents", p.documents_dir.string()}};
  }

  std::string seed_history(const json& results) override {
    std::vector<history::TranscriptionResult> read;
    try {
      for (const json& r : results) read.push_back(read_result(r));
    } catch (const json::exception& e) {
      return e.what();
    }
    for (auto& r : read) {
      const std::string id = r.task_id;
      Status s = core_->runtime().block_on(core_->history()->save_result(std::move(r)));
      if (!s) return id + ": " + s.error().message();
    }
    return {};
  }

  json hub(const json& command) override {
    if (!served_) return nullptr;
    testing::FakeModelHub& hub = served_->hub;
    if (command.is_object()) {
      try {
        for (const json& s : command.value("script", json::array())) {
          std::vector<testing::HubBehaviour> steps;
          for (const json& b : s.at("steps")) steps.push_back(read_behaviour(b));
          hub.script_sequence(s.at("repository").get<std::string>(),
                              s.at("file").get<std::string>(), testing::HubForm::Mirror,
                              std::move(steps));
        }
      } catch (const json::exception& e) {
        return {{"error", e.what()}};
      }
      if (command.value("release", false)) hub.release_holds();
    }
    json files = json::array();
    for (const auto& r : served_->catalogue->repositories()) {
      if (std::find(served_->names.begin(), served_->names.end(), r.name) == served_->names.end())
        continue;
      for (const auto& f : r.files)
        files.push_back({{"repository", r.name}, {"file", f.file_name}, {"size", f.size}});
    }
    return {{"files", files}, {"requests", hub.request_count()}};
  }

  bool request_exit() override {
    // The window is the page's; showing it is the shell's part and has nothing to do here.
    struct CoreExitShell final : app::ExitShell {
      explicit CoreExitShell(AppCore& core) : core(core) {}
      void show_main_window() override {}
      Status emit_event(const std::string& name, const json& payload) override {
        auto sent = core.app().events().emit(name, nlohmann::ordered_json(payload));
        if (!sent) return internal_error(sent.error());
        return {};
      }
      AppCore& core;
    };
    app::RunEvents run;
    run.set_recording_presence(core_->recording_presence());
    CoreExitShell shell(*core_);
    return run.on_exit_requested(shell);
  }

  void set_event_sink(PageEventSink sink) override {
    sink_id_ = core_->app().events().add_sink(std::make_shared<ForwardingSink>(std::move(sink)));
  }

 private:
  struct Waits {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  // Outlives the core: its engines run on this runtime until the core is gone.
  std::unique_ptr<testing::WhisperEngine> speech_library_;
  std::unique_ptr<ServedModels> served_;  // outlives the core: downloads may still read it
  std::unique_ptr<AppCore> core_;
  std::optional<events::EventChannel::SinkId> sink_id_;
};

}  // namespace

std::unique_ptr<CoreBackend> make_core_backend(const CoreOptions& options) {
  return std::make_unique<HeadlessCore>(options);
}

}  // namespace kv::bridge_harness
