// The page's "plugin:" services that passed the permission grant: window,
// event, path, app, dialog, fs, clipboard-manager, opener, notification, os,
// process, log and updater. Built before the window (the shell takes it in its
// options) and bound to the window's ports once the window exists; a call
// before that is refused.
//
//   ShellServices services(context);
//   opts.plugins = &services;                       // DesktopShellOptions
//   auto shell = DesktopShell::create(opts);
//   services.bind(make_gtk_ports(**shell));         // gtk_services.h
//
// Calls arrive on the main thread; each answers once through `done`, the
// updater's from the thread its work ended on and the file system's ("fs")
// from the blocking pool its work runs on (ShellPorts::run_blocking): a slow
// disk, or a pipe that waits for a reader, never holds the window. A checked update is held as a
// resource (its "rid") until the page closes it ("plugin:resources|close");
// a download's events go to the page under the channel name it gave. A picked
// name that no answer can carry (not UTF-8, a NUL byte) is left out of the
// dialog's answer (null when nothing is left) and told to the page as
// "window://paths-refused" {paths: [escaped, ...]}.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/application_context.h"
#include "desktop/desktop_shell.h"
#include "desktop/services/file_scope.h"
#include "desktop/services/service_ports.h"

namespace kv::platform::services {

struct ShellPorts {
  std::unique_ptr<WindowControl> window;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<SystemServices> system;
  std::unique_ptr<ProcessControl> process;
  // Delivers an event to the page (and to the page's listeners, in order).
  std::function<Status(const std::string&, const nlohmann::json&)> emit;
  // Makes a file picked in the open dialog playable through the local-file
  // scheme (optional).
  std::function<Status(const std::string&)> admit_playback;
  // The updater (optional: without it the updater's commands are refused).
  std::shared_ptr<Updater> updater;
  // Runs file work away from the main thread: the core's blocking pool
  // (optional: without it the work runs on the calling thread).
  std::function<void(std::function<void()>)> run_blocking;
};

class ShellServices : public PluginServices {
 public:
  // No page write reaches into `own_folders`: by default the program's data
  // and log folders as the environment names them.
  explicit ShellServices(const app::ApplicationContext& context);
  ShellServices(const app::ApplicationContext& context,
                std::vector<std::filesystem::path> own_folders);

  void bind(ShellPorts ports);
  void call(const std::string& service, const std::string& command, nlohmann::json args,
            ReplyFn done) override;

  // What the dialogs admitted in this run.
  FileScope& file_scope() { return *scope_; }

 private:
  CommandReply window(const std::string& command, const nlohmann::json& args);
  CommandReply event(const std::string& command, const nlohmann::json& args);
  CommandReply path(const std::string& command, const nlohmann::json& args);
  CommandReply app(const std::string& command);
  void dialog(const std::string& command, const nlohmann::json& args, ReplyFn done);
  // Logs the escaped forms of picked paths that no answer can carry and tells
  // the page ("window://paths-refused").
  void tell_refused(const std::vector<std::string>& refused);
  void file_system(const std::string& command, nlohmann::json args, ReplyFn done);
  CommandReply opener(const std::string& command, const nlohmann::json& args);
  CommandReply log(const nlohmann::json& args);
  void updater(const std::string& command, const nlohmann::json& args, ReplyFn done);
  void install_pending(std::int64_t rid, ReplyFn done);
  CommandReply close_resource(const nlohmann::json& args);

  // A pending update (the page's resource handle): the offer, and the
  // verified file once downloaded.
  struct PendingUpdate {
    UpdateOffer offer;
    std::string file;
    bool busy = false;    // a download or install of it is running
    bool closed = false;  // released while busy: its file goes when the work ends
  };

  const app::ApplicationContext& context_;
  ShellPorts ports_;
  bool bound_ = false;
  // Shared with file work still running on the blocking pool.
  std::shared_ptr<FileScope> scope_;
  std::mutex listeners_mu_;
  std::map<std::string, std::set<std::int64_t>> listeners_;
  std::int64_t next_listener_ = 1;
  std::mutex updates_mu_;
  std::map<std::int64_t, PendingUpdate> updates_;
  std::int64_t next_rid_ = 1;
};

}  // namespace kv::platform::services
