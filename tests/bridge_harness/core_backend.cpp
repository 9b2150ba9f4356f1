// The harness's core: the real headless AppCore with every registered command, on the
// temporary folders of this run; its events go straight to the page's event stream.
#include "core_backend.h"

#include <stdexcept>

#include "app_core.h"
#include "support/model_layout.h"
#include "support/test_core.h"

namespace kv::bridge_harness {
namespace {

class ForwardingSink final : public events::EventSink {
 public:
  explicit ForwardingSink(PageEventSink sink) : sink_(std::move(sink)) {}
  void deliver(const std::string& event, const std::string& payload_json) override {
    sink_(event, nlohmann::json::parse(payload_json, nullptr, false));
  }

 private:
  PageEventSink sink_;
};

class HeadlessCore final : public CoreBackend {
 public:
  explicit HeadlessCore(const CoreOptions& options) {
    AppCoreOptions o;
    o.paths = testing::test_paths(options.data_root);
    o.runtime.workers = 2;
    o.runtime.blocking_threads = 2;
    o.analytics = std::make_shared<analytics::RecordingAnalytics>();  // nothing leaves the harness
    std::optional<testing::ModelLayout> layout;
    if (options.test_models) {
      layout.emplace(std::filesystem::path(options.data_root) / "models");
      layout->add_standard();
      o.model_catalogue = layout->catalogue();
    }
    core_ = std::make_unique<AppCore>(std::move(o));
    if (auto s = core_->start(); !s) throw std::runtime_error("core start failed: " + s.error());
    if (layout) testing::set_model_settings(*core_, layout->root(), "sensevoice-small");
  }

  ~HeadlessCore() override {
    if (sink_id_) core_->app().events().remove_sink(*sink_id_);
  }

  CoreReply invoke(const std::string& command, const nlohmann::json& args) override {
    InvokeOutcome out = core_->invoke(command, args);
    if (!out.answered) return {false, "no answer from " + command};
    return {out.resolved, nlohmann::json(out.value)};
  }

  bool emit(const std::string& name, const nlohmann::json& payload) override {
    return core_->app().events().emit(name, nlohmann::ordered_json(payload)).ok();
  }

  nlohmann::json folders() const override {
    const Paths& p = core_->paths();
    return {{"data", p.data_dir.string()},
            {"config", p.config_dir.string()},
            {"logs", p.log_dir.string()},
            {"documents", p.documents_dir.string()}};
  }

  void set_event_sink(PageEventSink sink) override {
    sink_id_ = core_->app().events().add_sink(std::make_shared<ForwardingSink>(std::move(sink)));
  }

 private:
  std::unique_ptr<AppCore> core_;
  std::optional<events::EventChannel::SinkId> sink_id_;
};

}  // namespace

std::unique_ptr<CoreBackend> make_core_backend(const CoreOptions& options) {
  return std::make_unique<HeadlessCore>(options);
}

}  // namespace kv::bridge_harness
