// How long `./scripts/run` takes with nothing changed, from its start until the
// program's window shows, against starting the built executable directly
// (goal: within 1.5x). Run under a display from the repository:
//   dbus-run-session -- xvfb-run -a -s '-screen 0 1280x800x24' build/bench/bench_run_start
// The first `./scripts/run` may build; it is reported apart and not counted.
// Prints figures and the ratio; it asserts nothing.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a top-level window named `name` is mapped and viewable.
bool viewable(Display* d, Window w, const char* name, int depth = 0) {
  char* n = nullptr;
  if (XFetchName(d, w, &n) && n) {
    const bool match = std::strcmp(n, name) == 0;
    XFree(n);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return true;
  }
  if (depth > 2) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i)
    found = viewable(d, children[i], name, depth + 1);
  if (children) XFree(children);
  return found;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** p = environ; *p; ++p) {
    const std::string kv = *p;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = argv;
  for (auto& a : argv_s) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void end(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Milliseconds from the start of `argv` until the window shows; -1 after 10 min.
double time_to_window(Display* d, const std::vector<std::string>& argv) {
  char tmpl[] = "/tmp/kv-bench-run-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const std::string run = home + "/run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"XDG_DATA_HOME", home + "/data"},
                                                  {"XDG_STATE_HOME", home + "/state"},
                                                  {"XDG_CACHE_HOME", home + "/cache"},
                                                  {"XDG_CONFIG_HOME", home + "/config"},
                                                  {"XDG_RUNTIME_DIR", run},
                                                  // Usage events to a closed loopback port.
                                                  {"KESTROVALE_API_BASE_URL", "http://127.0.0.1:1"}};
  const auto start = Clock::now();
  const pid_t pid = spawn(argv, env);
  double ms = -1;
  while (Clock::now() - start < std::chrono::minutes(10)) {
    if (viewable(d, DefaultRootWindow(d), "Kestrovale")) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // ended without a window
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end(pid);
  fs::remove_all(home);
  return ms;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::printf("run start: skipped (no display; run under xvfb-run)\n");
    return 0;
  }
  // Windows come and go while the tree is walked: their errors are expected.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const fs::path root = KV_SOURCE_DIR;
  const char* build = std::getenv("KV_BUILD_DIR");
  const fs::path exe = fs::path(build ? build : (root / "build").string()) / "src" / "kestrovale";
  const std::vector<std::string> script = {(root / "scripts" / "run").string()};
  const double first = time_to_window(d, script);
  std::printf("first ./scripts/run (builds what changed): %.0f ms\n", first);
  if (first < 0 || !fs::exists(exe)) {
    std::printf("run start: ./scripts/run showed no window\n");
    return 1;
  }
  constexpr int kRuns = 5;
  std::vector<double> direct, via_script;
  for (int i = 0; i < kRuns; ++i) {
    direct.push_back(time_to_window(d, {exe.string()}));
    via_script.push_back(time_to_window(d, script));
  }
  const double a = median(direct), b = median(via_script);
  std::printf(
      "start until the window shows, median of %d: the executable %.0f ms; "
      "./scripts/run with nothing changed %.0f ms; ratio %.2f (goal <= 1.50)\n",
      kRuns, a, b, a > 0 ? b / a : -1.0);
  XCloseDisplay(d);
  return 0;
}
