// The memory benchmark's build of the program (see program_hooks.h): the
// generated models under the catalogue's names, and a tour of the pages run in
// the window as a user's clicks would run it, paced by the benchmark.
//
// Environment: KV_BENCH_MODEL_ROOT (the model root the settings name; the
// generated models are laid out there), KV_BENCH_MEDIA (the file to transcribe).
// At each stage the tour prints "[memory-bench] stage=NAME" and waits for one
// line on its standard input; a step that does not come true prints
// "[memory-bench] failed step=NAME detail=..." and the tour stops.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_core.h"
#include "desktop/desktop_shell.h"
#include "program_hooks.h"
#include "support/model_layout.h"

namespace kv::bench {
namespace {

struct Step {
  std::string name;
  std::string action;  // a page script run once before the wait ("": none)
  std::string until;   // an expression: true when done, a text when it failed
  int timeout_s = 60;
  bool stage = false;  // announced; the tour waits for the benchmark's go
};

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

std::string exists(const std::string& selector) {
  return "!!document.querySelector(" + quoted(selector) + ")";
}

std::string click(const std::string& selector) {
  return "document.querySelector(" + quoted(selector) + ").click(); return true";
}

// The navigation's item to `to`, then the page that says `page`.
Step nav(const std::string& to, const std::string& page) {
  return {"visit " + to, click("[data-nav=\"" + to + "\"]"),
          exists("[data-page=\"" + page + "\"]"), 30};
}

Step stage(const std::string& name) { return {name, "", "true", 1, true}; }

std::vector<Step> tour(const std::string& media) {
  std::vector<Step> s;
  // The default model is present, so the first page offers its drop area.
  s.push_back({"first page", "", exists("[data-testid=\"drop-area\"]"), 120});
  s.push_back(stage("rest"));
  s.push_back(nav("/history", "history"));
  s.push_back(nav("/recording", "recording"));
  s.push_back(nav("/mcp", "mcp"));
  s.push_back(nav("/settings", "settings"));
  s.push_back({"visit /settings/models", click("[data-testid=\"row-models\"]"),
               exists("[data-page=\"models\"]"), 30});
  s.push_back(nav("/settings", "settings"));
  s.push_back({"visit /settings/ai", click("[data-testid=\"row-ai\"]"),
               exists("[data-page=\"ai-settings\"]"), 30});
  s.push_back(nav("/profile", "profile"));
  s.push_back(nav("/", "import"));
  s.push_back(stage("pages"));
  // The page's own import call, as a drop makes it.
  s.push_back({"import",
               "await window.__KV__.invoke('import_media', {paths: [" + quoted(media) +
                   "]}); return true",
               exists("[data-nav=\"/tasks\"]"), 30});
  s.push_back(nav("/tasks", "tasks"));
  s.push_back({"transcription", "",
               "(async () => {"
               " const t = await window.__KV__.invoke('list_active_tasks');"
               " const f = t.find((x) => x.status === 'failed');"
               " if (f) return 'task failed: ' + JSON.stringify(f);"
               " if (t.length) return false;"
               " return (await window.__KV__.invoke('list_history')).length === 1; })()",
               1800});
  s.push_back(nav("/history", "history"));
  s.push_back({"history row", "", exists("[data-testid=\"history-row\"]"), 30});
  s.push_back({"open result", click("[data-testid=\"history-row\"]"),
               "document.querySelectorAll('[data-testid=\"paragraph\"]').length > 0", 60});
  s.push_back(stage("result"));
  s.push_back(nav("/", "import"));
  s.push_back(stage("left"));
  return s;
}

class PageTour {
 public:
  PageTour(platform::DesktopShell& shell, std::vector<Step> steps)
      : shell_(shell), steps_(std::move(steps)) {}

  void start() {
    GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &PageTour::on_input,
                   this);
    g_io_channel_unref(in);
    begin_step();
  }

 private:
  const Step& step() const { return steps_[index_]; }

  void begin_step() {
    if (index_ >= steps_.size()) return;
    deadline_ = g_get_monotonic_time() + static_cast<gint64>(step().timeout_s) * G_USEC_PER_SEC;
    if (step().stage) {
      std::printf("[memory-bench] stage=%s\n", step().name.c_str());
      std::fflush(stdout);
      waiting_for_go_ = true;
      return;
    }
    acted_ = step().action.empty();
    poll_later(0);
  }

  void next() {
    ++index_;
    begin_step();
  }

  void fail(const std::string& detail) {
    std::printf("[memory-bench] failed step=%s detail=%s\n", step().name.c_str(), detail.c_str());
    std::fflush(stdout);
    index_ = steps_.size();
  }

  void poll_later(guint ms) {
    g_timeout_add(ms, [](gpointer p) -> gboolean {
      static_cast<PageTour*>(p)->poll();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void poll() {
    if (g_get_monotonic_time() > deadline_) {
      fail("not within " + std::to_string(step().timeout_s) + " s; last answer " + last_);
      return;
    }
    if (!shell_.page_ready()) {
      poll_later(100);
      return;
    }
    if (!acted_) {
      shell_.run_page_script(step().action, [this](Result<std::string> r) {
        if (!r) {
          fail("action: " + r.error().message());
          return;
        }
        acted_ = true;
        poll_later(0);
      });
      return;
    }
    shell_.run_page_script("return (" + step().until + ")", [this](Result<std::string> r) {
      last_ = r ? *r : "error: " + r.error().message();
      if (r && *r == "true") {
        next();
        return;
      }
      if (r && !r->empty() && r->front() == '"') {
        fail(*r);
        return;
      }
      poll_later(100);
    });
  }

  static gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer p) {
    auto* self = static_cast<PageTour*>(p);
    if (cond & G_IO_IN) {
      gchar* line = nullptr;
      if (g_io_channel_read_line(ch, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
        g_free(line);
        if (self->waiting_for_go_) {
          self->waiting_for_go_ = false;
          self->next();
        }
        return G_SOURCE_CONTINUE;
      }
    }
    return G_SOURCE_REMOVE;  // the benchmark is gone
  }

  platform::DesktopShell& shell_;
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  bool acted_ = false;
  bool waiting_for_go_ = false;
  gint64 deadline_ = 0;
  std::string last_;
};

std::unique_ptr<PageTour> g_tour;

std::string env_or_exit(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "memory benchmark program: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

}  // namespace

void adjust_core_options(AppCoreOptions& options) {
  kv::testing::ModelLayout layout(env_or_exit("KV_BENCH_MODEL_ROOT"));
  layout.add_standard();
  options.model_catalogue = layout.catalogue();
}

void attach(platform::DesktopShell& shell, AppCore&) {
  g_tour = std::make_unique<PageTour>(shell, tour(env_or_exit("KV_BENCH_MEDIA")));
  g_tour->start();
}

}  // namespace kv::bench
