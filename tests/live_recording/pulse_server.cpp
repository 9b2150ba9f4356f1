#include "live_recording/pulse_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kv::testing {

namespace {
// Every PulseAudio client of this binary talks to the test daemon.
struct PointClientsAtTheTestDaemon {
  PointClientsAtTheTestDaemon() {
    const std::string d = KV_PULSE_TEST_DIR;
    setenv("XDG_RUNTIME_DIR", (d + "/runtime").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + d + "/runtime/pulse/native").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (d + "/client.conf").c_str(), 1);
    setenv("PULSE_COOKIE", (d + "/cookie").c_str(), 1);
  }
} point_clients;

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, fds[1]);
  close(fds[1]);
  CommandResult r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid < 0) return r;
  r.status = wait_status(pid);
  return r;
}

std::filesystem::path PulseServer::dir() { return KV_PULSE_TEST_DIR; }

bool PulseServer::available() { return run_command({"pactl", "info"}).status == 0; }

pid_t PulseServer::daemon_pid() {
  std::ifstream in(dir() / "pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

bool PulseServer::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv).status == 0;
}

int PulseServer::load_module(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl", "load-module", name};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  if (r.status != 0) return -1;
  return std::atoi(r.out.c_str());
}

bool PulseServer::unload_module(int index) {
  return pactl({"unload-module", std::to_string(index)});
}

int PulseServer::module_index_of(const std::string& fragment) {
  auto r = run_command({"pactl", "list", "short", "modules"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(fragment) != std::string::npos) return std::atoi(line.c_str());
  }
  return -1;
}

int PulseServer::load_microphone() {
  int i = load_module("module-remap-source", {"source_name=testmic", "master=micfeed.monitor",
                                              "source_properties=device.description=TestMic"});
  pactl({"set-default-source", "testmic"});
  return i;
}

void PulseServer::clear() {
  auto r = run_command({"pactl", "list", "short", "modules"});
  std::istringstream lines(r.out);
  std::string line;
  std::vector<int> loaded;
  while (std::getline(lines, line)) {
    if (line.find("module-native-protocol-unix") != std::string::npos) continue;
    if (!line.empty()) loaded.push_back(std::atoi(line.c_str()));
  }
  // Filters first (they hang on the sinks), then the rest.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) unload_module(*it);
}

void PulseServer::reset() {
  clear();
  load_module("module-null-sink", {"sink_name=speakers", "format=float32le", "rate=48000",
                                   "channels=2", "sink_properties=device.description=Speakers"});
  load_module("module-null-sink", {"sink_name=micfeed", "format=s16le", "rate=44100", "channels=1",
                                   "sink_properties=device.description=MicFeed"});
  load_microphone();
  pactl({"set-default-sink", "speakers"});
}

Playback::Playback(const std::string& sink, const std::filesystem::path& wav) {
  pid_ = spawn({"paplay", "-d", sink, wav.string()}, -1);
}

Playback::~Playback() { wait(); }

bool Playback::wait() {
  if (pid_ > 0) {
    status_ = wait_status(pid_);
    pid_ = -1;
  }
  return status_ == 0;
}

SpokenFile speak(const std::filesystem::path& dir, const std::string& name,
                 const std::string& voice, const std::string& text) {
  SpokenFile f;
  f.wav = dir / (name + ".wav");
  auto raw = dir / (name + ".f32");
  run_command({"espeak-ng", "-v", voice, "-w", f.wav.string(), text});
  run_command({"sox", f.wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
               "-t", "raw", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  f.samples_16k.resize(bytes.size() / sizeof(float));
  std::memcpy(f.samples_16k.data(), bytes.data(), f.samples_16k.size() * sizeof(float));
  f.duration_s = static_cast<double>(f.samples_16k.size()) / 16000.0;
  return f;
}

Span loud_span(const std::vector<float>& x, float threshold) {
  Span s;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) {
      if (!s.found) s.first = i;
      s.last = i;
      s.found = true;
    }
  }
  return s;
}

double correlation_at(const std::vector<float>& x, const std::vector<float>& ref, long lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    long j = lag + static_cast<long>(i);
    double a = (j >= 0 && j < static_cast<long>(x.size())) ? x[static_cast<std::size_t>(j)] : 0.0;
    double b = ref[i];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  if (xx == 0 || yy == 0) return 0;
  return xy / std::sqrt(xx * yy);
}

std::pair<double, long> best_correlation(const std::vector<float>& x, const std::vector<float>& ref,
                                         long around, long radius) {
  std::pair<double, long> best{-2.0, around};
  for (long lag = around - radius; lag <= around + radius; ++lag) {
    double c = correlation_at(x, ref, lag);
    if (c > best.first) best = {c, lag};
  }
  return best;
}

}  // namespace kv::testing
