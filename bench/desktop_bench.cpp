// Start-up of the desktop program against a bare GTK + WebKitGTK window that
// loads the same page, and one asset lookup. Run under a display:
//   dbus-run-session -- xvfb-run -a build/bench/bench_desktop
// Prints figures and ratios; it asserts nothing.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset_serving.h"
#include "assets/asset_table.h"

// The parent process spawns the desktop program and then this same executable with --bare, and
// times both by watching their standard output for known lines. Each child gets a copy of this
// environment with a few entries added. The asset lookup is timed first in the parent itself and
// needs no display. Times from the rounds are gathered in vectors and reduced to medians for the
// printed ratios.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the file byte for byte. A file that cannot be opened gives an empty string, not an error,
// so the bare page would get an empty body for it.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bare reference: one window, one web view, the page's files from disk
// through a custom scheme, and a stand-in for the page's bridge.
int run_bare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1000, 700);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(ctx), "bare");
  webkit_web_context_register_uri_scheme(
      ctx, "bare",
      [](WebKitURISchemeRequest* req, gpointer) {
        std::string path = webkit_uri_scheme_request_get_path(req);
        if (path.empty() || path == "/") path = "/index.html";
        // The leading slash is cut off because joining a path with an absolute one discards the
        // left side: "/index.html" would otherwise replace the asset root. The string lives on the
        // heap since the GBytes below borrows its data, and the free function deletes it once the
        // last reference is gone.
        auto* body = new std::string(read_file(fs::path(KV_ASSET_ROOT) / path.substr(1)));
        GBytes* b = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
        GInputStream* s = g_memory_input_stream_new_from_bytes(b);
        WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(s, g_bytes_get_size(b));
        // "/app.js" gives "js". Without a dot, rfind returns npos, adding 1 wraps to 0 and the
        // whole path is taken, which matches no type and falls through to text/html, as does any
        // extension not listed.
        const std::string ext = path.substr(path.rfind('.') + 1);
        const char* type = ext == "js" ? "text/javascript" : ext == "css" ? "text/css"
                         : ext == "svg" ? "image/svg+xml" : "text/html";
        webkit_uri_scheme_response_set_content_type(r, type);
        webkit_uri_scheme_request_finish_with_response(req, r);
        // The request and the response hold their own references by now, so only the local ones
        // are dropped here.
        g_object_unref(r);
        g_object_unref(s);
        g_bytes_unref(b);
      },
      nullptr, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start, so window.__KV__ exists before the page's own scripts look for it.
  // invoke always rejects; ready posts the message that ends this process's main loop.
  webkit_user_content_manager_add_script(
      ucm, webkit_user_script_new(
               "window.__KV__ = {invoke: () => Promise.reject('none'),"
               " ready: () => window.webkit.messageHandlers.ready.postMessage(1)};",
               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
               nullptr, nullptr));
  // The part after "::" must equal the handler name registered below, or the page's message would
  // not arrive here.
  g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) {
                     std::printf("bare page_ready\n");
                     // Standard output is a pipe when the parent times this process, and so is
                     // fully buffered. Without the flush the line would show up only at exit and
                     // the shutdown would be counted too.
                     std::fflush(stdout);
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "ready");
  // The context and the content manager can be given to a web view only while it is constructed,
  // so they are passed as properties here.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "user-content-manager", ucm, nullptr));
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_main();
  return 0;
}

// Spawns `argv` and returns the times (ms) at which each needle first appears
// in its output; -1 when not within 30 s.
std::vector<double> time_to_lines(std::vector<std::string> argv, const std::vector<std::string>& needles,
                                  const std::map<std::string, std::string>& extra_env) {
  int out[2];
  if (pipe(out) != 0) return {};
  std::vector<std::string> env_s;
  for (char** p = environ; *p; ++p) env_s.push_back(*p);
  for (const auto& [k, v] : extra_env) env_s.push_back(k + "=" + v);
  // These arrays hold pointers into env_s and argv, so neither may be changed or destroyed before
  // the spawn. Both arrays end in a null pointer, as posix_spawn requires.
  std::vector<char*> envp, args;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only descriptor 1 goes into the pipe; what the child writes to standard error is not searched.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // Taken before the spawn, so creating the process and loading its libraries are part of each
  // time.
  const auto start = Clock::now();
  pid_t pid = -1;
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end, or read would not report the end of the output after
  // the child has exited.
  close(out[1]);
  std::vector<double> times(needles.size(), -1);
  std::string text;
  char buf[4096];
  std::size_t found = 0;
  while (found < needles.size()) {
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(out[0], &fds);
    // select changes both the set and the timeout, so they are filled anew on each pass. The 30 s
    // therefore bound each wait for more output.
    timeval tv{30, 0};
    if (select(out[0] + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The search covers all the text so far, not just the new chunk, so a needle cut in two by the
    // reads, such as "stage=setup_" and then "completed", is still found. The time is that of the
    // chunk which completed it, and needles completed by the same chunk share one time.
    for (std::size_t i = 0; i < needles.size(); ++i)
      if (times[i] < 0 && text.find(needles[i]) != std::string::npos) {
        times[i] = ms;
        ++found;
      }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return times;
}

// Gives -1 for an empty list, the same mark that time_to_lines uses for a line not seen. Five
// values give the third smallest.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_lookup() {
  const kv::assets::AssetTable& t = kv::assets::embedded_asset_table();
  // Maps copied path strings to pointers into the table, so both lookups end at the same entries
  // and only the search differs.
  std::unordered_map<std::string, const kv::assets::AssetEntry*> reference;
  for (const auto& e : t.entries()) reference.emplace(std::string(e.path), &e);
  const std::string path = "/index.html";
  constexpr int kFinds = 2'000'000;
  const kv::assets::AssetEntry* sink = nullptr;
  auto t0 = Clock::now();
  const std::string* p = &path;
  for (int i = 0; i < kFinds; ++i) {
    asm volatile("" : "+r"(p));  // the lookup is not hoisted out of the loop
    sink = t.find(*p);
    // Makes the compiler treat the result as used, so the lookup cannot be dropped as dead code.
    asm volatile("" : : "r"(sink) : "memory");
  }
  auto t1 = Clock::now();
  for (int i = 0; i < kFinds; ++i) {
    asm volatile("" : "+r"(p));
    // The result of find is used without a check, so the table must contain /index.html.
    sink = reference.find(*p)->second;
    asm volatile("" : : "r"(sink) : "memory");
  }
  auto t2 = Clock::now();
  constexpr int kServes = 20'000;
  std::size_t bytes = 0;
  // Every call does the full serve, and the summed size gives the bytes per serve printed below.
  // The result is dereferenced directly, so "/" must be servable.
  for (int i = 0; i < kServes; ++i) bytes += kv::assets::serve_app_asset(t, "/")->bytes.size();
  auto t3 = Clock::now();
  // Average per call: 40 ms over 2,000,000 finds is 20 ns.
  auto ns = [](auto a, auto b, int n) {
    return std::chrono::duration<double, std::nano>(b - a).count() / n;
  };
  const double find_ns = ns(t0, t1, kFinds), ref_ns = ns(t1, t2, kFinds);
  std::printf("asset find (exact path, no allocation): %.1f ns; std::unordered_map<string>: %.1f ns; "
              "ratio %.2f\n", find_ns, ref_ns, find_ns / ref_ns);
  std::printf("asset serve \"/\" (lookup + decompress %zu bytes + type): %.1f us\n",
              bytes / kServes, ns(t2, t3, kServes) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, because the parent starts this executable again with --bare and
  // times it from the spawn.
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
  bench_lookup();
  if (!std::getenv("DISPLAY")) {
    std::printf("start-up: skipped (no display; run under xvfb-run)\n");
    return 0;
  }
  // Resolves to the real path of the running program, so the --bare child can be started however
  // this one was called; posix_spawn does not search PATH.
  const std::string self = fs::canonical("/proc/self/exe").string();
  constexpr int kRuns = 5;
  std::vector<double> setup, ready, bare, started;
  for (int i = 0; i < kRuns; ++i) {
    // mkdtemp writes the final name into this array, so it has to be writable and made afresh for
    // each round.
    char tmpl[] = "/tmp/kv-bench-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    const std::string run = home + "/run";
    fs::create_directories(run);
    // A runtime directory has to be accessible to its owner alone.
    fs::permissions(run, fs::perms::owner_all);
    const std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"XDG_STATE_HOME", home + "/state"},
        {"XDG_CACHE_HOME", home + "/cache"}, {"XDG_RUNTIME_DIR", run},
        // The start's usage event goes to a closed loopback port, not the service.
        {"KESTROVALE_API_BASE_URL", "http://127.0.0.1:1"}};
    auto app = time_to_lines({KV_APP_EXE},
                             {"stage=setup_completed", "[app][window] page_ready", "stage=setup_started"}, env);
    auto ref = time_to_lines({self, "--bare"}, {"bare page_ready"}, env);
    fs::remove_all(home);
    // The times follow the order of the needles, not the order of events: completed, page ready,
    // started. The list is empty when the pipe could not be made, and the round then adds nothing.
    if (app.size() == 3) {
      setup.push_back(app[0]);
      ready.push_back(app[1]);
      started.push_back(app[2]);
    }
    if (!ref.empty()) bare.push_back(ref[0]);
  }
  const double s = median(setup), r = median(ready), b = median(bare);
  std::printf("start to setup_started: %.0f ms; to setup_completed: %.0f ms (median of %d, no "
              "models)\n", median(started), s, kRuns);
  // 600 ms against 400 ms prints 1.50; without a usable reference time the ratio is printed as -1.
  std::printf("start to page ready: %.0f ms; bare GTK + WebKitGTK window, same page: %.0f ms; "
              "ratio %.2f\n", r, b, b > 0 ? r / b : -1.0);
  std::printf("start to setup_completed / bare page ready: %.2f\n", b > 0 ? s / b : -1.0);
  return 0;
}
