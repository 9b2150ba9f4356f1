// Media fixtures made at test time with espeak-ng, sox and the ffmpeg CLI, and
// the CLI's own decoding as the reference the decoder is compared with.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kv::testing {

// Runs `command` through /bin/sh; its exit status (-1 when it could not run).
inline int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

// Runs `command` and returns its standard output; none when it fails.
inline std::optional<std::string> shell_output(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// espeak-ng speaks `text` into a WAV (22050 Hz mono).
inline std::filesystem::path speak(const std::filesystem::path& wav, const std::string& text,
                                   const std::string& voice = "en") {
  EXPECT_EQ(run_shell("espeak-ng -v " + voice + " -w " + quoted(wav) + " '" + text + "'"), 0);
  return wav;
}

// Runs the ffmpeg CLI quietly with `args` (a shell fragment); true on success.
inline bool ffmpeg_cli(const std::string& args) {
  return run_shell("ffmpeg -hide_banner -loglevel error -nostdin -y " + args) == 0;
}

// The CLI's 16 kHz mono float decoding of `file`; `mapping` replaces "-vn".
inline std::vector<float> cli_decode(const std::filesystem::path& file,
                                     const std::string& mapping = "-vn") {
  auto out = shell_output("ffmpeg -hide_banner -loglevel error -nostdin -i " + quoted(file) + " " +
                          mapping + " -ac 1 -ar 16000 -f f32le pipe:1");
  EXPECT_TRUE(out.has_value()) << file;
  std::vector<float> samples(out ? out->size() / 4 : 0);
  if (out) std::memcpy(samples.data(), out->data(), samples.size() * 4);
  return samples;
}

// Sets (or, with none, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An executable shell script at `path`.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A source that stalls ffmpeg the way a file on a hung mount does: a concat
// list at `path` whose entries are `before` (files beside it, read first) and
// then a named pipe nobody writes to, where ffmpeg waits in its open for ever.
// The pipe's path is returned; release_stall lets the waiting ffmpeg go on.
inline std::filesystem::path write_stalled_source(const std::filesystem::path& path,
                                                  const std::vector<std::string>& before = {}) {
  const auto fifo = path.parent_path() / (path.stem().string() + ".pipe");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string list = "ffconcat version 1.0\n";
  for (const auto& name : before) list += "file " + name + "\n";
  list += "file " + fifo.filename().string() + "\n";
  write_file(path, list);
  return fifo;
}

// Opens the pipe for writing and closes it again, so a reader waiting in its
// open gets the end of the data.
inline void release_stall(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The children of this process whose command line holds `needle` and, when
// given, `also` (the arguments are separated by NUL there).
inline std::vector<pid_t> children_running(const std::string& needle,
                                           const std::string& also = {}) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != ::getpid()) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)),
                              std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos && cmdline.find(also) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Whether `pid` is gone (ended and reaped).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// `minutes` (a multiple of ten) of silence as FLAC in Matroska: a few hundred
// kB for ten hours. Ten minutes looped as packets, made in a moment whatever
// the length.
inline std::filesystem::path write_long_silence(const std::filesystem::path& path, int minutes) {
  const auto piece = path.parent_path() / (path.stem().string() + "-piece.flac");
  EXPECT_TRUE(
      ffmpeg_cli("-f lavfi -i anullsrc=r=8000:cl=mono:nb_samples=65535 -t 600 "
                 "-c:a flac -frame_size 65535 " +
                 quoted(piece)));
  EXPECT_EQ(minutes % 10, 0);
  EXPECT_TRUE(ffmpeg_cli("-stream_loop " + std::to_string(minutes / 10 - 1) + " -i " +
                         quoted(piece) + " -c copy " + quoted(path)));
  return path;
}

}  // namespace kv::testing
