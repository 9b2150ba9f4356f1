/*
 * Stands in for the desktop behind the harness's shell services: each port class here holds a
 * reference to one ScriptedShell and keeps no state of its own. A call from the page changes the
 * window flags, appends to a record list or takes the front of an answer queue, while the test
 * fills the queues, sets the flags and reads the lists back. The shell's mutex guards that shared
 * state, and dialog and notification callbacks run after it is released.
 */
#include "scripted_shell.h"

#include "app/path_opener.h"

namespace kv::bridge_harness {
namespace {
using nlohmann::json;
namespace ps = platform::services;

json filters_json(const std::vector<ps::FileFilter>& filters) {
  json out = json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

}  // namespace

// Stays outside the unnamed namespace, like the port classes below: the header befriends these
// names in kv::bridge_harness, and a class inside the unnamed namespace would be another type
// without access to the private members.
class ScriptedWindow final : public ps::WindowControl {
 public:
  explicit ScriptedWindow(ScriptedShell& s) : s_(s) {}
  void show() override { set(true, s_.focused_); }
  void hide() override { set(false, false); }
  void close() override { set(false, false); }
  void minimize() override { set(s_.visible_, false); }
  void toggle_maximize() override {
    std::lock_guard lock(s_.mu_);
    s_.maximized_ = !s_.maximized_;
  }
  bool is_maximized() override { return get(s_.maximized_); }
  bool is_visible() override { return get(s_.visible_); }
  bool is_focused() override { return get(s_.focused_); }
  // Focus brings a hidden window up as well; only set_window can leave it focused but not visible.
  void set_focus() override { set(true, true); }
  void set_theme(std::optional<std::string>) override {}
  std::string theme() override { return "light"; }
  void set_background_color(int, int, int, int) override {}
  Status start_dragging() override { return {}; }
  std::string title() override { return "Kestrovale"; }

 private:
  void set(bool visible, bool focused) {
    std::lock_guard lock(s_.mu_);
    s_.visible_ = visible;
    s_.focused_ = focused;
  }
  // Takes a reference so that the flag is read here, under the lock; by value it would be read
  // before the call.
  bool get(const bool& flag) {
    std::lock_guard lock(s_.mu_);
    return flag;
  }
  ScriptedShell& s_;
};

// Recording a dialog and taking its answer share one critical section, so concurrent dialogs of a
// kind take answers in the order they are recorded. The `multiple` and `directory` options are
// noted but not checked against the answer.
class ScriptedDialogs final : public ps::Dialogs {
 public:
  explicit ScriptedDialogs(ScriptedShell& s) : s_(s) {}
  void open(const ps::OpenDialogOptions& o, PathsDone done) override {
    std::optional<std::vector<std::string>> answer;
    {
      std::lock_guard lock(s_.mu_);
      s_.dialogs_.push_back({{"kind", "open"},
                             {"title", o.title},
                             {"directory", o.directory},
                             {"multiple", o.multiple},
                             {"defaultPath", o.default_path},
                             {"filters", filters_json(o.filters)}});
      if (!s_.open_answers_.empty()) {
        answer = s_.open_answers_.front();
        s_.open_answers_.pop_front();
      }
    }
    // Runs with the lock released: a callback that opens the next dialog would otherwise lock mu_
    // twice on one thread.
    done(answer);
  }
  void save(const ps::SaveDialogOptions& o, PathDone done) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(s_.mu_);
      s_.dialogs_.push_back({{"kind", "save"},
                             {"title", o.title},
                             {"defaultPath", o.default_path},
                             {"filters", filters_json(o.filters)}});
      if (!s_.save_answers_.empty()) {
        answer = s_.save_answers_.front();
        s_.save_answers_.pop_front();
      }
    }
    done(answer);
  }
  void message(const ps::MessageDialogOptions& o, std::function<void(bool)> done) override {
    bool answer = false;
    {
      std::lock_guard lock(s_.mu_);
      s_.dialogs_.push_back({{"kind", "message"},
                             {"title", o.title},
                             {"message", o.message},
                             {"level", o.kind},
                             {"okLabel", o.ok_label},
                             {"cancelLabel", o.cancel_label}});
      if (!s_.message_answers_.empty()) {
        answer = s_.message_answers_.front();
        s_.message_answers_.pop_front();
      }
    }
    done(answer);
  }

 private:
  ScriptedShell& s_;
};

class RecordingSystem final : public ps::SystemServices {
 public:
  explicit RecordingSystem(ScriptedShell& s) : s_(s) {}
  Status write_clipboard_text(const std::string& text) override { return add(s_.clipboard_, text); }
  Status open_url(const std::string& url) override { return add(s_.urls_, url); }
  Status reveal_item(const std::string& path) override { return add(s_.revealed_, path); }
  void notify(const std::string& title, const std::string& body,
              std::function<void(Status)> done) override {
    done(add(s_.notifications_, json{{"title", title}, {"body", body}}));
  }
  std::optional<std::string> posix_locale() override {
    std::lock_guard lock(s_.mu_);
    return s_.posix_locale_;
  }

 private:
  Status add(json& list, json value) {
    std::lock_guard lock(s_.mu_);
    list.push_back(std::move(value));
    return {};
  }
  ScriptedShell& s_;
};

class RecordingProcess final : public ps::ProcessControl {
 public:
  explicit RecordingProcess(ScriptedShell& s) : s_(s) {}
  // Notes the code and returns, so the harness keeps running; exit(0) is recorded as {"exit": 0},
  // a restart as the plain string "restart".
  void exit(int code) override {
    std::lock_guard lock(s_.mu_);
    s_.process_.push_back({{"exit", code}});
  }
  void restart() override {
    std::lock_guard lock(s_.mu_);
    s_.process_.push_back("restart");
  }

 private:
  ScriptedShell& s_;
};

class RecordingOpener final : public app::PathOpener {
 public:
  explicit RecordingOpener(ScriptedShell& s) : s_(s) {}
  Result<void, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(s_.mu_);
    s_.opened_.push_back(path);
    return {};
  }

 private:
  ScriptedShell& s_;
};

std::shared_ptr<app::PathOpener> ScriptedShell::path_opener() {
  return std::make_shared<RecordingOpener>(*this);
}

// Each call builds new window, dialog, system and process ports over the same state, but hands out
// the same updater. The ports hold plain references, so this object must outlive them.
ps::ShellPorts ScriptedShell::ports() {
  ps::ShellPorts p;
  p.window = std::make_unique<ScriptedWindow>(*this);
  p.dialogs = std::make_unique<ScriptedDialogs>(*this);
  p.system = std::make_unique<RecordingSystem>(*this);
  p.process = std::make_unique<RecordingProcess>(*this);
  p.updater = updater_;
  return p;
}

// Handles one key per call, looked for in the order open, save, message: {"open": null, "save":
// "a"} queues only the cancelled open dialog. On false no queue has changed.
bool ScriptedShell::queue_dialog_answer(const json& request) {
  if (!request.is_object()) return false;
  std::lock_guard lock(mu_);
  if (auto it = request.find("open"); it != request.end()) {
    if (it->is_null()) {
      // A queued null keeps its place in line: null and then ["a"] cancels the first dialog and
      // gives "a" to the second.
      open_answers_.push_back(std::nullopt);
      return true;
    }
    if (!it->is_array()) return false;
    std::vector<std::string> paths;
    for (const json& p : *it) {
      if (!p.is_string()) return false;
      paths.push_back(p.get<std::string>());
    }
    open_answers_.push_back(std::move(paths));
    return true;
  }
  if (auto it = request.find("save"); it != request.end()) {
    if (it->is_null())
      save_answers_.push_back(std::nullopt);
    else if (it->is_string())
      save_answers_.push_back(it->get<std::string>());
    else
      return false;
    return true;
  }
  if (auto it = request.find("message"); it != request.end() && it->is_boolean()) {
    message_answers_.push_back(it->get<bool>());
    return true;
  }
  return false;
}

// A value that is not a boolean leaves its flag as it was. contains() comes first because
// operator[] on a const json needs an existing key.
void ScriptedShell::set_window(const json& request) {
  std::lock_guard lock(mu_);
  if (request.contains("visible") && request["visible"].is_boolean()) visible_ = request["visible"];
  if (request.contains("focused") && request["focused"].is_boolean()) focused_ = request["focused"];
}

// Copies everything under one lock, so the lists belong to one moment. Nothing is cleared: entries
// from earlier steps of a test stay in.
json ScriptedShell::record() {
  std::lock_guard lock(mu_);
  return {{"dialogs", dialogs_},     {"notifications", notifications_},
          {"clipboard", clipboard_}, {"urls", urls_},
          {"revealed", revealed_},   {"opened", opened_},
          {"process", process_},     {"visible", visible_},
          {"focused", focused_}};
}

}  // namespace kv::bridge_harness
