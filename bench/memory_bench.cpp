// Memory of the desktop program against a bare GTK + WebKitGTK window in the
// same run: each in a private home, the resident (RSS) and proportional (PSS,
// shared pages split among their users) set sizes of the UI process and of
// each web view process, read from /proc/PID/smaps_rollup once the figures
// have settled, and the whole as its distinct resident pages (pagemap; PSS
// also splits pages with whatever else runs on the machine, so the sums of PSS
// of two runs differ by what ran beside them).
//
//   bare window      a 1000 x 700 window whose web view loads about:blank (the floor)
//   program, fresh   the built `kestrovale` in a fresh home (no model) on its first page
//   program, models  the benchmark's build of the same program (bench/program_hooks.h:
//                    the generated models, a tour paced from here) at rest on its first
//                    page; after visiting every page; after transcribing a file of
//                    speech (default 10 minutes, diarization on) and opening its
//                    result; and once the result page is left
//
// Goals (figures, not asserted): at rest the web process at most 1.3x the bare
// window's, the core at most 20 MB above the bare UI process (both in RSS), the
// whole at most 1.2x the bare window; once the result page is left, at most
// 50 MB above rest (both in distinct pages).
//
//   dbus-run-session -- xvfb-run -n <N> -s '-screen 0 1280x800x24' build/bench/bench_memory [minutes]
//
// The build scripts/test makes is the program's own (Release), so the figures
// are the product's. Prints figures and ratios; it asserts nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- the floor

int run_bare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1000, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::printf("bare ready\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_main();
  return 0;
}

// ---------------------------------------------------------------- processes

// A child with a pipe to its standard input and its standard output collected
// (standard error goes to `err_file`).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const fs::path& err_file) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args_s = argv, env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : args_s) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!reaped_within(15s)) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  // Waits for a line holding `needle` (or `failure`, whose line is returned).
  std::optional<std::string> wait_for(const std::string& needle, std::chrono::seconds timeout,
                                      const std::string& failure = "\x01") {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const std::string& n : {needle, failure}) {
        const auto at = output_.find(n, seen_);
        if (at == std::string::npos) continue;
        const auto bol = output_.rfind('\n', at);
        const auto eol = output_.find('\n', at);
        found = output_.substr(bol == std::string::npos ? 0 : bol + 1,
                               eol == std::string::npos ? std::string::npos : eol - bol - 1);
        seen_ = eol == std::string::npos ? output_.size() : eol;
        return true;
      }
      return eof_;
    });
    return found;
  }
  void send_line() { (void)!::write(in_, "go\n", 3); }

 private:
  bool reaped_within(std::chrono::seconds t) {
    const auto end = std::chrono::steady_clock::now() + t;
    while (std::chrono::steady_clock::now() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::size_t seen_ = 0;
  bool eof_ = false;
};

struct ProcMemory {
  pid_t pid = 0;
  std::string role;  // ui, web, network or the command name
  double rss_mb = 0, pss_mb = 0;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent of every process, from /proc/PID/stat.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_text(fs::path("/proc") / e->d_name / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

// The process `root` and its descendants, each with its figures.
std::vector<ProcMemory> measure_tree(pid_t root) {
  const auto ppid = parents();
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : ppid)
      if (parent == tree[i]) tree.push_back(pid);
  std::vector<ProcMemory> out;
  for (pid_t pid : tree) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::istringstream rollup(read_text(dir / "smaps_rollup"));
    ProcMemory m;
    m.pid = pid;
    std::string key;
    double kb = 0;
    std::string unit;
    while (rollup >> key) {
      if (key == "Rss:" && rollup >> kb >> unit) m.rss_mb = kb / 1024;
      else if (key == "Pss:" && rollup >> kb >> unit) m.pss_mb = kb / 1024;
    }
    if (m.rss_mb == 0) continue;  // a kernel thread, or gone
    std::string comm = read_text(dir / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (pid == root) m.role = "ui";
    else if (comm.rfind("WebKitWebProces", 0) == 0) m.role = "web";
    else if (comm.rfind("WebKitNetworkPr", 0) == 0) m.role = "network";
    else m.role = comm;
    out.push_back(m);
  }
  return out;
}

// The pages resident in any of `procs`, each counted once (MB): the tree's own
// footprint. Unlike the sum of PSS it does not depend on what other programs
// on the machine map; a page shared by the UI and the web process counts once.
// Needs the physical page numbers of /proc/PID/pagemap (root); 0 without them.
double distinct_pages_mb(const std::vector<ProcMemory>& procs) {
  std::unordered_set<std::uint64_t> frames;
  for (const auto& p : procs) {
    const fs::path dir = fs::path("/proc") / std::to_string(p.pid);
    const int fd = ::open((dir / "pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::ifstream maps(dir / "maps");
    std::string line;
    std::vector<std::uint64_t> entries;
    while (std::getline(maps, line)) {
      unsigned long lo = 0, hi = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
      if (perms[0] == '-' && perms[1] == '-' && perms[2] == '-') continue;  // reserved only
      const std::uint64_t first = lo / 4096, count = (hi - lo) / 4096;
      entries.resize(count);
      const ssize_t n = ::pread(fd, entries.data(), count * 8, static_cast<off_t>(first * 8));
      for (ssize_t i = 0; i < n / 8; ++i) {
        const std::uint64_t e = entries[static_cast<std::size_t>(i)];
        const std::uint64_t pfn = e & ((1ull << 55) - 1);
        if ((e >> 63) & 1 && pfn) frames.insert(pfn);
      }
    }
    ::close(fd);
  }
  return static_cast<double>(frames.size()) * 4096 / (1024 * 1024);
}

double total_rss(const std::vector<ProcMemory>& v) {
  double t = 0;
  for (const auto& m : v) t += m.rss_mb;
  return t;
}

// At least 10 s (WebKit's memory check runs every 10 s), then until the whole
// has moved by less than 1.5 MB over 4 s; at most 45 s.
std::vector<ProcMemory> settled(pid_t root) {
  std::vector<double> totals;
  std::vector<ProcMemory> last;
  for (int i = 0; i < 90; ++i) {
    last = measure_tree(root);
    totals.push_back(total_rss(last));
    if (totals.size() >= 20) {
      const auto [lo, hi] = std::minmax_element(totals.end() - 8, totals.end());
      if (*hi - *lo < 1.5) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  return last;
}

// ---------------------------------------------------------------- figures

struct Figures {
  double rss = 0, pss = 0;
};
struct Snapshot {
  std::string label;
  std::map<std::string, Figures> by_role;  // ui, web, network, other
  Figures whole;
  double footprint = 0;  // distinct resident pages of the tree, MB
  // Per role, the resident MB of each mapping: a file by its name, "[heap]",
  // "[anon]" (every anonymous mapping) and the like.
  std::map<std::string, std::map<std::string, double>> mappings;
};

// The resident MB of each of the process's mappings, by name (see Snapshot).
std::map<std::string, double> mapping_rss(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream smaps(fs::path("/proc") / std::to_string(pid) / "smaps");
  std::string line, name;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &lo, &hi, perms, &consumed) == 3) {
      name = consumed > 0 && static_cast<std::size_t>(consumed) < line.size()
                 ? fs::path(line.substr(static_cast<std::size_t>(consumed))).filename().string()
                 : "";
      if (name.empty()) name = "[anon]";
    } else if (line.rfind("Rss:", 0) == 0) {
      out[name] += std::atof(line.c_str() + 4) / 1024;
    }
  }
  return out;
}

Snapshot summarise(const std::string& label, const std::vector<ProcMemory>& procs) {
  Snapshot s{label, {}, {}, distinct_pages_mb(procs), {}};
  for (const auto& p : procs) {
    if (p.role != "ui" && p.role != "web") continue;
    for (const auto& [name, mb] : mapping_rss(p.pid)) s.mappings[p.role][name] += mb;
  }
  for (const std::string r : {"ui", "web", "network", "other"}) s.by_role[r];
  for (const auto& p : procs) {
    const std::string role =
        p.role == "ui" || p.role == "web" || p.role == "network" ? p.role : "other";
    s.by_role[role].rss += p.rss_mb;
    s.by_role[role].pss += p.pss_mb;
    s.whole.rss += p.rss_mb;
    s.whole.pss += p.pss_mb;
  }
  return s;
}

void print_header() {
  std::printf("\nMB: resident (RSS) / proportional (PSS) per process; the whole as the sum of\n"
              "each and as its distinct resident pages (shared pages once)\n");
  std::printf("%-34s %15s %15s %15s %15s %21s\n", "", "UI / core", "web process", "network",
              "other", "whole");
}

void print_row(const Snapshot& s) {
  auto cell = [&](const Figures& f) {
    char b[32];
    std::snprintf(b, sizeof b, "%6.1f / %6.1f", f.rss, f.pss);
    return std::string(b);
  };
  char whole[48];
  std::snprintf(whole, sizeof whole, "%s | %6.1f", cell(s.whole).c_str(), s.footprint);
  std::printf("%-34s %15s %15s %15s %15s %21s\n", s.label.c_str(), cell(s.by_role.at("ui")).c_str(),
              cell(s.by_role.at("web")).c_str(), cell(s.by_role.at("network")).c_str(),
              cell(s.by_role.at("other")).c_str(), whole);
  std::fflush(stdout);
}

// ---------------------------------------------------------------- runs

std::map<std::string, std::string> inherited() {
  std::map<std::string, std::string> e;
  for (char** p = environ; *p; ++p) {
    const std::string kv = *p;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return e;
}

// A fresh private home, its folders in the environment.
struct Home {
  fs::path root;
  Home() {
    std::string t = (fs::temp_directory_path() / "kv-memory-XXXXXX").string();
    root = mkdtemp(t.data());
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path data() const { return root / "data"; }
  std::map<std::string, std::string> env() const {
    auto e = inherited();
    e["HOME"] = root.string();
    e["XDG_DATA_HOME"] = data().string();
    e["XDG_STATE_HOME"] = (root / "state").string();
    e["XDG_CONFIG_HOME"] = (root / "config").string();
    e["XDG_CACHE_HOME"] = (root / "cache").string();
    e["XDG_RUNTIME_DIR"] = (root / "run").string();
    e["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    // The start's usage event goes to a closed loopback port, not the service.
    e["KESTROVALE_API_BASE_URL"] = "http://127.0.0.1:1";
    e["KESTROVALE_FFMPEG"] = "/usr/bin/ffmpeg";
    return e;
  }
};

int shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// `minutes` of two espeak-ng voices taking turns, as 16 kHz mono WAV.
bool make_speech(const fs::path& dir, int minutes, const fs::path& out) {
  const std::string a = (dir / "a.wav").string(), b = (dir / "b.wav").string();
  const std::string turn = (dir / "turn.wav").string();
  return shell("espeak-ng -v en+m3 -w " + a +
               " 'The engineers checked every bolt on the bridge before the trucks were allowed "
               "to cross, and the village gathered in the square to count the damage.'") == 0 &&
         shell("espeak-ng -v en+f4 -w " + b +
               " 'She sells sea shells by the sea shore, and the library opens at nine every "
               "morning and closes late on Thursdays.'") == 0 &&
         shell("sox " + a + " " + b + " " + turn + " pad 0 0.6") == 0 &&
         shell("ffmpeg -hide_banner -loglevel error -nostdin -stream_loop -1 -i " + turn +
               " -t " + std::to_string(minutes * 60) + " -ar 16000 -ac 1 -c:a pcm_s16le " +
               out.string()) == 0;
}

std::optional<Snapshot> bare_window(const std::string& self) {
  Home home;
  Child c({self, "--bare"}, home.env(), home.root / "stderr.txt");
  if (!c.wait_for("bare ready", 60s)) return std::nullopt;
  return summarise("bare window, about:blank", settled(c.pid()));
}

std::optional<Snapshot> program_fresh() {
  Home home;
  Child c({KV_APP_EXE}, home.env(), home.root / "stderr.txt");
  if (!c.wait_for("[app][window] page_ready", 60s)) return std::nullopt;
  return summarise("kestrovale at rest, fresh home", settled(c.pid()));
}

std::vector<Snapshot> program_tour(const fs::path& media) {
  Home home;
  const fs::path models = home.root / "models";
  fs::create_directories(models);
  const fs::path settings_dir = home.data() / "com.kestrovale.desktop";
  fs::create_directories(settings_dir);
  {
    std::ofstream s(settings_dir / "settings.json");
    s << R"({"schema_version": 6,)"
      << R"( "general": {"auto_start_enabled": false, "speaker_diarization_enabled": true},)"
      << R"( "model": {"model_root": )" << '"' << models.string() << '"'
      << R"(, "default_asr_model_id": "sensevoice-small"}, "mcp": {"enabled": false}})";
  }
  auto env = home.env();
  env["KV_BENCH_MODEL_ROOT"] = models.string();
  env["KV_BENCH_MEDIA"] = media.string();
  Child c({KV_MEMORY_PROGRAM}, env, home.root / "stderr.txt");
  std::vector<Snapshot> out;
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"rest", "models present, at rest"},
      {"pages", "after every page"},
      {"result", "after transcription, result open"},
      {"left", "result page left"}};
  for (const auto& [stage, label] : stages) {
    auto line = c.wait_for("[memory-bench] stage=" + stage, 1900s, "[memory-bench] failed");
    if (!line || line->find("failed") != std::string::npos) {
      std::printf("tour stopped before %s: %s\n", stage.c_str(),
                  line ? line->c_str() : "the program ended or did not answer");
      break;
    }
    out.push_back(summarise(label, settled(c.pid())));
    print_row(out.back());
    c.send_line();
  }
  return out;
}

// Where a process's growth from rest to the page left lies: the mappings that
// grew most (their resident MB at rest, after every page and once the result
// page was left), the code of a library apart from what its runs allocated.
void print_growth(const Snapshot& rest, const Snapshot& pages, const Snapshot& left, const char* role) {
  auto at = [&](const Snapshot& s, const std::string& name) {
    const auto r = s.mappings.find(role);
    if (r == s.mappings.end()) return 0.0;
    const auto m = r->second.find(name);
    return m == r->second.end() ? 0.0 : m->second;
  };
  std::vector<std::pair<double, std::string>> grown;
  if (const auto r = left.mappings.find(role); r != left.mappings.end())
    for (const auto& [name, mb] : r->second) grown.emplace_back(mb - at(rest, name), name);
  std::sort(grown.rbegin(), grown.rend());
  std::printf("  %s, the mappings that grew most (MB at rest / after every page / page left):\n", role);
  for (std::size_t i = 0; i < grown.size() && i < 8 && grown[i].first >= 0.5; ++i) {
    const std::string& name = grown[i].second;
    std::printf("    %+6.1f  %6.1f / %6.1f / %6.1f  %s\n", grown[i].first, at(rest, name),
                at(pages, name), at(left, name), name.c_str());
  }
}

double role_rss(const Snapshot& s, const char* r) { return s.by_role.at(r).rss; }
double role_pss(const Snapshot& s, const char* r) { return s.by_role.at(r).pss; }

void print_goals(const Snapshot& bare, const Snapshot& rest, const char* which) {
  std::printf("%s at rest, against the bare window:\n", which);
  std::printf("  web process / bare web process: %.2f RSS (%.2f PSS) (goal at most 1.3)\n",
              role_rss(rest, "web") / role_rss(bare, "web"),
              role_pss(rest, "web") / role_pss(bare, "web"));
  std::printf("  core - bare UI process: %+.1f MB RSS (%+.1f MB PSS) (goal at most +20)\n",
              role_rss(rest, "ui") - role_rss(bare, "ui"), role_pss(rest, "ui") - role_pss(bare, "ui"));
  std::printf("  whole / bare whole: %.2f distinct pages (%.2f RSS, %.2f PSS) (goal at most 1.2)\n",
              bare.footprint > 0 ? rest.footprint / bare.footprint : -1.0,
              rest.whole.rss / bare.whole.rss, rest.whole.pss / bare.whole.pss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return run_bare();
  if (!std::getenv("DISPLAY")) {
    std::printf("memory: skipped (no display; run under xvfb-run)\n");
    return 0;
  }
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string self = fs::canonical("/proc/self/exe").string();
  Home input;
  const fs::path media = input.root / "talk.wav";
  if (!make_speech(input.root, minutes, media)) {
    std::fprintf(stderr, "could not make the input (espeak-ng, sox, ffmpeg)\n");
    return 1;
  }

  print_header();
  const auto bare = bare_window(self);
  if (bare) print_row(*bare);
  const auto fresh = program_fresh();
  if (fresh) print_row(*fresh);
  const auto tour = program_tour(media);

  std::printf("\n");
  if (!bare) {
    std::printf("the bare window did not load\n");
    return 1;
  }
  if (fresh) print_goals(*bare, *fresh, "kestrovale (fresh home)");
  if (!tour.empty()) print_goals(*bare, tour.front(), "program with models");
  if (tour.size() == 4) {
    const Snapshot& rest = tour.front();
    const Snapshot& left = tour.back();
    std::printf("after every page and one %d-minute transcription, result page left:\n", minutes);
    std::printf("  whole - rest: %+.1f MB distinct pages (%+.1f RSS, %+.1f PSS) (goal at most +50)\n",
                left.footprint - rest.footprint, left.whole.rss - rest.whole.rss,
                left.whole.pss - rest.whole.pss);
    for (const char* r : {"ui", "web", "network"})
      std::printf("  %s - rest: %+.1f MB RSS (%+.1f PSS)\n", r, role_rss(left, r) - role_rss(rest, r),
                  role_pss(left, r) - role_pss(rest, r));
    print_growth(rest, tour[1], left, "ui");
    print_growth(rest, tour[1], left, "web");
  }
  return 0;
}
