/*
 * Answers the commands the page sends to its shell services. A call names a service and a command;
 * call() picks the handler, which reads its JSON arguments, works through the ports handed over by
 * bind(), and gives the outcome to the caller's reply function as a resolve or a reject. bind()
 * has to come first, as calls are refused until then. Dialogs, file access and updates may answer
 * after call() has returned, so their callbacks hold copies of what they need. Paths picked in a
 * dialog are admitted to a shared file scope, and that scope later judges the page's file-system
 * calls. Event listeners and pending updates are kept in maps behind a mutex each.
 */
#include "desktop/services/shell_services.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/app_info.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/log_output.h"
#include "base/path_text.h"
#include "base/paths.h"
#include "desktop/services/text_forms.h"
#include "desktop/services/url_policy.h"

namespace kv::platform::services {
namespace {
using nlohmann::json;

constexpr const char* kTarget = "kestrovale_lib::shell_services";

CommandReply ok(json v = nullptr) { return CommandReply::resolve(std::move(v)); }
CommandReply fail(const std::string& text) { return CommandReply::reject(text); }
// Only the message goes to the page; the error's code is dropped here.
CommandReply fail(const CodedError& e) { return CommandReply::reject(e.message()); }

// A value of the wrong type counts as absent and gives the fallback, so a caller that must tell
// the two apart has to look at the JSON itself.
std::string text_arg(const json& args, const char* key, std::string fallback = {}) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool bool_arg(const json& args, const char* key, bool fallback = false) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

// Returns a reference into `args`, or to a shared empty object when the key is absent or no
// object. It must not be kept beyond `args`, so callbacks that run later copy the values out
// first.
const json& object_arg(const json& args, const char* key) {
  static const json empty = json::object();
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_object()) return *it;
  }
  return empty;
}

CommandReply invalid(const std::string& command, const std::string& why) {
  return fail(fmt::format("invalid args for {}: {}", command, why));
}

// Lenient: entries that are no objects and extensions that are no strings are skipped, and an
// entry without a name is kept with an empty one. `options` is an object here because the callers
// get it from object_arg().
std::vector<FileFilter> filters_arg(const json& options) {
  std::vector<FileFilter> out;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return out;
  for (const json& f : *it) {
    if (!f.is_object()) continue;
    FileFilter ff{text_arg(f, "name"), {}};
    if (auto e = f.find("extensions"); e != f.end() && e->is_array())
      for (const json& x : *e)
        if (x.is_string()) ff.extensions.push_back(x.get<std::string>());
    out.push_back(std::move(ff));
  }
  return out;
}

// Used before file text goes into a reply, since JSON strings must be UTF-8.
bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte asks for: 0xE4 >> 4 is 0xe, so two follow. A
    // byte that cannot lead, such as 0x80, gives -1 and ends the check.
    const int n = c < 0x80           ? 0
                  : (c >> 5) == 0x6  ? 1
                  : (c >> 4) == 0xe  ? 2
                  : (c >> 3) == 0x1e ? 3
                                     : -1;
    // Refuses a sequence cut off by the end of the text before its bytes are read: for E4 B8
    // alone, i is 0, n is 2 and the size is 2, so 0 + 2 >= 2 fails it.
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size() + (n == 0 ? 1 : 0)) return false;
    for (int k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) >> 6) != 0x2)
        return false;
    i += static_cast<std::size_t>(n) + 1;
  }
  return true;
}

// A level that is absent, no integer or not listed below is logged as Info, so a record is not
// lost over a bad level.
log::Level page_level(const json& args) {
  int n = args.is_object() && args.contains("level") && args["level"].is_number_integer()
              ? args["level"].get<int>()
              : 3;
  switch (n) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 4:
      return log::Level::Warn;
    case 5:
      return log::Level::Error;
    default:
      return log::Level::Info;
  }
}

// The program's data and log folders, as the environment names them.
std::vector<std::filesystem::path> program_folders() {
  // A folder that cannot be determined is left out, so the list may be shorter than two or empty.
  std::vector<std::filesystem::path> out;
  if (auto data = user_data_dir()) out.push_back(*data);
  if (auto logs = user_log_dir()) out.push_back(*logs);
  return out;
}

}  // namespace

ShellServices::ShellServices(const app::ApplicationContext& context)
    : ShellServices(context, program_folders()) {}

// The folders are given by the caller here, which lets the scope be built without reading the
// environment. The scope is shared because file jobs may outlive this object.
ShellServices::ShellServices(const app::ApplicationContext& context,
                             std::vector<std::filesystem::path> own_folders)
    : context_(context), scope_(std::make_shared<FileScope>(std::move(own_folders))) {}

void ShellServices::bind(ShellPorts ports) {
  ports_ = std::move(ports);
  bound_ = true;
}

// `done` may run before this returns (window, path, app) or later (dialogs, updates, file jobs on
// run_blocking), so a caller must be ready for both.
void ShellServices::call(const std::string& service, const std::string& command, json args,
                         ReplyFn done) {
  if (!bound_) return done(fail("the shell's services are not ready"));
  try {
    if (service == "window") return done(window(command, args));
    if (service == "event") return done(event(command, args));
    if (service == "path") return done(path(command, args));
    if (service == "app") return done(app(command));
    if (service == "dialog") return dialog(command, args, std::move(done));
    // The arguments are moved, not referenced, because the file job may run after this call has
    // returned.
    if (service == "fs") return file_system(command, std::move(args), std::move(done));
    if (service == "opener") return done(opener(command, args));
    if (service == "log" && command == "log") return done(log(args));
    if (service == "clipboard-manager" && command == "write_text") {
      if (!args.contains("text") || !args["text"].is_string())
        return done(invalid(command, "text"));
      Status s = ports_.system->write_clipboard_text(args["text"].get<std::string>());
      return done(s ? ok() : fail(s.error()));
    }
    if (service == "notification" && command == "notify") {
      const json& o = object_arg(args, "options");
      // Answered at once: no notification server, or a silent one, is the
      // desktop's state, not the page's failure.
      ports_.system->notify(text_arg(o, "title"), text_arg(o, "body"), [](Status s) {
        if (!s)
          KV_WARN(kTarget, "[app][notification] notify_failed error={}",
                  log::cut(s.error().message()));
      });
      return done(ok());
    }
    if (service == "os" && command == "locale") {
      auto posix = ports_.system->posix_locale();
      auto tag = posix ? bcp47_from_posix(*posix) : std::nullopt;
      // A locale that is unset or has no BCP 47 form answers null instead of an error; the page
      // then has to choose its own default.
      return done(tag ? ok(*tag) : ok(nullptr));
    }
    if (service == "process") {
      if (command == "exit") {
        // A missing code, or one that is no integer, ends the program with 0.
        const int code =
            args.is_object() && args.contains("code") && args["code"].is_number_integer()
                ? args["code"].get<int>()
                : 0;
        // This is a request that may be held, not an immediate end, so it returns and the page
        // still gets its answer. The answer says that the exit was asked for, not that it took
        // place.
        ports_.process->exit(code);
        return done(ok());
      }
      if (command == "restart") {
        ports_.process->restart();
        return done(ok());
      }
    }
    if (service == "updater") return updater(command, args, std::move(done));
    if (service == "resources" && command == "close") return done(close_resource(args));
    // Also reached when the service is known but its command is not, for example "process" with
    // something other than exit or restart, since that block falls through.
    done(fail(fmt::format("Command plugin:{}|{} not found", service, command)));
  } catch (const std::exception& e) {
    // A throw from a handler that answers at once, such as current_path() failing in path(),
    // becomes a rejection instead of leaving the caller without an answer.
    done(fail(fmt::format("invalid args for {}: {}", command, e.what())));
  }
}

CommandReply ShellServices::window(const std::string& c, const json& args) {
  WindowControl& w = *ports_.window;
  // The comma runs the void window call first and then returns an empty success.
  if (c == "show") return w.show(), ok();
  if (c == "hide") return w.hide(), ok();
  if (c == "close") return w.close(), ok();
  if (c == "minimize") return w.minimize(), ok();
  if (c == "toggle_maximize" || c == "internal_toggle_maximize") return w.toggle_maximize(), ok();
  if (c == "is_maximized") return ok(w.is_maximized());
  if (c == "is_visible") return ok(w.is_visible());
  if (c == "is_focused") return ok(w.is_focused());
  if (c == "set_focus") return w.set_focus(), ok();
  if (c == "theme") return ok(w.theme());
  if (c == "title") return ok(w.title());
  if (c == "is_decorated") return ok(false);
  if (c == "set_theme") {
    // Absent and null both mean to follow the system's theme. Any other value must be exactly
    // "light" or "dark"; a value that is no string turns into "" below and is refused by the same
    // test.
    auto it = args.find("value");
    if (it == args.end() || it->is_null()) return w.set_theme(std::nullopt), ok();
    const std::string v = it->is_string() ? it->get<std::string>() : "";
    if (v != "light" && v != "dark") return invalid(c, "value");
    return w.set_theme(v), ok();
  }
  if (c == "set_background_color") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_array() || it->size() < 3) return invalid(c, "value");
    // Alpha starts opaque, so three numbers are enough. Values are clamped, not refused: [300, -5,
    // 16] becomes 255, 0, 16, 255. Entries after the fourth are ignored, while a fraction such as
    // 1.5 is refused.
    int rgba[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < 4 && i < it->size(); ++i) {
      if (!(*it)[i].is_number_integer()) return invalid(c, "value");
      rgba[i] = std::clamp((*it)[i].get<int>(), 0, 255);
    }
    return w.set_background_color(rgba[0], rgba[1], rgba[2], rgba[3]), ok();
  }
  if (c == "start_dragging") {
    Status s = w.start_dragging();
    return s ? ok() : fail(s.error());
  }
  return fail(fmt::format("Command plugin:window|{} not found", c));
}

CommandReply ShellServices::event(const std::string& c, const json& args) {
  const std::string name = text_arg(args, "event");
  if (c == "listen") {
    if (name.empty()) return invalid(c, "event");
    // The lock covers both the counter and the map, so two listeners cannot get the same id.
    std::lock_guard lock(listeners_mu_);
    const std::int64_t id = next_listener_++;
    listeners_[name].insert(id);
    return ok(id);
  }
  if (c == "unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_integer())
      return invalid(c, "eventId");
    std::lock_guard lock(listeners_mu_);
    // An unknown name or id is still answered with success, so unlistening twice does no harm. A
    // name is dropped with its last id, which means a name in the map has at least one listener.
    if (auto it = listeners_.find(name); it != listeners_.end()) {
      it->second.erase(args["eventId"].get<std::int64_t>());
      if (it->second.empty()) listeners_.erase(it);
    }
    return ok();
  }
  if (c == "emit" || c == "emit_to") {
    if (name.empty()) return invalid(c, "event");
    // An event without a payload is sent with null. No lock is held while sending, so a listen or
    // unlisten that follows from it does not wait on this call.
    const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    Status s = ports_.emit(name, payload);
    return s ? ok() : fail(s.error());
  }
  return fail(fmt::format("Command plugin:event|{} not found", c));
}

CommandReply ShellServices::path(const std::string& c, const json& args) {
  if (c == "join" || c == "resolve") {
    std::vector<std::string> parts;
    if (auto it = args.find("paths"); it != args.end() && it->is_array())
      for (const json& p : *it)
        if (p.is_string()) parts.push_back(p.get<std::string>());
    if (c == "resolve") {
      // Relative parts resolve against the program's working folder.
      std::size_t start = 0;
      // The last absolute part wins and what stands before it is dropped: for "a", "/b", "c" start
      // is 1 and "/b", "c" are joined.
      for (std::size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].empty() && parts[i][0] == '/') start = i;
      std::vector<std::string> tail(parts.begin() + static_cast<std::ptrdiff_t>(start),
                                    parts.end());
      // With no absolute part the working folder goes in front: "a", "b" becomes the working
      // folder, "a", "b". No parts at all give the working folder itself.
      if (tail.empty() || tail[0].empty() || tail[0][0] != '/')
        tail.insert(tail.begin(), std::filesystem::current_path().string());
      return ok(join_paths(tail));
    }
    return ok(join_paths(parts));
  }
  const std::string p = text_arg(args, "path");
  if (c == "normalize") return ok(normalize_path(p));
  if (c == "basename") {
    std::string b = path_basename(p);
    const std::string ext = text_arg(args, "ext");
    // The suffix is cut only from a longer name: "a.txt" with ".txt" gives "a", but a file called
    // ".txt" keeps its name instead of becoming empty.
    if (!ext.empty() && b.size() > ext.size() &&
        b.compare(b.size() - ext.size(), ext.size(), ext) == 0)
      b.resize(b.size() - ext.size());
    return ok(b);
  }
  if (c == "dirname") return ok(path_dirname(p));
  if (c == "extname") return ok(path_extname(p));
  if (c == "is_absolute") return ok(!p.empty() && p[0] == '/');
  return fail(fmt::format("Command plugin:path|{} not found", c));
}

CommandReply ShellServices::app(const std::string& c) {
  if (c == "name") return ok(context_.config.product_name);
  if (c == "version") return ok(context_.config.version);
  if (c == "identifier") return ok(context_.config.identifier);
  if (c == "bundle_type") return ok("deb");
  if (c == "supports_multiple_windows") return ok(false);
  return fail(fmt::format("Command plugin:app|{} not found", c));
}

void ShellServices::dialog(const std::string& c, const json& args, ReplyFn done) {
  const json& o = object_arg(args, "options");
  if (c == "open") {
    OpenDialogOptions opt;
    opt.title = text_arg(o, "title");
    opt.directory = bool_arg(o, "directory");
    opt.multiple = bool_arg(o, "multiple");
    opt.filters = filters_arg(o);
    opt.default_path = text_arg(o, "defaultPath");
    // JSON text can hold a NUL, and a C string would end there, so the dialog would start from a
    // different path than the one asked for.
    if (holds_nul(opt.default_path)) return done(invalid(c, "defaultPath holds a NUL byte"));
    // The options are captured by copy because the user answers long after `args` is gone. `this`
    // is captured as a plain pointer, so these services must outlive an open dialog.
    ports_.dialogs->open(opt, [this, opt, done](std::optional<std::vector<std::string>> picked) {
      if (!picked || picked->empty()) return done(ok(nullptr));
      // A name no answer can carry is refused on its own; the rest of the pick goes on.
      DesktopPaths paths = sort_desktop_paths(std::move(*picked));
      json out = json::array();
      for (const std::string& p : paths.taken) {
        // Admitting is what lets later file-system calls use the path. The page gets the admitted
        // form, not the picked one, so that both sides name the same path. This `c` is that path
        // and no longer the command.
        auto c = opt.directory ? scope_->admit_folder(p) : scope_->admit_file(p);
        // Unlike a refused name, a failed admission rejects the whole pick, even if earlier paths
        // in the loop were already admitted.
        if (!c) return done(fail(c.error()));
        // Through a link, the name it ends at may be one no answer can carry.
        if (path_text_fault(*c)) {
          paths.refused.push_back(escaped_path(*c));
          continue;
        }
        if (!opt.directory && ports_.admit_playback) {
          // Failing to admit a file for playback is only logged; its path still goes to the page.
          if (Status s = ports_.admit_playback(*c); !s)
            KV_WARN(kTarget, "[app][dialog] playback_admit_failed error={}",
                    log::cut(s.error().message()));
        }
        out.push_back(*c);
      }
      tell_refused(paths.refused);
      // Nothing left: as if nothing was picked; the page shows the refusal.
      if (out.empty()) return done(ok(nullptr));
      // The shape follows the option and not the count: with `multiple` a single pick is still an
      // array, otherwise the first path is sent as plain text.
      done(opt.multiple ? ok(out) : ok(out[0]));
    });
    return;
  }
  if (c == "save") {
    SaveDialogOptions opt;
    opt.title = text_arg(o, "title");
    opt.default_path = text_arg(o, "defaultPath");
    opt.filters = filters_arg(o);
    if (holds_nul(opt.default_path)) return done(invalid(c, "defaultPath holds a NUL byte"));
    ports_.dialogs->save(opt, [this, done](std::optional<std::string> picked) {
      if (!picked) return done(ok(nullptr));
      // Checked before admission, so a name the reply cannot carry is never added to the scope.
      // The admitted form is checked again below.
      if (path_text_fault(*picked)) {
        tell_refused({escaped_path(*picked)});
        return done(ok(nullptr));
      }
      auto c = scope_->admit_save_target(*picked);
      if (c && path_text_fault(*c)) {  // its folder, through a link
        tell_refused({escaped_path(*c)});
        return done(ok(nullptr));
      }
      done(c ? ok(*c) : fail(c.error()));
    });
    return;
  }
  if (c == "message") {
    MessageDialogOptions opt;
    opt.title = text_arg(args, "title");
    opt.message = text_arg(args, "message");
    opt.kind = text_arg(args, "kind", "info");
    opt.ok_label = text_arg(args, "okButtonLabel");
    opt.cancel_label = text_arg(args, "cancelButtonLabel");
    const std::string buttons = text_arg(args, "buttons");
    // Cancel is left out only for "Ok" without a cancel label. "Ok" with a label of "No" still
    // shows both buttons.
    opt.with_cancel = !(buttons == "Ok" && opt.cancel_label.empty());
    ports_.dialogs->message(opt, [done](bool chose_ok) { done(ok(chose_ok)); });
    return;
  }
  done(fail(fmt::format("Command plugin:dialog|{} not found", c)));
}

// Logs each path and then sends them all in one event. The names must already be in a form JSON
// can carry, which is why callers here pass them through escaped_path(). A failed event is only
// logged, so the dialog's own answer still follows.
void ShellServices::tell_refused(const std::vector<std::string>& refused) {
  if (refused.empty()) return;
  for (const std::string& p : refused) KV_WARN(kTarget, "[app][dialog] path_refused path={}", p);
  if (!ports_.emit) return;
  if (Status s = ports_.emit(kPathsRefusedEvent, {{"paths", refused}}); !s)
    KV_WARN(kTarget, "[app][dialog] refusal_event_failed error={}", s.error().message());
}

namespace {

// One file-system call, judged by `scope`; any thread.
CommandReply file_call(const FileScope& scope, const std::string& c, const json& args) {
  const std::string raw = text_arg(args, "path");
  if (c == "exists") {
    auto p = scope.for_metadata(raw);
    if (!p) return fail(p.error());
    std::error_code ec;
    // symlink_status does not follow a link at the path's last name, so a link whose target is
    // gone still counts as existing. The error code overload keeps a failed lookup from throwing.
    return ok(std::filesystem::exists(std::filesystem::symlink_status(*p, ec)));
  }
  if (c == "stat") {
    auto p = scope.for_metadata(raw);
    if (!p) return fail(p.error());
    struct ::stat st {};
    if (::lstat(p->c_str(), &st) != 0)
      return fail(fmt::format("failed to get metadata of {}: {}", raw, std::strerror(errno)));
    // Times are in milliseconds: 12 s and 345678901 ns give 12000 + 345 = 12345. "readonly" looks
    // at the owner's write bit alone, which need not match what this process may do. As lstat is
    // used, a link is reported as a link.
    return ok({{"isFile", S_ISREG(st.st_mode)},
               {"isDirectory", S_ISDIR(st.st_mode)},
               {"isSymlink", S_ISLNK(st.st_mode)},
               {"size", static_cast<std::uint64_t>(st.st_size)},
               {"mtime",
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000},
               {"readonly", (st.st_mode & S_IWUSR) == 0}});
  }
  if (c == "read_text_file") {
    auto p = scope.for_read(raw);
    if (!p) return fail(p.error());
    // O_NONBLOCK: a pipe at the name would otherwise wait for a writer; only a
    // regular file is read.
    const int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fail(fmt::format("failed to read {}: {}", raw, std::strerror(errno)));
    // The type is taken from the open descriptor, not from the name, so it belongs to the very
    // file that is read next.
    struct ::stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(fmt::format("failed to read {}: {}", raw, kNotRegularFile));
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    // Saved at once, because close() may change errno before the message is built.
    const int e = errno;
    ::close(fd);
    if (n < 0) return fail(fmt::format("failed to read {}: {}", raw, std::strerror(e)));
    if (!valid_utf8(text)) return fail(fmt::format("failed to read {}: not valid UTF-8", raw));
    return ok(text);
  }
  if (c == "write_file" || c == "write") {
    const json& o = object_arg(args, "options");
    // Writing replaces the file whole, so a request to append is refused rather than silently
    // overwriting what is there.
    if (bool_arg(o, "append")) return invalid(c, "appending is not offered");
    const bool create_new = bool_arg(o, "createNew");
    auto p = scope.for_write(raw, create_new);
    if (!p) return fail(p.error());
    std::string bytes;
    auto it = args.find("data");
    // "data" is taken first and "contents" only when it is absent. Either may be text or an array
    // of byte values: [72, 105] writes "Hi", while [256] refuses the whole call before the file is
    // touched.
    if (it == args.end()) it = args.find("contents");
    if (it == args.end()) return invalid(c, "data");
    if (it->is_string()) {
      bytes = it->get<std::string>();
    } else if (it->is_array()) {
      bytes.reserve(it->size());
      for (const json& b : *it) {
        if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
          return invalid(c, "data");
        bytes.push_back(static_cast<char>(b.get<int>()));
      }
    } else {
      return invalid(c, "data");
    }
    // A new file beside the chosen one takes its name once whole, so a full
    // disk leaves an earlier export as it was; the folder is the one chosen,
    // reached through no link.
    auto written = write_chosen_file(*p, bytes, {.create_new = create_new, .mode = std::nullopt});
    if (!written) return fail(fmt::format("failed to write {}: {}", p->string(), written.error()));
    return ok();
  }
  return fail(fmt::format("Command plugin:fs|{} not found", c));
}

}  // namespace

void ShellServices::file_system(const std::string& command, json args, ReplyFn done) {
  // The job holds what it uses: the window's services may be gone when it ends.
  auto job = [scope = scope_, command, args = std::move(args), done]() {
    // The job may run after call() has returned, beyond the reach of its catch, so it turns
    // exceptions into a rejection itself.
    try {
      done(file_call(*scope, command, args));
    } catch (const std::exception& e) {
      done(fail(fmt::format("invalid args for {}: {}", command, e.what())));
    }
  };
  // Without run_blocking the file work is done here and `done` runs before this returns; with it,
  // `done` may be called on whatever thread runs the job.
  if (!ports_.run_blocking) return job();
  ports_.run_blocking(std::move(job));
}

CommandReply ShellServices::opener(const std::string& c, const json& args) {
  if (c == "open_url") {
    const std::string url = text_arg(args, "url");
    // The URL is checked against the grant before the desktop sees it, as open_url() expects a
    // checked one.
    if (Status s = check_open_url(context_.grant, url); !s) return fail(s.error());
    Status s = ports_.system->open_url(url);
    return s ? ok() : fail(s.error());
  }
  if (c == "reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (auto it = args.find("paths"); it != args.end() && it->is_array()) {
      for (const json& p : *it)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    } else {
      // Without a "paths" array the single "path" is used; if that is missing too, its empty text
      // is refused below.
      paths.push_back(text_arg(args, "path"));
    }
    // Paths are checked and shown one at a time, so a bad third path rejects the call after the
    // first two have been shown. An empty array succeeds and does nothing.
    for (const std::string& p : paths) {
      if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return invalid(c, "path");
      std::error_code ec;
      if (!std::filesystem::exists(p, ec)) return fail(fmt::format("path does not exist: {}", p));
      Status s = ports_.system->reveal_item(p);
      if (!s) return fail(s.error());
    }
    return ok();
  }
  return fail(fmt::format("Command plugin:opener|{} not found", c));
}

namespace {

std::optional<std::int64_t> rid_arg(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Event names the page may have a channel's events sent under.
bool valid_channel(const std::string& name) {
  // Letters, digits and - _ : / are allowed, up to 128 characters: "update:progress/1" passes,
  // "a.b" and an empty name do not.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

json download_event_json(const DownloadEvent& e) {
  switch (e.kind) {
    case DownloadEvent::Kind::Started:
      // The length is null when the download's size is not known, so the page cannot count on a
      // percentage.
      return {{"event", "Started"},
              {"data",
               {{"contentLength", e.content_length ? json(*e.content_length) : json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  // The doubled braces make an object with one key; a single pair would make an array of two
  // strings.
  return {{"event", "Finished"}};
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

void ShellServices::updater(const std::string& c, const json& args, ReplyFn done) {
  // A shared pointer of its own, which the download callback also holds, so the updater lives
  // until that callback is done.
  std::shared_ptr<Updater> up = ports_.updater;
  if (!up) return done(fail("the updater is not available in this build"));
  if (c == "check") {
    up->check([this, done](Result<std::optional<UpdateOffer>> r) {
      if (!r) return done(fail(r.error().message()));
      if (!*r) return done(ok(nullptr));
      const UpdateOffer& offer = **r;
      // Parsed without exceptions: text that is not valid JSON gives a discarded value, sent as {}
      // below, so the offer still reaches the page.
      json raw = json::parse(offer.raw_json, nullptr, false);
      std::int64_t rid = 0;
      {
        std::lock_guard lock(updates_mu_);
        // Ids only count up, so an old id never names a newer offer. The entry stays until the
        // page closes it, even after an install.
        rid = next_rid_++;
        updates_[rid] = PendingUpdate{offer, {}, false, false};
      }
      done(ok({{"currentVersion", offer.current_version},
               {"version", offer.version},
               {"date", optional_text(offer.date)},
               {"body", optional_text(offer.body)},
               {"rawJson", raw.is_discarded() ? json::object() : raw},
               {"rid", rid}}));
    });
    return;
  }
  if (c != "download" && c != "download_and_install" && c != "install")
    return done(fail(fmt::format("Command plugin:updater|{} not found", c)));
  auto rid = rid_arg(args);
  if (!rid) return done(invalid(c, "rid"));
  if (c == "install") return install_pending(*rid, std::move(done));

  const std::string channel = text_arg(args, "channel");
  if (!valid_channel(channel)) return done(invalid(c, "channel"));
  UpdateOffer offer;
  {
    std::lock_guard lock(updates_mu_);
    auto it = updates_.find(*rid);
    if (it == updates_.end()) return done(fail(fmt::format("no pending update with id {}", *rid)));
    if (it->second.busy) return done(fail("the update is already being downloaded or installed"));
    // Testing and setting busy under one lock makes this the entry's only running operation. The
    // offer is copied so that the download can start with the lock released.
    it->second.busy = true;
    offer = it->second.offer;
  }
  auto emit = ports_.emit;
  const bool then_install = c == "download_and_install";
  up->download(
      offer,
      [emit, channel](const DownloadEvent& e) {
        // Progress is best effort: a failed event is ignored and the download goes on.
        if (emit) (void)emit(channel, download_event_json(e));
      },
      [this, up, rid = *rid, then_install, done](Result<std::string> file) {
        bool install_now = false;
        {
          std::lock_guard lock(updates_mu_);
          auto it = updates_.find(rid);
          if (file && it != updates_.end() && !it->second.closed) {
            // A repeated download replaces the earlier file. The paths are compared first, because
            // discarding an identical one would delete the file just fetched.
            if (!it->second.file.empty() && it->second.file != *file) up->discard(it->second.file);
            it->second.file = *file;
            install_now = then_install;
          } else if (file) {
            // The page closed the update during the download, so nothing else refers to this file.
            up->discard(*file);
          }
          if (it != updates_.end()) {
            // Cleared before install_pending() runs, which refuses a busy entry and takes the same
            // lock; that is why it is called only after this block.
            it->second.busy = false;
            if (it->second.closed) updates_.erase(it);
          }
        }
        if (!file) return done(fail(file.error().message()));
        // When the update was closed meanwhile, a plain download still succeeds, but
        // download_and_install is rejected because its second half did not happen.
        if (!install_now) return done(then_install ? fail("the update was released") : ok());
        install_pending(rid, done);
      });
}

// Both ways in come through updater(), which has already made sure that there is an updater.
void ShellServices::install_pending(std::int64_t rid, ReplyFn done) {
  std::string file;
  {
    std::lock_guard lock(updates_mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) return done(fail(fmt::format("no pending update with id {}", rid)));
    if (it->second.busy) return done(fail("the update is already being downloaded or installed"));
    if (it->second.file.empty()) return done(fail("the update has not been downloaded"));
    it->second.busy = true;
    // The file is taken out of the entry, so closing the update cannot discard it while it is
    // being installed. After a failed install the entry has no file, and a new download is needed
    // before the next try.
    file = std::exchange(it->second.file, {});
  }
  ports_.updater->install(file, [this, rid, done](Status s) {
    {
      std::lock_guard lock(updates_mu_);
      auto it = updates_.find(rid);
      if (it != updates_.end()) {
        it->second.busy = false;
        // A close that came during the install was only noted, so the entry is removed here.
        if (it->second.closed) updates_.erase(it);
      }
    }
    done(s ? ok() : fail(s.error().message()));
  });
}

// An idle update is removed at once and its file discarded. A busy one is only marked closed and
// answered with success; the running download or install removes it when it ends.
CommandReply ShellServices::close_resource(const json& args) {
  auto rid = rid_arg(args);
  if (!rid) return invalid("close", "rid");
  std::string file;
  {
    std::lock_guard lock(updates_mu_);
    auto it = updates_.find(*rid);
    if (it == updates_.end()) return fail(fmt::format("no resource with id {}", *rid));
    if (it->second.busy) {
      it->second.closed = true;  // its download or install ends first
      return ok();
    }
    // Copied before the erase, which destroys the entry, and discarded once the lock is released.
    file = it->second.file;
    updates_.erase(it);
  }
  if (!file.empty() && ports_.updater) ports_.updater->discard(file);
  return ok();
}

CommandReply ShellServices::log(const json& args) {
  const std::string message = text_arg(args, "message");
  // An empty location is treated as none, so the record does not carry a blank one.
  std::optional<std::string> location;
  if (args.contains("location") && args["location"].is_string() &&
      !args["location"].get<std::string>().empty())
    location = args["location"].get<std::string>();
  kv::log::write_frontend_record(page_level(args), message, location);
  return ok();
}

}  // namespace kv::platform::services
