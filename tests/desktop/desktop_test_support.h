// Shared pieces of the desktop tests: temporary folders, the placeholder page as
// an asset table, a child process with its output, and a D-Bus call.
#pragma once

#include <brotli/encode.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assets/asset_table.h"
#include "auth/api_client.h"
#include "support/fake_vendor.h"

// Helpers that let a test run a real program in isolation and look at what it did. A fresh folder,
// removed with its owner, serves as the program's home; the environment built from it also points
// the program at a fake service, and that map goes to the child process. A thread gathers the
// child's output into one string under a mutex, so a test can wait for a piece of text, then for
// the exit. The remaining helpers make input files and asset tables, or inspect the running
// program through shell tools and the session bus.
extern char** environ;

namespace kv::testing {
namespace fs = std::filesystem;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "kv-desktop-XXXXXX").string();
    // mkdtemp fills in the X's inside the string itself, hence the writable buffer. The canonical
    // form has no symbolic links left, so it compares equal to paths that were resolved elsewhere.
    path = fs::canonical(mkdtemp(t.data()));
    ::chmod(path.c_str(), 0700);
  }
  ~ScratchDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A 16 kHz mono 16-bit WAV of `seconds` of a quiet tone.
inline void write_tone_wav(const fs::path& file, int seconds) {
  constexpr std::uint32_t kRate = 16000;
  const std::uint32_t data = kRate * 2 * static_cast<std::uint32_t>(seconds);
  std::ofstream out(file, std::ios::binary);
  // Both writers copy the host's byte order, which fits RIFF only on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk's header make 36. For 60 seconds, data is 1,920,000 and the file is 1,920,044 bytes
  // long.
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  std::vector<std::int16_t> samples(kRate);
  // One second of a sawtooth from -1000 to 950 that repeats every 40 samples, so 400 Hz. As 16000
  // is a multiple of 40, the copies written below join without a jump.
  for (std::uint32_t i = 0; i < kRate; ++i)
    samples[i] = static_cast<std::int16_t>((i % 40) * 50 - 1000);
  for (int s = 0; s < seconds; ++s)
    out.write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

inline std::string read_file(const fs::path& p) {
  // A file that cannot be opened gives an empty string, just like an empty file.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The placeholder page's files, compressed the way the build does.
inline std::unique_ptr<assets::OwnedAssetTable> placeholder_table() {
  std::vector<assets::OwnedAssetTable::File> files;
  const fs::path root = KV_PLACEHOLDER_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string raw = read_file(e.path());
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::vector<std::uint8_t> out(size);
    // `size` goes in as the buffer's capacity and comes back as the compressed length, so the
    // buffer is cut to it afterwards.
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data());
    out.resize(size);
    // The key is the path below the root with forward slashes: root/css/a.css becomes
    // "/css/a.css".
    files.push_back({"/" + fs::relative(e.path(), root).generic_string(), out, ""});
  }
  return std::make_unique<assets::OwnedAssetTable>(std::move(files));
}

// A private set of per-user folders for one run of the program, and the
// vendor's service faked on 127.0.0.1 for it: nothing the program sends at
// its start (the "app_open" usage event) leaves the machine.
struct UserDirs {
  ScratchDir home;
  FakeVendor vendor;
  fs::path data() const { return home.path / "data"; }
  fs::path state() const { return home.path / "state"; }
  fs::path runtime() const { return home.path / "run"; }
  UserDirs() {
    // Only the runtime folder is made here, and it is closed to other users, as the XDG rules
    // demand.
    fs::create_directories(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string kv = *p;
      // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". The map lets the
      // settings below replace inherited ones instead of adding duplicates.
      const auto eq = kv.find('=');
      if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    e["HOME"] = home.path.string();
    e["XDG_DATA_HOME"] = data().string();
    e["XDG_STATE_HOME"] = state().string();
    e["XDG_CONFIG_HOME"] = (home.path / "config").string();
    e["XDG_CACHE_HOME"] = (home.path / "cache").string();
    e["XDG_RUNTIME_DIR"] = runtime().string();
    e["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
    e[auth::kApiBaseUrlEnv] = vendor.base_url();
    return e;
  }
  fs::path log_dir() const { return state() / "com.kestrovale.desktop" / "logs"; }
};

// A child process whose standard output and error are collected.
class Child {
 public:
  Child(const std::string& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both streams share one pipe, so the collected text holds them together in the order written.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers lead into the strings of `argv_s`, which must therefore not grow or go away
    // before the spawn; the same holds for the environment below.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now. Otherwise read would never report the end of the
    // output, and each join of this thread would hang.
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
    // The kill comes before the join, because the reader ends only when the pipe's write end is
    // closed. Destroying a thread that is still joinable would end the test program.
    if (!exited_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }
  pid_t pid() const { return pid_; }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The search covers everything since the start, so text that came before the call counts, as
    // does text split over two reads. The end of output wakes the waiter early, and the second
    // search then decides the result.
    return cv_.wait_for(lock, timeout, [&] {
      return output_.find(needle) != std::string::npos || eof_;
    }) && output_.find(needle) != std::string::npos;
  }
  // The exit status, or -1 on timeout; -2 when killed by a signal.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      // Polls without blocking, so that the deadline can be kept.
      const pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Joining here means output() is complete once an exit status has been returned.
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void terminate() {
    // After reaping, the process number may belong to another process, so no signal is sent then.
    // A child that outlasts the ten seconds is left to the destructor's SIGKILL.
    if (!exited_) ::kill(pid_, SIGTERM);
    wait_exit(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  // Guards `output_` and `eof_`, which the reader thread writes; `pid_` and `exited_` are not
  // touched by that thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
  bool exited_ = false;
};

// Runs a command line and returns its standard output.
inline std::string run_capture(const std::string& cmd) {
  std::string out;
  // A shell interprets the command, so callers do the quoting. A failed start gives an empty
  // string.
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

// Takes a screenshot of the X window named `name` into `file` and answers its
// number of distinct colours (0 when there is no such window). A blank,
// unpainted window has one.
inline int shoot_window(const std::string& name, const std::string& file) {
  const std::string info = run_capture("xwininfo -name '" + name + "' 2>/dev/null");
  const auto at = info.find("Window id: ");
  if (at == std::string::npos) return 0;
  // 11 is the length of "Window id: "; from "Window id: 0x1e00007 ..." this takes "0x1e00007", up
  // to the next space.
  const std::string id = info.substr(at + 11, info.find(' ', at + 11) - (at + 11));
  if (std::system(("import -window " + id + " '" + file + "'").c_str()) != 0) return 0;
  return std::atoi(run_capture("identify -format %k '" + file + "'").c_str());
}

// A synchronous call on the session bus; null on error (the message in `error`).
inline GVariant* bus_call(const std::string& dest, const std::string& path,
                          const std::string& iface, const std::string& method, GVariant* args,
                          std::string* error = nullptr) {
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!c) {
    if (error) *error = err ? err->message : "no bus";
    g_clear_error(&err);
    return nullptr;
  }
  // Waits at most 30 seconds and accepts a reply of any type. A floating `args` is consumed by the
  // call, and the caller must unref the returned variant.
  GVariant* r =
      g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(),
                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
  if (!r && error) *error = err ? err->message : "call failed";
  g_clear_error(&err);
  g_object_unref(c);
  return r;
}

}  // namespace kv::testing
