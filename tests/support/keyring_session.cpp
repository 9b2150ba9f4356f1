/*
 * Runs a private D-Bus daemon with a gnome-keyring daemon on it, under fresh temporary
 * directories, and runs child programs against them. Order matters at the start: the bus has to
 * answer before the keyring is spawned, because the keyring claims its name there, and this
 * process's own bus address changes only once that name has an owner. Each program is started
 * through one spawn helper, which lays extra variables over a copy of the current environment.
 * Readiness is found by polling the bus, a failed start aborts the process, and exit handlers stop
 * the daemons before deleting their directories.
 */
#include "support/keyring_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace kv::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "keyring session: %s\n", what.c_str());
  std::abort();
}

// Goes through a map so that an extra variable replaces the inherited one instead of standing
// beside it: HOME=/root with an extra HOME=/tmp/x gives the single entry HOME=/tmp/x.
std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    // Splits at the first '=', so A=b=c keeps b=c as its value; an entry with no '=' is dropped.
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged while they are
// used. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv`; `stdin_text` (when given) is written to its standard input,
// which is then closed; its standard output goes to `out_fd` (-1: /dev/null).
int spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::optional<std::string>& stdin_text, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int in_pipe[2] = {-1, -1};
  if (stdin_text) {
    // Close-on-exec keeps both original ends out of the started program; the copy made at
    // descriptor 0 loses the flag and stays. The child therefore sees end of file as soon as this
    // side closes its write end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto envs = merged_env(env);
  auto envp = c_strings(envs);
  auto args = c_strings(argv);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (stdin_text) {
    ::close(in_pipe[0]);
    if (rc == 0) {
      // The only text passed here is a six-byte password, well within a pipe's capacity, so the
      // write need not wait for the child to read.
      const ssize_t n = ::write(in_pipe[1], stdin_text->data(), stdin_text->size());
      (void)n;
    }
    ::close(in_pipe[1]);
  }
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

// Without the `own` rule the daemon would refuse the keyring its name on the bus.
void write_bus_config(const fs::path& file, const fs::path& socket) {
  std::ofstream out(file);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n"
         "  <listen>unix:path="
      << socket.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
}

// Waits for a state, polling, up to 20 s.
template <class F>
bool wait_until(F done) {
  // The deadline is looked at only between calls of `done`, so a slow call can run past it; a
  // state already reached returns at once without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `name` has an owner on the bus at `address` (a private connection,
// not GLib's shared session one).
bool name_has_owner(const std::string& address, const char* name) {
  GError* err = nullptr;
  // While the daemon has not yet made its socket this fails, which counts as "no owner yet" so
  // that wait_until tries again. The message-bus flag makes GLib send the Hello a bus expects
  // before other calls.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_clear_error(&err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  bool owned = false;
  if (r) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  }
  g_clear_error(&err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

struct Bus {
  fs::path root;
  std::string address;
  int pid = -1;
};

// Returns only when the bus answers: the name asked for belongs to the daemon itself, so an owner
// means it accepts connections and handles calls.
Bus start_bus(const fs::path& root) {
  fs::create_directories(root);
  const fs::path socket = root / "bus.socket";
  write_bus_config(root / "bus.conf", socket);
  Bus b{root, "unix:path=" + socket.string(), -1};
  // --nofork keeps the daemon under the pid returned here, which stop() later signals and reaps.
  b.pid = spawn({"dbus-daemon", "--nofork", "--config-file=" + (root / "bus.conf").string()}, {},
                std::nullopt);
  if (!wait_until([&] { return name_has_owner(b.address, "org.freedesktop.DBus"); }))
    die("the private bus did not start");
  return b;
}

// Waits for the process to be gone, so its directory can be removed afterwards. Resetting the pid
// makes a second call do nothing instead of signalling a number the system may have reused.
void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

fs::path fresh_root(const char* name) {
  // mkdtemp replaces the X's in place, hence the writable string.
  std::string templ = (fs::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
  if (!mkdtemp(templ.data())) die("mkdtemp");
  return templ;
}

}  // namespace

KeyringSession& KeyringSession::use() {
  // The exit handler is registered only after start() has succeeded, and can name `session`
  // without a capture because it is static.
  static KeyringSession* session = [] {
    auto* s = new KeyringSession();
    s->start();
    std::atexit([] { delete session; });
    return s;
  }();
  return *session;
}

void KeyringSession::start() {
  root_ = fresh_root("kv-keyring");
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "runtime");
  // The XDG base directory specification wants the runtime directory open to its owner alone.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  Bus bus = start_bus(root_ / "bus");
  address_ = bus.address;
  bus_pid_ = bus.pid;
  // --unlock reads the password from standard input up to its end, and --foreground keeps the pid
  // valid for stop(). env() reads address_, so that has to be set before this.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       env(), std::string("testpw"));
  if (!wait_until([&] { return name_has_owner(address_, "org.freedesktop.secrets"); }))
    die("gnome-keyring did not take the Secret Service name");
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

KeyringSession::~KeyringSession() {
  // The keyring goes first, while its bus is still there. Both are reaped before the directory is
  // removed, and the error_code form keeps remove_all from throwing out of a destructor.
  stop(keyring_pid_);
  stop(bus_pid_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// XDG_DATA_HOME is set along with HOME because an inherited value would win over HOME and lead
// back to the real user's files.
std::map<std::string, std::string> KeyringSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", (root_ / "home").string()},
          {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}};
}

std::optional<std::string> KeyringSession::secret_tool_lookup(const std::string& service,
                                                              const std::string& account) const {
  ChildResult r =
      run_child({"secret-tool", "lookup", "service", service, "account", account}, env());
  // A failed lookup gives none, while an empty output with status 0 gives an empty string.
  if (r.status != 0) return std::nullopt;
  return r.out;
}

std::string KeyringSession::bus_without_secret_service() {
  // Unlike use(), this leaves the process's own DBUS_SESSION_BUS_ADDRESS alone; the caller hands
  // the address on.
  static Bus* bus = [] {
    auto* b = new Bus(start_bus(fresh_root("kv-bare-bus")));
    std::atexit([] {
      stop(bus->pid);
      std::error_code ec;
      fs::remove_all(bus->root, ec);
      delete bus;
    });
    return b;
  }();
  return bus->address;
}

std::string KeyringSession::no_bus_address() {
  return "unix:path=" + (fs::temp_directory_path() / "kv-no-such-bus" / "socket").string();
}

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
  const int pid = spawn(argv, env, std::nullopt, out[1]);
  ::close(out[1]);
  ChildResult r;
  char buf[4096];
  // Reads to end of file before waiting: a child printing more than the pipe holds would block on
  // its write, and waitpid would never return. The end comes because this side has closed its own
  // write end.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes run from 0 to 255, so -1 clearly means the child was ended by a signal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kv::testing
